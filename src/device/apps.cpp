/*
 * Turns the installation proxy's browse answers into name-sorted AppRow lists, and runs installs
 * and uninstalls, each device call inside DeviceConnection::_run so it happens on the connection's
 * own thread. The list functions only fetch on that thread; the row rules (_user_app_rows,
 * _cloud_app_rows) run afterwards on the caller's thread, on answers already read. Every row is
 * built by app_row, which cleans and caps the bundle id, name and version, and every list ends in
 * sort_by_name. Each operation opens its own installation proxy, which lives only for that one
 * task.
 */
#include "device.h"
#include "ipa_utils.h"
#include "values.h"

#include <QList>
#include <algorithm>
#include <cmath>
#include <unordered_set>

using namespace Qt::StringLiterals;

namespace device {

namespace {

// Caps handed to _clean_text for each field of a row.
constexpr qsizetype BUNDLE_ID_LIMIT = 255;
constexpr qsizetype NAME_LIMIT = 160;
constexpr qsizetype VERSION_LIMIT = 64;

const QString UNKNOWN_BUNDLE = u"неизвестный.bundle"_s;
const QString NO_VERSION = u"—"_s;

// The attributes the lists read; asking for these alone also keeps the device from sizing apps.
const std::vector<QString> LIST_ATTRIBUTES = {
    u"CFBundleIdentifier"_s, u"CFBundleDisplayName"_s,
    u"CFBundleName"_s,       u"CFBundleShortVersionString"_s,
    u"CFBundleVersion"_s,    u"IsDemotedApp"_s,
    u"IsPlaceholder"_s,
};

// The first of two members that is set, or null; `attributes` is a dictionary.
const Value *first_set(const Value &attributes, const char *first, const char *second) {
    // `first` is tried before `second`, so the display name beats the bundle name and the short
    // version beats the build version; a member that is present but not truthy falls through to
    // the second key.
    for (const char *key : {first, second}) {
        const auto found = attributes.find(key);
        if (found != attributes.end() && truthy(*found))
            return &*found;
    }
    // Neither key set: app_row then falls back to the bundle id for the name and to
    // `version_fallback` for the version.
    return nullptr;
}

// `version_fallback` is "—" in the user list and empty in the cloud list.
AppRow app_row(const std::string &key, const Value &attributes, const QString &version_fallback) {
    // The bundle id comes from the dictionary key, not from an attribute, and is then the name's
    // fallback, so an app with no set name is listed under its id.
    const QString bundle_id =
        _clean_text(QString::fromStdString(key), UNKNOWN_BUNDLE, BUNDLE_ID_LIMIT);
    const Value *name = first_set(attributes, "CFBundleDisplayName", "CFBundleName");
    const Value *version = first_set(attributes, "CFBundleShortVersionString", "CFBundleVersion");
    // Example: {"CFBundleName": "Notes"} with no version members gives name "Notes" and version
    // "—" in the user list, but an empty version in the cloud list.
    return {name ? _clean_text(*name, bundle_id, NAME_LIMIT)
                 : _clean_text(bundle_id, bundle_id, NAME_LIMIT),
            bundle_id,
            version ? _clean_text(*version, version_fallback, VERSION_LIMIT)
                    : _clean_text(version_fallback, version_fallback, VERSION_LIMIT)};
}

// By the lower-cased name, code point by code point; equal names keep the device's order.
void sort_by_name(std::vector<AppRow> &rows) {
    // The key is computed once per row here, not on every comparison.
    std::vector<std::pair<QList<uint>, AppRow>> keyed;
    keyed.reserve(rows.size());
    for (AppRow &row : rows)
        keyed.emplace_back(row.name.toLower().toUcs4(), std::move(row));
    // QList<uint> compares lexicographically by code point, so "a" < "ab" < "b", and characters
    // outside the BMP order as whole code points rather than by UTF-16 units; stable_sort keeps
    // the device's order for equal keys.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = std::move(keyed[i].second);
}

// max_entries set to the record limit makes the adapter stop at MAX_APP_RECORDS + 1 entries, one
// more than allowed, so an oversized list still fails the size checks below.
BrowseOptions browse_options(const QString &application_type, bool show_placeholders) {
    return {application_type, show_placeholders, LIST_ATTRIBUTES, MAX_APP_RECORDS};
}

} // namespace

// Examples: 42.9 gives 42, " 57 " gives 57, 150 gives 100, -3 gives 0; a non-numeric string, a
// boolean, null or NaN gives nullopt and the report is dropped.
std::optional<int> _progress_percent(const Value &report) {
    double percent = 0;
    if (report.is_number()) {
        percent = report.get<double>();
    } else if (report.is_string()) {
        bool ok = false;
        percent = QString::fromStdString(report.get<std::string>()).trimmed().toDouble(&ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // NaN would pass through std::clamp unchanged, and converting it to int is undefined, so it is
    // dropped here first.
    if (std::isnan(percent))
        return std::nullopt;
    return int(std::trunc(std::clamp(percent, 0.0, 100.0)));
}

// The file is checked on the caller's thread before anything reaches the device; a validation
// failure becomes a DeviceError with the same message and the original nested as its cause. The
// install then uses the path validate_ipa returned.
void install_ipa(DeviceConnection &connection, const QString &path,
                 const std::function<void(int)> &progress) {
    QString checked;
    try {
        checked = ipa_utils::validate_ipa(path);
    } catch (const ipa_utils::IpaValidationError &e) {
        std::throw_with_nested(DeviceError(e.message()));
    }
    // The adapter calls this on the thread that runs install, so `progress` is called on the
    // connection's thread, not the caller's; the references captured here stay valid because _run
    // waits for the task to end.
    const auto on_progress = [&progress](const Value &report) {
        if (!progress)
            return;
        if (const std::optional<int> percent = _progress_percent(report))
            progress(*percent);
    };
    connection._run(
        [&] { connection._lockdown->open_installation_proxy()->install(checked, on_progress); });
}

// Throws on an answer that is not a dictionary or holds more than MAX_APP_RECORDS entries; entries
// whose attributes are not a dictionary are skipped.
std::vector<AppRow> _user_app_rows(const Value &answer) {
    if (!answer.is_object())
        throw DeviceError(u"iPhone вернул некорректный список приложений."_s);
    if (qsizetype(answer.size()) > MAX_APP_RECORDS)
        throw DeviceError(u"iPhone вернул слишком большой список приложений."_s);
    std::vector<AppRow> rows;
    rows.reserve(answer.size());
    // items() walks the ordered dictionary in the device's order, which the stable sort keeps for
    // equal names.
    for (const auto &[key, attributes] : answer.items()) {
        if (attributes.is_object())
            rows.push_back(app_row(key, attributes, NO_VERSION));
    }
    sort_by_name(rows);
    return rows;
}

// A cloud app is an entry of the placeholder listing that is demoted, is a placeholder, or is
// missing from the plain listing. Example: with = {a, b (IsPlaceholder), c}, without = {a} gives
// rows for b and c, with empty version fallbacks.
std::vector<AppRow> _cloud_app_rows(const Value &with_placeholders,
                                    const Value &without_placeholders) {
    if (!with_placeholders.is_object() || !without_placeholders.is_object())
        throw DeviceError(u"iPhone вернул некорректный список облачных приложений."_s);
    if (qsizetype(with_placeholders.size()) > MAX_APP_RECORDS ||
        qsizetype(without_placeholders.size()) > MAX_APP_RECORDS)
        throw DeviceError(u"iPhone вернул слишком большой список облачных приложений."_s);
    // Only the keys of the plain listing are used; its attributes are not read.
    std::unordered_set<std::string> installed;
    for (const auto &[key, attributes] : without_placeholders.items())
        installed.insert(key);
    std::vector<AppRow> rows;
    for (const auto &[key, attributes] : with_placeholders.items()) {
        if (!attributes.is_object())
            continue;
        if (truthy(member(attributes, "IsDemotedApp")) ||
            truthy(member(attributes, "IsPlaceholder")) || !installed.contains(key))
            rows.push_back(app_row(key, attributes, QString()));
    }
    sort_by_name(rows);
    return rows;
}

std::vector<AppRow> list_user_apps(DeviceConnection &connection) {
    const Value answer = connection._run([&connection] {
        return connection._lockdown->open_installation_proxy()->browse(
            browse_options(u"User"_s, false));
    });
    return _user_app_rows(answer);
}

// Both browses run in one task on one proxy, so they go back to back over the same service
// connection.
std::vector<AppRow> list_cloud_apps(DeviceConnection &connection) {
    const auto answers = connection._run([&connection] {
        const std::unique_ptr<InstallationProxy> proxy =
            connection._lockdown->open_installation_proxy();
        Value with_placeholders = proxy->browse(browse_options(u"Any"_s, true));
        // A capped answer fails anyway, and the rest of it is still on the wire.
        if (qsizetype(with_placeholders.size()) > MAX_APP_RECORDS)
            return std::pair(std::move(with_placeholders), Value::object());
        Value without_placeholders = proxy->browse(browse_options(u"Any"_s, false));
        return std::pair(std::move(with_placeholders), std::move(without_placeholders));
    });
    // An oversized first answer arrives here with an empty second one and fails the size check in
    // _cloud_app_rows.
    return _cloud_app_rows(answers.first, answers.second);
}

// An adapter failure comes back from _run as a DeviceError.
void uninstall_app(DeviceConnection &connection, const QString &bundle_id) {
    connection._run([&] { connection._lockdown->open_installation_proxy()->uninstall(bundle_id); });
}

} // namespace device
