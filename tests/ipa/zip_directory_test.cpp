/*
 * Tests ZipDirectory, which reads the central directory of a ZIP archive, against archives built
 * byte by byte with the ipatest helpers. Each test writes bytes to a QTemporaryFile and passes its
 * descriptor, byte length and an entry limit to the ZipDirectory constructor. A readable directory
 * is read inside the constructor. Every refusal comes out as a ZipDirectoryError whose kind
 * (NotZip, TooLarge or Os) the tests compare. failure_for reduces that outcome to an optional
 * kind, so each table case states its expected result in one field.
 */
#include "zip_builder.h"
#include "zip_directory.h"

#include <QTemporaryFile>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using ipa_utils::ZipDirectory;
using ipa_utils::ZipDirectoryError;
using Kind = ZipDirectoryError::Kind;

namespace {

// The kind of failure for `bytes`, or nothing when the directory reads.
std::optional<Kind> failure_for(const QByteArray &bytes, std::uint64_t max_entries = 100000) {
    // The QTemporaryFile stays open until the function returns, so the descriptor is valid for the
    // whole constructor call.
    QTemporaryFile file;
    if (!file.open() || file.write(bytes) != bytes.size() || !file.flush())
        ADD_FAILURE() << "cannot write the archive";
    try {
        ZipDirectory directory(file.handle(), static_cast<std::uint64_t>(bytes.size()),
                               max_entries);
        // Reaching this line means the constructor accepted the directory; nothing else about the
        // object is checked.
        return std::nullopt;
    } catch (const ZipDirectoryError &e) {
        return e.kind();
    }
}

TEST(ZipDirectory, ReadsNamesAndSizesAsStored) {
    // The entries are a plain name, a name with a backslash and a non-UTF-8 byte 0xff, and a name
    // with an embedded NUL, with data sizes 3, 0 and 1.
    const QByteArray bytes = ipatest::build_zip(
        {{"a", "123"}, {QByteArray("b\\c\xff", 4), {}}, {QByteArray("n\0ul", 4), "x"}});
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(bytes);
    file.flush();
    const ZipDirectory directory(file.handle(), static_cast<std::uint64_t>(bytes.size()), 10);
    ASSERT_EQ(directory.count(), 3u);
    EXPECT_EQ(directory.name(0), "a");
    EXPECT_EQ(directory.uncompressed_size(0), 3u);
    EXPECT_EQ(directory.name(1), QByteArray("b\\c\xff", 4));
    EXPECT_EQ(directory.uncompressed_size(1), 0u);
    // libzip shows a NUL byte inside a name as a blank, so nothing after it is hidden.
    EXPECT_EQ(directory.name(2), "n ul");
    // for_each_stored_name yields the raw stored bytes, so the NUL that name(2) shows as a blank
    // is still present here.
    QList<QByteArray> stored;
    directory.for_each_stored_name([&](QByteArrayView name) { stored << name.toByteArray(); });
    EXPECT_EQ(stored, (QList<QByteArray>{"a", QByteArray("b\\c\xff", 4), QByteArray("n\0ul", 4)}));
}

TEST(ZipDirectory, EndRecordsAreBoundedBeforeLibzipSeesThem) {
    const QByteArray one = ipatest::build_zip({{"a", "x"}});
    // Removes the 22-byte end-of-central-directory record, which has no comment here, leaving the
    // local record and the directory so other end records can be appended.
    const QByteArray directory_and_before = one.chopped(22);
    // The single local record takes the first 32 bytes: a 30-byte header, the one-byte name and
    // one byte of data. The directory therefore starts at offset 32 and fills the rest.
    const auto cd_size = static_cast<std::uint64_t>(directory_and_before.size() - 32);
    const struct {
        const char *what;
        QByteArray bytes;
        std::uint64_t max_entries;
        std::optional<Kind> kind;
    } cases[] = {
        {"plain archive", one, 100000, std::nullopt},
        {"ZIP64 records", ipatest::build_zip({{"a", "x"}}, true), 100000, std::nullopt},
        {"count over the caller's limit", one, 0, Kind::TooLarge},
        {"ZIP64 count over the limit",
         directory_and_before + ipatest::end_records(100001, cd_size, 32, true), 100000,
         Kind::TooLarge},
        {"ZIP64 directory reaching past its record",
         directory_and_before + ipatest::end_records(1, cd_size + 1000, 32, true), 100000,
         Kind::NotZip},
        {"too many end records", one + one.right(22).repeated(ZipDirectory::MAX_END_RECORDS),
         100000, Kind::NotZip},
        {"one stray end record is fine", one + one.right(22), 100000, std::nullopt},
        {"shorter than an end record", one.right(21), 100000, Kind::NotZip},
    };
    // The case's description is printed on failure so that a broken row can be found in the table.
    for (const auto &c : cases)
        EXPECT_EQ(failure_for(c.bytes, c.max_entries), c.kind) << c.what;
}

// ftruncate makes a zero-filled file of MAX_DIRECTORY_BYTES + 1 bytes. The appended end records
// claim that whole prefix, from offset 0, as the directory. The expected kind is TooLarge rather
// than NotZip, so the size bound refuses it even though the zeros are no valid directory.
TEST(ZipDirectory, DirectoryBiggerThanTheBound) {
    // A sparse file: the declared directory fits in the file but exceeds the bound.
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const std::uint64_t size = ZipDirectory::MAX_DIRECTORY_BYTES + 1;
    ASSERT_EQ(::ftruncate(file.handle(), static_cast<off_t>(size)), 0);
    ASSERT_TRUE(file.seek(static_cast<qint64>(size)));
    file.write(ipatest::end_records(1000, size, 0, true));
    file.flush();
    try {
        ZipDirectory directory(file.handle(), static_cast<std::uint64_t>(file.size()), 100000);
        ADD_FAILURE() << "the directory was read";
    } catch (const ZipDirectoryError &e) {
        EXPECT_EQ(e.kind(), Kind::TooLarge);
    }
}

TEST(ZipDirectory, UnreadableDescriptorIsAnOsError) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(ipatest::build_zip({{"a", "x"}}));
    file.flush();
    // A second, write-only descriptor to the same archive makes every read fail, so the error must
    // come from the OS call and carry its errno as code().
    const int write_only = ::open(QFile::encodeName(file.fileName()).constData(), O_WRONLY);
    ASSERT_GE(write_only, 0);
    try {
        ZipDirectory directory(write_only, static_cast<std::uint64_t>(file.size()), 10);
        ADD_FAILURE() << "read through a write-only descriptor";
    } catch (const ZipDirectoryError &e) {
        EXPECT_EQ(e.kind(), Kind::Os);
        EXPECT_EQ(e.code(), EBADF);
    }
    ::close(write_only);
}

} // namespace
