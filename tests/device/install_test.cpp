/*
 * Exercises device::install_ipa against the simulator with packages built by make_ipa. It covers
 * upload integrity, progress reporting and its thread, validation that stops a bad file before any
 * request, how device refusals map to messages, and failures from a dropped connection or a
 * detached device. The "install" and "hostile" scenario keys drive the simulator's behaviour.
 * Results are read back from its uploads, installs and requests records.
 */
#include "ipa_fixture.h"
#include "sim_fixture.h"

#include <QFile>

#include <gmock/gmock.h>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// One paired device; `extra` is spliced raw into the device object, so it must be valid JSON
// members.
std::string paired_with(const std::string &extra) {
    return R"({"devices": [{"udid": "00008030-001229C93C38802E", "paired": true, )" + extra + "}]}";
}

class Install : public SimTest {
protected:
    // Every call writes the same Demo.ipa in the fixture's directory, replacing the previous
    // package.
    QString ipa(const QString &bundle_id = u"com.example.demo"_s, qint64 bytes = 300000) {
        return make_ipa(QDir(dir_.path()).filePath(u"Demo.ipa"_s), bundle_id, bytes);
    }
};

// Device progress is clamped to 0..100 and truncated, so 140 gives 100, -5 gives 0 and 37.9 gives
// 37. Every callback must run on the connection's thread, whose id is fetched through _run for
// comparison.
TEST_F(Install, UploadsTheFileUnchangedAndReportsProgressOnTheConnectionThread) {
    start(paired_with(R"("install": {"progress": [140, -5, 37.9, 100]})"));
    const QString path = ipa(u"com.example.demo"_s, 9 * 1024 * 1024 + 17);
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    std::vector<int> reports;
    std::vector<std::thread::id> threads;
    device::install_ipa(*connection, path, [&](int percent) {
        reports.push_back(percent);
        threads.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(reports, (std::vector<int>{100, 0, 37, 100}));
    const auto loop_thread = connection->_run([] { return std::this_thread::get_id(); });
    for (const auto &thread : threads)
        EXPECT_EQ(thread, loop_thread);

    // The device must receive the whole file with the same size and SHA-256 as the local copy, and
    // accept the install.
    ASSERT_EQ(sim().uploads().size(), 1u);
    const devsim::Upload upload = sim().uploads()[0];
    EXPECT_TRUE(upload.complete);
    EXPECT_EQ(qint64(upload.bytes), QFileInfo(path).size());
    EXPECT_EQ(QByteArray::fromStdString(upload.sha256), sha256_of(path));
    ASSERT_EQ(sim().installs().size(), 1u);
    EXPECT_FALSE(sim().installs()[0].refused);
    const std::vector<device::AppRow> apps = device::list_user_apps(*connection);
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].bundle_id, u"com.example.demo"_s);
}

// The callback argument has a default, so install_ipa can be called without one. Progress messages
// are still consumed and the install completes.
TEST_F(Install, WithoutACallbackProgressIsIgnored) {
    start(paired_with(R"("install": {"progress": [10, 50]})"));
    const QString path = ipa();
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    device::install_ipa(*connection, path);
    EXPECT_EQ(sim().installs().size(), 1u);
}

// clear_records drops the requests made by connect, so any request seen afterwards would come from
// install_ipa. The extension check fails before the device is contacted.
TEST_F(Install, AFileThatFailsTheChecksNeverReachesTheDevice) {
    start(paired_with("\"apps\": []"));
    const QString not_ipa = QDir(dir_.path()).filePath(u"notes.txt"_s);
    testsupport::write_file(not_ipa, "text");
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    sim().clear_records();
    EXPECT_EQ(device_error_of([&] { device::install_ipa(*connection, not_ipa); }),
              u"Файл должен иметь расширение .ipa."_s);
    EXPECT_TRUE(sim().requests().empty());
    EXPECT_TRUE(sim().uploads().empty());
}

