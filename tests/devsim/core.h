#pragma once

#include "scenario.h"
#include "simulator.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace devsim {

constexpr uint16_t LOCKDOWN_PORT = 62078;
constexpr uint16_t INSTALLATION_PROXY_PORT = 49152;
constexpr uint16_t AFC_PORT = 49153;
inline const std::string INSTALLATION_PROXY = "com.apple.mobile.installation_proxy";
inline const std::string AFC = "com.apple.afc";

// A file or folder of the device's media partition (the AFC root).
struct MediaEntry {
    bool folder = false;
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::string disk_path; // where its bytes are (possibly with holes), empty for folders
};

struct Device {
    DeviceSpec conf;
    json apps = json::array();
    std::set<std::string> trusted_hosts;
    std::optional<std::chrono::steady_clock::time_point> first_pair;
    std::map<std::string, MediaEntry> media; // normalized path ("PublicStaging/x") → entry
    std::string disk_dir;
};

// State shared by all connections. Every field is guarded by mutex.
class Core {
public:
    Core();
    ~Core();

    mutable std::mutex mutex;
    ScenarioSpec conf;
    std::vector<std::shared_ptr<Device>> devices;
    std::map<std::string, std::string> pair_records; // udid → binary plist
    std::vector<Request> requests;
    std::vector<Upload> uploads;
    std::vector<Install> installs;
    std::vector<Removal> removals;
    std::vector<PairAttempt> pair_attempts;
    std::atomic<bool> verbose{false};
    std::string work_dir;

    void apply_scenario(const json &scenario);
    void log_request(const std::string &service, const std::string &udid, const std::string &name,
                     json body);
    std::shared_ptr<Device> device_by_id(uint32_t device_id) const;
    std::string new_disk_path(Device &device);

    // Listen clients receive Attached for the present devices, then Attached/Detached/Paired.
    void add_listener(int fd);
    void remove_listener(int fd);
    void notify_listeners(plist_t message);

    // Connection threads.
    void serve_in_thread(int fd);
    void shut_down_connections();
    // Like usbmuxd, a detached device takes its open port connections with it.
    void bind_connection(int fd, const std::shared_ptr<Device> &device);
    void drop_connections_of(const std::shared_ptr<Device> &device);

private:
    std::shared_ptr<Device> make_device(const DeviceSpec &conf,
                                        const std::shared_ptr<Device> &previous);
    std::mutex listeners_mutex_;
    std::set<int> listeners_;
    std::mutex connections_mutex_;
    std::condition_variable connections_done_;
    std::map<int, std::shared_ptr<Device>> connections_; // device once connected to a port
    unsigned next_file_ = 0;
    unsigned next_device_dir_ = 0;
};

// One message of usbmux framing (16-byte little-endian header + XML plist).
void send_usbmux_plist(int fd, uint32_t tag, plist_t message);
Plist usbmux_device_entry(const Device &device);
std::string make_pair_record(const std::string &host_id, const std::string &buid);

void serve_usbmux(Core &core, int fd);
void serve_lockdown(Core &core, const std::shared_ptr<Device> &device, int fd);
void serve_installation_proxy(Core &core, const std::shared_ptr<Device> &device, int fd);
void serve_afc(Core &core, const std::shared_ptr<Device> &device, int fd);

std::string normalize_media_path(const std::string &path);

// Whether the service has stopped answering on a connection that answered this many requests.
inline bool stalled(const Device &device, const std::string &service, uint64_t answered) {
    return device.conf.stalled_services.contains(service) && answered >= device.conf.stall_after;
}

} // namespace devsim
