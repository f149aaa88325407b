// validate_ipa on a 100,000-entry archive against Python's zipfile doing the same checks and
// `unzip -Z1`, all on the same file in the same run; peak memory of a validation in a fresh
// process; a 2 GiB archive of few entries against one of 100 entries.
// Last line: name=value pairs.
#include "ipa_utils.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zip.h>
#include <zlib.h>

using namespace Qt::StringLiterals;

namespace {

constexpr int RUNS = 7;
constexpr int ENTRIES = 100000;

// Sorts a copy and takes the element at size/2: the middle one for 7 values (index 3), the upper
// middle for an even count; values must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

[[noreturn]] void die(const char *what) {
    std::fprintf(stderr, "ipa_bench: %s\n", what);
    std::exit(1);
}

// One app Info.plist plus 99,999 small files, deflated, written by libzip as a packer would.
void write_big_archive(const QString &path) {
    int error = 0;
    zip_t *archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        die("cannot create the archive");
    static const char plist[] = "<?xml version=\"1.0\"?><plist><dict/></plist>";
    static const char small[] = "small file content";
    for (int i = 0; i < ENTRIES; ++i) {
        // Entry 0 is the Info.plist; the others spread over 100 directories by i % 100, e.g. i =
        // 250 becomes dir50/file250.dat.
        const QByteArray name = i == 0 ? QByteArray("Payload/Bench.app/Info.plist")
                                       : "Payload/Bench.app/Resources/dir" +
                                             QByteArray::number(i % 100) + "/file" +
                                             QByteArray::number(i) + ".dat";
        zip_source_t *source = i == 0 ? zip_source_buffer(archive, plist, sizeof plist - 1, 0)
                                      : zip_source_buffer(archive, small, sizeof small - 1, 0);
        if (source == nullptr || zip_file_add(archive, name.constData(), source, 0) < 0)
            die("cannot add an entry");
    }
    if (zip_close(archive) != 0)
        die("cannot write the archive");
}

// Appends `value` little-endian in `bytes` bytes; for example, put(out, 0x1234, 2) appends 0x34
// and then 0x12.
void put(QByteArray &out, quint64 value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Stored entries; an entry with `hole` > 0 is that many zero bytes left as a hole of a sparse
// file, so the 2 GiB archive costs no disk.
struct Entry {
    QByteArray name;
    QByteArray data;
    quint64 hole = 0;
};

// For a hole, combines the CRC of one 1 MiB zero block once per MiB stepped, so the 2 GiB entry
// takes 2048 combines and never reads 2 GiB of zeros.
quint32 crc_of(const Entry &e) {
    if (e.hole == 0)
        return static_cast<quint32>(crc32(0, reinterpret_cast<const Bytef *>(e.data.constData()),
                                          static_cast<uInt>(e.data.size())));
    const std::vector<Bytef> zeros(1 << 20, 0);
    const uLong block = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    uLong crc = 0;
    for (quint64 done = 0; done < e.hole; done += zeros.size())
        crc = crc32_combine(crc, block, static_cast<z_off_t>(zeros.size()));
    return static_cast<quint32>(crc);
}

void write_stored(const QString &path, const std::vector<Entry> &entries) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        die("cannot create the archive");
    QByteArray central;
    for (const Entry &e : entries) {
        // A hole entry's size is the hole length; its data bytes are not written.
        const quint64 size = e.hole > 0 ? e.hole : static_cast<quint64>(e.data.size());
        const quint32 crc = crc_of(e);
        // The local header's offset is taken before writing it, for the central directory entry.
        const auto offset = static_cast<quint64>(file.pos());
        QByteArray local;
        // Builds the local header and the central directory entry with one set of code; only the
        // central entry has the version-made-by field before the shared fields and the comment,
        // disk, attribute and offset fields after them.
        for (QByteArray *out : {&local, &central}) {
            put(*out, out == &local ? 0x04034b50 : 0x02014b50, 4);
            if (out == &central)
                put(*out, 20, 2);
            // Version needed, flags, method 0 (stored), modification time and modification date,
            // in ZIP header order.
            for (const quint64 field : {20, 0, 0, 0, 0x21})
                put(*out, field, 2);
            put(*out, crc, 4);
            // Stored data is not compressed, so the compressed and uncompressed sizes are the
            // same.
            put(*out, size, 4);
            put(*out, size, 4);
            put(*out, static_cast<quint64>(e.name.size()), 2);
            put(*out, 0, 2);
            if (out == &central) {
                for (int i = 0; i < 3; ++i)
                    put(*out, 0, 2);
                put(*out, 0, 4);
                put(*out, offset, 4);
            }
            *out += e.name;
        }
        file.write(local + e.data);
        // Extending the file leaves the hole's zeros unallocated in a sparse file.
        if (e.hole > 0 && !file.resize(file.pos() + static_cast<qint64>(e.hole)))
            die("cannot make the sparse entry");
        // Resizing does not move the write position, so it is moved to the new end before the next
        // header.
        file.seek(file.size());
    }
    const auto directory = static_cast<quint64>(file.pos());
    QByteArray end;
    // The end-of-central-directory record holds the entry count twice (this disk and in total),
    // the directory's size and its start offset.
    put(end, 0x06054b50, 4);
    put(end, 0, 4);
    put(end, entries.size(), 2);
    put(end, entries.size(), 2);
    put(end, static_cast<quint64>(central.size()), 4);
    put(end, directory, 4);
    put(end, 0, 2);
    file.write(central + end);
}

// Peak resident memory of this process so far (a forked parent's pages are not counted).
long high_water_kib() {
    QFile status(u"/proc/self/status"_s);
    if (!status.open(QIODevice::ReadOnly))
        die("/proc/self/status");
    // "VmHWM:" is 6 characters long; the number follows it.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    die("no VmHWM");
}

struct Sample {
    double wall_ms;
    double cpu_ms;
};

double cpu_now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Measures wall time and this process's CPU time around one validate_ipa call; its result is not
// checked.
Sample validate(const QString &path) {
    QElapsedTimer timer;
    timer.start();
    const double cpu = cpu_now_ms();
    ipa_utils::validate_ipa(path);
    return {static_cast<double>(timer.nsecsElapsed()) / 1e6, cpu_now_ms() - cpu};
}

// Runs `argv` with its output discarded: wall time and the child's CPU time.
Sample run_process(const std::vector<const char *> &argv) {
    QElapsedTimer timer;
    timer.start();
    // The child sends its stdout to /dev/null and execs `argv`; it exits with 126 if the redirect
    // fails and with 127 if exec fails, and the parent stops the run on any non-zero status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(126);
        std::vector<char *> args;
        for (const char *a : argv)
            args.push_back(const_cast<char *>(a));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(argv[0]);
    const auto ms = [](const timeval &t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
    };
    return {static_cast<double>(timer.nsecsElapsed()) / 1e6,
            ms(usage.ru_utime) + ms(usage.ru_stime)};
}

// The text a command prints.
QByteArray output_of(const QByteArray &command) {
    FILE *pipe = ::popen(command.constData(), "r");
    if (pipe == nullptr)
        die(command.constData());
    QByteArray out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, static_cast<qsizetype>(n));
    // Any non-zero status from the command stops the run, so a failing script is not mistaken for
    // a result.
    if (::pclose(pipe) != 0)
        die(command.constData());
    return out;
}

