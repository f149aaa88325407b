// Installation proxy and AFC round trips through the real libimobiledevice.
#include "sim_fixture.h"
#include "test_ipa.h"

#include <QCryptographicHash>
#include <QFile>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <libimobiledevice/afc.h>
#include <libimobiledevice/installation_proxy.h>

namespace devsim {
namespace {

const json PHONE = json::parse(R"({"devices": [{"udid": "PHONE", "paired": true,
  "apps": [
    {"CFBundleIdentifier": "ru.user.one", "ApplicationType": "User", "CFBundleDisplayName": "Один",
     "CFBundleVersion": "1"},
    {"CFBundleIdentifier": "com.apple.mobilesafari", "ApplicationType": "System",
     "CFBundleDisplayName": "Safari"},
    {"CFBundleIdentifier": "ru.cloud.offloaded", "ApplicationType": "User", "IsDemotedApp": true,
     "IsPlaceholder": true, "CFBundleName": "Выгружено"},
    {"CFBundleIdentifier": "ru.cloud.placeholder", "IsPlaceholder": true}
  ],
  "install": {"progress": [10, 55, 100]}}]})");

// The services of one device, opened inside a session as the program opens them.
class Services {
public:
    // Opens a lockdown session for the udid and starts the installation proxy and AFC on it. If
    // the session fails, both client pointers stay nullptr, so tests check the pointer they need
    // with ASSERT_NE before using it. Each service is started on its own, so a failure of one does
    // not stop the other.
    explicit Services(const std::string &udid) : lockdown_(udid, true) {
        if (lockdown_.error != LOCKDOWN_E_SUCCESS) {
            return;
        }
        lockdownd_service_descriptor_t descriptor = nullptr;
        if (lockdownd_start_service(lockdown_.client, "com.apple.mobile.installation_proxy",
                                    &descriptor) == LOCKDOWN_E_SUCCESS) {
            instproxy_client_new(lockdown_.device, descriptor, &proxy);
            lockdownd_service_descriptor_free(descriptor);
        }
        // lockdownd_start_service fills a descriptor it is handed instead of allocating one.
        descriptor = nullptr;
        if (lockdownd_start_service(lockdown_.client, "com.apple.afc", &descriptor) ==
            LOCKDOWN_E_SUCCESS) {
            afc_client_new(lockdown_.device, descriptor, &afc);
            lockdownd_service_descriptor_free(descriptor);
        }
    }
    // The body runs before the members are destroyed, so both service clients are freed while
    // lockdown_ still holds the device and session they were opened on.
    ~Services() {
        if (proxy) {
            instproxy_client_free(proxy);
        }
        if (afc) {
            afc_client_free(afc);
        }
    }
    // Copying is deleted because two copies would free the same clients twice.
    Services(const Services &) = delete;
    Services &operator=(const Services &) = delete;

    instproxy_client_t proxy = nullptr;
    afc_client_t afc = nullptr;

private:
    Lockdown lockdown_;
};

// Turns the JSON options into ClientOptions, browses, and returns each entry's CFBundleIdentifier
// in the order the simulator sent them. A failed browse is recorded through EXPECT. If result
// stays null, the `result &&` guard skips the loop and an empty list is returned.
std::vector<std::string> browse_ids(instproxy_client_t proxy, const json &options) {
    Plist client_options = to_plist(options);
    plist_t result = nullptr;
    EXPECT_EQ(instproxy_browse(proxy, client_options.get(), &result), INSTPROXY_E_SUCCESS);
    std::vector<std::string> ids;
    for (uint32_t i = 0; result && i < plist_array_get_size(result); ++i) {
        ids.push_back(dict_string(plist_array_get_item(result, i), "CFBundleIdentifier"));
    }
    plist_free(result);
    return ids;
}

// One parameterised browse: name becomes the gtest case suffix, options are sent as ClientOptions,
// and ids are the expected identifiers in exact order.
struct BrowseCase {
    const char *name;
    json options;
    std::vector<std::string> ids;
};

class Browse : public testing::TestWithParam<BrowseCase> {};

