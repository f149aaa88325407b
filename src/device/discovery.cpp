/*
 * Finds cable-attached devices with their names, reads a connected device's model and iOS version,
 * and searches lockdown values for the Apple ID e-mail. Name reads open their own lockdown client
 * without pairing, so listing never shows a trust prompt; the details and e-mail reads go through
 * the connection's thread via _run. The e-mail search probes fixed domains and keys and walks each
 * answer depth-first, trying account-like keys first. Failed name and e-mail reads give absent
 * values instead of errors.
 */
#include "codepoints.h"
#include "device.h"
#include "loader.h"
#include "values.h"

#include <array>

using namespace Qt::StringLiterals;

namespace device {

namespace {

// Caps handed to _clean_text for the device name, model and iOS version.
constexpr qsizetype NAME_LIMIT = 128;
constexpr qsizetype MODEL_LIMIT = 128;
constexpr qsizetype VERSION_LIMIT = 32;
// The root is depth 0, so 17 levels are examined and anything deeper is ignored.
constexpr int EMAIL_DEPTH_LIMIT = 16;
// Counted in code points, not UTF-16 units.
constexpr qsizetype EMAIL_MAX_LENGTH = 254;

// Each domain is read whole first, then key by key, in this order.
constexpr std::array<const char *, 2> APPLE_ID_DOMAINS = {"com.apple.mobile.iTunes",
                                                          "com.apple.mobile.iTunes.store"};
constexpr std::array<const char *, 4> APPLE_ID_KEYS = {"iTunesStoreAccountName", "StoreAccountName",
                                                       "AppleID", "AccountName"};
// Matched as substrings of the lower-cased key, so "StoreAccountName" counts through "account".
constexpr std::array<QStringView, 5> PREFERRED_KEY_WORDS = {u"account", u"appleid", u"email",
                                                            u"username", u"login"};

// What the device calls itself when its DeviceName is empty: its marketing model, if known.
QString display_name(const Value &values) {
    const Value product_type = member(values, "ProductType");
    return truthy(product_type) ? model_name(text_of(product_type)) : QString();
}

std::optional<QString> read_device_name(const QString &serial) {
    std::unique_ptr<Lockdown> client;
    try {
        // No pair timeout, so only an already paired device opens; any failure, NotPaired
        // included, leaves the device listed without a name.
        client = adapter().open_lockdown(serial, std::nullopt);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Uses only the values read at opening; no further request reaches the device.
    const Value &values = client->opening_values();
    const Value name = member(values, "DeviceName");
    const QString cleaned = truthy(name) ? _clean_text(name, {}, NAME_LIMIT)
                                         : _clean_text(display_name(values), {}, NAME_LIMIT);
    return cleaned.isEmpty() ? std::nullopt : std::optional(cleaned);
}

bool acceptable_email(const QString &text) {
    if (codepoints::count(text) > EMAIL_MAX_LENGTH || text.count(u'@') != 1 ||
        text.startsWith(u'@') || text.endsWith(u'@'))
        return false;
    return std::none_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSpace(); });
}

bool preferred_key(const std::string &key) {
    const QString lower = QString::fromStdString(key).toLower();
    return std::any_of(PREFERRED_KEY_WORDS.cbegin(), PREFERRED_KEY_WORDS.cend(),
                       [&](QStringView word) { return lower.contains(word); });
}

} // namespace

// Only USB entries are kept; names are read one device at a time. Any failure, the usbmux service
// being unreachable included, leaves as a DeviceError with the original nested.
std::vector<DeviceInfo> list_devices() {
    try {
        std::vector<DeviceInfo> devices;
        for (const UsbmuxEntry &entry : adapter().list_usbmux_devices()) {
            if (entry.connection_type == u"USB"_s)
                devices.push_back({entry.serial, read_device_name(entry.serial)});
        }
        return devices;
    } catch (...) {
        std::throw_with_nested(_to_device_error(std::current_exception()));
    }
}

std::pair<QString, QString> get_device_details(DeviceConnection &connection) {
    const Value values = connection._run([&connection] {
        const Value &opened = connection._lockdown->opening_values();
        // A fresh read of the general domain is made only when the values from opening are not
        // truthy.
        return truthy(opened) ? opened : connection._lockdown->read_values();
    });
    const Value product_type = member(values, "ProductType");
    // A missing product type gives "?"; otherwise the marketing name is cleaned with "?" as
    // fallback.
    const QString model = truthy(product_type) ? model_name(text_of(product_type)) : u"?"_s;
    return {_clean_text(model, u"?"_s, MODEL_LIMIT),
            _clean_text(member(values, "ProductVersion"), u"?"_s, VERSION_LIMIT)};
}

std::optional<QString> get_apple_id_email(DeviceConnection &connection) {
    // The whole search is one task on the connection's thread. A failed read yields null, which
    // _find_apple_id_email rejects, so the search moves on; the first acceptable address wins.
    const auto search = [&connection]() -> std::optional<QString> {
        const auto read = [&connection](const char *domain, const char *key) -> Value {
            try {
                return connection._lockdown->read_values(
                    QString::fromLatin1(domain),
                    key ? std::optional(QString::fromLatin1(key)) : std::nullopt);
            } catch (const std::exception &) {
                return nullptr;
            }
        };
        for (const char *domain : APPLE_ID_DOMAINS) {
            if (auto found = _find_apple_id_email(read(domain, nullptr)))
                return found;
            for (const char *key : APPLE_ID_KEYS) {
                if (auto found = _find_apple_id_email(read(domain, key)))
                    return found;
            }
        }
        return std::nullopt;
    };
    // A failure of _run itself, such as a closed connection, also gives an absent address.
    try {
        return connection._run(search);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Strings are trimmed and checked; a dictionary is scanned twice, preferred keys first and then
// every key in the device's order; arrays go in order; other types give nothing. Example: {"Name":
// "x@y", "AccountName": "a@b"} gives "a@b".
std::optional<QString> _find_apple_id_email(const Value &value, int depth) {
    if (depth > EMAIL_DEPTH_LIMIT)
        return std::nullopt;
    if (value.is_string()) {
        const QString text = QString::fromStdString(value.get<std::string>()).trimmed();
        return acceptable_email(text) ? std::optional(text) : std::nullopt;
    }
    if (value.is_object()) {
        for (const auto &[key, item] : value.items()) {
            if (preferred_key(key)) {
                if (auto found = _find_apple_id_email(item, depth + 1))
                    return found;
            }
        }
        for (const auto &[key, item] : value.items()) {
            if (auto found = _find_apple_id_email(item, depth + 1))
                return found;
        }
        return std::nullopt;
    }
    if (value.is_array()) {
        for (const Value &item : value) {
            if (auto found = _find_apple_id_email(item, depth + 1))
                return found;
        }
    }
    return std::nullopt;
}

} // namespace device
