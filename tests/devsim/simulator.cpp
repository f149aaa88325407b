/*
 * Runs the simulator's usbmux endpoint: start binds a UNIX stream socket and spawns one accept
 * thread that hands every accepted client to the Core, and stop tears this down in a fixed order.
 * Scenario state and the logs of requests, uploads, installs, removals and pair attempts live in
 * the Core; each accessor here takes the core's mutex and returns a copy, so tests can read while
 * connection threads keep writing. A Listener bundles the listening descriptor, its path and the
 * accept thread, and its presence is what marks the simulator as started.
 */
#include "simulator.h"

#include "core.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace devsim {

namespace {

int listen_on(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating zero, so a path as long as the array is refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("devsim: socket path empty or too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    struct stat info {};
    // Only a leftover socket file is removed; any other file at the path stays and bind then
    // fails.
    if (lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        unlink(path.c_str());
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 64) != 0) {
        // errno is captured before close(), which could overwrite it.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("devsim: cannot listen on " + path + ": " + reason);
    }
    return fd;
}

} // namespace

struct Listener {
    int fd = -1;
    std::string path;
    std::thread thread;
};

Simulator::Simulator(const json &scenario) : core_(std::make_unique<Core>()) {
    core_->apply_scenario(scenario);
}

Simulator::~Simulator() {
    stop();
}

void Simulator::start(const std::string &socket_path) {
    if (listener_) {
        throw std::logic_error("devsim: already started");
    }
    auto listener = std::make_unique<Listener>();
    listener->fd = listen_on(socket_path);
    listener->path = socket_path;
    // The thread keeps a raw Core pointer; it stays valid because the destructor runs stop(),
    // which joins the thread before core_ is destroyed.
    listener->thread = std::thread([core = core_.get(), fd = listener->fd] {
        for (;;) {
            // EINTR and ECONNABORTED are retried; any other accept error, such as after stop()
            // shuts the socket down, ends the thread.
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                core->serve_in_thread(client);
            } else if (errno != EINTR && errno != ECONNABORTED) {
                return;
            }
        }
    });
    listener_ = std::move(listener);
}

void Simulator::stop() {
    if (!listener_) {
        return;
    }
    // Order matters: shutdown wakes the blocked accept, join waits for the thread to leave, and
    // only then is the descriptor closed, so the thread never touches a closed or reused fd.
    shutdown(listener_->fd, SHUT_RDWR);
    listener_->thread.join();
    close(listener_->fd);
    unlink(listener_->path.c_str());
    core_->shut_down_connections();
    // Clearing listener_ makes stop() a no-op next time and lets start() run again.
    listener_.reset();
}

void Simulator::set_scenario(const json &scenario) {
    core_->apply_scenario(scenario);
}

void Simulator::set_verbose(bool verbose) {
    core_->verbose = verbose;
}

std::string Simulator::socket_path() const {
    return listener_ ? listener_->path : std::string();
}

std::string Simulator::usbmux_address() const {
    // Before start() this yields just "UNIX:".
    return "UNIX:" + socket_path();
}

std::vector<Request> Simulator::requests() const {
    std::lock_guard lock(core_->mutex);
    return core_->requests;
}

std::vector<Upload> Simulator::uploads() const {
    std::lock_guard lock(core_->mutex);
    return core_->uploads;
}

std::vector<Install> Simulator::installs() const {
    std::lock_guard lock(core_->mutex);
    return core_->installs;
}

std::vector<Removal> Simulator::removals() const {
    std::lock_guard lock(core_->mutex);
    return core_->removals;
}

std::vector<PairAttempt> Simulator::pair_attempts() const {
    std::lock_guard lock(core_->mutex);
    return core_->pair_attempts;
}

json Simulator::apps(const std::string &udid) const {
    std::lock_guard lock(core_->mutex);
    for (const auto &device : core_->devices) {
        if (device->conf.udid == udid) {
            return device->apps;
        }
    }
    return json::array();
}

bool Simulator::has_pair_record(const std::string &udid) const {
    std::lock_guard lock(core_->mutex);
    return core_->pair_records.contains(udid);
}

void Simulator::clear_records() {
    std::lock_guard lock(core_->mutex);
    core_->requests.clear();
    core_->installs.clear();
    core_->removals.clear();
    core_->pair_attempts.clear();
}

bool Simulator::wait_until(const std::function<bool()> &predicate,
                           std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is checked before the deadline, so one that already holds returns true even
    // with a zero timeout; otherwise it is polled every 10 ms.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

json load_scenario(const std::string &path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("devsim: cannot read " + path);
    }
    try {
        return json::parse(in);
    } catch (const json::exception &error) {
        throw std::runtime_error("devsim: " + path + ": " + error.what());
    }
}

} // namespace devsim
