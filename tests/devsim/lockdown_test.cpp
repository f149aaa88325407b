// usbmux and lockdown round trips through the real libimobiledevice.
#include "sim_fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>
#include <plist/plist.h>

namespace devsim {
namespace {

// Three devices shared by several tests. The first is paired, has a named domain, overrides
// BuildVersion and deletes WiFiAddress with null. The second is listed as a network connection,
// and the third is unpaired.
const json TWO_USB_ONE_NETWORK = json::parse(R"({"devices": [
  {"udid": "USB-A", "name": "iPhone Анны", "product_type": "iPhone14,2", "product_version": "17.5.1",
   "paired": true,
   "domains": {"com.apple.mobile.iTunes": {"iTunesStoreAccountName": "anna@example.ru"}},
   "values": {"BuildVersion": "21F91", "WiFiAddress": null}},
  {"udid": "WIFI-B", "connection": "Network"},
  {"udid": "USB-C", "name": "Второй", "product_version": "16.1"}
]})");

// Reads a string node; a node of another type leaves text null and yields an empty string. The
// copy libplist returns is freed here.
std::string string_value(plist_t node) {
    char *text = nullptr;
    plist_get_string_val(node, &text);
    std::string out = text ? text : "";
    free(text);
    return out;
}

// Both the count and the order must match the scenario, with the middle entry reported as a
// network connection.
TEST(Usbmux, ListsUsbAndNetworkEntriesInScenarioOrder) {
    SimFixture fixture(TWO_USB_ONE_NETWORK);
    idevice_info_t *devices = nullptr;
    int count = 0;
    ASSERT_EQ(idevice_get_device_list_extended(&devices, &count), IDEVICE_E_SUCCESS);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(devices[0]->udid, "USB-A");
    EXPECT_EQ(devices[0]->conn_type, CONNECTION_USBMUXD);
    EXPECT_STREQ(devices[1]->udid, "WIFI-B");
    EXPECT_EQ(devices[1]->conn_type, CONNECTION_NETWORK);
    EXPECT_STREQ(devices[2]->udid, "USB-C");
    idevice_device_list_extended_free(devices);
}

// With false, the test expects a connection without a session, so only the general domain is
// readable. The named domain is refused with GET_PROHIBITED, and no pair attempt may be logged.
TEST(Lockdown, ReadsValuesWithoutPairingOrSession) {
    SimFixture fixture(TWO_USB_ONE_NETWORK);
    Lockdown lockdown("USB-C", false);
    ASSERT_EQ(lockdown.error, LOCKDOWN_E_SUCCESS);
    char *type = nullptr;
    ASSERT_EQ(lockdownd_query_type(lockdown.client, &type), LOCKDOWN_E_SUCCESS);
    EXPECT_STREQ(type, "com.apple.mobile.lockdown");
    free(type);
    char *name = nullptr;
    ASSERT_EQ(lockdownd_get_device_name(lockdown.client, &name), LOCKDOWN_E_SUCCESS);
    EXPECT_STREQ(name, "Второй");
    free(name);
    plist_t domain = nullptr;
    EXPECT_EQ(lockdownd_get_value(lockdown.client, "com.apple.mobile.iTunes", nullptr, &domain),
              LOCKDOWN_E_GET_PROHIBITED);
    EXPECT_EQ(fixture.sim().pair_attempts().size(), 0u);
}

