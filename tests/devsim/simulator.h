#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace devsim {

using json = nlohmann::ordered_json;

// One request as the simulator received it. service: "usbmux", "lockdown",
// "com.apple.mobile.installation_proxy" or "com.apple.afc"; name: the MessageType, Request,
// Command or AFC operation; body: the request plist as JSON (AFC: {"path": ...}).
struct Request {
    std::string service;
    std::string udid;
    std::string name;
    json body;
};

struct Upload {
    std::string udid;
    std::string path;
    uint64_t bytes = 0;
    std::string sha256;      // lower-case hex of the bytes received
    bool complete = false;   // closed by the client, not cut off
    std::string stored_path; // the copy on disk when the scenario keeps uploads, else empty
};

struct Install {
    std::string udid;
    std::string bundle_id;
    std::string package_path;
    bool refused = false;
    std::string error;
};

struct Removal {
    std::string udid;
    std::string bundle_id;
};

struct PairAttempt {
    std::string udid;
    std::string host_id;
    std::string answer; // "accept", "decline", "pending" or "locked"
};

class Core;
struct Listener;

// A usbmux service with simulated iPhones behind it, on a UNIX socket. Thread-safe; one
// thread per client connection.
class Simulator {
public:
    explicit Simulator(const json &scenario = json::object());
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Listening when it returns; throws std::runtime_error when the socket cannot be bound.
    void start(const std::string &socket_path);
    // Closes every connection, waits for their threads and removes the socket. Idempotent.
    void stop();

    // Replaces the devices; Listen clients see Detached/Attached for the difference.
    void set_scenario(const json &scenario);
    void set_verbose(bool verbose);

    std::string socket_path() const;
    // The value for USBMUXD_SOCKET_ADDRESS.
    std::string usbmux_address() const;

    std::vector<Request> requests() const;
    std::vector<Upload> uploads() const;
    std::vector<Install> installs() const;
    std::vector<Removal> removals() const;
    std::vector<PairAttempt> pair_attempts() const;
    // The device's current app list (installs and uninstalls applied); empty if unknown.
    json apps(const std::string &udid) const;
    bool has_pair_record(const std::string &udid) const;
    // Forgets requests, installs, removals and pair attempts; uploads stay (an open upload
    // still writes into its record).
    void clear_records();

    // Polls until the predicate holds (true) or the time is up (false).
    bool wait_until(const std::function<bool()> &predicate,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    std::unique_ptr<Core> core_;
    std::unique_ptr<Listener> listener_;
};

// Reads a scenario file; throws std::runtime_error with the reason.
json load_scenario(const std::string &path);

} // namespace devsim
