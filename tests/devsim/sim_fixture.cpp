/*
 * Implements the test fixture, the lockdown handle and the request counter. SimFixture starts its
 * simulator on a socket in its temporary directory and points USBMUXD_SOCKET_ADDRESS at it;
 * Lockdown records a failure code instead of throwing.
 */
#include "sim_fixture.h"

namespace devsim {

// dir_ is declared before sim_, so the temporary directory exists when path() builds the socket
// path.
SimFixture::SimFixture(const json &scenario) : sim_(scenario) {
    sim_.start(path("usbmuxd.sock"));
    env_.emplace("USBMUXD_SOCKET_ADDRESS", QString::fromStdString(sim_.usbmux_address()));
}

std::string SimFixture::path(const std::string &name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
}

Lockdown::Lockdown(const std::string &udid, bool handshake) {
    if (idevice_new_with_options(&device, udid.c_str(), IDEVICE_LOOKUP_USBMUX) !=
        IDEVICE_E_SUCCESS) {
        device = nullptr;
        error = LOCKDOWN_E_MUX_ERROR;
        return;
    }
    error = handshake ? lockdownd_client_new_with_handshake(device, &client, "devsim-test")
                      : lockdownd_client_new(device, &client, "devsim-test");
    // A failed client leaves client null, so the destructor frees only the device.
    if (error != LOCKDOWN_E_SUCCESS) {
        client = nullptr;
    }
}

Lockdown::~Lockdown() {
    if (client) {
        lockdownd_client_free(client);
    }
    if (device) {
        idevice_free(device);
    }
}

size_t count_requests(const Simulator &sim, const std::string &service, const std::string &name) {
    size_t count = 0;
    for (const auto &request : sim.requests()) {
        count += request.service == service && request.name == name ? 1 : 0;
    }
    return count;
}

} // namespace devsim
