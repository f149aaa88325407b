/*
 * Opens a ZIP archive's central directory through libzip while bounding what a damaged file can
 * make libzip allocate. The constructor first scans the file's tail for end records itself. For
 * each one it reads the declared entry count, directory size and offset, taking the 64-bit values
 * when a ZIP64 locator precedes it. Too many records, or declarations above the limits, throw
 * before libzip opens a duplicate of the descriptor. The spans found are kept so that
 * for_each_stored_name can later read the raw directory bytes with pread on the caller's
 * descriptor. libzip errors are mapped to the three ZipDirectoryError kinds.
 */
#include "zip_directory.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>
#include <zip.h>

using namespace Qt::StringLiterals;

namespace ipa_utils {
namespace {

using Kind = ZipDirectoryError::Kind;

constexpr std::uint32_t END_MAGIC = 0x06054b50;
constexpr std::uint32_t LOCATOR_MAGIC = 0x07064b50;
constexpr std::uint32_t END64_MAGIC = 0x06064b50;
constexpr std::size_t END_LEN = 22;
constexpr std::size_t LOCATOR_LEN = 20;
constexpr std::size_t END64_LEN = 56;
// The stretch at the end of the file in which libzip looks for end records.
constexpr std::size_t TAIL_LEN = 0xffff + END_LEN + LOCATOR_LEN;

// Reads `bytes` bytes as a little-endian unsigned number: the bytes {0x34, 0x12} give 0x1234.
std::uint64_t little_endian(const unsigned char *p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

void read_at(int fd, unsigned char *buffer, std::size_t length, std::uint64_t offset) {
    while (length > 0) {
        // pread leaves the descriptor's file offset alone, so these reads never move the offset
        // shared with libzip's duplicate.
        const ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw ZipDirectoryError(Kind::Os, u"read"_s, errno);
        // Reaching end of file before `length` bytes means the file is shorter than its records
        // claim; this counts as damage, not an OS error.
        if (n == 0)
            throw ZipDirectoryError(Kind::NotZip, u"the file ends early"_s);
        buffer += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

struct Declared {
    std::uint64_t count;
    std::uint64_t size;
    std::uint64_t offset;
};

// What the end record at `at` in `tail` declares, or nothing when libzip turns it down
// before reading any directory entry (other disks, a directory beyond the record).
std::optional<Declared> declared_by(int fd, const unsigned char *tail, std::uint64_t tail_start,
                                    std::size_t at) {
    const unsigned char *record = tail + at;
    std::uint64_t position = tail_start + at;
    // A non-zero value in either of these two fields is one of the multi-disk cases named above,
    // so the record is skipped.
    if (little_endian(record + 4, 2) != 0 || little_endian(record + 6, 2) != 0)
        return std::nullopt;
    // The larger of the two counts is taken, so a record that disagrees with itself is bounded by
    // its worst case: 3 and 900 give 900.
    Declared declared{std::max(little_endian(record + 8, 2), little_endian(record + 10, 2)),
                      little_endian(record + 12, 4), little_endian(record + 16, 4)};

    // A ZIP64 locator right before the record replaces these values with the 64-bit ones from the
    // record it points to.
    if (at >= LOCATOR_LEN && little_endian(record - LOCATOR_LEN, 4) == LOCATOR_MAGIC) {
        const std::uint64_t locator = position - LOCATOR_LEN;
        const std::uint64_t end64 = little_endian(record - LOCATOR_LEN + 8, 8);
        // The ZIP64 record must lie wholly before the locator; end64 is compared first so the
        // subtraction cannot wrap.
        if (end64 > locator || locator - end64 < END64_LEN)
            return std::nullopt;
        std::array<unsigned char, END64_LEN> r{};
        read_at(fd, r.data(), r.size(), end64);
        if (little_endian(r.data(), 4) != END64_MAGIC || little_endian(r.data() + 16, 4) != 0 ||
            little_endian(r.data() + 20, 4) != 0)
            return std::nullopt;
        declared = {std::max(little_endian(r.data() + 24, 8), little_endian(r.data() + 32, 8)),
                    little_endian(r.data() + 40, 8), little_endian(r.data() + 48, 8)};
        // The directory bound below is then measured against the ZIP64 record, which the directory
        // must end before.
        position = end64;
    }
    // Requires offset + size <= position, written as a subtraction so it cannot overflow: with
    // position 1000 and offset 900, any size up to 100 passes.
    if (declared.offset > position || declared.size > position - declared.offset)
        return std::nullopt;
    return declared;
}

// libzip sizes its tables by the declared entry count and parses a directory for every end
// record it finds, so both are bounded here, from the end records alone.
std::vector<ZipDirectory::Span> check_end_records(int fd, std::uint64_t size,
                                                  std::uint64_t max_entries) {
    if (size < END_LEN)
        throw ZipDirectoryError(Kind::NotZip, u"too short for a ZIP archive"_s);
    // The whole file is read when it is shorter than TAIL_LEN.
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, TAIL_LEN));
    const std::uint64_t start = size - length;
    QByteArray bytes(static_cast<qsizetype>(length), Qt::Uninitialized);
    auto *tail = reinterpret_cast<unsigned char *>(bytes.data());
    read_at(fd, tail, length, start);

    std::vector<ZipDirectory::Span> directories;
    // Every position holding END_MAGIC is a candidate, including ones inside comments or entry
    // data; the 'P' test skips most positions before the 4-byte compare.
    for (std::size_t at = 0; at + END_LEN <= length; ++at) {
        if (tail[at] != 'P' || little_endian(tail + at, 4) != END_MAGIC)
            continue;
        const std::optional<Declared> declared = declared_by(fd, tail, start, at);
        if (!declared)
            continue;
        // The check comes before the push, so the candidate after MAX_END_RECORDS accepted ones is
        // an error.
        if (directories.size() == ZipDirectory::MAX_END_RECORDS)
            throw ZipDirectoryError(Kind::NotZip, u"too many end records"_s);
        // Checked for every candidate, so one oversize declaration fails the whole archive even if
        // another record is sound.
        if (declared->count > max_entries || declared->size > ZipDirectory::MAX_DIRECTORY_BYTES)
            throw ZipDirectoryError(Kind::TooLarge, u"the directory declares too much"_s);
        directories.push_back({declared->offset, declared->size});
    }
    return directories;
}

ZipDirectoryError from_zip_error(zip_error_t *error) {
    const int code = zip_error_code_zip(error);
    // The system code is kept only when libzip's error carries an errno.
    const int system =
        zip_error_system_type(error) == ZIP_ET_SYS ? zip_error_code_system(error) : 0;
    const QString text = QString::fromUtf8(zip_error_strerror(error));
    // Releases the zip_error_t here, since the constructor throws straight after calling this.
    zip_error_fini(error);
    // libzip reports offsets beyond the file as seek errors: those are damage, not the OS.
    if ((code == ZIP_ER_OPEN || code == ZIP_ER_READ) && system != 0)
        return ZipDirectoryError(Kind::Os, text, system);
    // Allocation failure inside libzip is reported as an OS error with ENOMEM.
    if (code == ZIP_ER_MEMORY)
        return ZipDirectoryError(Kind::Os, text, ENOMEM);
    return ZipDirectoryError(Kind::NotZip, text);
}

} // namespace

// check_end_records runs in the initializer list, before libzip sees the file, so an oversize
// declaration throws without libzip allocating for it.
ZipDirectory::ZipDirectory(int fd, std::uint64_t size, std::uint64_t max_entries)
    : fd_(fd), directories_(check_end_records(fd, size, max_entries)) {
    // libzip gets a duplicate so that closing its FILE leaves the caller's descriptor open for
    // for_each_stored_name.
    const int copy = ::dup(fd);
    if (copy < 0)
        throw ZipDirectoryError(Kind::Os, u"dup"_s, errno);
    FILE *file = ::fdopen(copy, "rb");
    if (file == nullptr) {
        const int code = errno;
        ::close(copy);
        throw ZipDirectoryError(Kind::Os, u"fdopen"_s, code);
    }
    zip_error_t error;
    zip_error_init(&error);
    // The length `size` limits libzip to the same bytes the end records were checked in.
    zip_source_t *source = zip_source_filep_create(file, 0, static_cast<zip_int64_t>(size), &error);
    if (source == nullptr) {
        // The source was not created, so the FILE is still ours to close.
        std::fclose(file);
        throw from_zip_error(&error);
    }
    archive_ = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive_ == nullptr) {
        zip_source_free(source);
        throw from_zip_error(&error);
    }
    zip_error_fini(&error);
    // A negative count from libzip is read as zero.
    count_ = static_cast<std::uint64_t>(std::max<zip_int64_t>(zip_get_num_entries(archive_, 0), 0));
}

ZipDirectory::~ZipDirectory() {
    zip_discard(archive_);
}

QByteArrayView ZipDirectory::name(std::uint64_t index) const {
    // ZIP_FL_ENC_RAW asks for the name without conversion; a null name gives an empty view.
    const char *name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
    return name == nullptr ? QByteArrayView() : QByteArrayView(name, qstrlen(name));
}

std::uint64_t ZipDirectory::uncompressed_size(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // A failed stat, or one without a valid size, returns 0, which check_archive treats like an
    // empty Info.plist.
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0)
        return 0;
    return stat.size;
}

