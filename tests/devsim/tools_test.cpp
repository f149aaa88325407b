// Outside proof: the devsim program against libimobiledevice's own command-line tools.
#include "simulator.h"
#include "temp_data_dir.h"
#include "test_ipa.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>

namespace devsim {
namespace {

using namespace Qt::StringLiterals;

// Udid of a device from the demo scenario; the name test reads its DeviceName with ideviceinfo,
// and the installer test works on it.
const QString ANNA = u"00008110-000A1C2E3E90801E"_s;
// Appended by SetUp with trust set to decline, so pairing with this device is refused.
const QString DECLINER = u"00008020-00DEC11AE0000001"_s;

// Result of one tool run; exit_code stays -1 when the tool did not exit normally, for example
// after being killed at the timeout.
struct ToolRun {
    int exit_code = -1;
    QString output; // standard output and error together
};

class ToolsTest : public testing::Test {
protected:
    // Each test starts from the demo scenario plus DECLINER, appended after the demo devices,
    // which is why the udid list test expects it last.
    void SetUp() override {
        json scenario = load_scenario(DEVSIM_SOURCE_DIR "/demo.json");
        scenario["devices"].push_back(
            {{"udid", DECLINER.toStdString()}, {"name", "Недоверчивый"}, {"trust", "decline"}});
        start_simulator(scenario);
    }

    // Stops any running simulator first, so a test can restart it with another scenario, then
    // waits for the ready line on standard output so the socket exists before any tool connects.
    void start_simulator(const json &scenario) {
        ASSERT_TRUE(dir_.isValid());
        if (simulator_.state() != QProcess::NotRunning) {
            simulator_.terminate();
            ASSERT_TRUE(simulator_.waitForFinished(10000));
        }
        // The scenario file and the socket both live in the fixture's temporary folder, which is
        // removed with the fixture.
        scenario_path_ = dir_.filePath(u"scenario.json"_s);
        testsupport::write_file(scenario_path_, QByteArray::fromStdString(scenario.dump()));
        socket_ = dir_.filePath(u"usbmuxd.sock"_s);

        simulator_.setProgram(QStringLiteral(DEVSIM_EXECUTABLE));
        simulator_.setArguments({u"--socket"_s, socket_, u"--scenario"_s, scenario_path_});
        simulator_.start();
        ASSERT_TRUE(simulator_.waitForReadyRead(10000));
        ASSERT_EQ(simulator_.readLine().trimmed(), "ready");
    }

    // SIGTERM lets the program remove its socket and work folder.
    void TearDown() override {
        if (simulator_.state() != QProcess::NotRunning) {
            simulator_.terminate();
            if (!simulator_.waitForFinished(10000)) {
                simulator_.kill();
                simulator_.waitForFinished();
            }
        }
    }

    // Points the tool at the simulator through USBMUXD_SOCKET_ADDRESS with a UNIX: prefix, merges
    // both output channels, and kills the tool after 60 seconds so a hung tool cannot stall the
    // suite.
    ToolRun run(const QString &tool, const QStringList &arguments) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"USBMUXD_SOCKET_ADDRESS"_s, u"UNIX:"_s + socket_);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(tool, arguments);
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
        }
        // A crash or a kill at the timeout gives -1 instead of Qt's exit code; the output is read
        // in one piece after the process has ended.
        return ToolRun{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                       QString::fromUtf8(process.readAll())};
    }

    testsupport::TempDataDir data_;
    QTemporaryDir dir_;
    QString scenario_path_;
    QString socket_;
    QProcess simulator_;
};

// The list must match exactly and in this order, with DECLINER last because SetUp appended it.
TEST_F(ToolsTest, IdeviceIdListsOnlyUsbDevices) {
    const ToolRun listed = run(u"idevice_id"_s, {u"-l"_s});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.output.split(u'\n', Qt::SkipEmptyParts),
              (QStringList{ANNA, u"00008150-0012345678ABCDEF"_s, DECLINER}));
}

TEST_F(ToolsTest, IdeviceinfoReadsTheDeviceName) {
    const ToolRun info = run(u"ideviceinfo"_s, {u"-u"_s, ANNA, u"-k"_s, u"DeviceName"_s});
    EXPECT_EQ(info.exit_code, 0) << info.output.toStdString();
    EXPECT_EQ(info.output.trimmed(), u"iPhone Анны"_s);
}