// Every parameter gets a new simulator and session, so no state carries over between cases.
TEST_P(Browse, FiltersByTypeAndPlaceholders) {
    SimFixture fixture(PHONE);
    Services services("PHONE");
    ASSERT_NE(services.proxy, nullptr);
    EXPECT_EQ(browse_ids(services.proxy, GetParam().options), GetParam().ids);
}

// The expected lists follow from PHONE. Any without placeholders gives the user and system apps.
// ShowPlaceholders adds both placeholder entries. With User plus ShowPlaceholders false,
// ru.cloud.placeholder still appears even though it has no ApplicationType. An empty options
// object behaves like Any.
INSTANTIATE_TEST_SUITE_P(
    All, Browse,
    testing::Values(
        BrowseCase{"UserHidesPlaceholders", {{"ApplicationType", "User"}}, {"ru.user.one"}},
        BrowseCase{"AnyHidesPlaceholders",
                   {{"ApplicationType", "Any"}},
                   {"ru.user.one", "com.apple.mobilesafari"}},
        BrowseCase{"AnyShowsPlaceholders",
                   {{"ApplicationType", "Any"}, {"ShowPlaceholders", true}},
                   {"ru.user.one", "com.apple.mobilesafari", "ru.cloud.offloaded",
                    "ru.cloud.placeholder"}},
        // As on iOS only the key's presence counts.
        BrowseCase{"FalseStillShowsPlaceholders",
                   {{"ApplicationType", "User"}, {"ShowPlaceholders", false}},
                   {"ru.user.one", "ru.cloud.offloaded", "ru.cloud.placeholder"}},
        BrowseCase{"System", {{"ApplicationType", "System"}}, {"com.apple.mobilesafari"}},
        BrowseCase{"NoOptions", json::object(), {"ru.user.one", "com.apple.mobilesafari"}}),
    [](const auto &info) { return std::string(info.param.name); });

// An unfiltered User browse must carry the display name but no disk usage. ReturnAttributes must
// cut the entry down to exactly the three requested keys. The logged request then confirms that
// the library forwarded all three names.
TEST(InstallationProxy, ReturnsOnlyRequestedAttributesAndSizesOnlyWhenAsked) {
    SimFixture fixture(PHONE);
    Services services("PHONE");
    ASSERT_NE(services.proxy, nullptr);
    // Returns entry 0 of a User browse. Here that is ru.user.one, because the offloaded app is a
    // placeholder and stays hidden.
    const auto first_app = [&](const json &options) {
        Plist client_options = to_plist(options);
        plist_t result = nullptr;
        EXPECT_EQ(instproxy_browse(services.proxy, client_options.get(), &result),
                  INSTPROXY_E_SUCCESS);
        json app = to_json(plist_array_get_item(result, 0));
        plist_free(result);
        return app;
    };
    const json plain = first_app({{"ApplicationType", "User"}});
    EXPECT_EQ(plain["CFBundleDisplayName"], "Один");
    EXPECT_FALSE(plain.contains("StaticDiskUsage"));
    const json sized = first_app(
        {{"ApplicationType", "User"},
         {"ReturnAttributes", {"CFBundleIdentifier", "StaticDiskUsage", "DynamicDiskUsage"}}});
    EXPECT_EQ(sized.size(), 3u);
    EXPECT_TRUE(sized["StaticDiskUsage"].is_number());
    // The sized browse is the last request the simulator logged, so back() is the request being
    // checked.
    const auto browses = fixture.sim().requests();
    EXPECT_EQ(browses.back().body["ClientOptions"]["ReturnAttributes"].size(), 3u);
}

