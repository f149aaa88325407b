// Installs a 1 GiB .ipa and lists 20000 apps against the device simulator (a separate
// process), once with our device layer and once with libimobiledevice's ideviceinstaller.
// Last line: the figures as name=value pairs.
#include "device.h"
#include "ipa_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

// Must equal the udid written into the scenario below, or neither client finds the device.
const QString UDID = u"00008030-001229C93C38802E"_s;

// A field of /proc/self/status, in KiB.
qint64 status_kib(const char *field) {
    // Returns the first number after `field` on its line, or -1 when the file cannot be opened or
    // no line starts with `field`.
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Lets VmHWM measure from now on.
void reset_peak() {
    // Writing 5 to clear_refs resets this process's peak resident size to the current one, so a
    // later VmHWM shows only what came after.
    QFile refs(u"/proc/self/clear_refs"_s);
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

double seconds_of(const std::function<void()> &work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Runs ideviceinstaller to completion and ends the whole run with status 1 if it cannot finish or
// exits non-zero; its output is read and dropped.
void run_tool(const QStringList &arguments) {
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(u"ideviceinstaller"_s, arguments);
    if (!tool.waitForFinished(-1) || tool.exitCode() != 0) {
        std::fprintf(stderr, "ideviceinstaller %s failed\n", qPrintable(arguments.join(u' ')));
        std::exit(1);
    }
    tool.readAllStandardOutput();
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    // Unbuffered stdout makes each figure appear as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    QTemporaryDir dir;
    const QString socket = dir.filePath(u"usbmuxd.sock"_s);
    const QString scenario = dir.filePath(u"scenario.json"_s);
    QFile file(scenario);
    file.open(QIODevice::WriteOnly);
    file.write(
        R"({"devices": [{"udid": "00008030-001229C93C38802E", "paired": true, "generated_apps": 19999,
                   "install": {"progress": [10, 50, 100]}}]})");
    file.close();

    QProcess simulator;
    simulator.start(QStringLiteral(HALCYRIX_DEVSIM),
                    {u"--socket"_s, socket, u"--scenario"_s, scenario});
    // The simulator writes a line starting with "ready" once it listens; without it within 10 s
    // there is nothing to measure against.
    if (!simulator.waitForReadyRead(10000) || !simulator.readLine().startsWith("ready")) {
        std::fprintf(stderr, "the simulator did not start\n");
        return 1;
    }
    // Set before the adapter is loaded and before any tool runs, so that the device layer and
    // every ideviceinstaller child reach the simulator's socket.
    qputenv("USBMUXD_SOCKET_ADDRESS", (u"UNIX:"_s + socket).toUtf8());
    device::load(QStringLiteral(HALCYRIX_DEVICE_ADAPTER));

    // 1 << 30 bytes is 1 GiB.
    const QString ipa = make_ipa(dir.filePath(u"Big.ipa"_s), u"com.example.big"_s, qint64(1) << 30);
    std::printf("package: %lld bytes\n", QFileInfo(ipa).size());

    // Each side twice, alternating, best time kept: the page cache is warm for both.
    double ours = 1e9, tool = 1e9;
    qint64 peak_extra_kib = 0;
    for (int round = 0; round < 2; ++round) {
        tool = std::min(tool, seconds_of([&] { run_tool({u"-u"_s, UDID, u"-i"_s, ipa}); }));
        auto connection = device::connect(UDID);
        // Idle RSS is taken after connecting, so the extra peak counts only what the install adds
        // on top of an open connection.
        const qint64 idle = status_kib("VmRSS:");
        reset_peak();
        ours =
            std::min(ours, seconds_of([&] { device::install_ipa(*connection, ipa, [](int) {}); }));
        // For example, with 40000 KiB idle and a VmHWM of 72768 KiB, the extra is 32768 KiB,
        // printed as 32.0 MiB.
        peak_extra_kib = std::max(peak_extra_kib, status_kib("VmHWM:") - idle);
    }
    std::printf("install 1 GiB: ours %.3f s, ideviceinstaller %.3f s\n", ours, tool);

    double list_ours = 1e9, list_tool = 1e9;
    std::size_t listed = 0;
    for (int round = 0; round < 3; ++round) {
        list_tool = std::min(list_tool, seconds_of([&] { run_tool({u"-u"_s, UDID, u"-l"_s}); }));
        auto connection = device::connect(UDID);
        list_ours = std::min(
            list_ours, seconds_of([&] { listed = device::list_user_apps(*connection).size(); }));
    }
    std::printf("list %zu apps: ours %.3f s, ideviceinstaller %.3f s\n", listed, list_ours,
                list_tool);

    // The part that is ours alone: parse, clean and sort an answer already read.
    auto connection = device::connect(UDID);
    // Reads the raw browse answer once through the connection, so the timing below covers only
    // parsing, cleaning and sorting, with no device traffic.
    const device::Value answer = connection->_run([&] {
        return connection->_lockdown->open_installation_proxy()->browse(
            {u"User"_s,
             false,
             {u"CFBundleIdentifier"_s, u"CFBundleDisplayName"_s, u"CFBundleName"_s,
              u"CFBundleShortVersionString"_s, u"CFBundleVersion"_s},
             device::MAX_APP_RECORDS});
    });
    double rows = 1e9;
    for (int round = 0; round < 3; ++round)
        rows = std::min(rows, seconds_of([&] { device::_user_app_rows(answer); }));
    std::printf("clean and sort %zu answers: %.1f ms\n", answer.size(), rows * 1000);

    simulator.terminate();
    simulator.waitForFinished(10000);
    // A ratio below 1 means the device layer was faster; for example, 2.0 s against 4.0 s gives
    // install_ratio=0.500.
    std::printf(
        "install_s=%.3f ideviceinstaller_install_s=%.3f install_ratio=%.3f peak_extra_mib=%.1f "
        "list_20000_ms=%.1f ideviceinstaller_list_ms=%.1f list_ratio=%.3f "
        "list_clean_sort_ms=%.1f\n",
        ours, tool, ours / tool, double(peak_extra_kib) / 1024.0, list_ours * 1000,
        list_tool * 1000, list_ours / list_tool, rows * 1000);
    return 0;
}
