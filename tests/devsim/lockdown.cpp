// The lockdown service on device port 62078, without TLS.
#include "core.h"
#include "wire.h"

#include <random>

namespace devsim {

namespace {

// Sent as DevicePublicKey data unless the scenario's values name that key.
const char DEVICE_PUBLIC_KEY[] =
    "-----BEGIN RSA PUBLIC KEY-----\n"
    "MIGJAoGBAKRpHgy5HsS9ZHZKeVjcIwTUafgiDveMeldTUABCGxneoIgmsf32YmGs\n"
    "/1NcRyKfEsUdC5USGdlCiyt6jtAhT1bdYcL4kA8xCB5ApCQtDnOqFEqu/Ps+crqz\n"
    "QOOqmxC/4dPcl8KYDWipN5M9wFM2BS+q+PNLhZFqPmantnxuOyBbAgMBAAE=\n"
    "-----END RSA PUBLIC KEY-----\n";

// Present only between StartSession and StopSession; its presence unlocks named domains and
// StartService.
struct Session {
    std::string id;
};

// One instance per connection. session_ belongs to that connection, while trusted hosts and
// first_pair live on the shared Device and are read and written under the Core mutex.
class Lockdown {
public:
    Lockdown(Core &core, const std::shared_ptr<Device> &device, int fd)
        : core_(core), device_(device), fd_(fd) {}

    // Returns false once the client said Goodbye.
    bool handle(plist_t request) {
        // Every reply echoes the Request name, including error replies and Goodbye; unknown names
        // get InvalidRequest.
        const std::string name = dict_string(request, "Request");
        core_.log_request("lockdown", device_->conf.udid, name, to_json(request));
        Plist reply(plist_new_dict());
        plist_dict_set_item(reply.get(), "Request", plist_new_string(name.c_str()));
        if (name == "QueryType") {
            set(reply, "Type", plist_new_string("com.apple.mobile.lockdown"));
        } else if (name == "GetValue") {
            get_value(request, reply);
        } else if (name == "Pair") {
            pair(request, reply);
        } else if (name == "ValidatePair") {
            // ValidatePair and Unpair take the host id from the request's PairRecord dictionary;
            // an empty id never counts as trusted.
            if (!trusted(pair_record_host(request))) {
                fail(reply, "InvalidHostID");
            }
        } else if (name == "Unpair") {
            std::lock_guard lock(core_.mutex);
            // Unpairing a host that is not trusted is not an error.
            device_->trusted_hosts.erase(pair_record_host(request));
        } else if (name == "StartSession") {
            start_session(request, reply);
        } else if (name == "StopSession") {
            session_.reset();
        } else if (name == "StartService") {
            start_service(request, reply);
        } else if (name != "Goodbye") {
            fail(reply, "InvalidRequest");
        }
        // Goodbye is answered before handle reports false.
        write_framed_plist(fd_, reply.get());
        return name != "Goodbye";
    }

private:
    static void set(const Plist &reply, const char *key, plist_t value) {
        plist_dict_set_item(reply.get(), key, value);
    }
    static void fail(const Plist &reply, const char *error) {
        set(reply, "Error", plist_new_string(error));
    }

    bool trusted(const std::string &host_id) const {
        std::lock_guard lock(core_.mutex);
        return !host_id.empty() && device_->trusted_hosts.contains(host_id);
    }

    static std::string pair_record_host(plist_t request) {
        return dict_string(plist_dict_get_item(request, "PairRecord"), "HostID");
    }

    // Built fresh on each call: the defaults below first, then each scenario value, where null
    // deletes the key. For example, device_id 7 gives SerialNumber F2LDEVSIM7 and UniqueChipID
    // 6000000000007.
    Plist general_domain() const {
        const DeviceSpec &conf = device_->conf;
        json values{{"ActivationState", "Activated"},
                    {"BluetoothAddress", "a4:83:e7:00:00:02"},
                    {"BuildVersion", "21F90"},
                    {"CPUArchitecture", "arm64e"},
                    {"DeviceClass", "iPhone"},
                    {"DeviceColor", "1"},
                    {"DeviceName", conf.name},
                    {"HardwareModel", "D63AP"},
                    {"HostAttached", true},
                    {"ModelNumber", "MLPF3"},
                    {"PasswordProtected", conf.locked},
                    {"ProductName", "iPhone OS"},
                    {"ProductType", conf.product_type},
                    {"ProductVersion", conf.product_version},
                    {"ProtocolVersion", "2"},
                    {"SerialNumber", "F2LDEVSIM" + std::to_string(conf.device_id)},
                    {"TimeZone", "Europe/Moscow"},
                    {"UniqueChipID", 6000000000000 + conf.device_id},
                    {"UniqueDeviceID", conf.udid},
                    {"WiFiAddress", "a4:83:e7:00:00:01"}};
        for (const auto &[key, value] : conf.values.items()) {
            if (value.is_null()) {
                values.erase(key);
            } else {
                values[key] = value;
            }
        }
        Plist domain = to_plist(values);
        // Checked against conf.values rather than the built dictionary, so a null DevicePublicKey
        // override removes the key for good.
        if (!conf.values.contains("DevicePublicKey")) {
            plist_dict_set_item(domain.get(), "DevicePublicKey",
                                plist_new_data(DEVICE_PUBLIC_KEY, sizeof DEVICE_PUBLIC_KEY - 1));
        }
        return domain;
    }

