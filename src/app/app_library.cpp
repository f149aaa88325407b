// The library page: the cloud list, download-and-install and saving an IPA to the PC.
#include "app.h"
#include "ipa_utils.h"
#include "paths.h"
#include "store.h"
#include "workflow_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;

namespace app {
namespace {

// Host shown in prompts as the form of an App Store link.
const QString APP_STORE_WEB = u"apps.apple.com"_s;
const QString NO_DEVICE_TEXT =
    u"Сначала подключите iPhone и выберите его в списке (кнопка «Обновить»)."_s;
const QString NOT_SIGNED_IN_PAGE = u"Сначала войдите в Apple ID на странице «Apple ID»."_s;

// Path in paths::downloads_dir() named by ipa_utils::safe_ipa_filename. It is used as the install
// download target and as the working copy during an export.
QString downloads_file(const QString &identifier) {
    return QDir(paths::downloads_dir()).filePath(ipa_utils::safe_ipa_filename(identifier));
}

} // namespace

void App::refresh_cloud_apps() {
    // While another background job runs, the call is ignored; every entry point in this page
    // checks _busy the same way.
    if (_busy)
        return;
    const std::optional<QString> udid = _selected_udid();
    if (!udid) {
        dialogs().warning(u"Нет устройства"_s, NO_DEVICE_TEXT);
        return;
    }
    _set_busy(true, u"Получение списка облачных приложений… (при запросе на iPhone нажмите "
                    u"«Доверять»)"_s);
    // The connection and listing run in _run_bg's first lambda with the udid copied in. The second
    // lambda gets either the result or a non-null exception_ptr.
    _run_bg(
        [udid = *udid] {
            const auto connection = device::connect(udid);
            return device::list_cloud_apps(*connection);
        },
        [this](const std::optional<std::vector<app_legacy::AppRow>> &apps,
               std::exception_ptr error) {
            // Busy is cleared before either branch, so the controls come back after a failure too.
            _set_busy(false);
            if (error) {
                status_var.set(u"Не удалось получить список облачных приложений."_s);
                dialogs().error(u"Ошибка"_s, error_text(error));
                return;
            }
            // apps is dereferenced only on the success path, where the first lambda returned a
            // value.
            _replace_app_rows(cloud_tree, *apps);
            status_var.set(u"Облачных записей на этом iPhone: %1. Если нужной нет — используйте "
                           u"установку по App ID."_s.arg(apps->size()));
        });
}

// Chain: the selected row's bundle id is looked up in the background, with a manual ID prompt if
// that finds nothing. Then _download_and_install, _download_done, a background install and
// _cloud_install_done. Busy stays set until an error, a cancel or the end.
void App::download_install_selected() {
    // When the store is unavailable the call returns without any dialog.
    if (_busy || !store_available())
        return;
    const std::optional<QString> udid = _selected_udid();
    if (!udid) {
        dialogs().warning(u"Нет устройства"_s, NO_DEVICE_TEXT);
        return;
    }
    if (!_logged_in) {
        dialogs().warning(u"Нет входа в Apple ID"_s,
                          u"Сначала войдите в Apple ID на панели «App Store (Apple ID)»."_s);
        return;
    }
    const std::vector<int> selected = cloud_tree->selected_rows();
    if (selected.empty()) {
        dialogs().warning(u"Ничего не выбрано"_s,
                          u"Выберите приложение в списке облачных приложений."_s);
        return;
    }
    // Only the first selected row is used. It is copied by value, so the lambda keeps it after the
    // selection changes.
    const app_legacy::AppRow row = cloud_tree->rows()[static_cast<size_t>(selected.front())];
    _set_progress(0);
    _set_busy(true, u"Ищу в App Store…"_s);
    // found has two layers: the outer optional carries the worker's result, and an empty inner
    // optional means the lookup found no ID.
    _run_bg([bundle_id = row.bundle_id] { return store::find_app_store_id(bundle_id); },
            [this, udid = *udid, row](const std::optional<std::optional<qint64>> &found,
                                      std::exception_ptr error) {
                if (error) {
                    _set_progress(0);
                    _set_busy(false, u"Не удалось найти приложение в App Store."_s);
                    dialogs().error(u"Ошибка поиска в App Store"_s, error_text(error));
                    return;
                }
                std::optional<qint64> app_id = *found;
                if (!app_id) {
                    // The prompt accepts 1 to store::MAX_APP_STORE_ID. An empty result means the
                    // user cancelled.
                    app_id = dialogs().ask_integer(
                        u"App ID не найден"_s,
                        u"Приложение «%1» не найдено в App Store автоматически\n(возможно, оно "
                        u"снято с продажи).\n\nВведите числовой App ID вручную — номер виден в "
                        u"ссылке\nвида %2/app/id<номер>:"_s.arg(row.name, APP_STORE_WEB),
                        1, store::MAX_APP_STORE_ID);
                    // The window may have gone while the prompt was open.
                    if (closing())
                        return;
                    // A cancelled prompt ends the busy state that was set before the lookup.
                    if (!app_id) {
                        _set_busy(false, u"Операция отменена."_s);
                        return;
                    }
                }
                status_var.set(u"Скачиваю IPA…"_s);
                // Busy is left on here; _download_done or _cloud_install_done clears it.
                _download_and_install(udid, row.name, row.bundle_id, *app_id);
            });
}

// Manual path: no lookup, because the ID comes from parse_app_store_id on pasted text. No bundle
// id is known, so std::nullopt is passed on.
void App::download_install_by_app_id() {
    if (_busy || !store_available())
        return;
    const std::optional<QString> udid = _selected_udid();
    if (!udid) {
        dialogs().warning(u"Нет устройства"_s,
                          u"Сначала подключите iPhone и выберите его в списке."_s);
        return;
    }
    if (!_logged_in) {
        dialogs().warning(u"Нет входа в Apple ID"_s, NOT_SIGNED_IN_PAGE);
        return;
    }
    const std::optional<QString> text = dialogs().ask_string(
        u"Установить отсутствующее приложение"_s,
        u"Вставьте ссылку App Store или числовой App ID.\n\nПримеры:\nhttps://%1/app/example/"
        u"id123456789\n123456789\n\nApple ID должен был ранее получить это приложение, даже если "
        u"оно уже удалено из App Store."_s.arg(APP_STORE_WEB));
    // A cancelled input dialog ends the call before busy is set.
    if (!text)
        return;
    const std::optional<qint64> app_id = store::parse_app_store_id(text);
    if (!app_id) {
        dialogs().warning(u"Некорректный App ID"_s,
                          u"Не удалось найти числовой App ID. Вставьте число или ссылку App "
                          u"Store, содержащую /id<номер>."_s);
        return;
    }
    // With no app name known, the ID itself is the display name, e.g. "App ID 123".
    const QString name = u"App ID %1"_s.arg(*app_id);
    _set_progress(0);
    _set_busy(true, u"Скачиваю %1 из вашей медиатеки App Store…"_s.arg(name));
    _download_and_install(*udid, name, std::nullopt, *app_id);
}

void App::_download_and_install(const QString &udid, const QString &name,
                                const std::optional<QString> &bundle_id, qint64 app_id) {
    // Without a bundle id the file is named from "app_<id>". App ID 123 gives the identifier
    // app_123 before safe_ipa_filename.
    const QString destination = downloads_file(bundle_id.value_or(u"app_%1"_s.arg(app_id)));
    // Unlike _start_ipa_export, this download passes no progress callback.
    _run_bg([destination, bundle_id,
             app_id] { return store::download_ipa(destination, bundle_id, app_id); },
            [this, udid, name](const std::optional<QString> &path, std::exception_ptr error) {
                _download_done(udid, name, path, error);
            });
}

// A failed download resets progress, ends busy and shows the error. Otherwise the install runs
// with busy still set.
void App::_download_done(const QString &udid, const QString &name,
                         const std::optional<QString> &path, std::exception_ptr error) {
    if (error) {
        _set_progress(0);
        _set_busy(false, u"Не удалось скачать IPA."_s);
        dialogs().error(u"Ошибка скачивания IPA"_s, error_text(error));
        return;
    }
    status_var.set(u"Устанавливаю на устройство…"_s);
    // install_ipa's progress callback runs on the worker thread, hence _progress_from_thread. The
    // result lambda takes only an exception_ptr because the install returns no value.
    _run_bg(
        [this, udid, path = *path] {
            const auto connection = device::connect(udid);
            device::install_ipa(*connection, path,
                                [this](int percent) { _progress_from_thread(percent); });
        },
        [this, name](std::exception_ptr install_error) {
            _cloud_install_done(name, install_error);
        });
}

void App::_cloud_install_done(const QString &name, std::exception_ptr error) {
    // Busy is cleared first on both outcomes, before any dialog is shown.
    _set_busy(false);
    if (error) {
        _set_progress(0);
        status_var.set(u"Установка не удалась."_s);
        dialogs().error(u"Ошибка установки"_s, error_text(error));
        return;
    }
    _set_progress(100);
    status_var.set(u"Готово: «%1» установлено на устройство."_s.arg(name));
    dialogs().information(u"Готово"_s,
                          u"Приложение «%1» успешно скачано и установлено на iPhone."_s.arg(name));
    // closing() is checked after the dialog, as after the prompts, before the device lists are
    // refreshed.
    if (closing())
        return;
    _refresh_all_lists(false, false);
}

// Returns the chosen path, or nullopt on cancel, an empty name or a wrong extension. Callers then
// stop before setting busy.
std::optional<QString> App::_choose_ipa_export_path(const QString &identifier) {
    const QString desktop = QDir::home().filePath(u"Desktop"_s);
    // The dialog starts in the Desktop folder under home if it exists, otherwise in home itself.
    const QString folder = QFileInfo(desktop).isDir() ? desktop : QDir::homePath();
    const std::optional<QString> chosen =
        dialogs().save_file(u"Сохранить IPA на компьютер"_s,
                            QDir(folder).filePath(ipa_utils::safe_ipa_filename(identifier)),
                            u"Приложение iPhone (*.ipa);;Все файлы (*.*)"_s);
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    // The suffix is compared in lower case: "App.IPA" passes, while "app.zip" or a name without a
    // suffix gets the warning.
    if (QFileInfo(*chosen).suffix().toLower() != u"ipa"_s) {
        dialogs().warning(u"Нужно расширение IPA"_s, u"Укажите имя файла с расширением .ipa."_s);
        return std::nullopt;
    }
    return chosen;
}

// Export needs no device, only a sign-in. With no row selected it falls back to asking for an ID
// or link.
void App::download_selected_ipa_to_pc() {
    if (_busy || !store_available())
        return;
    if (!_logged_in) {
        dialogs().warning(u"Нет входа в Apple ID"_s, NOT_SIGNED_IN_PAGE);
        return;
    }
    const std::vector<int> selected = cloud_tree->selected_rows();
    if (selected.empty()) {
        _download_ipa_to_pc_by_app_id();
        return;
    }
    const app_legacy::AppRow row = cloud_tree->rows()[static_cast<size_t>(selected.front())];
    // A fallback display name is used when the row has no name.
    const QString name = row.name.isEmpty() ? u"Приложение"_s : row.name;
    // The destination is asked for before any network work, so a cancel costs nothing and busy is
    // never set.
    const std::optional<QString> target = _choose_ipa_export_path(row.bundle_id);
    if (!target)
        return;
    _set_progress(0);
    _set_busy(true, u"Ищу «%1» в App Store…"_s.arg(name));
    // Same lookup and manual-ID fallback as download_install_selected, but the result goes to
    // _start_ipa_export with the target already chosen.
    _run_bg([bundle_id = row.bundle_id] { return store::find_app_store_id(bundle_id); },
            [this, name, bundle_id = row.bundle_id, target = *target](
                const std::optional<std::optional<qint64>> &found, std::exception_ptr error) {
                if (error) {
                    _set_progress(0);
                    _set_busy(false, u"Не удалось найти приложение в App Store."_s);
                    dialogs().error(u"Ошибка поиска в App Store"_s, error_text(error));
                    return;
                }
                std::optional<qint64> app_id = *found;
                if (!app_id) {
                    app_id = dialogs().ask_integer(
                        u"App ID не найден"_s,
                        u"Приложение «%1» могло быть удалено из App Store.\n\nВведите его "
                        u"числовой App ID из старой ссылки App Store:"_s.arg(name),
                        1, store::MAX_APP_STORE_ID);
                    // The window may have gone while the prompt was open.
                    if (closing())
                        return;
                    if (!app_id) {
                        _set_busy(false, u"Сохранение IPA отменено."_s);
                        return;
                    }
                }
                _start_ipa_export(name, bundle_id, *app_id, target);
            });
}

void App::_download_ipa_to_pc_by_app_id() {
    const std::optional<QString> text = dialogs().ask_string(
        u"Скачать IPA на компьютер"_s,
        u"Сначала выберите приложение в таблице. Если его нет в списке, вставьте ссылку App Store "
        u"или числовой App ID:\n\nhttps://%1/app/example/id123456789\n123456789"_s.arg(
            APP_STORE_WEB));
    if (!text)
        return;
    const std::optional<qint64> app_id = store::parse_app_store_id(text);
    if (!app_id) {
        dialogs().warning(u"Некорректный App ID"_s,
                          u"Вставьте числовой App ID или ссылку App Store с /id<номер>."_s);
        return;
    }
    const QString name = u"App ID %1"_s.arg(*app_id);
    // The suggested file name is built from "app_<id>", as the working copy is when no bundle id
    // is known.
    const std::optional<QString> target = _choose_ipa_export_path(u"app_%1"_s.arg(*app_id));
    if (!target)
        return;
    _set_progress(0);
    _set_busy(true, u"Скачиваю %1 на компьютер…"_s.arg(name));
    _start_ipa_export(name, std::nullopt, *app_id, *target);
}

// In the background it downloads to a working file in the downloads directory, hands that to
// ipa_utils::export_ipa for the chosen target, then removes the working file unless the export
// resolved to it.
void App::_start_ipa_export(const QString &name, const std::optional<QString> &bundle_id,
                            qint64 app_id, const QString &target) {
    status_var.set(u"Скачиваю «%1» и проверяю IPA…"_s.arg(name));
    _run_bg(
        [this, name, bundle_id, app_id, target] {
            const QString working = downloads_file(bundle_id.value_or(u"app_%1"_s.arg(app_id)));
            store::download_ipa(working, bundle_id, app_id, [this](int percent) {
                // A reported 100 is shown as 85, so the bar stops short while the export still
                // runs. Only _ipa_export_done sets 100.
                _progress_from_thread(percent == 100 ? 85 : percent);
            });
            // This lambda runs on the worker thread, so the status write goes through _post_ui.
            _post_ui([this, name] {
                status_var.set(u"Сохраняю проверенный IPA «%1» в выбранную папку…"_s.arg(name));
            });
            const QString exported = ipa_utils::export_ipa(working, target);
            // Resolved paths are compared, so a working file that export_ipa returned as the
            // result itself is kept.
            if (QFileInfo(working).canonicalFilePath() != QFileInfo(exported).canonicalFilePath())
                QFile::remove(working);
            return exported;
        },
        [this, name](const std::optional<QString> &exported, std::exception_ptr error) {
            _ipa_export_done(name, exported, error);
        });
}

void App::_ipa_export_done(const QString &name, const std::optional<QString> &exported,
                           std::exception_ptr error) {
    // Busy ends first. exported is dereferenced only when no error came back.
    _set_busy(false);
    if (error) {
        _set_progress(0);
        status_var.set(u"Не удалось сохранить IPA на компьютер."_s);
        dialogs().error(u"Ошибка сохранения IPA"_s, error_text(error));
        return;
    }
    _set_progress(100);
    status_var.set(u"IPA «%1» сохранён на компьютере."_s.arg(name));
    dialogs().information(u"IPA сохранён"_s, u"Файл «%1» сохранён:\n\n%2"_s.arg(name, *exported));
}

} // namespace app
