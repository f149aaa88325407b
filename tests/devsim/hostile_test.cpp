// Hostile devices: what the device layer must survive, produced through the real library.
#include "sim_fixture.h"
#include "test_ipa.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/installation_proxy.h>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <usbmuxd.h>

namespace devsim {
namespace {

// Builds a scenario with one paired device, HOSTILE. Keys in extra are merged in and override the
// defaults.
json one_device(const json &extra) {
    json device = {{"udid", "HOSTILE"}, {"paired", true}};
    device.update(extra);
    return json{{"devices", {device}}};
}

// Uses EXPECT instead of ASSERT because gtest's ASSERT macros only work in functions returning
// void.
lockdownd_service_descriptor_t start(const Lockdown &lockdown, const char *service) {
    lockdownd_service_descriptor_t descriptor = nullptr;
    EXPECT_EQ(lockdownd_start_service(lockdown.client, service, &descriptor), LOCKDOWN_E_SUCCESS);
    return descriptor;
}

// Browses with no options and returns the array, which the caller must free. The session closes
// when lockdown leaves scope, after the proxy is freed.
plist_t browse_all(const std::string &udid) {
    Lockdown lockdown(udid, true);
    lockdownd_service_descriptor_t descriptor =
        start(lockdown, "com.apple.mobile.installation_proxy");
    instproxy_client_t proxy = nullptr;
    instproxy_client_new(lockdown.device, descriptor, &proxy);
    lockdownd_service_descriptor_free(descriptor);
    plist_t result = nullptr;
    EXPECT_EQ(instproxy_browse(proxy, nullptr, &result), INSTPROXY_E_SUCCESS);
    instproxy_client_free(proxy);
    return result;
}

// Generated ids count from 1, so index 20000 holds com.example.generated.20001.
TEST(Hostile, GeneratedAppListArrivesWhole) {
    SimFixture fixture(one_device({{"generated_apps", 20001}}));
    plist_t apps = browse_all("HOSTILE");
    ASSERT_EQ(plist_array_get_size(apps), 20001u);
    EXPECT_EQ(dict_string(plist_array_get_item(apps, 20000), "CFBundleIdentifier"),
              "com.example.generated.20001");
    plist_free(apps);
}

// Control characters, Cyrillic, DEL and a trailing space must survive in the device name. Entries
// that are not dictionaries keep their own types: the string stays a string and 42 arrives as
// PLIST_UINT.
TEST(Hostile, NonDictionaryEntriesAndOddTextsGoOutVerbatim) {
    const std::string long_name(600, 'x');
    const std::string control = "\x01\tИмя\x7f ";
    SimFixture fixture(one_device(
        {{"name", control},
         {"apps",
          {"just a string", 42, {{"CFBundleIdentifier", "ok"}, {"CFBundleName", long_name}}}}}));
    plist_t apps = browse_all("HOSTILE");
    ASSERT_EQ(plist_array_get_size(apps), 3u);
    EXPECT_EQ(plist_get_node_type(plist_array_get_item(apps, 0)), PLIST_STRING);
    EXPECT_EQ(plist_get_node_type(plist_array_get_item(apps, 1)), PLIST_UINT);
    EXPECT_EQ(dict_string(plist_array_get_item(apps, 2), "CFBundleName"), long_name);
    plist_free(apps);

    // The device name is read without a session (false).
    Lockdown lockdown("HOSTILE", false);
    char *name = nullptr;
    ASSERT_EQ(lockdownd_get_device_name(lockdown.client, &name), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(std::string(name), control);
    free(name);
}

// The first 1 MiB write (1048576 bytes) stays under the 1500000-byte limit and succeeds. The
// second would pass the limit, so the connection is cut and the write fails. The simulator's
// record must show exactly 1500000 bytes and not complete.
TEST(Hostile, UploadCutOffAfterTheGivenBytes) {
    SimFixture fixture(one_device({{"hostile", {{"drop_upload_after", 1500000}}}}));
    Lockdown lockdown("HOSTILE", true);
    lockdownd_service_descriptor_t descriptor = start(lockdown, "com.apple.afc");
    afc_client_t afc = nullptr;
    ASSERT_EQ(afc_client_new(lockdown.device, descriptor, &afc), AFC_E_SUCCESS);
    lockdownd_service_descriptor_free(descriptor);
    uint64_t handle = 0;
    ASSERT_EQ(afc_file_open(afc, "big", AFC_FOPEN_WRONLY, &handle), AFC_E_SUCCESS);
    const std::string chunk(1 << 20, 'a');
    uint32_t written = 0;
    EXPECT_EQ(afc_file_write(afc, handle, chunk.data(), chunk.size(), &written), AFC_E_SUCCESS);
    EXPECT_NE(afc_file_write(afc, handle, chunk.data(), chunk.size(), &written), AFC_E_SUCCESS);
    afc_client_free(afc);
    // The record is finished on the simulator's thread, so the test waits until its hash is
    // filled.
    ASSERT_TRUE(fixture.sim().wait_until([&] {
        const auto uploads = fixture.sim().uploads();
        return uploads.size() == 1 && !uploads[0].sha256.empty();
    }));
    const Upload upload = fixture.sim().uploads()[0];
    EXPECT_EQ(upload.bytes, 1500000u);
    EXPECT_FALSE(upload.complete);
}

TEST(Hostile, InstallCutOffAfterTheGivenProgress) {
    // drop_after 2 lets only the first two progress messages out before the connection is cut.
    SimFixture fixture(one_device({{"install", {{"progress", {20, 40, 60}}, {"drop_after", 2}}}}));
    const std::string ipa = fixture.path("a.ipa");
    write_test_ipa(ipa, "ru.cut.off", "Обрыв", "1");
    Lockdown lockdown("HOSTILE", true);
    {
        lockdownd_service_descriptor_t descriptor = start(lockdown, "com.apple.afc");
        afc_client_t afc = nullptr;
        afc_client_new(lockdown.device, descriptor, &afc);
        lockdownd_service_descriptor_free(descriptor);
        afc_make_directory(afc, "PublicStaging");
        uint64_t handle = 0;
        afc_file_open(afc, "PublicStaging/a", AFC_FOPEN_WRONLY, &handle);
        std::string bytes = testsupport::read_file(QString::fromStdString(ipa)).toStdString();
        uint32_t written = 0;
        afc_file_write(afc, handle, bytes.data(), bytes.size(), &written);
        ASSERT_EQ(afc_file_close(afc, handle), AFC_E_SUCCESS);
        afc_client_free(afc);
    }
    lockdownd_service_descriptor_t descriptor =
        start(lockdown, "com.apple.mobile.installation_proxy");
    instproxy_client_t proxy = nullptr;
    instproxy_client_new(lockdown.device, descriptor, &proxy);
    lockdownd_service_descriptor_free(descriptor);
    // Shared with the library's status thread, so each access holds the mutex.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> statuses;
    } seen;
    ASSERT_EQ(instproxy_install(
                  proxy, "PublicStaging/a", nullptr,
                  [](plist_t, plist_t status, void *user_data) {
                      auto *into = static_cast<Seen *>(user_data);
                      std::lock_guard lock(into->mutex);
                      into->statuses.push_back(dict_string(status, "Status"));
                  },
                  &seen),
              INSTPROXY_E_SUCCESS);
    const auto statuses = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.statuses;
    };
    // wait_until only polls the predicate and reports whether it held in time.
    EXPECT_TRUE(fixture.sim().wait_until([&] { return statuses().size() == 2; }));
    instproxy_client_free(proxy); // joins the library's status thread
    EXPECT_EQ(statuses(),
              (std::vector<std::string>{"CreatingStagingDirectory", "ExtractingPackage"}));
    ASSERT_EQ(fixture.sim().installs().size(), 1u);
    EXPECT_EQ(fixture.sim().installs()[0].error, "connection dropped");
    // HOSTILE starts with no apps, so 0 shows the cut-off install added none.
    EXPECT_EQ(fixture.sim().apps("HOSTILE").size(), 0u);
}

// Connects to a device port through libusbmuxd, sends lockdown QueryType requests one after
// the other and counts the answers.
int query_type_answers(const std::string &udid, int requests) {
    // Returns -1 when the device is not listed or the connection fails, to tell that apart from 0
    // answers. 62078 is the lockdown port.
    usbmuxd_device_info_t info;
    if (usbmuxd_get_device_by_udid(udid.c_str(), &info) != 1) {
        return -1;
    }
    const int fd = usbmuxd_connect(info.handle, 62078);
    if (fd < 0) {
        return -1;
    }
    // Lockdown framing: a 4-byte big-endian length, then the XML plist.
    const std::string body = to_xml(to_plist({{"Request", "QueryType"}, {"Label", "t"}}).get());
    const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
    std::string frame(reinterpret_cast<const char *>(&length), 4);
    frame += body;
    int answers = 0;
    // Each request waits up to 1000 ms for a reply. The first silent one ends the loop, and each
    // successful read counts as one answer.
    for (int i = 0; i < requests; ++i) {
        pollfd readable{fd, POLLIN, 0};
        if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) ||
            poll(&readable, 1, 1000) != 1) {
            break;
        }
        char reply[4096];
        answers += recv(fd, reply, sizeof reply, 0) > 0 ? 1 : 0;
    }
    usbmuxd_disconnect(fd);
    return answers;
}