// DECLINER's decline trust setting must surface both as a non-zero exit and as the decline message
// in the output.
TEST_F(ToolsTest, IdevicepairReportsTheDecline) {
    const ToolRun pair = run(u"idevicepair"_s, {u"-u"_s, DECLINER, u"pair"_s});
    EXPECT_NE(pair.exit_code, 0);
    EXPECT_TRUE(pair.output.contains(u"denied the trust dialog"_s)) << pair.output.toStdString();
}

// One sequence on the same device: list, install a generated package with 2 MiB of filler, list
// again, uninstall, and list a last time; the app present from the start must survive the
// uninstall.
TEST_F(ToolsTest, IdeviceinstallerListsInstallsAndUninstalls) {
    const ToolRun before = run(u"ideviceinstaller"_s, {u"-u"_s, ANNA, u"-l"_s});
    EXPECT_EQ(before.exit_code, 0) << before.output.toStdString();
    EXPECT_TRUE(before.output.contains(u"ru.sberbankmobile, \"1540\", \"СберБанк\""_s))
        << before.output.toStdString();
    EXPECT_FALSE(before.output.contains(u"ru.litres.Listen"_s)); // a placeholder

    const QString ipa = dir_.filePath(u"Пример.ipa"_s);
    write_test_ipa(ipa.toStdString(), "ru.example.proof", "Проверка", "3.1", 2 * 1024 * 1024);
    const ToolRun install = run(u"ideviceinstaller"_s, {u"-u"_s, ANNA, u"-i"_s, ipa});
    EXPECT_EQ(install.exit_code, 0) << install.output.toStdString();
    EXPECT_TRUE(install.output.contains(u"Install: Complete"_s)) << install.output.toStdString();

    const ToolRun after = run(u"ideviceinstaller"_s, {u"-u"_s, ANNA, u"-l"_s});
    EXPECT_TRUE(after.output.contains(u"ru.example.proof, \"3.1\", \"Проверка\""_s))
        << after.output.toStdString();

    const ToolRun uninstall =
        run(u"ideviceinstaller"_s, {u"-u"_s, ANNA, u"-U"_s, u"ru.example.proof"_s});
    EXPECT_EQ(uninstall.exit_code, 0) << uninstall.output.toStdString();
    const ToolRun gone = run(u"ideviceinstaller"_s, {u"-u"_s, ANNA, u"-l"_s});
    EXPECT_FALSE(gone.output.contains(u"ru.example.proof"_s)) << gone.output.toStdString();
    EXPECT_TRUE(gone.output.contains(u"ru.sberbankmobile"_s));
}

// Restarts the simulator with refuse_list set; the simulator then hangs up on the list request,
// and the tool must fail without printing the only device's udid.
TEST_F(ToolsTest, ARefusedDeviceListIsAnErrorNotACrash) {
    start_simulator(
        json::parse(R"({"usbmux": {"refuse_list": true}, "devices": [{"udid": "R"}]})"));
    const ToolRun listed = run(u"idevice_id"_s, {u"-l"_s});
    EXPECT_NE(listed.exit_code, 0);
    EXPECT_FALSE(listed.output.contains(u"R\n"_s));
}

// SIGTERM must give a normal exit with code 0 and remove the socket file.
TEST_F(ToolsTest, SigtermStopsTheProgramCleanly) {
    ::kill(static_cast<pid_t>(simulator_.processId()), SIGTERM);
    ASSERT_TRUE(simulator_.waitForFinished(10000));
    EXPECT_EQ(simulator_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(simulator_.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(socket_));
}

TEST_F(ToolsTest, SigintStopsItEvenWhenStartedWithSigintIgnored) {
    // As a shell starts a background job: SIGINT ignored, inherited through exec.
    const QString socket = dir_.filePath(u"second.sock"_s);
    QProcess wrapped;
    // sh -c hands its remaining arguments to the script as $0, $1 and $2, and exec replaces the
    // shell, so the pid that gets SIGINT below is the simulator's own.
    wrapped.start(u"sh"_s,
                  {u"-c"_s, u"trap '' INT; exec \"$0\" --socket \"$1\" --scenario \"$2\""_s,
                   QStringLiteral(DEVSIM_EXECUTABLE), socket, scenario_path_});
    ASSERT_TRUE(wrapped.waitForReadyRead(10000));
    ASSERT_EQ(wrapped.readLine().trimmed(), "ready");
    ::kill(static_cast<pid_t>(wrapped.processId()), SIGINT);
    ASSERT_TRUE(wrapped.waitForFinished(10000));
    EXPECT_EQ(wrapped.exitCode(), 0);
    EXPECT_FALSE(QFileInfo::exists(socket));
}

} // namespace
} // namespace devsim
