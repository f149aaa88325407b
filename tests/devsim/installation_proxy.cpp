// com.apple.mobile.installation_proxy: browse, lookup, install, uninstall.
#include "core.h"
#include "ipa_info.h"
#include "wire.h"

namespace devsim {

namespace {

// Browse answers carry at most this many apps per message. With 23 matching apps, the client gets
// three messages with CurrentIndex 0, 10 and 20 and CurrentAmount 10, 10 and 3, then Complete.
constexpr size_t BROWSE_CHUNK = 10;
// Status names sent in order during an install, one per entry of the device's install_progress;
// entries past the last name reuse it.
const char *const INSTALL_STEPS[] = {
    "CreatingStagingDirectory", "ExtractingPackage",       "InspectingPackage",
    "TakingInstallLock",        "PreflightingApplication", "VerifyingApplication",
    "CreatingContainer",        "InstallingApplication",   "PostflightingApplication",
    "SandboxingApplication",    "GeneratingApplicationMap"};
constexpr size_t STEP_COUNT = sizeof INSTALL_STEPS / sizeof INSTALL_STEPS[0];

// Truthiness of a JSON value as the filter reads IsPlaceholder. True, any nonzero number and any
// non-empty string count as set; null, false, zero, an empty string, arrays and objects do not.
bool is_set(const json &value) {
    return (value.is_boolean() && value.get<bool>()) ||
           (value.is_number() && value.get<double>() != 0) ||
           (value.is_string() && !value.get_ref<const std::string &>().empty());
}

// Client options of a Browse or Lookup request, parsed once. They are then used to pick apps
// (matches) and to cut each picked app down to the requested keys (shape).
struct Filter {
    std::string type; // empty: any
    bool placeholders = false;
    std::optional<json> bundle_ids;
    std::optional<json> attributes;

    // Keys that are absent or of the wrong type leave the defaults: any type, no placeholders,
    // every bundle id and whole entries.
    explicit Filter(const json &options) {
        if (options.contains("ApplicationType") && options["ApplicationType"].is_string()) {
            type = options["ApplicationType"].get<std::string>();
            // Any is stored as empty so matches skips the type test.
            type = type == "Any" ? "" : type;
        }
        // As on iOS, the key's presence asks for placeholders; its value is not read.
        placeholders = options.contains("ShowPlaceholders");
        if (options.contains("BundleIDs") && options["BundleIDs"].is_array()) {
            bundle_ids = options["BundleIDs"];
        }
        if (options.contains("ReturnAttributes") && options["ReturnAttributes"].is_array()) {
            attributes = options["ReturnAttributes"];
        }
    }

    // An app missing ApplicationType counts as User, so a User filter keeps it and a System filter
    // drops it. With BundleIDs given, ids are compared as JSON values, so an app without
    // CFBundleIdentifier compares as null.
    bool matches(const json &app) const {
        if (!type.empty() && app.value("ApplicationType", std::string("User")) != type) {
            return false;
        }
        if (!placeholders && is_set(app.value("IsPlaceholder", json(false)))) {
            return false;
        }
        if (bundle_ids) {
            const json id = app.value("CFBundleIdentifier", json());
            return std::find(bundle_ids->begin(), bundle_ids->end(), id) != bundle_ids->end();
        }
        return true;
    }

    // Sizes exist only when asked for: that is the size calculation a client can switch off.
    json shape(const json &app) const {
        // Without ReturnAttributes the whole entry is returned unchanged.
        if (!attributes) {
            return app;
        }
        json out = json::object();
        for (const auto &name : *attributes) {
            // Non-string names in the list are skipped rather than refused.
            if (!name.is_string()) {
                continue;
            }
            const auto &key = name.get_ref<const std::string &>();
            if (app.contains(key)) {
                out[key] = app[key];
            } else if (key == "StaticDiskUsage" || key == "DynamicDiskUsage") {
                out[key] = key == "StaticDiskUsage" ? 48234496 : 1048576;
            }
        }
        return out;
    }
};

class InstallationProxy {
public:
    // Serves one client connection on fd against one device; the shared pointer keeps the device
    // alive while this connection runs.
    InstallationProxy(Core &core, const std::shared_ptr<Device> &device, int fd)
        : core_(core), device_(device), fd_(fd) {}

