/*
 * Hand-assembles ZIP bytes for the tests. build_zip lays out a stored, uncompressed local header
 * and the data for each entry, then the central directory, then end_records; put writes every
 * integer little-endian, and crc32 supplies the checksums. Because each field is written directly,
 * tests can use names with NUL bytes or parent components, extra fields only in the central
 * directory, and end records whose counts, sizes or offsets disagree with the data.
 * write_with_libzip builds the same kind of entry list through libzip for comparison.
 */
#include "zip_builder.h"

#include <QFile>
#include <array>
#include <cstdlib>
#include <cstring>
#include <zip.h>

namespace ipatest {
namespace {

// Table-driven CRC-32 as ZIP headers carry it; the table is built once, on first use. Empty data
// gives 0xFFFFFFFF ^ 0xFFFFFFFF = 0.
std::uint32_t crc32(const QByteArray &data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char byte : data)
        crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Writes the lowest `bytes` bytes of value, least significant first, and drops higher bits:
// put(out, 0x12345, 2) appends 0x45 then 0x23.
void put(QByteArray &out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.append(static_cast<char>((value >> (8 * i)) & 0xFF));
}

} // namespace

// A Unicode Path extra field: its header ID, then a data length of 5 plus the name (one version
// byte and a 4-byte CRC of the stored name), then the shown name that stands in for the stored
// one.
QByteArray unicode_path_field(const QByteArray &stored, const QByteArray &shown) {
    QByteArray field;
    put(field, 0x7075, 2);
    put(field, static_cast<std::uint64_t>(5 + shown.size()), 2);
    put(field, 1, 1);
    put(field, crc32(stored), 4);
    return field + shown;
}

QByteArray end_records(std::uint64_t count, std::uint64_t size, std::uint64_t offset, bool zip64) {
    QByteArray out;
    if (zip64) {
        // The ZIP64 end record is taken to follow the central directory directly, so its own
        // offset is offset + size; with all-ones inputs this sum wraps.
        const std::uint64_t end64 = offset + size;
        put(out, 0x06064b50, 4);
        put(out, 44, 8);
        put(out, 45, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, count, 8);
        put(out, count, 8);
        put(out, size, 8);
        put(out, offset, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        put(out, end64, 8);
        put(out, 1, 4);
    }
    // With zip64 set, the classic record carries all-ones counts, size and offset, which point
    // readers to the ZIP64 record.
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, zip64 ? 0xFFFF : count, 2);
    put(out, zip64 ? 0xFFFF : count, 2);
    put(out, zip64 ? 0xFFFFFFFF : size, 4);
    put(out, zip64 ? 0xFFFFFFFF : offset, 4);
    put(out, 0, 2);
    return out;
}

QByteArray build_zip(const std::vector<ZipEntry> &entries, bool zip64) {
    QByteArray local;
    QByteArray central;
    for (const ZipEntry &e : entries) {
        const std::uint32_t crc = crc32(e.data);
        // The offset of this entry's local header, written later into its central header.
        const auto offset = static_cast<std::uint64_t>(local.size());
        put(local, 0x04034b50, 4);
        put(local, 20, 2);
        put(local, 0, 2);
        put(local, 0, 2);
        put(local, 0, 2);
        put(local, 0x21, 2);
        put(local, crc, 4);
        put(local, e.data.size(), 4);
        put(local, e.data.size(), 4);
        put(local, e.name.size(), 2);
        put(local, 0, 2);
        local += e.name;
        local += e.data;

        put(central, 0x02014b50, 4);
        put(central, 20, 2);
        put(central, 20, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0x21, 2);
        put(central, crc, 4);
        put(central, e.data.size(), 4);
        put(central, e.data.size(), 4);
        put(central, e.name.size(), 2);
        // The extra field goes only into the central header; the local header's extra length stays
        // 0.
        put(central, e.central_extra.size(), 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 2);
        put(central, 0, 4);
        put(central, offset, 4);
        central += e.name;
        central += e.central_extra;
    }
    // More than 65535 entries do not fit the 2-byte counts, so ZIP64 records are added without
    // being asked for.
    const bool needs64 = zip64 || entries.size() > 0xFFFF;
    return local + central +
           end_records(entries.size(), static_cast<std::uint64_t>(central.size()),
                       static_cast<std::uint64_t>(local.size()), needs64);
}

// Info.plist comes first, then count - 1 empty files r/1 to r/(count-1), for count entries in all.
// A count of 0 still yields the plist.
std::vector<ZipEntry> app_with_files(int count) {
    std::vector<ZipEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    entries.push_back({"Payload/App.app/Info.plist", "<plist/>"});
    for (int i = 1; i < count; ++i)
        entries.push_back({"Payload/App.app/r/" + QByteArray::number(i), QByteArray()});
    return entries;
}

void write_with_libzip(const QString &path, const std::vector<ZipEntry> &entries) {
    int error = 0;
    zip_t *archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr)
        std::abort();
    for (const ZipEntry &e : entries) {
        if (e.name.endsWith('/')) {
            if (zip_dir_add(archive, e.name.constData(), ZIP_FL_ENC_UTF_8) < 0)
                std::abort();
            continue;
        }
        // libzip frees the copy when the archive is written.
        void *copy = std::malloc(static_cast<std::size_t>(e.data.size()) + 1);
        std::memcpy(copy, e.data.constData(), static_cast<std::size_t>(e.data.size()));
        zip_source_t *source =
            zip_source_buffer(archive, copy, static_cast<zip_uint64_t>(e.data.size()), 1);
        if (source == nullptr ||
            zip_file_add(archive, e.name.constData(), source, ZIP_FL_ENC_UTF_8) < 0)
            std::abort();
    }
    if (zip_close(archive) != 0)
        std::abort();
}

} // namespace ipatest
