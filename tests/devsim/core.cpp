/*
 * Holds the simulator state shared by every connection thread: the device list built from the
 * scenario, pair records, and logs of requests, uploads, installs and removals. apply_scenario
 * rebuilds the devices, carrying trust over from a device with the same udid. It then shuts the
 * connections of devices that left and tells usbmux listeners about Detached and newly Attached
 * devices. A connection is tracked from serve_in_thread until its thread ends. bind_connection
 * ties it to a device so a detach can cut it, and shut_down_connections cuts all of them and waits
 * for every thread to finish. A temporary work folder, made in the constructor and removed in the
 * destructor, holds one subfolder per device for stored bytes.
 */
#include "core.h"

#include "wire.h"

#include <filesystem>
#include <iostream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace devsim {

namespace {

// Builds a host id from a fixed prefix, then the 4-character kind, then device_id as 8 uppercase
// hex digits. For example, kind "0000" with device_id 3 ends in 000000000003. Different kinds give
// different hosts for the same device. The result is 36 characters, well inside the 64-byte
// buffer.
std::string host_id_for(const DeviceSpec &conf, const char *kind) {
    char id[64];
    std::snprintf(id, sizeof id, "5E1F0000-0000-4000-8000-%s%08X", kind, conf.device_id);
    return id;
}

std::string host_id_of(const std::string &record) {
    const Plist plist = parse_plist(record);
    return dict_string(plist.get(), "HostID");
}

// mkdtemp replaces the XXXXXX in place and creates the folder, which is why it writes into the
// string's own buffer. A failure throws rather than returning an unusable path.
std::string make_work_dir() {
    const auto base = std::filesystem::temp_directory_path() / "devsim-XXXXXX";
    std::string pattern = base.string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("devsim: cannot create a work folder in " + base.string());
    }
    return pattern;
}

} // namespace

Core::Core() : work_dir(make_work_dir()) {}

// The error_code overload is used, so the destructor never throws when the folder is already gone
// or busy.
Core::~Core() {
    std::error_code ignored;
    std::filesystem::remove_all(work_dir, ignored);
}

// Each call makes a new Device with a new disk folder (d1, d2, …), even for a udid seen before.
// Only trusted_hosts is inherited from the previous device. A stale record is overwritten with a
// host from kind 5A1E and trust is cleared, so the record's host is not trusted. A paired device
// keeps or creates its record and trusts that host. An unpaired new device loses any record.
std::shared_ptr<Device> Core::make_device(const DeviceSpec &device_spec,
                                          const std::shared_ptr<Device> &previous) {
    auto device = std::make_shared<Device>();
    device->conf = device_spec;
    device->apps = device_spec.apps;
    device->disk_dir = work_dir + "/d" + std::to_string(++next_device_dir_);
    std::filesystem::create_directories(device->disk_dir);
    if (previous) {
        device->trusted_hosts = previous->trusted_hosts;
    }
    const auto record = pair_records.find(device_spec.udid);
    if (device_spec.stale_pair_record) {
        pair_records[device_spec.udid] =
            make_pair_record(host_id_for(device_spec, "5A1E"), conf.buid);
        device->trusted_hosts.clear();
    } else if (device_spec.paired) {
        if (record == pair_records.end()) {
            pair_records[device_spec.udid] =
                make_pair_record(host_id_for(device_spec, "0000"), conf.buid);
        }
        device->trusted_hosts.insert(host_id_of(pair_records[device_spec.udid]));
    } else if (!previous && record != pair_records.end()) {
        pair_records.erase(record);
    }
    return device;
}

// Builds the new list under mutex. A device is matched to its predecessor by udid, and the last
// match wins. Notifications are sent only after mutex is released, because add_listener takes
// listeners_mutex_ before mutex and the reverse order here could deadlock.
void Core::apply_scenario(const json &scenario) {
    ScenarioSpec parsed = parse_scenario(scenario);
    std::vector<std::shared_ptr<Device>> before;
    {
        std::lock_guard lock(mutex);
        before = devices;
        conf = parsed;
        std::vector<std::shared_ptr<Device>> after;
        for (const auto &device_spec : conf.devices) {
            std::shared_ptr<Device> previous;
            for (const auto &old : before) {
                if (old->conf.udid == device_spec.udid) {
                    previous = old;
                }
            }
            after.push_back(make_device(device_spec, previous));
        }
        devices = after;
    }
    // Identity for notifications is udid plus device_id. A device whose device_id changes is
    // therefore reported as Detached and then Attached.
    const auto same = [](const Device &a, const Device &b) {
        return a.conf.udid == b.conf.udid && a.conf.device_id == b.conf.device_id;
    };
    for (const auto &old : before) {
        bool kept = false;
        for (const auto &now : devices) {
            kept = kept || same(*old, *now);
        }
        if (!kept) {
            // Its connections are cut before listeners hear Detached.
            drop_connections_of(old);
            Plist detached(plist_new_dict());
            plist_dict_set_item(detached.get(), "MessageType", plist_new_string("Detached"));
            plist_dict_set_item(detached.get(), "DeviceID", plist_new_uint(old->conf.device_id));
            notify_listeners(detached.get());
        }
    }
    for (const auto &now : devices) {
        bool known = false;
        for (const auto &old : before) {
            known = known || same(*old, *now);
        }
        if (!known) {
            notify_listeners(usbmux_device_entry(*now).get());
        }
    }
}