// Covers each GetValue shape: the whole general domain, a whole named domain and one key of a
// named domain. It also covers MissingValue for an unknown key, an unknown domain and an unknown
// general key.
TEST(Lockdown, GetValueByDomainAndKeyInsideASession) {
    SimFixture fixture(TWO_USB_ONE_NETWORK);
    Lockdown lockdown("USB-A", true);
    ASSERT_EQ(lockdown.error, LOCKDOWN_E_SUCCESS);

    plist_t general = nullptr;
    ASSERT_EQ(lockdownd_get_value(lockdown.client, nullptr, nullptr, &general), LOCKDOWN_E_SUCCESS);
    ASSERT_EQ(plist_get_node_type(general), PLIST_DICT);
    EXPECT_EQ(string_value(plist_dict_get_item(general, "ProductType")), "iPhone14,2");
    EXPECT_EQ(string_value(plist_dict_get_item(general, "ProductVersion")), "17.5.1");
    EXPECT_EQ(string_value(plist_dict_get_item(general, "UniqueDeviceID")), "USB-A");
    // Shows the scenario override winning over the built-in default.
    EXPECT_EQ(string_value(plist_dict_get_item(general, "BuildVersion")), "21F91");
    EXPECT_EQ(plist_dict_get_item(general, "WiFiAddress"), nullptr); // removed by null
    plist_free(general);

    plist_t itunes = nullptr;
    ASSERT_EQ(lockdownd_get_value(lockdown.client, "com.apple.mobile.iTunes", nullptr, &itunes),
              LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(string_value(plist_dict_get_item(itunes, "iTunesStoreAccountName")),
              "anna@example.ru");
    plist_free(itunes);

    plist_t account = nullptr;
    ASSERT_EQ(lockdownd_get_value(lockdown.client, "com.apple.mobile.iTunes",
                                  "iTunesStoreAccountName", &account),
              LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(string_value(account), "anna@example.ru");
    plist_free(account);

    plist_t missing = nullptr;
    EXPECT_EQ(lockdownd_get_value(lockdown.client, "com.apple.mobile.iTunes", "AppleID", &missing),
              LOCKDOWN_E_MISSING_VALUE);
    EXPECT_EQ(
        lockdownd_get_value(lockdown.client, "com.apple.mobile.iTunes.store", nullptr, &missing),
        LOCKDOWN_E_MISSING_VALUE);
    EXPECT_EQ(lockdownd_get_value(lockdown.client, nullptr, "NoSuchKey", &missing),
              LOCKDOWN_E_MISSING_VALUE);
}

// Only the two services the device offers succeed, each with a nonzero port and no SSL. Anything
// else is INVALID_SERVICE, and the connection still accepts Goodbye.
TEST(Lockdown, StartsOnlyTheServicesItKnows) {
    SimFixture fixture(TWO_USB_ONE_NETWORK);
    Lockdown lockdown("USB-A", true);
    ASSERT_EQ(lockdown.error, LOCKDOWN_E_SUCCESS);
    for (const char *service : {"com.apple.mobile.installation_proxy", "com.apple.afc"}) {
        lockdownd_service_descriptor_t descriptor = nullptr;
        ASSERT_EQ(lockdownd_start_service(lockdown.client, service, &descriptor),
                  LOCKDOWN_E_SUCCESS)
            << service;
        EXPECT_NE(descriptor->port, 0);
        EXPECT_EQ(descriptor->ssl_enabled, 0);
        lockdownd_service_descriptor_free(descriptor);
    }
    lockdownd_service_descriptor_t descriptor = nullptr;
    EXPECT_EQ(lockdownd_start_service(lockdown.client, "com.apple.mobile.notification_proxy",
                                      &descriptor),
              LOCKDOWN_E_INVALID_SERVICE);
    EXPECT_EQ(lockdownd_goodbye(lockdown.client), LOCKDOWN_E_SUCCESS);
}

// The device is paired, but without StartSession the service request fails with SESSION_INACTIVE.
TEST(Lockdown, ServiceNeedsASession) {
    SimFixture fixture(TWO_USB_ONE_NETWORK);
    Lockdown lockdown("USB-A", false);
    ASSERT_EQ(lockdown.error, LOCKDOWN_E_SUCCESS);
    lockdownd_service_descriptor_t descriptor = nullptr;
    EXPECT_EQ(lockdownd_start_service(lockdown.client, "com.apple.afc", &descriptor),
              LOCKDOWN_E_SESSION_INACTIVE);
}

// One row per trust setting: the error the handshake should end with, and the answer the pair log
// should hold.
struct TrustCase {
    const char *trust;
    lockdownd_error_t handshake;
    const char *answer;
};

class TrustAnswer : public testing::TestWithParam<TrustCase> {};

TEST_P(TrustAnswer, HandshakeOfAnUnpairedHostGetsTheAnswer) {
    const TrustCase &c = GetParam();
    // A single device without the paired flag, so the answer comes straight from trust.
    SimFixture fixture(json{{"devices", {{{"udid", "PAIR-ME"}, {"trust", c.trust}}}}});
    {
        Lockdown lockdown("PAIR-ME", true);
        EXPECT_EQ(lockdown.error, c.handshake);
    }
    const auto attempts = fixture.sim().pair_attempts();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].answer, c.answer);
    // The host id the client sends is expected to be 36 characters long.
    EXPECT_EQ(attempts[0].host_id.size(), 36u);
    // Only an accepted pairing leaves a record behind, and it opens a session.
    EXPECT_EQ(fixture.sim().has_pair_record("PAIR-ME"), c.handshake == LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(count_requests(fixture.sim(), "lockdown", "StartSession"),
              c.handshake == LOCKDOWN_E_SUCCESS ? 1u : 0u);
}

// Each case is named after its trust string, so a failing case names its setting.
INSTANTIATE_TEST_SUITE_P(
    All, TrustAnswer,
    testing::Values(TrustCase{"accept", LOCKDOWN_E_SUCCESS, "accept"},
                    TrustCase{"decline", LOCKDOWN_E_USER_DENIED_PAIRING, "decline"},
                    TrustCase{"pending", LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING, "pending"},
                    TrustCase{"locked", LOCKDOWN_E_PASSWORD_PROTECTED, "locked"}),
    [](const auto &info) { return std::string(info.param.trust); });

// The first Pair starts the trust clock. wait_until then repeats Pair for up to 10 seconds until
// the answer stops being pending, which with trust_after 0.3 should be accept. After that, a full
// handshake with a session must succeed.
TEST(Pairing, PendingTurnsIntoAcceptAfterTheGivenTime) {
    SimFixture fixture(
        json::parse(R"({"devices": [{"udid": "LATER", "trust": "pending", "trust_after": 0.3}]})"));
    Lockdown first("LATER", false);
    ASSERT_EQ(first.error, LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(lockdownd_pair(first.client, nullptr), LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING);
    lockdownd_error_t result = LOCKDOWN_E_UNKNOWN_ERROR;
    EXPECT_TRUE(fixture.sim().wait_until(
        [&] {
            result = lockdownd_pair(first.client, nullptr);
            return result != LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(result, LOCKDOWN_E_SUCCESS);
    EXPECT_TRUE(fixture.sim().has_pair_record("LATER"));
    Lockdown session("LATER", true);
    EXPECT_EQ(session.error, LOCKDOWN_E_SUCCESS);
}

// The fixture holds a pair record the device does not trust, so a session handshake and
// ValidatePair both fail with INVALID_HOST_ID. Once Pair adds the host, validation and a fresh
// handshake both succeed.
TEST(Pairing, AStaleRecordIsRejectedUntilTheHostPairsAgain) {
    SimFixture fixture(json::parse(R"({"devices": [{"udid": "STALE",
        "hostile": {"stale_pair_record": true}}]})"));
    ASSERT_TRUE(fixture.sim().has_pair_record("STALE"));
    {
        Lockdown lockdown("STALE", true);
        EXPECT_EQ(lockdown.error, LOCKDOWN_E_INVALID_HOST_ID);
    }
    {
        Lockdown lockdown("STALE", false);
        ASSERT_EQ(lockdown.error, LOCKDOWN_E_SUCCESS);
        EXPECT_EQ(lockdownd_validate_pair(lockdown.client, nullptr), LOCKDOWN_E_INVALID_HOST_ID);
        EXPECT_EQ(lockdownd_pair(lockdown.client, nullptr), LOCKDOWN_E_SUCCESS);
        EXPECT_EQ(lockdownd_validate_pair(lockdown.client, nullptr), LOCKDOWN_E_SUCCESS);
    }
    Lockdown again("STALE", true);
    EXPECT_EQ(again.error, LOCKDOWN_E_SUCCESS);
}

// After Unpair, the test expects the fixture to hold no pair record for the device.
TEST(Pairing, UnpairForgetsTheHost) {
    SimFixture fixture(json::parse(R"({"devices": [{"udid": "P", "paired": true}]})"));
    {
        Lockdown lockdown("P", false);
        ASSERT_EQ(lockdown.error, LOCKDOWN_E_SUCCESS);
        EXPECT_EQ(lockdownd_unpair(lockdown.client, nullptr), LOCKDOWN_E_SUCCESS);
    }
    EXPECT_FALSE(fixture.sim().has_pair_record("P"));
}

TEST(Usbmux, ListenSeesDetachAndAttachWhenTheScenarioChanges) {
    SimFixture fixture(json::parse(R"({"devices": [{"udid": "STAYS"}, {"udid": "LEAVES"}]})"));
    // Guarded by a mutex because the callback may run on a thread other than the test's.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> events;
    } seen;
    const auto callback = [](const idevice_event_t *event, void *user_data) {
        auto *into = static_cast<Seen *>(user_data);
        std::lock_guard lock(into->mutex);
        // Any event other than add or remove is written as paired.
        into->events.push_back((event->event == IDEVICE_DEVICE_ADD      ? "add "
                                : event->event == IDEVICE_DEVICE_REMOVE ? "remove "
                                                                        : "paired ") +
                               std::string(event->udid));
    };
    ASSERT_EQ(idevice_event_subscribe(callback, &seen), IDEVICE_E_SUCCESS);
    const auto events = [&] {
        std::lock_guard lock(seen.mutex);
        return seen.events;
    };
    // Both adds for the first scenario must arrive before the scenario changes, so the later order
    // is well defined.
    EXPECT_TRUE(fixture.sim().wait_until([&] { return events().size() == 2; }));
    fixture.sim().set_scenario(json::parse(R"({"devices": [{"udid": "STAYS"},
                                                            {"udid": "ARRIVES", "device_id": 7}]})"));
    // The change must produce one remove and one add; the device that stays must not be reported
    // again.
    EXPECT_TRUE(fixture.sim().wait_until([&] { return events().size() == 4; }));
    idevice_event_unsubscribe();
    EXPECT_EQ(events(), (std::vector<std::string>{"add STAYS", "add LEAVES", "remove LEAVES",
                                                  "add ARRIVES"}));
}

// Dropping GOES from the scenario must break its already open lockdown connection, while the
// connection to STAYS keeps answering.
TEST(Usbmux, ADetachedDeviceClosesItsOpenConnections) {
    SimFixture fixture(json::parse(R"({"devices": [{"udid": "GOES", "paired": true},
                                                   {"udid": "STAYS", "paired": true}]})"));
    Lockdown goes("GOES", true);
    Lockdown stays("STAYS", true);
    ASSERT_EQ(goes.error, LOCKDOWN_E_SUCCESS);
    ASSERT_EQ(stays.error, LOCKDOWN_E_SUCCESS);
    fixture.sim().set_scenario(json::parse(R"({"devices": [{"udid": "STAYS", "device_id": 2}]})"));
    plist_t value = nullptr;
    EXPECT_NE(lockdownd_get_value(goes.client, nullptr, "DeviceName", &value), LOCKDOWN_E_SUCCESS);
    EXPECT_EQ(lockdownd_get_value(stays.client, nullptr, "DeviceName", &value), LOCKDOWN_E_SUCCESS);
    // Frees the value returned by the successful call to STAYS.
    plist_free(value);
}

} // namespace
} // namespace devsim
