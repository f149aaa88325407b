// Uploads and installs a large package with ideviceinstaller through the devsim program and
// prints the throughput and the simulator's peak memory.
// Usage: devsim_bench [MiB] (default 1024)
#include "test_ipa.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

// Written into the scenario and passed to ideviceinstaller, so both refer to the same simulated
// device.
constexpr char UDID[] = "00008110-0000BE0C00000001";

// VmHWM of a running process, in KiB.
long peak_kib(qint64 pid) {
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const auto match =
        QRegularExpression(u"VmHWM:\\s+(\\d+) kB"_s).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLong() : -1;
}

int fail(const char *what, const QByteArray &detail = {}) {
    std::fprintf(stderr, "devsim_bench: %s\n%s\n", what, detail.constData());
    return 1;
}

} // namespace

int main(int argc, char **argv) {
    // Package size in MiB from the first argument; with no argument it is 1024, which gives a 1
    // GiB package.
    const qint64 mib = argc > 1 ? std::atoll(argv[1]) : 1024;
    QTemporaryDir dir;
    const QString ipa = dir.filePath(u"big.ipa"_s);
    devsim::write_test_ipa(ipa.toStdString(), "ru.example.big", "Big", "1.0",
                           static_cast<uint64_t>(mib) * 1024 * 1024);
    // Throughput uses the size of the file as written, not the requested payload size.
    const qint64 bytes = QFile(ipa).size();

    const QString scenario = dir.filePath(u"scenario.json"_s);
    QFile file(scenario);
    file.open(QIODevice::WriteOnly);
    file.write(QByteArray(R"({"devices": [{"udid": ")") + UDID +
               R"(", "paired": true, "install": {"progress": [50, 100]}}]})");
    file.close();

    const QString socket = dir.filePath(u"usbmuxd.sock"_s);
    QProcess simulator;
    simulator.start(QStringLiteral(DEVSIM_EXECUTABLE),
                    {u"--socket"_s, socket, u"--scenario"_s, scenario});
    // The first line the simulator writes must be exactly "ready"; otherwise its stderr is shown
    // and the run stops.
    if (!simulator.waitForReadyRead(10000) || simulator.readLine().trimmed() != "ready") {
        return fail("the simulator did not start", simulator.readAllStandardError());
    }

    QProcess installer;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The socket address is set only in the installer's environment, so only that child talks to
    // the simulator.
    environment.insert(u"USBMUXD_SOCKET_ADDRESS"_s, u"UNIX:"_s + socket);
    installer.setProcessEnvironment(environment);
    // Merging the channels lets the completion text be found whichever stream it was written to.
    installer.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    installer.start(u"ideviceinstaller"_s, {u"-u"_s, QString::fromLatin1(UDID), u"-i"_s, ipa});
    installer.waitForFinished(-1);
    const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
    const QByteArray output = installer.readAll();
    // The peak is read before SIGTERM, because the process's /proc entry disappears once it exits.
    const long peak = peak_kib(simulator.processId());
    ::kill(static_cast<pid_t>(simulator.processId()), SIGTERM);
    simulator.waitForFinished(10000);
    // Both a zero exit code and the completion text are required before any figure is printed.
    if (installer.exitCode() != 0 || !output.contains("Install: Complete")) {
        return fail("the install did not complete", output);
    }
    // For example, 1073741824 bytes in 8.0 s gives 1024 MiB / 8 = 128.0 MiB/s.
    const double mib_per_s = static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds;
    std::printf("package_bytes=%lld seconds=%.3f upload_mib_per_s=%.1f simulator_peak_mib=%.1f\n",
                static_cast<long long>(bytes), seconds, mib_per_s,
                static_cast<double>(peak) / 1024.0);
    return 0;
}