// Each known error code gets its own message prefix, and an unknown code gets a generic refusal.
// The device's answer is always appended after a newline, as "error: description", or just the
// error when the description is empty.
TEST_F(Install, RefusalsCarryTheDevicesAnswer) {
    struct Case {
        std::string error;
        std::string description;
        QString starts_with;
    };
    const Case cases[] = {
        {"ApplicationVerificationFailed",
         "Failed to verify code signature of /private/var/installd/Demo.app",
         u"iPhone отклонил установку: подпись IPA не прошла проверку."_s},
        {"MismatchedApplicationIdentifierEntitlement", "Missing provisioning profile",
         u"iPhone отклонил установку: проблема с provisioning-профилем"_s},
        {"DeveloperModeNotEnabled", "",
         u"iPhone отклонил установку: не включён Режим разработчика."_s},
        {"ApplicationLimit", "MaximumFreeAppsReached for this team",
         u"iPhone отклонил установку: достигнут лимит бесплатного Apple ID"_s},
        {"PackageInspectionFailed", "Failed to unpack", u"iPhone отказал в установке."_s},
    };
    for (const Case &c : cases) {
        // The description is spliced into JSON unescaped, so the cases must not contain quotes.
        start(paired_with(R"("install": {"progress": [20], "refusal": {"error": ")" + c.error +
                          R"(", "description": ")" + c.description +
                          R"(", "detail": -402620395}})"));
        const QString path = ipa();
        auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
        const QString answer = QString::fromStdString(
            c.description.empty() ? c.error : c.error + ": " + c.description);
        const QString message = device_error_of([&] { device::install_ipa(*connection, path); });
        EXPECT_TRUE(message.startsWith(c.starts_with)) << message.toStdString();
        EXPECT_TRUE(message.endsWith(u"\nОтвет устройства: "_s + answer)) << message.toStdString();
        // A refused install leaves no app on the simulated device.
        EXPECT_TRUE(sim().apps(PAIRED_UDID).empty());
    }
}

// There are three drop points: during the upload after 1000000 bytes, after two progress messages,
// and before any progress. Each must end in an "Ошибка устройства" message with at most two
// reports, and the connection must stay usable.
TEST_F(Install, ConnectionDroppedDuringUploadOrInstallEndsInADeviceError) {
    const std::string scenarios[] = {
        R"("hostile": {"drop_upload_after": 1000000})",
        R"("install": {"progress": [10, 20, 30], "drop_after": 2})",
        R"("install": {"drop_after": 0})",
    };
    for (const std::string &scenario : scenarios) {
        start(paired_with(scenario));
        const QString path = ipa(u"com.example.demo"_s, 3 * 1024 * 1024);
        auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
        std::vector<int> reports;
        const QString message = device_error_of(
            [&] { device::install_ipa(*connection, path, [&](int p) { reports.push_back(p); }); });
        EXPECT_TRUE(message.startsWith(u"Ошибка устройства: "_s))
            << scenario << ": " << message.toStdString();
        EXPECT_LE(reports.size(), 2u);
        // the connection is still there for the next job
        EXPECT_EQ(device::get_device_details(*connection).second, u"17.5.1"_s);
    }
}

TEST_F(Install, DeviceDetachedWhileItInstallsEndsInADeviceError) {
    // The device takes the package and then never answers; the cable is pulled meanwhile.
    start(
        paired_with(R"("hostile": {"stalled_services": ["com.apple.mobile.installation_proxy"]})"));
    const QString path = ipa();
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    // The helper waits until the upload is complete and then empties the device list. This
    // simulates unplugging the cable while installation_proxy never answers.
    std::thread unplug([&] {
        sim().wait_until([&] { return !sim().uploads().empty() && sim().uploads()[0].complete; });
        sim().set_scenario(devsim::json::parse(R"({"devices": []})"));
    });
    const QString message = device_error_of([&] { device::install_ipa(*connection, path); });
    // Joining before the check ensures the scenario change has finished.
    unplug.join();
    // The unplug closes the service connection too; whichever is noticed first ends the wait.
    EXPECT_THAT(message.toStdString(),
                ::testing::AnyOf("Ошибка устройства: installation_proxy: the device was detached",
                                 "Ошибка устройства: installation_proxy: connection lost (-256)"));
}

// An exception outside the device error types is still reported, as "unexpected error" followed by
// its what() text.
TEST_F(Install, UnexpectedFailuresAreNamedAsSuch) {
    start(paired_with("\"apps\": []"));
    auto connection = device::connect(QString::fromLatin1(PAIRED_UDID));
    EXPECT_EQ(device_error_of([&] { connection->_run([]() -> int { throw std::bad_alloc(); }); }),
              u"Неожиданная ошибка: std::bad_alloc"_s);
}

} // namespace
