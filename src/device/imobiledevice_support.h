#pragma once

#include "adapter.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <memory>
#include <plist/plist.h>
#include <type_traits>

// Helpers shared by the libimobiledevice adapter's files; only the adapter module sees them.
namespace device::imd {

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

struct DeviceFree {
    void operator()(idevice_t device) const { idevice_free(device); }
};
using Device = std::unique_ptr<std::remove_pointer_t<idevice_t>, DeviceFree>;

struct LockdownFree {
    void operator()(lockdownd_client_t client) const { lockdownd_client_free(client); }
};
using LockdownClient = std::unique_ptr<std::remove_pointer_t<lockdownd_client_t>, LockdownFree>;

struct ServiceFree {
    void operator()(lockdownd_service_descriptor_t service) const {
        lockdownd_service_descriptor_free(service);
    }
};
using Service = std::unique_ptr<std::remove_pointer_t<lockdownd_service_descriptor_t>, ServiceFree>;

// The value tree of `node`; nesting deeper than our searches ever look becomes null.
Value to_value(plist_t node);

// A string member of a dictionary node, or empty.
QString string_item(plist_t dict, const char *key);

// "LOCKDOWN_E_PAIRING_FAILED (-4)": the library's own name for a code.
QString lockdown_error_text(lockdownd_error_t code);

// The failure kind of a lockdown code; `pairing` tells whether the call could pair.
FailureKind lockdown_failure_kind(lockdownd_error_t code, bool pairing);

[[noreturn]] void fail_lockdown(lockdownd_error_t code, bool pairing = false);

// Starts `name` on the lockdown client; failures become AdapterError.
Service start_service(lockdownd_client_t client, const char *name);

std::unique_ptr<InstallationProxy> open_installation_proxy(idevice_t device,
                                                           lockdownd_client_t client);

} // namespace device::imd
