#pragma once

#include "device.h"
#include "printers.h"
#include "simulator.h"
#include "temp_data_dir.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>

// Every device test talks through the real libimobiledevice to the simulator on its own socket.
class SimTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool loaded = [] {
            device::load(QStringLiteral(HALCYRIX_DEVICE_ADAPTER));
            return true;
        }();
        (void)loaded;
    }

    // Starts the simulator with `scenario` (JSON text) and points libusbmuxd at it.
    void start(const std::string &scenario) {
        // The old simulator removes its socket and the old setting restores the environment
        // when they go: let them go first.
        env_.reset();
        sim_.reset();
        sim_ = std::make_unique<devsim::Simulator>(devsim::json::parse(scenario));
        sim_->start(QDir(dir_.path()).filePath(QStringLiteral("usbmuxd.sock")).toStdString());
        env_ = std::make_unique<testsupport::ScopedEnv>(
            "USBMUXD_SOCKET_ADDRESS", QString::fromStdString(sim_->usbmux_address()));
    }

    // Points libusbmuxd at a socket nobody listens on.
    void point_at_nothing() {
        env_.reset();
        env_ = std::make_unique<testsupport::ScopedEnv>(
            "USBMUXD_SOCKET_ADDRESS",
            QStringLiteral("UNIX:") + QDir(dir_.path()).filePath(QStringLiteral("none.sock")));
    }

    devsim::Simulator &sim() { return *sim_; }

    // How many requests of this service and name the simulator saw.
    int count_requests(const std::string &service, const std::string &name) const {
        int count = 0;
        for (const devsim::Request &request : sim_->requests())
            count += request.service == service && request.name == name;
        return count;
    }

    QTemporaryDir dir_;
    std::unique_ptr<devsim::Simulator> sim_;
    std::unique_ptr<testsupport::ScopedEnv> env_;
};

// The message of the DeviceError that `work` raises; fails the test when it raises none.
template <class F> QString device_error_of(F &&work) {
    try {
        work();
    } catch (const device::DeviceError &e) {
        return e.message();
    }
    ADD_FAILURE() << "no DeviceError";
    return {};
}

inline constexpr char PAIRED_UDID[] = "00008030-001229C93C38802E";
