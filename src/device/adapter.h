#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

// The one seam between module device and libimobiledevice. The implementation lives in a
// run-time-loaded module, so a missing device library is a load error, not a crash before main.
// Every call blocks; the caller decides on which thread it runs.
namespace device {

// A value read from the device, in the device's order. Plist data is a binary value
// without subtype; dates and UIDs are binary values with the subtypes below.
using Value = nlohmann::ordered_json;
inline constexpr std::uint8_t DATE_SUBTYPE = 1;
inline constexpr std::uint8_t UID_SUBTYPE = 2;

// The failure kinds the device layer tells apart.
enum class FailureKind {
    MuxUnreachable,
    NoDevice,
    TrustDeclined,
    TrustPending,
    PasscodeLocked,
    NotPaired,
    PairingFatal,
    PairingOther,
    InstallRefused,
    Library,
};

class AdapterError : public std::runtime_error {
public:
    AdapterError(FailureKind kind, const QString &text)
        : std::runtime_error(text.toStdString()), kind_(kind), text_(text) {}
    FailureKind kind() const { return kind_; }
    QString text() const { return text_; }

private:
    FailureKind kind_;
    QString text_;
};

struct UsbmuxEntry {
    QString serial;
    QString connection_type; // "USB" or "Network"
};

struct BrowseOptions {
    QString application_type;               // "User", "Any"
    bool show_placeholders = false;         // the device looks only at the option's presence
    std::vector<QString> return_attributes; // no sizes are asked for
    qsizetype max_entries = 0;              // stop collecting after this many + 1 (0: no cap)
};

// The installation proxy, one service connection. Not thread-safe.
class InstallationProxy {
public:
    virtual ~InstallationProxy() = default;
    // Bundle id -> attribute dictionary, in the device's order. After an answer cut at
    // max_entries the rest is still unread: the service serves nothing more.
    virtual Value browse(const BrowseOptions &options) = 0;
    // Uploads `path` over AFC in chunks, then installs it. `on_progress` gets each status's
    // PercentComplete as sent, on the calling thread. A dropped connection is a Library failure.
    virtual void install(const QString &path,
                         const std::function<void(const Value &)> &on_progress) = 0;
    virtual void uninstall(const QString &bundle_id) = 0;
};

// One lockdown client. Not thread-safe.
class Lockdown {
public:
    virtual ~Lockdown() = default;
    // The general domain as read right after opening (empty when it could not be read).
    virtual const Value &opening_values() const = 0;
    virtual Value read_values(const std::optional<QString> &domain = std::nullopt,
                              const std::optional<QString> &key = std::nullopt) = 0;
    virtual std::unique_ptr<InstallationProxy> open_installation_proxy() = 0;
};

class Adapter {
public:
    virtual ~Adapter() = default;
    virtual std::vector<UsbmuxEntry> list_usbmux_devices() = 0;
    // With `pair_timeout` the host pairs when needed and waits that many seconds for the
    // user's answer; without it only an already paired device opens, and no trust prompt
    // is ever shown.
    virtual std::unique_ptr<Lockdown> open_lockdown(const QString &serial,
                                                    std::optional<double> pair_timeout) = 0;
};

} // namespace device

// The module's one entry point, resolved at run time.
extern "C" {
using halcyrix_device_adapter_fn = device::Adapter *(*)();
}