// Python times only its zipfile work (a warm-up run, then the measured one), so its start-up
// is not counted.
Sample python_check(const QByteArray &path) {
    // Only the last line of the script's output is used, and its first two fields are scaled by
    // 1000 into wall and CPU milliseconds.
    const QList<QByteArray> lines =
        output_of("python3 " ZIPFILE_CHECK_SCRIPT " '" + path + "' 2").trimmed().split('\n');
    const QList<QByteArray> last = lines.last().split(' ');
    return {last.value(0).toDouble() * 1e3, last.value(1).toDouble() * 1e3};
}

struct Medians {
    double wall_ms;
    double cpu_ms;
};

Medians medians(const std::vector<Sample> &samples) {
    std::vector<double> wall;
    std::vector<double> cpu;
    for (const Sample &s : samples) {
        wall.push_back(s.wall_ms);
        cpu.push_back(s.cpu_ms);
    }
    return {median(wall), median(cpu)};
}

} // namespace

int main(int argc, char **argv) {
    // Child mode: validates once in a fresh process and prints the peak resident size before and
    // after plus the CPU time, so the parent's earlier runs do not raise the peak.
    if (argc == 3 && QByteArray(argv[1]) == "--validate-once") {
        const long before = high_water_kib();
        const Sample sample = validate(QFile::decodeName(argv[2]));
        std::printf("%ld %ld %.3f\n", before, high_water_kib(), sample.cpu_ms);
        return 0;
    }
    QTemporaryDir dir;
    const QString big = dir.filePath(u"big.ipa"_s);
    write_big_archive(big);
    const QByteArray big_native = QFile::encodeName(big);

    // Interleaved, after one warm-up each, so that the machine's load hits all three alike.
    std::vector<Sample> ours;
    std::vector<Sample> python;
    std::vector<Sample> unzip;
    // RUNS + 1 = 8 rounds; the first sample of each tool is dropped below as a warm-up, which
    // leaves 7 for each median.
    for (int i = 0; i <= RUNS; ++i) {
        ours.push_back(validate(big));
        python.push_back(python_check(big_native));
        unzip.push_back(run_process({"unzip", "-Z1", big_native.constData()}));
    }
    for (auto *samples : {&ours, &python, &unzip})
        samples->erase(samples->begin());
    const Medians o = medians(ours);
    const Medians p = medians(python);
    const Medians u = medians(unzip);

    long start_kib = 0;
    long peak_kib = 0;
    double cpu_ms = 0;
    // The program runs itself again in child mode, found through /proc/self/exe.
    const QByteArray self = QFile::encodeName(QFileInfo(u"/proc/self/exe"_s).canonicalFilePath());
    const QByteArray once = output_of("'" + self + "' --validate-once '" + big_native + "'");
    if (std::sscanf(once.constData(), "%ld %ld %lf", &start_kib, &peak_kib, &cpu_ms) != 3)
        die("--validate-once");
    // glibc's mktime() looks at /etc/localtime again on every call unless TZ is set, and
    // libzip converts every entry's date; this shows what that costs.
    std::vector<double> tz_set_cpu;
    for (int i = 0; i < RUNS; ++i) {
        const QByteArray tz_once =
            output_of("TZ=:/etc/localtime '" + self + "' --validate-once '" + big_native + "'");
        long ignored = 0;
        if (std::sscanf(tz_once.constData(), "%ld %ld %lf", &ignored, &ignored, &cpu_ms) != 3)
            die("--validate-once with TZ");
        tz_set_cpu.push_back(cpu_ms);
    }
    const double tz_set_cpu_ms = median(tz_set_cpu);

    const QString huge = dir.filePath(u"huge.ipa"_s);
    const QString hundred = dir.filePath(u"hundred.ipa"_s);
    // Three entries: a directory, a small plist, and a 2 GiB hole (2ull << 30 bytes) that occupies
    // no disk.
    write_stored(huge, {{"Payload/", {}},
                        {"Payload/Big.app/Info.plist", "<plist/>"},
                        {"Payload/Big.app/Big", {}, 2ull << 30}});
    std::vector<Entry> entries{{"Payload/Small.app/Info.plist", "<plist/>"}};
    for (int i = 1; i < 100; ++i)
        entries.push_back({"Payload/Small.app/f" + QByteArray::number(i), "data"});
    write_stored(hundred, entries);
    std::vector<Sample> huge_runs;
    std::vector<Sample> hundred_runs;
    for (int i = 0; i <= RUNS; ++i) {
        huge_runs.push_back(validate(huge));
        hundred_runs.push_back(validate(hundred));
    }
    // Drops the first run of each series as a warm-up before taking the median.
    const double huge_ms = medians({huge_runs.begin() + 1, huge_runs.end()}).wall_ms;
    const double hundred_ms = medians({hundred_runs.begin() + 1, hundred_runs.end()}).wall_ms;

    std::printf("archive: %d entries, %lld bytes; medians of %d interleaved runs\n", ENTRIES,
                static_cast<long long>(QFileInfo(big).size()), RUNS);
    std::printf("wall: validate_ipa %.2f ms, Python zipfile %.2f ms (in-process), unzip -Z1 "
                "%.2f ms (whole process)\n",
                o.wall_ms, p.wall_ms, u.wall_ms);
    std::printf("cpu:  validate_ipa %.2f ms, Python zipfile %.2f ms, unzip -Z1 %.2f ms\n", o.cpu_ms,
                p.cpu_ms, u.cpu_ms);
    std::printf("cpu:  validate_ipa with TZ set (no /etc/localtime look-up per entry) %.2f ms\n",
                tz_set_cpu_ms);
    std::printf("peak RSS of a validating process: %.1f MiB (%.1f MiB before validating)\n",
                peak_kib / 1024.0, start_kib / 1024.0);
    std::printf("2 GiB archive of 3 entries (%lld bytes): %.3f ms; 100 entries: %.3f ms\n",
                static_cast<long long>(QFileInfo(huge).size()), huge_ms, hundred_ms);
    // Ratios are the other tool's time over validate_ipa's, so a value above 1 means validate_ipa
    // was faster.
    std::printf("validate_ms=%.2f python_zipfile_ms=%.2f unzip_z1_ms=%.2f python_ratio=%.2f "
                "unzip_ratio=%.2f python_cpu_ratio=%.2f unzip_cpu_ratio=%.2f peak_rss_mib=%.1f "
                "huge_2gib_ms=%.3f hundred_entries_ms=%.3f huge_to_hundred_ratio=%.2f "
                "validate_cpu_ms=%.2f python_cpu_ms=%.2f validate_tz_set_cpu_ms=%.2f\n",
                o.wall_ms, p.wall_ms, u.wall_ms, p.wall_ms / o.wall_ms, u.wall_ms / o.wall_ms,
                p.cpu_ms / o.cpu_ms, u.cpu_ms / o.cpu_ms, peak_kib / 1024.0, huge_ms, hundred_ms,
                huge_ms / hundred_ms, o.cpu_ms, p.cpu_ms, tz_set_cpu_ms);
    return 0;
}