// The unknown id is not an error. It is just left out of the result dictionary, which therefore
// has exactly one key.
TEST(InstallationProxy, LookupAnswersKnownIdsOnly) {
    SimFixture fixture(PHONE);
    Services services("PHONE");
    ASSERT_NE(services.proxy, nullptr);
    // instproxy_lookup reads ids up to the terminating nullptr, so the list must end with one.
    const char *ids[] = {"ru.user.one", "no.such.app", nullptr};
    plist_t result = nullptr;
    ASSERT_EQ(instproxy_lookup(services.proxy, ids, nullptr, &result), INSTPROXY_E_SUCCESS);
    const json found = to_json(result);
    plist_free(result);
    EXPECT_EQ(found.size(), 1u);
    EXPECT_EQ(found["ru.user.one"]["CFBundleDisplayName"], "Один");
}

// Returns the lowercase hex SHA-256 of a local file read through QFile. It is compared with the
// hash the simulator records for the bytes it received.
std::string sha256_of(const std::string &path) {
    QFile file(QString::fromStdString(path));
    file.open(QIODevice::ReadOnly);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

// Uploads a local file to PublicStaging/<name> the way ideviceinstaller does: 1 MiB writes.
afc_error_t upload(afc_client_t afc, const std::string &local, const std::string &name) {
    // PublicStaging is created only when stat on it fails. Either way, the info list is then
    // freed.
    char **info = nullptr;
    if (afc_get_file_info(afc, "PublicStaging", &info) != AFC_E_SUCCESS) {
        afc_make_directory(afc, "PublicStaging");
    }
    afc_dictionary_free(info);
    uint64_t handle = 0;
    afc_error_t error =
        afc_file_open(afc, ("PublicStaging/" + name).c_str(), AFC_FOPEN_WRONLY, &handle);
    if (error != AFC_E_SUCCESS) {
        return error;
    }
    std::ifstream in(local, std::ios::binary);
    // Reads and writes in 1 MiB (1048576-byte) blocks. For the 26 MiB + 17 byte package this gives
    // 26 full writes. Then a 27th read returns 17 bytes, sets eof and ends the loop. A file of an
    // exact number of MiB gets one last read with gcount 0, which is skipped.
    std::vector<char> buffer(1 << 20);
    while (error == AFC_E_SUCCESS && in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        uint32_t written = 0;
        if (in.gcount() > 0) {
            error = afc_file_write(afc, handle, buffer.data(), static_cast<uint32_t>(in.gcount()),
                                   &written);
        }
    }
    // Close is attempted even after a failed write. The first write error still takes precedence
    // over the close result.
    const afc_error_t closed = afc_file_close(afc, handle);
    return error != AFC_E_SUCCESS ? error : closed;
}

// Collects what the asynchronous install reports on libimobiledevice's own thread.
struct Outcome {
    // Guards every field below, because the callback writes them on the library's thread while
    // wait_done reads them on the test thread.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> percents;
    std::string status;
    std::string error;
    std::string description;

    // Handles one status message. The percentage is kept only when present, since -1 stays when
    // the key is missing. A non-success return from instproxy_status_get_error is taken as an
    // error report, and its name falls back to "?". status is overwritten each time, so it holds
    // the latest stage. notify_all then wakes wait_done.
    static void callback(plist_t, plist_t message, void *user_data) {
        auto *outcome = static_cast<Outcome *>(user_data);
        std::lock_guard lock(outcome->mutex);
        int percent = -1;
        instproxy_status_get_percent_complete(message, &percent);
        if (percent >= 0) {
            outcome->percents.push_back(percent);
        }
        char *name = nullptr;
        char *description = nullptr;
        uint64_t code = 0;
        if (instproxy_status_get_error(message, &name, &description, &code) !=
            INSTPROXY_E_SUCCESS) {
            outcome->error = name ? name : "?";
            outcome->description = description ? description : "";
        }
        free(name);
        free(description);
        outcome->status = dict_string(message, "Status");
        outcome->changed.notify_all();
    }
    // Waits up to 10 s for either Complete or any recorded error. It returns false on timeout,
    // which the tests turn into a failed ASSERT.
    bool wait_done() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10),
                                [this] { return status == "Complete" || !error.empty(); });
    }
};

