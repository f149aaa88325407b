/*
 * Exercises device::list_user_apps, device::list_cloud_apps and device::uninstall_app against a
 * simulated device that SimTest starts from a JSON scenario. Each test calls start with a
 * scenario, connects by the paired UDID, runs one listing or removal call and compares the rows
 * with expected values. Afterwards the simulator's recorded requests are read back to check which
 * Browse options the code sent.
 */
#include "sim_fixture.h"

using namespace Qt::StringLiterals;

namespace {

// Builds a scenario with a single paired device. `extra` is pasted raw into the device object, so
// it must be valid JSON members without a trailing comma.
std::string paired_with(const std::string &extra) {
    return R"({"devices": [{"udid": "00008030-001229C93C38802E", "paired": true, )" + extra + "}]}";
}

using Apps = SimTest;

// The expected rows show the cleaning rules. An empty display name falls back to the bundle id,
// and an id made only of control characters becomes a fixed placeholder id. Control characters are
// stripped from names, a missing version shows a dash and a numeric version 7 becomes the text
// "7". The System app and the non-dictionary entry are dropped. Sorting ignores letter case, so
// "Beta" and "beta" stay in their given order, and the Cyrillic name sorts after the Latin ones.
TEST_F(Apps, UserAppsCleanedWithFallbacksAndSorted) {
    start(paired_with(R"("apps": [
        {"CFBundleIdentifier": "ru.yandex.navigator", "ApplicationType": "User", "CFBundleDisplayName": "навигатор",
         "CFBundleShortVersionString": "18.2", "CFBundleVersion": "1820"},
        {"CFBundleIdentifier": "com.example.empty", "ApplicationType": "User", "CFBundleDisplayName": ""},
        {"CFBundleIdentifier": "\u0001\u0002", "ApplicationType": "User", "CFBundleName": "Control\u0007"},
        {"CFBundleIdentifier": "com.apple.Maps", "ApplicationType": "System", "CFBundleName": "Maps"},
        {"CFBundleIdentifier": "com.example.Beta", "ApplicationType": "User", "CFBundleName": "Beta", "CFBundleVersion": 7},
        "not a dictionary",
        {"CFBundleIdentifier": "com.example.beta", "ApplicationType": "User", "CFBundleName": "beta"}
    ])"));
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    const std::vector<device::AppRow> expected = {
        {u"Beta"_s, u"com.example.Beta"_s, u"7"_s},
        {u"beta"_s, u"com.example.beta"_s, u"—"_s},
        {u"com.example.empty"_s, u"com.example.empty"_s, u"—"_s},
        {u"Control"_s, u"неизвестный.bundle"_s, u"—"_s},
        {u"навигатор"_s, u"ru.yandex.navigator"_s, u"18.2"_s},
    };
    EXPECT_EQ(device::list_user_apps(*connection), expected);

    // The list asks for user apps and no sizes.
    for (const devsim::Request &request : sim().requests()) {
        // Only Browse requests carry ClientOptions; the other requests the simulator records are
        // skipped.
        if (request.name != "Browse")
            continue;
        const devsim::json &options = request.body.at("ClientOptions");
        EXPECT_EQ(options.at("ApplicationType"), "User");
        // A missing ReturnAttributes counts as an empty list, so the check also passes when no
        // attributes are requested.
        for (const auto &attribute : options.value("ReturnAttributes", devsim::json::array()))
            EXPECT_EQ(attribute.get<std::string>().find("DiskUsage"), std::string::npos);
    }
}

// 20000 entries is the limit. At 20001 both list functions refuse, each with its own message, and
// the same connection still answers get_device_details afterwards.
TEST_F(Apps, TwentyThousandAppsAreAcceptedOneMoreIsRefused) {
    start(paired_with(R"("generated_apps": 20000)"));
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    EXPECT_EQ(device::list_user_apps(*connection).size(), 20000u);

    // Calling start again in the same test replaces the scenario, and the second connection is
    // made against the new one.
    start(paired_with(R"("generated_apps": 20001)"));
    auto second = device::connect(QString::fromLatin1(PAIRED_UDID));
    EXPECT_EQ(device_error_of([&] { device::list_user_apps(*second); }),
              u"iPhone вернул слишком большой список приложений."_s);
    EXPECT_EQ(device_error_of([&] { device::list_cloud_apps(*second); }),
              u"iPhone вернул слишком большой список облачных приложений."_s);
    // the connection stays usable after a refused answer
    EXPECT_EQ(device::get_device_details(*second).second, u"17.5.1"_s);
}

// An app counts as a cloud app when it is demoted, is a placeholder, or is missing from the Browse
// done without placeholders. "Installed" and the plain System app appear in both answers and are
// left out. The System placeholder is kept because the query uses ApplicationType "Any". A missing
// version gives a null string here, not the dash used by the user list.
TEST_F(Apps, CloudAppsAreDemotedPlaceholderOrMissingWithoutPlaceholders) {
    start(paired_with(R"("apps": [
        {"CFBundleIdentifier": "com.example.installed", "ApplicationType": "User", "CFBundleName": "Installed"},
        {"CFBundleIdentifier": "com.apple.system", "ApplicationType": "System", "CFBundleName": "System"},
        {"CFBundleIdentifier": "com.spotify.client", "ApplicationType": "User", "CFBundleName": "Spotify",
         "CFBundleVersion": "8.9.38", "IsDemotedApp": true},
        {"CFBundleIdentifier": "com.example.withdrawn", "ApplicationType": "User", "CFBundleName": "withdrawn",
         "IsPlaceholder": true},
        {"CFBundleIdentifier": "com.example.system.placeholder", "ApplicationType": "System",
         "CFBundleDisplayName": "Placeholder System", "IsPlaceholder": true, "CFBundleShortVersionString": "2"}
    ])"));
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    const std::vector<device::AppRow> expected = {
        {u"Placeholder System"_s, u"com.example.system.placeholder"_s, u"2"_s},
        {u"Spotify"_s, u"com.spotify.client"_s, u"8.9.38"_s},
        {u"withdrawn"_s, u"com.example.withdrawn"_s, QString()},
    };
    EXPECT_EQ(device::list_cloud_apps(*connection), expected);
    int browses = 0;
    for (const devsim::Request &request : sim().requests()) {
        if (request.name != "Browse")
            continue;
        const devsim::json &options = request.body.at("ClientOptions");
        EXPECT_EQ(options.at("ApplicationType"), "Any");
        // The first Browse must carry ShowPlaceholders and the second must not. This check and the
        // count below require exactly that order and exactly two Browse requests.
        EXPECT_EQ(options.contains("ShowPlaceholders"), browses == 0);
        ++browses;
    }
    EXPECT_EQ(browses, 2);
}

// The bundle id reaches the device with its letter case unchanged. The removal also takes effect,
// since the user list is then empty.
TEST_F(Apps, UninstallSendsTheBundleIdAsGiven) {
    start(paired_with(
        R"("apps": [{"CFBundleIdentifier": "com.example.Gone", "ApplicationType": "User"}])"));
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    device::uninstall_app(*connection, u"com.example.Gone"_s);
    ASSERT_EQ(sim().removals().size(), 1u);
    EXPECT_EQ(sim().removals()[0].bundle_id, "com.example.Gone");
    EXPECT_TRUE(device::list_user_apps(*connection).empty());
}

} // namespace
