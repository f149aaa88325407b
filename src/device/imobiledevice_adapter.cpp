/*
 * Implements the device Adapter over libimobiledevice and usbmuxd, exported through the C entry
 * point the loader resolves. open_lockdown finds the device over usbmux, opens a lockdown client
 * either by a retrying handshake that may pair or only when a pair record exists, reads the
 * general domain once, and wraps device, client and values in ImdLockdown. ImdLockdown holds both
 * handles and serves value reads and installation proxies from them. Lockdown error codes are
 * handed to fail_lockdown.
 */
#include "imobiledevice_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <usbmuxd.h>

using namespace Qt::StringLiterals;

namespace device::imd {

namespace {

// Sent with every handshake as the client's label.
constexpr char LABEL[] = "Halcyrix";

class ImdLockdown final : public Lockdown {
public:
    ImdLockdown(Device device, LockdownClient client, Value values)
        : device_(std::move(device)), client_(std::move(client)), values_(std::move(values)) {}

    // The client before the device: freeing it still talks to the device (StopSession).
    ~ImdLockdown() override { client_.reset(); }

    const Value &opening_values() const override { return values_; }

    // Each call asks the device again; only opening_values is kept.
    Value read_values(const std::optional<QString> &domain,
                      const std::optional<QString> &key) override {
        return get_value(client_.get(), domain, key);
    }

    std::unique_ptr<InstallationProxy> open_installation_proxy() override {
        return imd::open_installation_proxy(device_.get(), client_.get());
    }

    // Static so read_opening_values can call it before an ImdLockdown exists. An absent domain or
    // key is passed as a null pointer, while an empty string is passed as "".
    static Value get_value(lockdownd_client_t client, const std::optional<QString> &domain,
                           const std::optional<QString> &key) {
        const QByteArray domain_utf8 = domain.value_or(QString()).toUtf8();
        const QByteArray key_utf8 = key.value_or(QString()).toUtf8();
        plist_t node = nullptr;
        const lockdownd_error_t code =
            lockdownd_get_value(client, domain ? domain_utf8.constData() : nullptr,
                                key ? key_utf8.constData() : nullptr, &node);
        // The node is wrapped before the code is checked, so it is held on the failure path too.
        const Plist owned(node);
        if (code != LOCKDOWN_E_SUCCESS)
            fail_lockdown(code);
        return to_value(node);
    }

private:
    Device device_;
    LockdownClient client_;
    Value values_;
};

// The general domain at opening; a device that will not tell gives an empty dictionary.
Value read_opening_values(lockdownd_client_t client) {
    // Only AdapterError is caught; an answer that is not a dictionary also becomes an empty one,
    // so opening does not fail on it.
    try {
        Value values = ImdLockdown::get_value(client, std::nullopt, std::nullopt);
        return values.is_object() ? values : Value::object();
    } catch (const AdapterError &) {
        return Value::object();
    }
}

Device find_usb_device(const QString &serial) {
    const QByteArray udid = serial.toUtf8();
    usbmuxd_device_info_t info{};
    // A negative result is a negated errno, 0 means no such device; the lookup goes through usbmux
    // only.
    const int found = usbmuxd_get_device(udid.constData(), &info, DEVICE_LOOKUP_USBMUX);
    if (found < 0)
        throw AdapterError(FailureKind::MuxUnreachable,
                           u"usbmuxd: %1"_s.arg(QString::fromLocal8Bit(std::strerror(-found))));
    idevice_t device = nullptr;
    if (found == 0 || idevice_new_with_options(&device, udid.constData(), IDEVICE_LOOKUP_USBMUX) !=
                          IDEVICE_E_SUCCESS)
        throw AdapterError(FailureKind::NoDevice, u"device %1 not found"_s.arg(serial));
    return Device(device);
}

// Without a pair record a handshake would start pairing and show the trust prompt.
bool has_pair_record(const QString &serial) {
    char *record = nullptr;
    std::uint32_t size = 0;
    const int result = usbmuxd_read_pair_record(serial.toUtf8().constData(), &record, &size);
    // Freed whether or not the read succeeded; std::free on null does nothing. A zero-length
    // record counts as absent.
    std::free(record);
    return result == 0 && size > 0;
}

// While the trust prompt waits for the user (or the passcode locks the device), the
// handshake fails at once: ask again until the user answers or the wait is over.
LockdownClient handshake(idevice_t device, double pair_timeout) {
    using clock = std::chrono::steady_clock;
    // Fractional seconds are converted to the clock's ticks; 60.0 puts the deadline 60 s ahead.
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                             std::chrono::duration<double>(pair_timeout));
    for (;;) {
        lockdownd_client_t client = nullptr;
        const lockdownd_error_t code = lockdownd_client_new_with_handshake(device, &client, LABEL);
        if (code == LOCKDOWN_E_SUCCESS)
            return LockdownClient(client);
        // Only a pending trust dialog or a passcode lock retries; any other code fails on the
        // first attempt.
        const bool waiting = code == LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING ||
                             code == LOCKDOWN_E_PASSWORD_PROTECTED;
        const auto left = deadline - clock::now();
        if (!waiting || left <= clock::duration::zero())
            fail_lockdown(code, true);
        // Retries about once a second; the last sleep is cut to the time left, and the next
        // failing attempt then reports its code. Example: with 60 s and a user who answers after 5
        // s, about five retries precede success.
        std::this_thread::sleep_for(std::min<clock::duration>(left, std::chrono::seconds(1)));
    }
}

class ImdAdapter final : public Adapter {
public:
    std::vector<UsbmuxEntry> list_usbmux_devices() override {
        usbmuxd_device_info_t *list = nullptr;
        const int count = usbmuxd_get_device_list(&list);
        if (count < 0)
            throw AdapterError(FailureKind::MuxUnreachable,
                               u"usbmuxd: %1"_s.arg(QString::fromLocal8Bit(std::strerror(-count))));
        std::vector<UsbmuxEntry> entries;
        for (int i = 0; i < count; ++i) {
            // Any connection type other than USB is reported as "Network"; the list is freed after
            // the entries are copied.
            const bool usb = list[i].conn_type == CONNECTION_TYPE_USB;
            entries.push_back({QString::fromUtf8(list[i].udid), usb ? u"USB"_s : u"Network"_s});
        }
        usbmuxd_device_list_free(&list);
        return entries;
    }

    std::unique_ptr<Lockdown> open_lockdown(const QString &serial,
                                            std::optional<double> pair_timeout) override {
        Device device = find_usb_device(serial);
        LockdownClient client;
        if (pair_timeout) {
            client = handshake(device.get(), *pair_timeout);
        } else {
            // Without a pair record this fails as NotPaired before any handshake, so no trust
            // prompt can appear.
            if (!has_pair_record(serial))
                throw AdapterError(FailureKind::NotPaired, u"no pair record for %1"_s.arg(serial));
            lockdownd_client_t paired = nullptr;
            const lockdownd_error_t code =
                lockdownd_client_new_with_handshake(device.get(), &paired, LABEL);
            if (code != LOCKDOWN_E_SUCCESS)
                fail_lockdown(code);
            // The client handle is owned only after the handshake succeeded.
            client.reset(paired);
        }
        Value values = read_opening_values(client.get());
        return std::make_unique<ImdLockdown>(std::move(device), std::move(client),
                                             std::move(values));
    }
};

} // namespace

} // namespace device::imd

extern "C" Q_DECL_EXPORT device::Adapter *halcyrix_device_adapter() {
    // A function-local static: built on the first call, kept until program exit, and the same
    // pointer is returned by every call.
    static device::imd::ImdAdapter adapter;
    return &adapter;
}
