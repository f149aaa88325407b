/*
 * Base workflow object that runs tasks on detached threads and brings their outcome back to the UI
 * thread. A worker's `work` returns a deliver call, which `post` queues onto one long-lived object
 * of the UI thread, wrapped by `_ui` so exceptions are logged and shown. The `Shared` block holds
 * the closing and alive flags and outlives the `App`: every queued call checks it before touching
 * the window. Timers live in member slots that `_after` and `_cancel_after` keep consistent. The
 * presentation hooks and user actions here do nothing or only record state, so a window can
 * override them.
 */
#include "app_legacy.h"

#include "crash_log.h"

#include <QCoreApplication>
#include <QItemSelectionModel>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace app_legacy {
namespace {

// Queued calls land here: an object of the UI thread that is never destroyed, so a task
// that ends after the window is gone can still post (its call is then dropped).
QObject *ui_target() {
    // Created on the first call and moved to the application's thread, so queued invocations run
    // there; this needs a QCoreApplication to exist already.
    static QObject *const target = [] {
        auto *object = new QObject;
        object->moveToThread(QCoreApplication::instance()->thread());
        return object;
    }();
    return target;
}

// Returns the message of a std::exception, and a fixed text for anything else thrown.
QString exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"Неизвестная ошибка"_s;
    }
}

} // namespace

App::App(QWidget *root_window, bool store_available, std::shared_ptr<Dialogs> dialogs)
    : root(root_window), shared_(std::make_shared<Shared>()), _store_available(store_available),
      dialogs_(std::move(dialogs)) {
    // Creates the target now, on the UI thread, before any worker can post.
    ui_target();
}

App::~App() {
    // Both flags are cleared before the window is deleted, so calls already waiting in the event
    // queue find them and are skipped.
    shared_->closing = true;
    shared_->alive = false;
    delete root.data();
}

void App::post(const std::shared_ptr<Shared> &shared, std::function<void()> callback) {
    // Checked once here to stop queuing after closing, and again when the call runs, since closing
    // may be set in between; `shared` is captured by value so the flags stay readable after the
    // `App` is gone.
    if (shared->closing)
        return;
    QMetaObject::invokeMethod(
        ui_target(),
        [shared, callback = std::move(callback)] {
            if (shared->alive && !shared->closing)
                callback();
        },
        Qt::QueuedConnection);
}

void App::_post_ui(std::function<void()> callback) {
    // `this` is reached only after `post` has checked `alive`, which the destructor clears.
    post(shared_, [this, callback = std::move(callback)] { _ui(callback)(); });
}

void App::start_task(std::function<std::function<void()>()> work) {
    // The thread keeps its own copy of `shared_`; only `work` runs off the UI thread, and its
    // deliver call runs on the UI thread guarded by `_ui`.
    std::thread([shared = shared_, self = this, work = std::move(work)] {
        std::function<void()> deliver = work();
        post(shared, [self, deliver = std::move(deliver)] { self->_ui(deliver)(); });
    }).detach();
}

void App::_progress_from_thread(int percent) {
    _post_ui([this, percent] { _apply_progress(percent); });
}

void App::_apply_progress(int percent) {
    _set_progress(percent);
    status_var.set(u"Установка: %1%"_s.arg(percent));
}

void App::_on_ui_exception(std::exception_ptr error, const QString &stack) {
    // Logged even while closing; only the dialog is skipped.
    log_error(u"Необработанное исключение в UI:\n"_s + format_exception(error, stack));
    if (closing())
        return;
    dialogs().error(u"Необработанная ошибка"_s,
                    exception_text(error) + u"\n\nОшибка записана в "_s + LOG_PATH());
}

std::function<void()> App::_ui(std::function<void()> callback) {
    return [this, callback = std::move(callback)] {
        try {
            callback();
        } catch (...) {
            _on_ui_exception(std::current_exception(), current_stack());
        }
    };
}

void App::_cancel_after(QTimer *&slot) {
    if (!slot)
        return;
    // Stopped so a pending timeout never fires; emptying the slot makes a second cancel do
    // nothing.
    slot->stop();
    slot->deleteLater();
    slot = nullptr;
}

void App::_after(QTimer *&slot, int ms, std::function<void()> callback) {
    _cancel_after(slot);
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    // `field` points at the caller's slot. If `_after(slot, 500, a)` and then `_after(slot, 500,
    // b)` run, the first timer is cancelled and the slot holds the second; a timer clears the slot
    // only if it still holds that timer.
    QTimer **field = &slot;
    connect(timer, &QTimer::timeout, this, [this, timer, field, callback = std::move(callback)] {
        if (*field == timer)
            *field = nullptr;
        timer->deleteLater();
        _ui(callback)();
    });
    slot = timer;
    timer->start(ms);
}

void App::_mark_closing() {
    shared_->closing = true;
}

QWidget *App::_card(QWidget *, const QString &, const QString &, bool) {
    return nullptr;
}
void App::_show_page(const QString &) {}
void App::_style_treeviews() {}
void App::_set_progress(int) {}
void App::_set_busy(bool busy, const QString &) {
    _busy = busy;
}
void App::_update_sidebar_device() {}
void App::_set_login_badge(const QString &, const QString &) {}

void App::_replace_app_rows(AppTable *tree, const std::vector<AppRow> &rows) {
    // Remembers the bundle id of the topmost selected row, read from the old rows before they are
    // replaced, because the model reset drops the selection.
    std::optional<QString> kept;
    if (const std::vector<int> selected = tree->selected_rows(); !selected.empty())
        kept = tree->rows()[static_cast<size_t>(selected.front())].bundle_id;
    int found = -1;
    if (kept) {
        // Searched from the end, so with duplicate bundle ids the last match is selected.
        for (size_t i = rows.size(); i-- > 0;) {
            if (rows[i].bundle_id == *kept) {
                found = static_cast<int>(i);
                break;
            }
        }
    }
    tree->rows_model()->set_rows(rows);
    if (found < 0)
        return;
    // The kept row becomes the list's current row; the keyboard focus stays where the user
    // has it, or every keystroke in the search field and every auto-refresh would steal it.
    const QModelIndex index = tree->rows_model()->index(found, 0);
    tree->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect |
                                                       QItemSelectionModel::Rows);
    tree->scrollTo(index);
}

void App::_on_close() {
    // Set first, so posts from running threads stop before the window goes; `root` is a QPointer,
    // so a window already destroyed gives null and is skipped.
    _mark_closing();
    _cancel_after(_auto_refresh_after_id);
    if (QWidget *window = root.data()) {
        window->close();
        window->deleteLater();
    }
}

// Filled in by the workflows; until then the controls that call them do nothing.
void App::refresh_devices() {}
void App::_on_device_selected() {}
void App::choose_ipa() {}
void App::install() {}
void App::refresh_apps() {}
void App::uninstall_selected() {}
void App::refresh_cloud_apps() {}
void App::download_install_selected() {}
void App::download_install_by_app_id() {}
void App::download_selected_ipa_to_pc() {}
void App::check_store_login() {}
void App::login_store() {}
void App::logout_store() {}
void App::_mark_email_manual() {}

} // namespace app_legacy