// The package is uploaded first, and the simulator's record of it is checked: path, exact byte
// count, hash, completeness. Then it is installed. The progress must echo the scenario's 10, 55,
// 100. The new app must be appended last, with the version 2.5 filling both the short and the
// bundle version.
TEST(InstallationProxy, InstallAddsTheAppOfTheUploadedPackage) {
    SimFixture fixture(PHONE);
    const std::string ipa = fixture.path("new.ipa");
    // Larger than the head and tail the simulator keeps on disk, so the hole is crossed.
    write_test_ipa(ipa, "ru.example.new", "Новое", "2.5", 26 * 1024 * 1024 + 17);
    Services services("PHONE");
    ASSERT_NE(services.afc, nullptr);
    ASSERT_EQ(upload(services.afc, ipa, "ru.example.new"), AFC_E_SUCCESS);

    const auto uploads = fixture.sim().uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, "PublicStaging/ru.example.new");
    EXPECT_EQ(uploads[0].bytes, QFile(QString::fromStdString(ipa)).size());
    EXPECT_EQ(uploads[0].sha256, sha256_of(ipa));
    EXPECT_TRUE(uploads[0].complete);
    // No stored copy exists because this scenario does not set keep_uploads. The Afc test below
    // sets it and gets a stored_path.
    EXPECT_TRUE(uploads[0].stored_path.empty());

    Outcome outcome;
    ASSERT_EQ(instproxy_install(services.proxy, "PublicStaging/ru.example.new", nullptr,
                                Outcome::callback, &outcome),
              INSTPROXY_E_SUCCESS);
    ASSERT_TRUE(outcome.wait_done());
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.percents, (std::vector<int>{10, 55, 100}));
    const json apps = fixture.sim().apps("PHONE");
    EXPECT_EQ(apps.back(), (json{{"CFBundleIdentifier", "ru.example.new"},
                                 {"ApplicationType", "User"},
                                 {"CFBundleDisplayName", "Новое"},
                                 {"CFBundleName", "Новое"},
                                 {"CFBundleShortVersionString", "2.5"},
                                 {"CFBundleVersion", "2.5"}}));
    ASSERT_EQ(fixture.sim().installs().size(), 1u);
    EXPECT_FALSE(fixture.sim().installs()[0].refused);
}

// The refusal's error and description must reach the callback unchanged. The app list keeps its
// four PHONE entries, and the install is logged as refused.
TEST(InstallationProxy, RefusalCarriesTheScenarioError) {
    json scenario = PHONE;
    scenario["devices"][0]["install"]["refusal"] = {
        {"error", "ApplicationVerificationFailed"},
        {"description", "Failed to verify code signature of /private/var/installd/x.app"},
        {"detail", -402620395}};
    SimFixture fixture(scenario);
    const std::string ipa = fixture.path("bad.ipa");
    write_test_ipa(ipa, "ru.example.bad", "Плохое", "1");
    Services services("PHONE");
    ASSERT_EQ(upload(services.afc, ipa, "ru.example.bad"), AFC_E_SUCCESS);
    Outcome outcome;
    ASSERT_EQ(instproxy_install(services.proxy, "PublicStaging/ru.example.bad", nullptr,
                                Outcome::callback, &outcome),
              INSTPROXY_E_SUCCESS);
    ASSERT_TRUE(outcome.wait_done());
    EXPECT_EQ(outcome.error, "ApplicationVerificationFailed");
    EXPECT_EQ(outcome.description,
              "Failed to verify code signature of /private/var/installd/x.app");
    EXPECT_EQ(fixture.sim().apps("PHONE").size(), PHONE["devices"][0]["apps"].size());
    ASSERT_EQ(fixture.sim().installs().size(), 1u);
    EXPECT_TRUE(fixture.sim().installs()[0].refused);
}