    // The general domain needs no session. Named domains need one, and the session is checked
    // before the domain is looked up. An unknown domain or key gives MissingValue; with no key,
    // the whole domain becomes Value.
    void get_value(plist_t request, const Plist &reply) {
        const std::string domain_name = dict_string(request, "Domain");
        const std::string key = dict_string(request, "Key");
        Plist domain;
        if (domain_name.empty()) {
            domain = general_domain();
        } else if (!session_) {
            fail(reply, "GetProhibited");
            return;
        } else if (device_->conf.domains.contains(domain_name)) {
            domain = to_plist(device_->conf.domains.at(domain_name));
        }
        if (!domain) {
            fail(reply, "MissingValue");
            return;
        }
        if (!domain_name.empty()) {
            set(reply, "Domain", plist_new_string(domain_name.c_str()));
        }
        // release hands ownership of the dictionary to the reply, so domain no longer frees it.
        if (key.empty()) {
            set(reply, "Value", domain.release());
            return;
        }
        // The item belongs to domain, which is freed on return, so the reply gets a copy.
        plist_t value = plist_dict_get_item(domain.get(), key.c_str());
        if (!value) {
            fail(reply, "MissingValue");
            return;
        }
        set(reply, "Key", plist_new_string(key.c_str()));
        set(reply, "Value", plist_copy(value));
    }

    // first_pair is set by the device's first Pair request on any connection and is never reset
    // here. paired accepts outright. pending turns into accept once trust_after seconds have
    // passed since that first request. Otherwise conf.trust is returned as written; with
    // trust_after 0.3, the answer is pending until 0.3 s after the first Pair, then accept.
    std::string trust_answer() {
        std::lock_guard lock(core_.mutex);
        const DeviceSpec &conf = device_->conf;
        const auto now = std::chrono::steady_clock::now();
        if (!device_->first_pair) {
            device_->first_pair = now;
        }
        if (conf.paired) {
            return "accept";
        }
        if (conf.trust == "pending" && conf.trust_after &&
            now - *device_->first_pair >= std::chrono::duration<double>(*conf.trust_after)) {
            return "accept";
        }
        return conf.trust;
    }

    void pair(plist_t request, const Plist &reply) {
        const std::string host_id = pair_record_host(request);
        // An empty host id short-circuits to invalid without starting the trust clock.
        const std::string answer = host_id.empty() ? "invalid" : trust_answer();
        {
            std::lock_guard lock(core_.mutex);
            // Every attempt is logged, whatever the answer; only accept adds the host to the
            // trusted set.
            core_.pair_attempts.push_back(PairAttempt{device_->conf.udid, host_id, answer});
            if (answer == "accept") {
                device_->trusted_hosts.insert(host_id);
            }
        }
        if (answer == "accept") {
            const std::string escrow = "devsim escrow bag";
            set(reply, "EscrowBag", plist_new_data(escrow.data(), escrow.size()));
        } else if (answer == "decline") {
            fail(reply, "UserDeniedPairing");
        } else if (answer == "pending") {
            fail(reply, "PairingDialogResponsePending");
        } else if (answer == "locked") {
            fail(reply, "PasswordProtected");
        } else {
            fail(reply, "InvalidPairRecord");
        }
    }

    // Locked is tested before trust, so a locked device reports PasswordProtected even to a
    // trusted host.
    void start_session(plist_t request, const Plist &reply) {
        if (device_->conf.locked) {
            fail(reply, "PasswordProtected");
        } else if (!trusted(dict_string(request, "HostID"))) {
            fail(reply, "InvalidHostID");
        } else {
            // One generator per thread, seeded once, so concurrent connections never share
            // generator state. The id is 16 hex digits from a single 64-bit draw.
            thread_local std::mt19937_64 random{std::random_device{}()};
            char id[40];
            std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(random()));
            session_ = Session{id};
            set(reply, "SessionID", plist_new_string(id));
            set(reply, "EnableSessionSSL", plist_new_bool(0));
        }
    }

    // Service is echoed even when the request fails; locked is checked before the session.
    void start_service(plist_t request, const Plist &reply) {
        const std::string service = dict_string(request, "Service");
        set(reply, "Service", plist_new_string(service.c_str()));
        if (device_->conf.locked) {
            fail(reply, "PasswordProtected");
        } else if (!session_) {
            fail(reply, "SessionInactive");
        } else if (service == INSTALLATION_PROXY || service == AFC) {
            // Both services are offered without TLS on fixed ports.
            const uint16_t port = service == AFC ? AFC_PORT : INSTALLATION_PROXY_PORT;
            set(reply, "Port", plist_new_uint(port));
            set(reply, "EnableServiceSSL", plist_new_bool(0));
        } else {
            fail(reply, "InvalidService");
        }
    }

    Core &core_;
    std::shared_ptr<Device> device_;
    int fd_;
    std::optional<Session> session_;
};

} // namespace

// Same loop as the installation proxy's, except that Goodbye ends it by returning.
void serve_lockdown(Core &core, const std::shared_ptr<Device> &device, int fd) {
    Lockdown lockdown(core, device, fd);
    for (uint64_t answered = 0;; ++answered) {
        if (stalled(*device, "lockdown", answered)) {
            swallow_forever(fd);
        }
        if (!lockdown.handle(read_framed_plist(fd).get())) {
            return;
        }
    }
}

} // namespace devsim
