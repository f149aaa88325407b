// Self-update: the background check, the offer, the verified download and the hand-over
// to the installer.
#include "app.h"
#include "crash_log.h"

#include <QTimer>
#include <algorithm>
#include <cmath>

using namespace Qt::StringLiterals;

namespace app {
namespace {

const QString UPDATE_TITLE = u"Обновление Halcyrix"_s;

// The notes section appears only when the update info carries non-empty notes.
QString offer_text(const updater::UpdateInfo &info) {
    QString text = u"Доступна версия Halcyrix "_s + info.version + u".\nУстановлена версия "_s +
                   updater::APP_VERSION + u".\n\n"_s;
    if (!info.notes.isEmpty())
        text += u"Что изменилось:\n"_s + info.notes + u"\n\n"_s;
    return text + u"Скачать и установить обновление?"_s;
}

} // namespace

// The total is clamped to at least 1 and the fraction capped at 1, so a zero total never divides
// by zero. Total 0 with 5 done gives 100. For 1 of 200 the result is 0 (0.5 rounds to even), and
// for 3 of 200 it is 2.
int App::_download_percent(qint64 done, qint64 total) {
    const double fraction =
        std::min(1.0, static_cast<double>(done) / static_cast<double>(std::max<qint64>(total, 1)));
    // Halves go to the even neighbour: the default rounding mode of std::lrint.
    return static_cast<int>(std::lrint(fraction * 100.0));
}

std::function<void(const QString &)> Options::default_installer_launcher() {
#ifdef Q_OS_WIN
    // On other platforms the empty function makes _offer_update refuse every offer.
    return updater::launch_installer;
#else
    return {};
#endif
}

void App::check_for_updates() {
    if (closing())
        return;
    // Runs on a worker thread. An UpdateError ends the check silently, and a found update reaches
    // the UI thread only if the app is not closing.
    app_legacy::start_named_thread(u"Halcyrix-update-check"_s, [this] {
        std::optional<updater::UpdateInfo> info;
        try {
            info = updater::check_for_update();
        } catch (const updater::UpdateError &) {
            return;
        }
        if (info && !closing())
            _post_ui([this, info = *info] { _offer_update(info); });
    });
}

void App::_offer_update(const updater::UpdateInfo &info) {
    // Offering a download whose installer can never start would only end in an error.
    if (closing() || _update_offered || !launch_installer_)
        return;
    // Set before asking, so the offer appears at most once per run, even when declined.
    _update_offered = true;
    if (!dialogs().ask_yes_no(UPDATE_TITLE, offer_text(info)))
        return;
    _set_busy(true, u"Скачивание Halcyrix "_s + info.version + u"…"_s);
    // Determinate from the start: the download reports real values.
    _cancel_after(_progress_after_id);
    _progress_value = 0.0;
    _show_bar_fraction(0.0);
    _progress_has_value = true;
    app_legacy::start_named_thread(u"Halcyrix-update-download"_s, [this, info] {
        QString path;
        try {
            // The progress callback runs on the download thread, so each percent is posted to the
            // UI thread.
            path = updater::download_update(info, [this](qint64 done, qint64 total) {
                const int percent = _download_percent(done, total);
                _post_ui([this, percent] { _set_progress(percent); });
            });
        } catch (const updater::UpdateError &e) {
            _post_ui([this, message = e.message()] { _update_failed(message); });
            return;
        }
        _post_ui([this, path, version = info.version] { _install_update(path, version); });
    });
}

void App::_update_failed(const QString &message) {
    _set_busy(false, u"Не удалось установить обновление."_s);
    dialogs().error(UPDATE_TITLE, message);
}

void App::_install_update(const QString &path, const QString &version) {
    try {
        launch_installer_(path);
    } catch (const updater::UpdateError &e) {
        _update_failed(e.message());
        return;
    }
    status_var.set(u"Запущена установка Halcyrix "_s + version + u"…"_s);
    // Closing is marked right away, so handlers that check closing() stop acting. The window
    // closes after update_close_ms_. A launcher that throws leads to the failure path instead.
    _mark_closing();
    QTimer::singleShot(update_close_ms_, this, [this] { _close_now(); });
}

} // namespace app
