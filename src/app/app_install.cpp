// Local install from a file, the installed-apps list and uninstall.
#include "app.h"
#include "workflow_text.h"

using namespace Qt::StringLiterals;

namespace app {
namespace {

// Shared by install, refresh_apps and uninstall_selected when no device is selected.
const QString NO_DEVICE_TITLE = u"Нет устройства"_s;
const QString NO_DEVICE_TEXT =
    u"Сначала подключите iPhone и выберите его в списке (кнопка «Обновить»)."_s;

} // namespace

void App::choose_ipa() {
    if (_busy)
        return;
    const std::optional<QString> path =
        dialogs().open_file(u"Выберите .ipa-файл"_s, u"IPA-пакеты (*.ipa);;Все файлы (*.*)"_s);
    // A cancelled dialog, or an empty path, leaves the chosen file unchanged.
    if (path && !path->isEmpty())
        ipa_var.set(*path);
}

// Proceeds only when idle, with a device selected and a file chosen; otherwise it shows a warning
// and changes nothing.
void App::install() {
    if (_busy)
        return;
    const std::optional<QString> udid = _selected_udid();
    if (!udid) {
        dialogs().warning(NO_DEVICE_TITLE, NO_DEVICE_TEXT);
        return;
    }
    const QString path = ipa_var.get();
    if (path.isEmpty()) {
        dialogs().warning(u"IPA не выбран"_s, u"Сначала выберите .ipa-файл."_s);
        return;
    }
    // Clearing progress before going busy makes _set_busy show the working state instead of an old
    // percentage.
    _set_progress(0);
    _set_busy(true, u"Подключение к iPhone… Разблокируйте его и при запросе нажмите «Доверять»."_s);
    _run_bg(
        [this, udid = *udid, path] {
            const auto connection = device::connect(udid);
            // The job runs in the background, so the status text is changed through _post_ui.
            _post_ui([this] {
                status_var.set(u"Загрузка IPA на устройство и установка… (для больших файлов "
                               u"это может занять время)"_s);
            });
            // Upload percentages are passed to the window through _progress_from_thread while the
            // install runs.
            device::install_ipa(*connection, path,
                                [this](int percent) { _progress_from_thread(percent); });
        },
        [this](std::exception_ptr error) { _install_done(error); });
}

void App::_install_done(std::exception_ptr error) {
    _set_busy(false);
    if (error) {
        // Resetting to 0 after a failure leaves an empty bar instead of a partial one.
        _set_progress(0);
        status_var.set(u"Установка не удалась."_s);
        dialogs().error(u"Ошибка установки"_s, error_text(error));
        return;
    }
    // This runs after _set_busy(false), which emptied the bar because no percentage was recorded.
    // Setting 100 then fills it and marks the value as kept.
    _set_progress(100);
    status_var.set(u"Приложение установлено."_s);
    dialogs().information(u"Готово"_s, u"Приложение успешно установлено на iPhone."_s);
    // The window may have been destroyed while the dialog was open.
    if (closing())
        return;
    // Busy was cleared above, so refresh_apps passes its own busy check and re-reads the installed
    // list.
    refresh_apps();
}

void App::refresh_apps() {
    if (_busy)
        return;
    const std::optional<QString> udid = _selected_udid();
    if (!udid) {
        dialogs().warning(NO_DEVICE_TITLE, NO_DEVICE_TEXT);
        return;
    }
    _set_busy(true, u"Получение списка приложений… (при запросе на iPhone нажмите «Доверять»)"_s);
    _run_bg(
        [udid = *udid] {
            const auto connection = device::connect(udid);
            return device::list_user_apps(*connection);
        },
        [this](const std::optional<std::vector<app_legacy::AppRow>> &apps,
               std::exception_ptr error) { _apps_loaded(apps, error); });
}

void App::_apps_loaded(const std::optional<std::vector<app_legacy::AppRow>> &apps,
                       std::exception_ptr error) {
    _set_busy(false);
    if (error) {
        status_var.set(u"Не удалось получить список приложений."_s);
        dialogs().error(u"Ошибка"_s, error_text(error));
        return;
    }
    _replace_app_rows(tree, *apps);
    status_var.set(u"Пользовательских приложений: %1."_s.arg(apps->size()));
}

void App::uninstall_selected() {
    if (_busy)
        return;
    const std::optional<QString> udid = _selected_udid();
    if (!udid) {
        dialogs().warning(NO_DEVICE_TITLE, NO_DEVICE_TEXT);
        return;
    }
    const std::vector<int> selected = tree->selected_rows();
    if (selected.empty()) {
        dialogs().warning(u"Ничего не выбрано"_s, u"Выберите приложение в списке."_s);
        return;
    }
    // Only the first selected row is removed, even when several are selected.
    const app_legacy::AppRow row = tree->rows()[static_cast<size_t>(selected.front())];
    // Answering no returns without any change.
    if (!dialogs().ask_yes_no(u"Подтверждение"_s, u"Удалить приложение «%1» (%2) с iPhone?"_s.arg(
                                                      row.name, row.bundle_id)))
        return;
    _set_busy(true, u"Удаление «%1»…"_s.arg(row.name));
    _run_bg(
        [udid = *udid, bundle_id = row.bundle_id] {
            const auto connection = device::connect(udid);
            device::uninstall_app(*connection, bundle_id);
        },
        [this, name = row.name](std::exception_ptr error) { _uninstall_done(name, error); });
}

void App::_uninstall_done(const QString &name, std::exception_ptr error) {
    _set_busy(false);
    if (error) {
        status_var.set(u"Удаление не удалось."_s);
        dialogs().error(u"Ошибка удаления"_s, error_text(error));
        return;
    }
    status_var.set(u"Приложение «%1» удалено."_s.arg(name));
    // On success the installed list is re-read so the removed app disappears from the table.
    refresh_apps();
}

} // namespace app