// STALLED sets no stall_after and is expected to answer nothing. LATER answers 2 requests and then
// goes silent. The test talks to the port directly, so no session or pairing is needed.
TEST(Hostile, AStalledServiceStopsAnsweringAfterTheGivenRequests) {
    SimFixture fixture(json::parse(R"({"devices": [
        {"udid": "STALLED", "hostile": {"stalled_services": ["lockdown"]}},
        {"udid": "LATER", "hostile": {"stalled_services": ["lockdown"], "stall_after": 2}},
        {"udid": "HEALTHY"}]})"));
    EXPECT_EQ(query_type_answers("HEALTHY", 3), 3);
    EXPECT_EQ(query_type_answers("STALLED", 3), 0);
    EXPECT_EQ(query_type_answers("LATER", 3), 2);
}

// A refusal by the whole mux or by one device must both surface as LOCKDOWN_E_MUX_ERROR. The
// scenario is printed if either fails.
TEST(Hostile, UsbmuxRefusesConnections) {
    for (const json &scenario :
         {json::parse(R"({"usbmux": {"refuse_connect": true}, "devices": [{"udid": "R"}]})"),
          json::parse(R"({"devices": [{"udid": "R", "hostile": {"refuse_connect": true}}]})")}) {
        SimFixture fixture(scenario);
        Lockdown lockdown("R", false);
        EXPECT_EQ(lockdown.error, LOCKDOWN_E_MUX_ERROR) << scenario.dump();
    }
}

