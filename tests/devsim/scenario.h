/*
 * Declares the parsed form of a scenario: ScenarioSpec holds the usbmux-level switches and one
 * DeviceSpec per simulated device, with its apps, lockdown values, install behaviour and hostile
 * settings. The member defaults are what parse_scenario keeps when a key is absent.
 */
#pragma once

#include "plist_json.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace devsim {

struct Refusal {
    std::string error;
    std::string description;
    std::optional<int64_t> detail;
};

struct DeviceSpec {
    std::string udid;
    std::string connection = "USB";
    std::string name = "iPhone";
    std::string product_type = "iPhone14,2";
    std::string product_version = "17.5.1";
    bool paired = false;
    std::string trust = "accept";
    // Empty means no "trust_after" key was given; parse_scenario sets it only when the key is
    // present.
    std::optional<double> trust_after;
    uint32_t device_id = 0;
    json apps = json::array();
    json values = json::object();
    json domains = json::object();
    std::vector<int64_t> install_progress{10, 55, 100};
    // Set only when the install section contains a "refusal" object.
    std::optional<Refusal> refusal;
    std::optional<int64_t> install_drop_after;
    std::optional<uint64_t> drop_upload_after;
    std::set<std::string> stalled_services;
    uint64_t stall_after = 0; // requests a stalled service still answers per connection
    bool refuse_connect = false;
    bool locked = false;
    bool stale_pair_record = false;
};

struct ScenarioSpec {
    std::string buid = "3C2D8E51-4F1B-4A8C-9E7D-2B6A0F5C1D93";
    bool refuse_connect = false;
    bool refuse_list = false;
    bool keep_uploads = false;
    std::vector<DeviceSpec> devices;
};

// Throws std::runtime_error naming the offending key.
ScenarioSpec parse_scenario(const json &scenario);

} // namespace devsim