// The request is printed before the lock is taken, since verbose is atomic. Only the append needs
// mutex.
void Core::log_request(const std::string &service, const std::string &udid, const std::string &name,
                       json body) {
    if (verbose) {
        std::cerr << "devsim: " << service << (udid.empty() ? "" : " " + udid) << " " << name << " "
                  << body.dump() << std::endl;
    }
    std::lock_guard lock(mutex);
    requests.push_back(Request{service, udid, name, std::move(body)});
}

std::shared_ptr<Device> Core::device_by_id(uint32_t device_id) const {
    std::lock_guard lock(mutex);
    for (const auto &device : devices) {
        if (device->conf.device_id == device_id) {
            return device;
        }
    }
    return nullptr;
}

// next_file_ is shared by all devices, so names such as f1 and f2 never repeat across device
// folders.
std::string Core::new_disk_path(Device &device) {
    return device.disk_dir + "/f" + std::to_string(++next_file_);
}

void Core::add_listener(int fd) {
    // The present devices go out under the listeners' lock, so no change slips in between.
    std::lock_guard lock(listeners_mutex_);
    std::vector<Plist> entries;
    {
        std::lock_guard devices_lock(mutex);
        for (const auto &device : devices) {
            entries.push_back(usbmux_device_entry(*device));
        }
    }
    // The fd joins listeners_ only after the present devices are sent, so notify_listeners cannot
    // send it a message ahead of them.
    for (const auto &entry : entries) {
        send_usbmux_plist(fd, 0, entry.get());
    }
    listeners_.insert(fd);
}

void Core::remove_listener(int fd) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(fd);
}

// A listener that has closed is skipped, so it does not stop the others from being notified.
void Core::notify_listeners(plist_t message) {
    std::lock_guard lock(listeners_mutex_);
    for (const int fd : listeners_) {
        try {
            send_usbmux_plist(fd, 0, message);
        } catch (const ConnectionClosed &) {
            // The listener's own thread notices the closed socket and leaves.
        }
    }
}

// The fd is registered before the thread starts, so shut_down_connections sees it even if the
// thread has not run yet. The thread closes and erases the fd under connections_mutex_, so the
// loops that shut connections never touch an fd number that is already closed.
void Core::serve_in_thread(int fd) {
    {
        std::lock_guard lock(connections_mutex_);
        connections_.emplace(fd, nullptr);
    }
    std::thread([this, fd] {
        try {
            serve_usbmux(*this, fd);
        } catch (const ConnectionClosed &) {
        } catch (const std::exception &error) {
            std::cerr << "devsim: connection failed: " << error.what() << std::endl;
        }
        remove_listener(fd);
        std::lock_guard lock(connections_mutex_);
        close(fd);
        connections_.erase(fd);
        connections_done_.notify_all();
    }).detach();
}

// Replaces the nullptr entered by serve_in_thread once the connection reaches a device port.
void Core::bind_connection(int fd, const std::shared_ptr<Device> &device) {
    std::lock_guard lock(connections_mutex_);
    connections_[fd] = device;
}

// shutdown rather than close wakes the thread blocked on the socket. That thread then closes the
// fd itself.
void Core::drop_connections_of(const std::shared_ptr<Device> &device) {
    std::lock_guard lock(connections_mutex_);
    for (const auto &[fd, connected] : connections_) {
        if (connected == device) {
            shutdown(fd, SHUT_RDWR);
        }
    }
}

// Every tracked socket is shut, bound or not. The wait ends only when each connection thread has
// erased its own entry.
void Core::shut_down_connections() {
    std::unique_lock lock(connections_mutex_);
    for (const auto &[fd, device] : connections_) {
        shutdown(fd, SHUT_RDWR);
    }
    connections_done_.wait(lock, [this] { return connections_.empty(); });
}

} // namespace devsim
