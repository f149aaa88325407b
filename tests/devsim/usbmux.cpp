// The usbmux daemon's plist protocol, as libusbmuxd 2.0.2 speaks it.
#include "core.h"
#include "wire.h"

#include <arpa/inet.h>

namespace devsim {

namespace {

// Message type in every frame header this file sends; these headers always carry version 1.
constexpr uint32_t USBMUX_PLIST = 8;
// A header claiming more than 1 MiB, or less than its own 16 bytes, ends the connection in
// serve_usbmux.
constexpr uint32_t MAX_USBMUX_MESSAGE = 1024 * 1024;

enum Result : uint32_t { OK = 0, BAD_COMMAND = 1, BAD_DEVICE = 2, CONNECTION_REFUSED = 3 };

// Read and written as raw bytes in host byte order; length counts these 16 bytes plus the plist
// body.
struct Header {
    uint32_t length;
    uint32_t version;
    uint32_t message;
    uint32_t tag;
};

void send_result(int fd, uint32_t tag, uint32_t number) {
    Plist reply(plist_new_dict());
    plist_dict_set_item(reply.get(), "MessageType", plist_new_string("Result"));
    plist_dict_set_item(reply.get(), "Number", plist_new_uint(number));
    send_usbmux_plist(fd, tag, reply.get());
}

// Wraps a single key and value in a reply dictionary, which takes ownership of value.
void send_one(int fd, uint32_t tag, const char *key, plist_t value) {
    Plist reply(plist_new_dict());
    plist_dict_set_item(reply.get(), key, value);
    send_usbmux_plist(fd, tag, reply.get());
}

// Returns 0 when the key is missing or is not an unsigned integer, so a request without DeviceID
// looks up device id 0.
uint64_t dict_uint(plist_t dict, const char *key) {
    uint64_t value = 0;
    plist_t item = plist_dict_get_item(dict, key);
    if (plist_get_node_type(item) == PLIST_UINT) {
        plist_get_uint_val(item, &value);
    }
    return value;
}

// The list is built under core.mutex, so it is one consistent snapshot, and it is sent after the
// lock is released, so a slow client never holds the mutex.
void list_devices(Core &core, int fd, uint32_t tag) {
    Plist list(plist_new_array());
    {
        std::lock_guard lock(core.mutex);
        for (const auto &device : core.devices) {
            plist_array_append_item(list.get(), usbmux_device_entry(*device).release());
        }
    }
    send_one(fd, tag, "DeviceList", list.release());
}

// Stays on the socket: the client waits for Attached/Detached until it closes it.
void listen(Core &core, int fd, uint32_t tag) {
    // The OK reply goes out before the socket is registered, so no Attached or Detached notice can
    // come ahead of it.
    send_result(fd, tag, OK);
    core.add_listener(fd);
    // Never returns normally: swallow_forever throws ConnectionClosed once the client closes the
    // socket.
    swallow_forever(fd);
}

// An unknown device gets BAD_DEVICE before any refusal check; a refused connection, or a port
// other than lockdown, installation proxy or AFC, gets CONNECTION_REFUSED. After OK the socket
// carries the chosen service's raw stream.
void connect(Core &core, int fd, uint32_t tag, plist_t request) {
    const auto device = core.device_by_id(static_cast<uint32_t>(dict_uint(request, "DeviceID")));
    // The client sends the port in network byte order, so ntohs recovers the value that is
    // compared with the port constants.
    const uint16_t port = ntohs(static_cast<uint16_t>(dict_uint(request, "PortNumber")));
    bool refused = false;
    {
        std::lock_guard lock(core.mutex);
        // Either the daemon-wide refuse_connect flag or the device's own flag refuses the
        // connection.
        refused = core.conf.refuse_connect || (device && device->conf.refuse_connect);
    }
    if (!device) {
        send_result(fd, tag, BAD_DEVICE);
        return;
    }
    if (refused || (port != LOCKDOWN_PORT && port != INSTALLATION_PROXY_PORT && port != AFC_PORT)) {
        send_result(fd, tag, CONNECTION_REFUSED);
        return;
    }
    send_result(fd, tag, OK);
    core.bind_connection(fd, device);
    // Rechecked after binding: if the id now maps to another device or to none, the device went
    // away, and no service is started.
    if (core.device_by_id(device->conf.device_id) != device) {
        return; // detached in the meantime
    }
    if (port == LOCKDOWN_PORT) {
        serve_lockdown(core, device, fd);
    } else if (port == INSTALLATION_PROXY_PORT) {
        serve_installation_proxy(core, device, fd);
    } else {
        serve_afc(core, device, fd);
    }
}

// The record is copied out under the lock; a missing record and an empty one both answer
// BAD_DEVICE.
void read_pair_record(Core &core, int fd, uint32_t tag, plist_t request) {
    std::string record;
    {
        std::lock_guard lock(core.mutex);
        const auto found = core.pair_records.find(dict_string(request, "PairRecordID"));
        if (found != core.pair_records.end()) {
            record = found->second;
        }
    }
    if (record.empty()) {
        send_result(fd, tag, BAD_DEVICE);
        return;
    }
    send_one(fd, tag, "PairRecordData",
             plist_new_data(record.data(), static_cast<uint64_t>(record.size())));
}

// Both the udid and the record bytes must be non-empty. An existing record for the udid is
// replaced, and a Paired notice goes to listeners only when a device with that udid is present,
// and only after the OK reply.
void save_pair_record(Core &core, int fd, uint32_t tag, plist_t request) {
    const std::string udid = dict_string(request, "PairRecordID");
    const std::string record = data_bytes(plist_dict_get_item(request, "PairRecordData"));
    if (udid.empty() || record.empty()) {
        send_result(fd, tag, BAD_COMMAND);
        return;
    }
    uint32_t device_id = 0;
    {
        std::lock_guard lock(core.mutex);
        core.pair_records[udid] = record;
        for (const auto &device : core.devices) {
            if (device->conf.udid == udid) {
                device_id = device->conf.device_id;
            }
        }
    }
    send_result(fd, tag, OK);
    if (device_id != 0) {
        Plist paired(plist_new_dict());
        plist_dict_set_item(paired.get(), "MessageType", plist_new_string("Paired"));
        plist_dict_set_item(paired.get(), "DeviceID", plist_new_uint(device_id));
        core.notify_listeners(paired.get());
    }
}

// Answers OK whether or not a record existed.
void delete_pair_record(Core &core, int fd, uint32_t tag, plist_t request) {
    {
        std::lock_guard lock(core.mutex);
        core.pair_records.erase(dict_string(request, "PairRecordID"));
    }
    send_result(fd, tag, OK);
}

} // namespace

// The frame length counts the header too: a 200-byte XML body gives length 216. Header and body
// are joined, so write_all gets them as one buffer.
void send_usbmux_plist(int fd, uint32_t tag, plist_t message) {
    const std::string xml = to_xml(message);
    const Header header{static_cast<uint32_t>(sizeof(Header) + xml.size()), 1, USBMUX_PLIST, tag};
    std::string frame(reinterpret_cast<const char *>(&header), sizeof header);
    frame += xml;
    write_all(fd, frame);
}

// Builds an Attached entry: USB devices get speed, location and product values, and any other
// connection type gets a network address and a service name.
Plist usbmux_device_entry(const Device &device) {
    Plist properties(plist_new_dict());
    plist_t props = properties.get();
    plist_dict_set_item(props, "ConnectionType", plist_new_string(device.conf.connection.c_str()));
    plist_dict_set_item(props, "DeviceID", plist_new_uint(device.conf.device_id));
    plist_dict_set_item(props, "SerialNumber", plist_new_string(device.conf.udid.c_str()));
    if (device.conf.connection == "USB") {
        plist_dict_set_item(props, "ConnectionSpeed", plist_new_uint(480000000));
        // LocationID is derived from the device id: device id 3 gives 0x14100003.
        plist_dict_set_item(props, "LocationID",
                            plist_new_uint(0x14100000 + device.conf.device_id));
        plist_dict_set_item(props, "ProductID", plist_new_uint(0x12a8));
    } else {
        // BSD sockaddr_in of 127.0.0.1:62078; libusbmuxd rejects the list without it.
        const char address[16] = {0x10, 0x02, static_cast<char>(0xf2), 0x7e, 0x7f, 0, 0, 1};
        plist_dict_set_item(props, "NetworkAddress", plist_new_data(address, sizeof address));
        plist_dict_set_item(
            props, "EscapedFullServiceName",
            plist_new_string((device.conf.udid + "._apple-mobdev2._tcp.local.").c_str()));
    }
    Plist entry(plist_new_dict());
    plist_dict_set_item(entry.get(), "DeviceID", plist_new_uint(device.conf.device_id));
    plist_dict_set_item(entry.get(), "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(entry.get(), "Properties", properties.release());
    return entry;
}

std::string make_pair_record(const std::string &host_id, const std::string &buid) {
    // Sessions run without TLS, so the certificates and keys are never used; they only have to
    // be there, as in a record written by the real daemon.
    const std::string pem = "-----BEGIN CERTIFICATE-----\nZGV2c2lt\n-----END CERTIFICATE-----\n";
    // All five certificate and key fields hold the same PEM text; the record is returned as a
    // binary plist.
    Plist record(plist_new_dict());
    for (const char *key : {"DeviceCertificate", "HostCertificate", "RootCertificate",
                            "HostPrivateKey", "RootPrivateKey"}) {
        plist_dict_set_item(record.get(), key, plist_new_data(pem.data(), pem.size()));
    }
    plist_dict_set_item(record.get(), "HostID", plist_new_string(host_id.c_str()));
    plist_dict_set_item(record.get(), "SystemBUID", plist_new_string(buid.c_str()));
    plist_dict_set_item(record.get(), "WiFiMACAddress", plist_new_string("a4:83:e7:00:00:01"));
    return to_binary(record.get());
}

// Serves one usbmux client connection, one request per loop turn, until a bad header, a refused
// list, a Connect hand-over or ConnectionClosed from a read ends it.
void serve_usbmux(Core &core, int fd) {
    for (;;) {
        Header header{};
        read_or_throw(fd, &header, sizeof header);
        if (header.length < sizeof header || header.length > MAX_USBMUX_MESSAGE) {
            return;
        }
        std::string body(header.length - sizeof header, '\0');
        read_or_throw(fd, body.data(), body.size());
        const Plist request = parse_plist(body);
        const std::string type = dict_string(request.get(), "MessageType");
        // The logged udid comes from PairRecordID unless DeviceID names a known device, whose udid
        // then takes its place.
        std::string udid = dict_string(request.get(), "PairRecordID");
        if (const auto device =
                core.device_by_id(static_cast<uint32_t>(dict_uint(request.get(), "DeviceID")))) {
            udid = device->conf.udid;
        }
        core.log_request("usbmux", udid, type, request ? to_json(request.get()) : json());
        bool refuse_list = false;
        std::string buid;
        {
            std::lock_guard lock(core.mutex);
            refuse_list = core.conf.refuse_list;
            buid = core.conf.buid;
        }
        // A non-zero Result to Listen makes libimobiledevice 1.3.0 read a list that is not
        // there (segfault); a daemon that hangs up is the failure it survives.
        if ((type == "ListDevices" || type == "Listen") && refuse_list) {
            return;
        } else if (type == "ListDevices") {
            list_devices(core, fd, header.tag);
        } else if (type == "Listen") {
            listen(core, fd, header.tag);
        } else if (type == "Connect") {
            connect(core, fd, header.tag, request.get());
            // Connect hands the socket to a service, so no further usbmux frames are read from it.
            return;
        } else if (type == "ReadBUID") {
            send_one(fd, header.tag, "BUID", plist_new_string(buid.c_str()));
        } else if (type == "ReadPairRecord") {
            read_pair_record(core, fd, header.tag, request.get());
        } else if (type == "SavePairRecord") {
            save_pair_record(core, fd, header.tag, request.get());
        } else if (type == "DeletePairRecord") {
            delete_pair_record(core, fd, header.tag, request.get());
        } else {
            send_result(fd, header.tag, BAD_COMMAND);
        }
    }
}

} // namespace devsim
