// Device list, selection, the combined list refresh and the background refresh.
#include "app.h"
#include "workflow_text.h"

#include <QComboBox>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace app {

// Turns a captured exception into the text shown in error dialogs. Specific error types come
// before std::exception, and anything else gets a fixed "unknown error" text. Callers pass only a
// non-null error, because rethrowing a null exception_ptr is undefined behaviour.
QString error_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const error::Runtime &e) {
        return e.message();
    } catch (const error::InvalidValue &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return u"Неизвестная ошибка"_s;
    }
}

namespace {

// A name counts only when it is present, non-empty and differs from the UDID; a device whose name
// equals its UDID is treated as unnamed.
bool has_name(const device::DeviceInfo &info) {
    return info.name && !info.name->isEmpty() && *info.name != info.udid;
}

// Returns a pointer into `list`, which becomes invalid once `devices` is reassigned by the next
// search.
const device::DeviceInfo *find_device(const std::vector<device::DeviceInfo> &list,
                                      const QString &udid) {
    const auto found = std::find_if(list.begin(), list.end(),
                                    [&](const device::DeviceInfo &d) { return d.udid == udid; });
    return found == list.end() ? nullptr : &*found;
}

} // namespace

void App::refresh_devices() {
    if (_busy)
        return;
    _set_busy(true, u"Поиск устройств…"_s);
    // device::list_devices runs in the background; _devices_loaded receives its result or error.
    _run_bg([] { return device::list_devices(); },
            [this](const std::optional<std::vector<device::DeviceInfo>> &found,
                   std::exception_ptr error) { _devices_loaded(found, error); });
}

void App::_devices_loaded(const std::optional<std::vector<device::DeviceInfo>> &found,
                          std::exception_ptr error) {
    _set_busy(false);
    // A failed search clears every piece of device state, so _selected_udid returns nothing and
    // the list actions warn that no device is present.
    if (error) {
        devices.clear();
        _label_to_udid.clear();
        device_combo->clear();
        device_var.set({});
        status_var.set(u"Ошибка поиска устройств."_s);
        dialogs().error(u"Ошибка"_s, error_text(error));
        return;
    }
    devices = *found;
    _label_to_udid.clear();
    for (const device::DeviceInfo &info : devices) {
        const QString label = _device_label(info);
        // Deduplicates by label. If two devices both give "UDID-less label X", only one selector
        // entry is kept and it points at the device listed later.
        const auto same = std::find_if(_label_to_udid.begin(), _label_to_udid.end(),
                                       [&](const auto &entry) { return entry.first == label; });
        if (same != _label_to_udid.end())
            same->second = info.udid;
        else
            _label_to_udid.emplace_back(label, info.udid);
    }
    // The combo is filled from the deduplicated list, so its entries and _label_to_udid have the
    // same order.
    device_combo->clear();
    for (const auto &entry : _label_to_udid)
        device_combo->addItem(entry.first);
    if (devices.empty()) {
        device_var.set({});
        status_var.set(u"Устройства не найдены. Подключите iPhone по USB и нажмите «Обновить»."_s);
        return;
    }
    device_var.set(_label_to_udid.front().first);
    status_var.set(u"Найдено устройств: %1."_s.arg(devices.size()));
    // The silent metadata refresh of the selected device already reads its details, so the
    // separate details fetch below goes only to the others. For example, with devices A
    // (selected), B and C, only B and C are fetched here.
    _refresh_all_lists(true, true);
    const std::optional<QString> selected = _selected_udid();
    std::vector<device::DeviceInfo> others;
    std::copy_if(devices.begin(), devices.end(), std::back_inserter(others),
                 [&](const device::DeviceInfo &d) { return d.udid != selected; });
    _fetch_devices_details(others);
}

std::optional<QString> App::_selected_udid() const {
    const QString &label = device_var.get();
    if (label.isEmpty())
        return std::nullopt;
    for (const auto &entry : _label_to_udid)
        if (entry.first == label)
            return entry.second;
    return std::nullopt;
}

QString App::_device_label(const device::DeviceInfo &info) const {
    if (const auto known = _details.find(info.udid); known != _details.end()) {
        const QString base = has_name(info) ? *info.name : info.udid;
        const QString short_id = info.udid.size() > 6 ? info.udid.right(6) : info.udid;
        return u"%1 — %2 · iOS %3 · %4"_s.arg(base, known->second.first, known->second.second,
                                              short_id);
    }
    if (has_name(info))
        return *info.name + u" ("_s + info.udid + u")"_s;
    return info.udid;
}

// Starts one background job per device, each with its own connection. Results can arrive in any
// order, and each is applied on its own.
void App::_fetch_devices_details(const std::vector<device::DeviceInfo> &targets) {
    for (const device::DeviceInfo &info : targets) {
        const QString udid = info.udid;
        _run_bg(
            [udid] {
                const auto connection = device::connect(udid);
                return device::get_device_details(*connection);
            },
            [this, udid](const std::optional<Details> &details, std::exception_ptr error) {
                _device_details_loaded(udid, details, error);
            });
    }
}