// A missing package and a non-zip one must fail with different errors.
TEST(InstallationProxy, InstallOfAMissingOrBrokenPackageFails) {
    SimFixture fixture(PHONE);
    const std::string junk = fixture.path("junk.bin");
    std::ofstream(junk) << "not a zip archive";
    {
        // The upload session is scoped so it closes before the installs start.
        Services services("PHONE");
        ASSERT_EQ(upload(services.afc, junk, "junk"), AFC_E_SUCCESS);
    }
    for (const auto &[path, error] : std::vector<std::pair<std::string, std::string>>{
             {"PublicStaging/missing", "PackageExtractionFailed"},
             {"PublicStaging/junk", "PackageInspectionFailed"}}) {
        // A client whose status thread has ended may still report a running operation for a
        // moment; a fresh client per install avoids that race.
        Services services("PHONE");
        Outcome outcome;
        ASSERT_EQ(
            instproxy_install(services.proxy, path.c_str(), nullptr, Outcome::callback, &outcome),
            INSTPROXY_E_SUCCESS);
        ASSERT_TRUE(outcome.wait_done());
        EXPECT_EQ(outcome.error, error);
    }
}

// After ru.user.one is removed, a User browse is empty, because the offloaded app is a placeholder
// and stays hidden.
TEST(InstallationProxy, UninstallRemovesTheApp) {
    SimFixture fixture(PHONE);
    Services services("PHONE");
    Outcome outcome;
    ASSERT_EQ(
        instproxy_uninstall(services.proxy, "ru.user.one", nullptr, Outcome::callback, &outcome),
        INSTPROXY_E_SUCCESS);
    ASSERT_TRUE(outcome.wait_done());
    // The browse uses a new client, as in the install loop above, rather than the one whose
    // uninstall just ended.
    Services fresh("PHONE");
    EXPECT_EQ(browse_ids(fresh.proxy, {{"ApplicationType", "User"}}), std::vector<std::string>{});
    ASSERT_EQ(fixture.sim().removals().size(), 1u);
    EXPECT_EQ(fixture.sim().removals()[0].bundle_id, "ru.user.one");
}

// With keep_uploads the simulator keeps a copy of each upload at stored_path, whose hash must
// match the local file. The file is 100000 'x' plus "end", so 100003 bytes.
TEST(Afc, FileInfoRemoveAndKeptCopy) {
    json scenario = PHONE;
    scenario["keep_uploads"] = true;
    SimFixture fixture(scenario);
    Services services("PHONE");
    ASSERT_NE(services.afc, nullptr);
    const std::string local = fixture.path("data.bin");
    std::ofstream(local, std::ios::binary) << std::string(100000, 'x') << "end";
    ASSERT_EQ(upload(services.afc, local, "data"), AFC_E_SUCCESS);

    char **info = nullptr;
    // The leading slash must resolve to the same entry as "PublicStaging/data".
    ASSERT_EQ(afc_get_file_info(services.afc, "/PublicStaging/data", &info), AFC_E_SUCCESS);
    std::map<std::string, std::string> fields;
    // AFC returns a flat, null-terminated key, value, key, value array, so the loop reads it two
    // at a time.
    for (int i = 0; info[i] && info[i + 1]; i += 2) {
        fields[info[i]] = info[i + 1];
    }
    afc_dictionary_free(info);
    EXPECT_EQ(fields["st_size"], "100003");
    EXPECT_EQ(fields["st_ifmt"], "S_IFREG");

    const auto uploads = fixture.sim().uploads();
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_FALSE(uploads[0].stored_path.empty());
    EXPECT_EQ(sha256_of(uploads[0].stored_path), sha256_of(local));

    // A folder that still holds a file cannot be removed. Opening a file in a folder that does not
    // exist fails instead of creating the folder.
    EXPECT_EQ(afc_remove_path(services.afc, "PublicStaging"), AFC_E_DIR_NOT_EMPTY);
    EXPECT_EQ(afc_remove_path(services.afc, "PublicStaging/data"), AFC_E_SUCCESS);
    EXPECT_EQ(afc_get_file_info(services.afc, "PublicStaging/data", &info), AFC_E_OBJECT_NOT_FOUND);
    uint64_t handle = 0;
    EXPECT_EQ(afc_file_open(services.afc, "NoFolder/x", AFC_FOPEN_WRONLY, &handle),
              AFC_E_OBJECT_NOT_FOUND);
}

} // namespace
} // namespace devsim
