/*
 * Turns a scenario JSON document into a ScenarioSpec, validating as it goes and throwing
 * std::runtime_error prefixed "scenario: " on the first bad key. parse_scenario reads the
 * top-level and usbmux keys, then hands each devices entry and its position to parse_device, which
 * delegates the install and hostile sub-objects to parse_install and parse_hostile. A missing key
 * keeps the default already set in DeviceSpec or ScenarioSpec, while a present key of the wrong
 * JSON type is an error rather than being ignored.
 */
#include "scenario.h"

#include <stdexcept>

namespace devsim {

namespace {

// The only accepted values of a device's "trust" key; parse_device rejects anything else.
const std::set<std::string> TRUST_ANSWERS{"accept", "decline", "pending", "locked"};

[[noreturn]] void bad(const std::string &what) {
    throw std::runtime_error("scenario: " + what);
}

// Returns the fallback only when the key is absent; a present key that does not convert to T, such
// as "paired": "yes", throws through bad() instead of falling back.
template <typename T> T get(const json &object, const char *key, T fallback) {
    if (!object.contains(key)) {
        return fallback;
    }
    try {
        return object.at(key).get<T>();
    } catch (const json::exception &) {
        bad(std::string("wrong type for \"") + key + "\"");
    }
}

// A missing key reads as an empty object, so callers can read sub-keys unconditionally; a present
// non-object such as "install": [] is an error.
json object_or_empty(const json &object, const char *key) {
    const json value = object.value(key, json::object());
    if (!value.is_object()) {
        bad(std::string("\"") + key + "\" must be an object");
    }
    return value;
}

// Builds the n-th synthetic app entry; n = 3 gives identifier suffix ".3", name "Generated 3",
// short version "1.3" and version "3".
json generated_app(int64_t n) {
    const std::string number = std::to_string(n);
    return json{{"CFBundleIdentifier", "com.example.generated." + number},
                {"ApplicationType", "User"},
                {"CFBundleDisplayName", "Generated " + number},
                {"CFBundleShortVersionString", "1." + number},
                {"CFBundleVersion", number}};
}

void parse_install(const json &install, DeviceSpec &device) {
    device.install_progress = get(install, "progress", device.install_progress);
    if (install.contains("refusal")) {
        // A present "refusal" object enables refusal even when empty; its error then defaults to
        // "ApplicationVerificationFailed" with an empty description.
        const json refusal = object_or_empty(install, "refusal");
        device.refusal =
            Refusal{get<std::string>(refusal, "error", "ApplicationVerificationFailed"),
                    get<std::string>(refusal, "description", ""), std::nullopt};
        // An absent "detail" stays nullopt rather than 0, so a missing detail is distinguishable
        // from a zero one.
        if (refusal.contains("detail")) {
            device.refusal->detail = get<int64_t>(refusal, "detail", 0);
        }
    }
    if (install.contains("drop_after")) {
        device.install_drop_after = get<int64_t>(install, "drop_after", 0);
    }
}

void parse_hostile(const json &hostile, DeviceSpec &device) {
    if (hostile.contains("drop_upload_after")) {
        device.drop_upload_after = get<uint64_t>(hostile, "drop_upload_after", 0);
    }
    for (const auto &name : get<std::vector<std::string>>(hostile, "stalled_services", {})) {
        device.stalled_services.insert(name);
    }
    // Unlike drop_upload_after, stall_after has no unset state: absent means 0.
    device.stall_after = get<uint64_t>(hostile, "stall_after", 0);
    device.refuse_connect = get(hostile, "refuse_connect", false);
    device.locked = get(hostile, "locked", false);
    device.stale_pair_record = get(hostile, "stale_pair_record", false);
}

DeviceSpec parse_device(const json &entry, uint32_t position) {
    if (!entry.is_object() || !entry.contains("udid")) {
        bad("every device needs an object with \"udid\"");
    }
    DeviceSpec device;
    device.udid = get<std::string>(entry, "udid", "");
    device.connection = get(entry, "connection", device.connection);
    if (device.connection != "USB" && device.connection != "Network") {
        bad("\"connection\" must be \"USB\" or \"Network\"");
    }
    device.name = get(entry, "name", device.name);
    device.product_type = get(entry, "product_type", device.product_type);
    device.product_version = get(entry, "product_version", device.product_version);
    device.paired = get(entry, "paired", false);
    device.trust = get(entry, "trust", device.trust);
    if (!TRUST_ANSWERS.contains(device.trust)) {
        bad("unknown \"trust\" answer \"" + device.trust + "\"");
    }
    if (entry.contains("trust_after")) {
        device.trust_after = get<double>(entry, "trust_after", 0);
    }
    // Without an explicit "device_id", ids count from 1 in list order, so the third device gets 3.
    device.device_id = get<uint32_t>(entry, "device_id", position + 1);
    device.apps = entry.value("apps", json::array());
    if (!device.apps.is_array()) {
        bad("\"apps\" must be an array");
    }
    const auto generated = get<int64_t>(entry, "generated_apps", 0);
    // A "generated_apps" count of 0 or less adds nothing; otherwise the generated entries follow
    // the listed "apps".
    for (int64_t n = 1; n <= generated; ++n) {
        device.apps.push_back(generated_app(n));
    }
    device.values = object_or_empty(entry, "values");
    device.domains = object_or_empty(entry, "domains");
    parse_install(object_or_empty(entry, "install"), device);
    parse_hostile(object_or_empty(entry, "hostile"), device);
    return device;
}

} // namespace

ScenarioSpec parse_scenario(const json &scenario) {
    if (!scenario.is_object()) {
        bad("the top level must be an object");
    }
    ScenarioSpec conf;
    conf.buid = get(scenario, "buid", conf.buid);
    conf.keep_uploads = get(scenario, "keep_uploads", false);
    const json usbmux = object_or_empty(scenario, "usbmux");
    conf.refuse_connect = get(usbmux, "refuse_connect", false);
    conf.refuse_list = get(usbmux, "refuse_list", false);
    const json devices = scenario.value("devices", json::array());
    if (!devices.is_array()) {
        bad("\"devices\" must be an array");
    }
    for (const auto &entry : devices) {
        // The current vector size is the entry's zero-based position, read before push_back grows
        // it.
        conf.devices.push_back(parse_device(entry, static_cast<uint32_t>(conf.devices.size())));
    }
    return conf;
}

} // namespace devsim
