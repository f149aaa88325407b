#pragma once

#include "plist_json.h"
#include "simulator.h"
#include "temp_data_dir.h"

#include <QTemporaryDir>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <memory>
#include <optional>
#include <string>

namespace devsim {

// A running simulator whose socket this process's libusbmuxd uses (USBMUXD_SOCKET_ADDRESS).
class SimFixture {
public:
    explicit SimFixture(const json &scenario);
    Simulator &sim() { return sim_; }
    std::string path(const std::string &name) const;

private:
    QTemporaryDir dir_;
    Simulator sim_;
    std::optional<testsupport::ScopedEnv> env_;
};

// A device handle with a lockdown client, opened with or without the pairing handshake.
class Lockdown {
public:
    Lockdown(const std::string &udid, bool handshake);
    ~Lockdown();
    Lockdown(const Lockdown &) = delete;
    Lockdown &operator=(const Lockdown &) = delete;

    lockdownd_error_t error = LOCKDOWN_E_UNKNOWN_ERROR;
    idevice_t device = nullptr;
    lockdownd_client_t client = nullptr;
};

// Number of requests of this service and name the simulator received.
size_t count_requests(const Simulator &sim, const std::string &service, const std::string &name);

} // namespace devsim
