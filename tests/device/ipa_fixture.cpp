/*
 * Builds test .ipa archives with libzip and hashes files for comparison. make_ipa writes a
 * Payload/Demo.app tree holding an Info.plist with the given bundle id and an executable whose
 * bytes pattern_source produces on demand. Both entries are stored uncompressed. sha256_of reads a
 * file back and returns its hex SHA-256 digest.
 */
#include "ipa_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <stdexcept>
#include <zip.h>

using namespace Qt::StringLiterals;

namespace {

// Only the bundle id varies; QString::arg fills it in at %1.
QByteArray info_plist(const QString &bundle_id) {
    return (uR"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>%1</string>
<key>CFBundleExecutable</key><string>Demo</string>
<key>CFBundleName</key><string>Demo</string>
<key>CFBundleShortVersionString</key><string>1.0</string>
<key>CFBundleVersion</key><string>1</string>
</dict></plist>
)"_s.arg(bundle_id))
        .toUtf8();
}

// Deterministic bytes, produced as libzip asks for them: a 1 GiB package never sits in memory.
zip_int64_t pattern_source(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command) {
    // `state` is a heap counter of the bytes still to produce. make_ipa allocates it and
    // ZIP_SOURCE_FREE deletes it.
    auto *left = static_cast<zip_uint64_t *>(state);
    switch (command) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_READ: {
        // Each read returns at most the remaining count, and 0 once it is used up, which libzip
        // takes as end of data. With length 8192 and 100 bytes left, one read returns 100 and the
        // next returns 0. Each byte depends only on the count, so equal sizes give equal content.
        const zip_uint64_t n = std::min(length, *left);
        auto *bytes = static_cast<unsigned char *>(data);
        for (zip_uint64_t i = 0; i < n; ++i)
            bytes[i] = static_cast<unsigned char>((*left - i) * 2654435761u >> 13);
        *left -= n;
        return zip_int64_t(n);
    }
    case ZIP_SOURCE_STAT: {
        auto *st = static_cast<zip_stat_t *>(data);
        zip_stat_init(st);
        // zip_stat_init leaves no field marked valid, so libzip learns no size in advance and
        // reads until the source reports its end.
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
        delete left;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
                                              -1);
    // Any other command is refused with -1.
    default:
        return -1;
    }
}

// If zip_file_add fails, the source is freed here and libzip's message is thrown. On success the
// archive owns the source.
void add(zip_t *archive, const char *name, zip_source_t *source) {
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        throw std::runtime_error(zip_strerror(archive));
    }
    // Store mode keeps the archive size close to executable_bytes.
    zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_STORE, 0);
}

} // namespace

QString make_ipa(const QString &path, const QString &bundle_id, qint64 executable_bytes) {
    int error = 0;
    // ZIP_TRUNCATE replaces any existing file at the path.
    zip_t *archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("cannot create " + path.toStdString());
    // libzip reads the buffer at zip_close.
    const QByteArray plist = info_plist(bundle_id);
    zip_dir_add(archive, "Payload/", 0);
    zip_dir_add(archive, "Payload/Demo.app/", 0);
    add(archive, "Payload/Demo.app/Info.plist",
        zip_source_buffer(archive, plist.constData(), zip_uint64_t(plist.size()), 0));
    add(archive, "Payload/Demo.app/Demo",
        zip_source_function(archive, pattern_source,
                            new zip_uint64_t(zip_uint64_t(executable_bytes))));
    // zip_close writes the archive. On failure the handle stays open, so the reason is copied
    // first and zip_discard then releases the handle before throwing.
    if (zip_close(archive) != 0) {
        const std::string reason = zip_strerror(archive);
        zip_discard(archive);
        throw std::runtime_error(reason);
    }
    return path;
}

QByteArray sha256_of(const QString &path) {
    QFile file(path);
    // An unreadable file gives an empty array, which never equals a real digest.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex();
}