    // Reads Command and the optional ClientOptions dictionary, logs the request, then dispatches;
    // Install and Upgrade take the same path. Without ClientOptions the filter keeps every
    // non-placeholder app whole. Unknown commands get an UnknownCommand error and the connection
    // stays open.
    void handle(plist_t request) {
        const std::string command = dict_string(request, "Command");
        core_.log_request(INSTALLATION_PROXY, device_->conf.udid, command, to_json(request));
        json options = json::object();
        if (plist_t client_options = plist_dict_get_item(request, "ClientOptions")) {
            options = to_json(client_options);
        }
        if (command == "Browse") {
            browse(Filter(options));
        } else if (command == "Lookup") {
            lookup(Filter(options));
        } else if (command == "Install" || command == "Upgrade") {
            install(dict_string(request, "PackagePath"));
        } else if (command == "Uninstall") {
            uninstall(dict_string(request, "ApplicationIdentifier"));
        } else {
            send({{"Error", "UnknownCommand"}, {"ErrorDescription", "Unknown command " + command}});
        }
    }

private:
    // Each message is one framed plist on the connection.
    void send(const json &message) { write_framed_plist(fd_, to_plist(message).get()); }

    // Copies the app list under the Core mutex so callers can walk it without holding the lock.
    json apps() const {
        std::lock_guard lock(core_.mutex);
        return device_->apps;
    }

    void browse(const Filter &filter) {
        json selected = json::array();
        {
            // Filtered in place: a copy of every app first would cost more than the answer.
            std::lock_guard lock(core_.mutex);
            for (const auto &app : device_->apps) {
                // Entries that are not dictionaries pass unfiltered: that is their hostility.
                if (!app.is_object()) {
                    selected.push_back(app);
                } else if (filter.matches(app)) {
                    selected.push_back(filter.shape(app));
                }
            }
        }
        // Sending starts only after the lock is released, so the Core mutex is never held while
        // writing to the socket. With no matches, only Complete is sent.
        for (size_t index = 0; index < selected.size(); index += BROWSE_CHUNK) {
            const size_t end = std::min(selected.size(), index + BROWSE_CHUNK);
            json chunk = json::array();
            for (size_t i = index; i < end; ++i) {
                // Moving out of selected is fine: Total reads selected.size(), which moving
                // elements does not change.
                chunk.push_back(std::move(selected[i]));
            }
            send({{"Status", "BrowsingApplications"},
                  {"CurrentIndex", index},
                  {"CurrentAmount", end - index},
                  {"Total", selected.size()},
                  {"CurrentList", std::move(chunk)}});
        }
        send({{"Status", "Complete"}});
    }

    // Only dictionary entries with a string CFBundleIdentifier can appear, keyed by that id. If
    // two entries share an id, the later one replaces the earlier. With no matches, LookupResult
    // is an empty dictionary.
    void lookup(const Filter &filter) {
        json result = json::object();
        for (const auto &app : apps()) {
            if (app.is_object() && app.contains("CFBundleIdentifier") &&
                app["CFBundleIdentifier"].is_string() && filter.matches(app)) {
                result[app["CFBundleIdentifier"].get<std::string>()] = filter.shape(app);
            }
        }
        send({{"LookupResult", result}, {"Status", "Complete"}});
    }

    // Appends to the Core's install log; an empty error marks success, and any other text marks a
    // failure.
    void record(const std::string &bundle_id, const std::string &path, const std::string &error) {
        std::lock_guard lock(core_.mutex);
        core_.installs.push_back(
            Install{device_->conf.udid, bundle_id, path, !error.empty(), error});
    }

    // Rejects an install before any progress is sent; the record has an empty bundle id because
    // none was read.
    void refuse(const std::string &path, const std::string &error, const std::string &description,
                std::optional<int64_t> detail = std::nullopt) {
        record("", path, error);
        json message{{"Error", error}, {"ErrorDescription", description}};
        if (detail) {
            message["ErrorDetail"] = *detail;
        }
        send(message);
    }