void ZipDirectory::for_each_stored_name(const std::function<void(QByteArrayView)> &visit) const {
    constexpr std::size_t ENTRY_LEN = 46;
    for (const Span &span : directories_) {
        // Each span was capped at MAX_DIRECTORY_BYTES in check_end_records, which bounds this
        // buffer.
        QByteArray bytes(static_cast<qsizetype>(span.size), Qt::Uninitialized);
        auto *data = reinterpret_cast<unsigned char *>(bytes.data());
        read_at(fd_, data, static_cast<std::size_t>(span.size), span.offset);
        // Entries are walked by their own lengths, the 46-byte fixed part plus the 2-byte lengths
        // at 28, 30 and 32: a 10-byte name with no other data moves 56 bytes on.
        for (std::size_t at = 0; at + ENTRY_LEN <= span.size;) {
            const unsigned char *entry = data + at;
            // A position without the expected signature ends the walk of this span without an
            // error.
            if (little_endian(entry, 4) != 0x02014b50)
                break;
            const std::size_t name_len = little_endian(entry + 28, 2);
            const std::size_t next = at + ENTRY_LEN + name_len + little_endian(entry + 30, 2) +
                                     little_endian(entry + 32, 2);
            // An entry that runs past the span stops the walk instead of reading beyond the
            // buffer.
            if (next > span.size)
                break;
            visit(QByteArrayView(entry + ENTRY_LEN, static_cast<qsizetype>(name_len)));
            at = next;
        }
    }
}

} // namespace ipa_utils
