/*
 * Tests device discovery and per-device queries against the simulator: list_devices,
 * get_device_details and get_apple_id_email. The table-driven tests restart the simulator with
 * start for each case, connect to the paired UDID and compare the result, streaming the case's
 * JSON on failure. Discovery is also checked never to start pairing.
 */
#include "sim_fixture.h"

using namespace Qt::StringLiterals;

namespace {

using Discovery = SimTest;

// Network devices are left out, and the unpaired device is listed with no name. Names are trimmed
// and cut to 128 characters. A name that is empty after removing control characters and blanks
// becomes nullopt, unless product_type supplies a model name, as for the "EM" device.
TEST_F(Discovery, ListsCableDevicesWithCleanedNamesAndNeverPairs) {
    const std::string long_name(200, 'N');
    start(R"({"devices": [
        {"udid": "00008030-001229C93C38802E", "paired": true, "name": "  iPhone Анны\t"},
        {"udid": "00008030-0000000000000NET", "connection": "Network", "paired": true, "name": "Wi-Fi"},
        {"udid": "00008110-000A1C2E3E90801E", "paired": false, "trust": "accept", "name": "Unpaired"},
        {"udid": "00008110-00000000000000LN", "paired": true, "name": ")" +
          long_name + R"("},
        {"udid": "00008110-00000000000000CC", "paired": true, "name": "\u0001 \u0002\t"},
        {"udid": "00008110-00000000000000EM", "paired": true, "name": "", "product_type": "iPhone15,2"}
    ]})");
    const std::vector<device::DeviceInfo> expected = {
        {u"00008030-001229C93C38802E"_s, u"iPhone Анны"_s},
        {u"00008110-000A1C2E3E90801E"_s, std::nullopt},
        {u"00008110-00000000000000LN"_s, QString(128, u'N')},
        {u"00008110-00000000000000CC"_s, std::nullopt},
        {u"00008110-00000000000000EM"_s, u"iPhone 14 Pro"_s},
    };
    EXPECT_EQ(device::list_devices(), expected);
    // Both checks are needed: no pairing attempt was recorded, and no pair record exists for the
    // unpaired device.
    EXPECT_TRUE(sim().pair_attempts().empty());
    EXPECT_FALSE(sim().has_pair_record("00008110-000A1C2E3E90801E"));
}

TEST_F(Discovery, NoDevicesIsAnEmptyList) {
    start(R"({"devices": []})");
    EXPECT_TRUE(device::list_devices().empty());
}

// A known product type maps to its model name and an unknown one passes through unchanged. An
// empty ProductType gives "?". Without product_version, the version is the simulator's default
// "17.5.1".
TEST_F(Discovery, DetailsGiveModelAndVersionOrAQuestionMark) {
    struct Case {
        std::string device;
        std::pair<QString, QString> expected;
    };
    const Case cases[] = {
        {R"("product_type": "iPhone17,1", "product_version": "18.1")",
         {u"iPhone 16 Pro"_s, u"18.1"_s}},
        {R"("product_type": "iPhone99,1")", {u"iPhone99,1"_s, u"17.5.1"_s}},
        {R"("values": {"ProductType": ""})", {u"?"_s, u"17.5.1"_s}},
    };
    for (const Case &c : cases) {
        start(R"({"devices": [{"udid": "00008030-001229C93C38802E", "paired": true, )" + c.device +
              "}]}");
        auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
        EXPECT_EQ(device::get_device_details(*connection), c.expected) << c.device;
    }
}

// The address is searched for in the iTunes domains. Surrounding blanks are trimmed, and AppleID
// wins over a key listed before it. Nested dictionaries and arrays are searched too. Text that is
// not an address, or no domains at all, gives nullopt.
TEST_F(Discovery, AppleIdEmailFromTheItunesDomains) {
    struct Case {
        std::string domains;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {R"({"com.apple.mobile.iTunes": {"iTunesStoreAccountName": " anna@example.ru "}})",
         u"anna@example.ru"_s},
        {R"({"com.apple.mobile.iTunes.store": {"Other": "first@example.ru", "AppleID": "second@example.ru"}})",
         u"second@example.ru"_s},
        {R"({"com.apple.mobile.iTunes": {"Nested": {"Deeper": ["x", "deep@example.ru"]}}})",
         u"deep@example.ru"_s},
        {R"({"com.apple.mobile.iTunes": {"iTunesStoreAccountName": "not an address"}})",
         std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const Case &c : cases) {
        start(R"({"devices": [{"udid": "00008030-001229C93C38802E", "paired": true, "domains": )" +
              c.domains + "}]}");
        auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
        EXPECT_EQ(device::get_apple_id_email(*connection), c.expected) << c.domains;
    }
}

// On a closed connection get_apple_id_email returns nullopt instead of throwing, while
// get_device_details still throws the "already closed" message.
TEST_F(Discovery, AppleIdEmailOfAClosedConnectionIsAbsent) {
    start(R"({"devices": [{"udid": "00008030-001229C93C38802E", "paired": true,
        "domains": {"com.apple.mobile.iTunes": {"AppleID": "a@b.ru"}}}]})");
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    connection->close();
    EXPECT_EQ(device::get_apple_id_email(*connection), std::nullopt);
    EXPECT_EQ(device_error_of([&] { device::get_device_details(*connection); }),
              u"Соединение с iPhone уже закрыто."_s);
}

} // namespace