    // Runs in a fixed order: resolve the path to a media file, read the package's app, send
    // progress, then drop, refuse or replace the app. The path is looked up after
    // normalize_media_path; a missing entry or a folder gives PackageExtractionFailed.
    void install(const std::string &package_path) {
        std::string disk_path;
        {
            std::lock_guard lock(core_.mutex);
            const auto found = device_->media.find(normalize_media_path(package_path));
            if (found != device_->media.end() && !found->second.folder) {
                disk_path = found->second.disk_path;
            }
        }
        if (disk_path.empty()) {
            return refuse(package_path, "PackageExtractionFailed",
                          "Could not find the package at " + package_path);
        }
        // A file that is not an archive with a usable Info.plist gives PackageInspectionFailed.
        const std::optional<json> app = read_package_app(disk_path);
        if (!app) {
            return refuse(package_path, "PackageInspectionFailed",
                          "Failed to get the bundle's Info.plist");
        }
        const DeviceSpec &conf = device_->conf;
        const std::string bundle_id = (*app)["CFBundleIdentifier"].get<std::string>();
        // The loop runs one step past the progress list so that install_drop_after can equal its
        // length and drop after every progress message. With progress [20, 60] and a drop after 1,
        // the client sees CreatingStagingDirectory at 20, then the connection closes.
        for (size_t step = 0; step <= conf.install_progress.size(); ++step) {
            if (conf.install_drop_after && *conf.install_drop_after == static_cast<int64_t>(step)) {
                record(bundle_id, package_path, "connection dropped");
                // The drop is logged as a failed install before throwing, and the device's app
                // list is untouched.
                throw ConnectionClosed{};
            }
            if (step < conf.install_progress.size()) {
                send({{"Status", INSTALL_STEPS[std::min(step, STEP_COUNT - 1)]},
                      {"PercentComplete", conf.install_progress[step]}});
            }
        }
        // A configured refusal comes after all progress, so clients see the full sequence and then
        // the error; the app list stays unchanged.
        if (conf.refusal) {
            record(bundle_id, package_path, conf.refusal->error);
            json message{{"Error", conf.refusal->error},
                         {"ErrorDescription", conf.refusal->description}};
            if (conf.refusal->detail) {
                message["ErrorDetail"] = *conf.refusal->detail;
            }
            return send(message);
        }
        {
            std::lock_guard lock(core_.mutex);
            json &apps = device_->apps;
            // Only the first entry with the same id is removed before the new one is appended, so
            // an upgrade moves the app to the end of the list.
            for (auto it = apps.begin(); it != apps.end(); ++it) {
                if (it->is_object() && it->value("CFBundleIdentifier", json()) == bundle_id) {
                    apps.erase(it);
                    break;
                }
            }
            apps.push_back(*app);
            // The app list change and the success record share one lock, so no reader sees one
            // without the other.
            core_.installs.push_back(Install{conf.udid, bundle_id, package_path, false, {}});
        }
        send({{"Status", "Complete"}});
    }

    // Progress is sent before anything is checked, and the removal is logged even when no app has
    // the id. Every matching dictionary entry is removed, not just the first.
    void uninstall(const std::string &bundle_id) {
        send({{"Status", "RemovingApplication"}, {"PercentComplete", 50}});
        {
            std::lock_guard lock(core_.mutex);
            json &apps = device_->apps;
            for (auto it = apps.begin(); it != apps.end();) {
                const bool match =
                    it->is_object() && it->value("CFBundleIdentifier", json()) == bundle_id;
                // erase returns the following iterator, so the loop advances by hand only when
                // nothing was removed.
                it = match ? apps.erase(it) : it + 1;
            }
            core_.removals.push_back(Removal{device_->conf.udid, bundle_id});
        }
        send({{"Status", "Complete"}});
    }

    Core &core_;
    std::shared_ptr<Device> device_;
    int fd_;
};

} // namespace

// Before each request, stalled is asked with the number of requests answered so far, and a true
// result hands the socket to swallow_forever. The loop has no exit of its own; it ends through an
// exception, such as the ConnectionClosed that install throws.
void serve_installation_proxy(Core &core, const std::shared_ptr<Device> &device, int fd) {
    InstallationProxy proxy(core, device, fd);
    for (uint64_t answered = 0;; ++answered) {
        if (stalled(*device, INSTALLATION_PROXY, answered)) {
            swallow_forever(fd);
        }
        proxy.handle(read_framed_plist(fd).get());
    }
}

} // namespace devsim