void App::_device_details_loaded(const QString &udid, const std::optional<Details> &details,
                                 std::exception_ptr error) {
    // A failed details read is ignored and the device keeps its shorter label.
    if (error || !details)
        return;
    const device::DeviceInfo *info = find_device(devices, udid);
    // The device may have dropped out of `devices` after a newer search; its result is then
    // discarded.
    if (!info)
        return;
    // The label is computed before and after storing the details, so the old text can be found and
    // replaced in the combo, in _label_to_udid and in device_var. This keeps the selection on the
    // same device.
    const QString old_label = _device_label(*info);
    _details[udid] = *details;
    const QString new_label = _device_label(*info);
    if (old_label == new_label)
        return;
    if (const int index = device_combo->findText(old_label); index >= 0)
        device_combo->setItemText(index, new_label);
    for (auto &entry : _label_to_udid)
        if (entry.first == old_label)
            entry = {new_label, udid};
    if (device_var.get() == old_label)
        device_var.set(new_label);
    _update_sidebar_device();
}

void App::_on_device_selected() {
    _refresh_all_lists(true, true);
}

void App::_update_sidebar_device() {
    const std::optional<QString> udid = _selected_udid();
    const device::DeviceInfo *info = udid ? find_device(devices, *udid) : nullptr;
    if (!info) {
        sidebar_dev_name_var.set(u"iPhone не подключён"_s);
        sidebar_dev_detail_var.set(u"Подключите по USB"_s);
        return;
    }
    // A device with no usable name shows a generic "iPhone connected" title; the detail line waits
    // for _details.
    sidebar_dev_name_var.set(has_name(*info) ? *info->name : u"iPhone подключён"_s);
    const auto known = _details.find(info->udid);
    sidebar_dev_detail_var.set(
        known == _details.end()
            ? u"● Подключён · модель уточняется"_s
            : u"● Подключён · %1 · iOS %2"_s.arg(known->second.first, known->second.second));
}

void App::_refresh_all_lists(bool silent, bool include_metadata) {
    // Skipped while busy or with no selection, and in that case nothing is queued for later.
    if (_busy)
        return;
    const std::optional<QString> udid = _selected_udid();
    if (!udid)
        return;
    _set_busy(true, u"Обновление списков приложений…"_s);
    _run_bg(
        [udid = *udid, include_metadata] {
            const auto connection = device::connect(udid);
            ListsRecord record{udid, device::list_user_apps(*connection),
                               device::list_cloud_apps(*connection), std::nullopt, std::nullopt};
            if (include_metadata) {
                // A details failure is tolerated and leaves `details` empty. A failure reading the
                // e-mail is not caught, so it fails the whole refresh.
                try {
                    record.details = device::get_device_details(*connection);
                } catch (const device::DeviceError &) {
                }
                record.email = device::get_apple_id_email(*connection);
            }
            return record;
        },
        [this, silent](const std::optional<ListsRecord> &result, std::exception_ptr error) {
            _all_lists_loaded(result, error, silent);
        });
}

void App::_all_lists_loaded(const std::optional<ListsRecord> &result, std::exception_ptr error,
                            bool silent) {
    _set_busy(false);
    if (error) {
        status_var.set(u"Не удалось обновить списки приложений."_s);
        if (!silent)
            dialogs().error(u"Ошибка"_s, error_text(error));
        return;
    }
    _replace_app_rows(tree, result->installed);
    _replace_app_rows(cloud_tree, result->cloud);
    // Details are applied through _device_details_loaded with a null error, so the selector label
    // is updated the same way as after a separate fetch.
    if (!result->udid.isEmpty() && result->details)
        _device_details_loaded(result->udid, result->details, nullptr);
    // An empty e-mail is not passed on, which keeps any e-mail already shown.
    if (result->email && !result->email->isEmpty())
        _apple_id_email_loaded(result->email, nullptr);
    status_var.set(u"Списки приложений обновлены."_s);
}

void App::_schedule_auto_refresh() {
    // At most one refresh timer is pending: nothing is scheduled while the slot is set or the
    // window is closing.
    if (closing() || _auto_refresh_after_id)
        return;
    _after(_auto_refresh_after_id, _auto_refresh_ms, [this] { _auto_refresh_tick(); });
}

void App::_auto_refresh_tick() {
    // The tick clears its own slot first, so the _schedule_auto_refresh call at the end can arm
    // the next tick.
    _auto_refresh_after_id = nullptr;
    if (closing())
        return;
    // A busy window or a missing selection skips this round only; the timer still re-arms below.
    if (!_busy && _selected_udid())
        _refresh_all_lists(true, false);
    _schedule_auto_refresh();
}

} // namespace app
