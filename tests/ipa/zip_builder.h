#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace ipatest {

struct ZipEntry {
    QByteArray name;               // raw bytes, stored as given
    QByteArray data;               // stored uncompressed
    QByteArray central_extra = {}; // extra fields of the directory record
};

// The Info-ZIP Unicode Path extra field that names `stored` as `shown`.
QByteArray unicode_path_field(const QByteArray &stored, const QByteArray &shown);

// A ZIP archive of stored entries, written by hand so that any name can be stored.
// Archives of more than 65535 entries (or with `zip64`) get the ZIP64 end records.
QByteArray build_zip(const std::vector<ZipEntry> &entries, bool zip64 = false);

// The app's Info.plist plus `files` small files beside it: `count` entries in all.
std::vector<ZipEntry> app_with_files(int count);

// The end records only: an archive whose directory claims `count` entries of `size` bytes
// starting at `offset`, with ZIP64 records when `zip64`.
QByteArray end_records(std::uint64_t count, std::uint64_t size, std::uint64_t offset, bool zip64);

// Writes the entries with libzip itself (deflated, with its usual extra fields).
void write_with_libzip(const QString &path, const std::vector<ZipEntry> &entries);

} // namespace ipatest