// A locked device must refuse to start a session with LOCKDOWN_E_PASSWORD_PROTECTED.
TEST(Hostile, LockedDeviceRefusesSessions) {
    SimFixture fixture(one_device({{"hostile", {{"locked", true}}}}));
    Lockdown lockdown("HOSTILE", true);
    EXPECT_EQ(lockdown.error, LOCKDOWN_E_PASSWORD_PROTECTED);
}

// Six threads, alternating between B and A, each open a session at the same time. Every one must
// read the device name.
TEST(Simulator, ServesSeveralClientsAtOnce) {
    SimFixture fixture(json::parse(R"({"devices": [{"udid": "A", "paired": true},
                                                   {"udid": "B", "paired": true}]})"));
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&ok, i] {
            Lockdown lockdown(i % 2 ? "A" : "B", true);
            char *name = nullptr;
            if (lockdown.error == LOCKDOWN_E_SUCCESS &&
                lockdownd_get_device_name(lockdown.client, &name) == LOCKDOWN_E_SUCCESS) {
                ++ok;
            }
            free(name);
        });
    }
    for (auto &client : clients) {
        client.join();
    }
    EXPECT_EQ(ok, 6);
}

// Each text lacks a udid or gives a field a value of the wrong type or an unknown value. Building
// the simulator must throw runtime_error for each.
TEST(Simulator, RejectsMalformedScenarios) {
    for (const char *text : {R"({"devices": [{"name": "no udid"}]})",
                             R"({"devices": [{"udid": "x", "trust": "maybe"}]})",
                             R"({"devices": [{"udid": "x", "connection": "Bluetooth"}]})",
                             R"({"devices": [{"udid": "x", "apps": {}}]})",
                             R"({"devices": [{"udid": "x", "paired": "yes"}]})"}) {
        EXPECT_THROW(Simulator{json::parse(text)}, std::runtime_error) << text;
    }
}

} // namespace
} // namespace devsim
