#pragma once

#include "error.h"

#include <QByteArrayView>
#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

struct zip;

namespace ipa_utils {

// Why a ZIP directory could not be read; the caller turns the kind into its message.
class ZipDirectoryError : public error::Runtime {
public:
    enum class Kind { NotZip, TooLarge, Os };
    ZipDirectoryError(Kind kind, const QString &detail, int code = 0)
        : error::Runtime(detail), kind_(kind), code_(code) {}
    Kind kind() const { return kind_; }
    // errno for Kind::Os.
    int code() const { return code_; }

private:
    Kind kind_;
    int code_;
};

// The central directory of a ZIP archive, read through libzip without touching any entry's
// data. Hostile archives cost bounded memory and time: the end records are checked before
// libzip sees the file, so no declared count or size beyond the limits reaches it.
class ZipDirectory {
public:
    // Far above any real package's directory (about 100 bytes per entry); bounds libzip's
    // copies of names and extra fields.
    static constexpr std::uint64_t MAX_DIRECTORY_BYTES = 32ull << 20;
    // Candidate end records libzip would parse a directory for; real archives have one.
    static constexpr int MAX_END_RECORDS = 4;

    // Where a directory lies in the file.
    struct Span {
        std::uint64_t offset;
        std::uint64_t size;
    };

    // Reads the first `size` bytes of the open file `fd` (not taken over; it must stay open
    // while this object lives); an archive that
    // declares more than `max_entries` entries is TooLarge. Throws ZipDirectoryError.
    ZipDirectory(int fd, std::uint64_t size, std::uint64_t max_entries);
    ~ZipDirectory();
    ZipDirectory(const ZipDirectory &) = delete;
    ZipDirectory &operator=(const ZipDirectory &) = delete;

    std::uint64_t count() const { return count_; }
    // The entry's name as stored (up to its first NUL byte).
    QByteArrayView name(std::uint64_t index) const;
    std::uint64_t uncompressed_size(std::uint64_t index) const;

    // Every name exactly as the directory stores it, NUL bytes included. libzip shows the
    // Info-ZIP Unicode Path field instead when that field's checksum matches, and other
    // readers show the stored name, so a check on names needs both.
    void for_each_stored_name(const std::function<void(QByteArrayView)> &visit) const;

private:
    int fd_;
    std::vector<Span> directories_;
    ::zip *archive_ = nullptr;
    std::uint64_t count_ = 0;
};

} // namespace ipa_utils
