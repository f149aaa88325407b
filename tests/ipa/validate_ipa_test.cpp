#include "error.h"
#include "ipa_test_util.h"
#include "temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace ipatest;
using ipa_utils::validate_ipa;
using testsupport::write_file;

namespace {

// An archive holding only this entry passes.
const ZipEntry APP{"Payload/App.app/Info.plist", "<plist/>"};

class ValidateIpa : public ::testing::Test {
protected:
    QString path(const QString &name) const { return dir_.filePath(name); }

    QString zip(const QString &name, const std::vector<ZipEntry> &entries) const {
        write_file(path(name), build_zip(entries));
        return path(name);
    }

    std::optional<QString> message_for(const QString &file) const {
        return validation_message([&] { validate_ipa(file); });
    }

    QTemporaryDir dir_;
};

// The extension is matched without regard to case and only as the last suffix, and a name that is
// only ".ipa" fails. missing.txt gets NOT_IPA rather than NOT_FOUND because the name is judged
// first. Folders and symlinks, even a link to a valid archive, count as not found.
TEST_F(ValidateIpa, ChecksOfTheFileItself) {
    const QString valid = zip(u"valid.ipa"_s, {APP});
    QDir(dir_.path()).mkdir(u"folder.ipa"_s);
    QFile::link(valid, path(u"link.ipa"_s));
    write_file(path(u"empty.ipa"_s), {});
    write_file(path(u"text.ipa"_s), "just some text, not an archive\n");
    write_file(path(u"app.zip"_s), build_zip({APP}));
    write_file(path(u".ipa"_s), build_zip({APP}));
    write_file(path(u"ipa"_s), build_zip({APP}));
    write_file(path(u"UPPER.IPA"_s), build_zip({APP}));
    write_file(path(u"two.ipa.zip"_s), build_zip({APP}));
    write_file(path(u"two.zip.ipa"_s), build_zip({APP}));

    const struct {
        QString name;
        std::optional<QString> message;
    } cases[] = {
        {u"valid.ipa"_s, std::nullopt},
        {u"UPPER.IPA"_s, std::nullopt},
        {u"two.zip.ipa"_s, std::nullopt},
        {u"app.zip"_s, NOT_IPA},
        {u"two.ipa.zip"_s, NOT_IPA},
        {u".ipa"_s, NOT_IPA},
        {u"ipa"_s, NOT_IPA},
        {u"missing.txt"_s, NOT_IPA},
        {u"missing.ipa"_s, NOT_FOUND},
        {u"folder.ipa"_s, NOT_FOUND},
        {u"link.ipa"_s, NOT_FOUND},
        {u"empty.ipa"_s, EMPTY_FILE},
        {u"text.ipa"_s, NOT_ZIP},
    };
    for (const auto &c : cases)
        EXPECT_EQ(message_for(path(c.name)), c.message) << c.name.toStdString();
}

// Relative paths come back unchanged rather than made absolute, and the working directory is
// restored afterwards.
TEST_F(ValidateIpa, ReturnsThePathAsGiven) {
    zip(u"a.ipa"_s, {APP});
    const QString previous = QDir::currentPath();
    QDir::setCurrent(dir_.path());
    EXPECT_EQ(validate_ipa(u"a.ipa"_s), u"a.ipa"_s);
    EXPECT_EQ(validate_ipa(u"./a.ipa"_s), u"./a.ipa"_s);
    QDir::setCurrent(previous);
}

// The table expects Info.plist directly inside Payload/<name>.app/, with exact case and non-empty
// content. Backslashes count as separators, and empty and "." components are ignored. A later app
// satisfies the check when an earlier one has an empty Info.plist.
TEST_F(ValidateIpa, DirectoryEntries) {
    const ZipEntry payload{"Payload/", {}};
    const ZipEntry app_dir{"Payload/App.app/", {}};
    const struct {
        const char *what;
        std::vector<ZipEntry> entries;
        std::optional<QString> message;
    } cases[] = {
        {"app with its folders", {payload, app_dir, APP, {"Payload/App.app/App", "bin"}}, {}},
        {"folder entries only", {payload, app_dir}, NO_APP},
        {"zero-size Info.plist", {payload, app_dir, {"Payload/App.app/Info.plist", {}}}, NO_APP},
        {"backslash separators", {{"Payload\\App.app\\Info.plist", "<plist/>"}}, {}},
        {"mixed separators", {{"Payload\\App.app/Info.plist", "<plist/>"}}, {}},
        {"empty and dot components", {{"./Payload//App.app/./Info.plist", "x"}}, {}},
        {"Info.plist deeper in the app", {{"Payload/App.app/Sub/Info.plist", "x"}}, NO_APP},
        {"Info.plist beside the app", {{"Payload/Info.plist", "x"}}, NO_APP},
        {"Info.plist as a folder", {{"Payload/App.app/Info.plist/", "x"}}, NO_APP},
        {"Info.plist as a backslash folder", {{"Payload\\App.app\\Info.plist\\", "x"}}, NO_APP},
        {"lower-case payload", {{"payload/App.app/Info.plist", "x"}}, NO_APP},
        {"upper-case suffix", {{"Payload/App.APP/Info.plist", "x"}}, NO_APP},
        {"lower-case plist", {{"Payload/App.app/info.plist", "x"}}, NO_APP},
        {"not an .app folder", {{"Payload/App.ap/Info.plist", "x"}}, NO_APP},
        {"nothing before .app", {{"Payload/.app/Info.plist", "x"}}, {}},
        {"empty app entry, then a real one", {{"Payload/A.app/Info.plist", {}}, APP}, {}},
        {"only an empty-named entry", {{"", "x"}}, NO_APP},
    };
    for (const auto &c : cases) {
        const QString file = zip(u"case.ipa"_s, c.entries);
        EXPECT_EQ(message_for(file), c.message) << c.what;
    }
}

TEST_F(ValidateIpa, UnsafeNamesAnywhere) {
    // Parent components with either separator, and absolute or double-slash roots.
    const QByteArray unsafe[] = {
        "../evil",
        "Payload/App.app/../../evil",
        "Payload/..",
        "..",
        "..\\evil",
        "Payload\\..\\..\\evil",
        "Payload/App.app/..\\x",
        "/etc/passwd",
        "\\Windows\\evil",
        "//server/share",
        "/",
    };
    for (const QByteArray &name : unsafe) {
        for (const bool after_app : {false, true}) {
            std::vector<ZipEntry> entries{{name, "x"}};
            // With after_app true the app comes first, so the scan must go on past a found app;
            // with false the unsafe name comes first.
            entries.insert(after_app ? entries.begin() : entries.end(), APP);
            const QString file = zip(u"unsafe.ipa"_s, entries);
            EXPECT_EQ(message_for(file), UNSAFE_PATH) << name.constData() << " " << after_app;
        }
    }
    // ".." counts only as a whole component, and neither "..." nor ". " is a parent.
    const QByteArray harmless[] = {"Payload/App.app/..x", "Payload/App.app/x..", "...", ". /x"};
    for (const QByteArray &name : harmless) {
        const QString file = zip(u"harmless.ipa"_s, {APP, {name, "x"}});
        EXPECT_EQ(message_for(file), std::nullopt) << name.constData();
    }
}

TEST_F(ValidateIpa, ChecksRunInOrder) {
    // Each archive fails several checks; the earliest one speaks.
    const struct {
        const char *what;
        QByteArray bytes;
        QString message;
    } cases[] = {
        {"empty archive", end_records(0, 0, 0, false), EMPTY_ARCHIVE},
        {"unsafe name and no app", build_zip({{"../x", "x"}}), UNSAFE_PATH},
        {"unsafe name in an otherwise empty app", build_zip({{"/Payload/", {}}}), UNSAFE_PATH},
    };
    for (const auto &c : cases) {
        write_file(path(u"order.ipa"_s), c.bytes);
        EXPECT_EQ(message_for(path(u"order.ipa"_s)), c.message) << c.what;
    }
    // A text file named .zip fails the name check before anything reads it.
    write_file(path(u"text.zip"_s), "text");
    EXPECT_EQ(message_for(path(u"text.zip"_s)), NOT_IPA);
}

// Malformed archives must give one of the known messages; any other exception fails the test
// inside validation_message.
TEST_F(ValidateIpa, HostileArchivesGetAMessage) {
    const QByteArray good = build_zip({APP, {"Payload/App.app/App", QByteArray(300, 'b')}});
    // directory is the offset of the first central directory header, found by its signature.
    const qsizetype directory = good.indexOf("PK\x01\x02");
    QByteArray garbage_directory = good;
    // Everything from the central directory up to the 22-byte end record is overwritten with a
    // byte pattern computed from the index.
    for (qsizetype i = directory; i < good.size() - 22; ++i)
        garbage_directory[i] = static_cast<char>((i * 7919) & 0xFF);
    const QByteArray one = build_zip({APP});
    // one_offset is where the one-entry archive's central directory starts. one_size is its
    // length: the file size, less the 22-byte end record, less that offset. With one.chopped(22),
    // they let the cases below attach hand-made end records.
    const auto one_offset = static_cast<std::uint64_t>(one.indexOf("PK\x01\x02"));
    const auto one_size = static_cast<std::uint64_t>(one.size() - 22) - one_offset;
    QByteArray bad_offset = good;
    bad_offset[bad_offset.size() - 6] = '\x7f'; // directory offset beyond the file

    const struct {
        const char *what;
        QByteArray bytes;
        std::optional<QString> message;
    } cases[] = {
        {"NUL byte before a parent",
         build_zip({APP, {QByteArray("Payload/App.app/a\0/../../x", 26), "x"}}), UNSAFE_PATH},
        {"NUL byte inside a name", build_zip({APP, {QByteArray("Payload/App.app/a\0b", 19), "x"}}),
         std::nullopt},
        {"NUL byte hiding the app",
         build_zip({{QByteArray("\0Payload/App.app/Info.plist", 27), "x"}}), NO_APP},
        {"stored parent behind a Unicode Path field",
         build_zip({APP, {"../../evil", "x", unicode_path_field("../../evil", "Payload/A.app/x")}}),
         UNSAFE_PATH},
        {"Unicode Path field naming a parent",
         build_zip({APP, {"Payload/A.app/x", "x", unicode_path_field("Payload/A.app/x", "../x")}}),
         UNSAFE_PATH},
        {"Unicode Path field for a non-ASCII name",
         build_zip({APP,
                    {"Payload/A.app/\xd0\xaf", "x",
                     unicode_path_field("Payload/A.app/\xd0\xaf", "Payload/A.app/\xd0\xaf")}}),
         std::nullopt},
        {"invalid UTF-8 name", build_zip({APP, {"Payload/App.app/\xff\xfe\xc0\xaf", "x"}}),
         std::nullopt},
        {"invalid UTF-8 and a parent", build_zip({APP, {"\xc0\xae\xc0\xae/../x", "x"}}),
         UNSAFE_PATH},
        {"truncated in the directory", good.left(directory + 20), NOT_ZIP},
        {"truncated end record", good.left(good.size() - 5), NOT_ZIP},
        {"end record only, half of it", end_records(1, 46, 0, false).left(12), NOT_ZIP},
        {"garbage directory", garbage_directory, NOT_ZIP},
        {"directory offset beyond the file", bad_offset, NOT_ZIP},
        {"count of 65535 over one entry",
         one.chopped(22) + end_records(65535, one_size, one_offset, false), NOT_ZIP},
        {"ZIP64 count of 2^40 over one entry",
         one.chopped(22) + end_records(1ull << 40, one_size, one_offset, true), TOO_MANY},
        {"ZIP64 count of 100001 over one entry",
         one.chopped(22) + end_records(100001, one_size, one_offset, true), TOO_MANY},
        {"ZIP64 records of one entry", one.chopped(22) + end_records(1, one_size, one_offset, true),
         std::nullopt},
        {"ZIP64 count past 2^64 arithmetic", end_records(~0ull, ~0ull, ~0ull, true), NOT_ZIP},
        {"random bytes", QByteArray(5000, '\x50'), NOT_ZIP},
    };
    // A NUL byte must not hide a later parent component, and a Unicode Path extra field is checked
    // as well as the stored name. Invalid UTF-8 alone is harmless. A ZIP64 count above the limit
    // gives TOO_MANY even over a one-entry directory, while a plain end record claiming 65535
    // entries over that entry is NOT_ZIP. In the last ZIP64 case every field is all ones, so
    // end_records' offset plus size wraps around.
    for (const auto &c : cases) {
        write_file(path(u"hostile.ipa"_s), c.bytes);
        EXPECT_EQ(message_for(path(u"hostile.ipa"_s)), c.message) << c.what;
    }
}

// IpaValidationError must be usable as std::invalid_argument, whose what() gives the same message,
// and it must keep its cause.
TEST_F(ValidateIpa, CauseIsKept) {
    write_file(path(u"text.ipa"_s), "not a zip");
    try {
        validate_ipa(path(u"text.ipa"_s));
        FAIL() << "no error";
    } catch (const ipa_utils::IpaValidationError &e) {
        EXPECT_NE(error::cause_of(e), nullptr);
        const std::invalid_argument &category = e;
        EXPECT_EQ(QString::fromUtf8(category.what()), NOT_ZIP);
    }
}

// Mode 0 on the file and 0755 on its folder make only the read fail for a non-root user, so the
// message is READ_FAILED plus strerror(EACCES).
TEST_F(ValidateIpa, UnreadableFileGivesTheSystemText) {
    const QString file = zip(u"locked.ipa"_s, {APP});
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    ::chmod(QFile::encodeName(file).constData(), 0);
    EXPECT_TRUE(passes_unprivileged([&] {
        return validation_message([&] { validate_ipa(file); }) ==
               READ_FAILED + QString::fromLocal8Bit(std::strerror(EACCES));
    }));
}

// Archives as libzip writes them, with folder entries and non-ASCII names, pass, and a parent
// component is still refused.
TEST_F(ValidateIpa, WrittenByLibzip) {
    write_with_libzip(path(u"libzip.ipa"_s), {{"Payload/", {}},
                                              {"Payload/Ünï.app/", {}},
                                              {"Payload/Ünï.app/Info.plist", QByteArray(5000, 'p')},
                                              {"Payload/Ünï.app/Ünï", QByteArray(100000, 'b')}});
    EXPECT_EQ(message_for(path(u"libzip.ipa"_s)), std::nullopt);
    write_with_libzip(path(u"libzip-bad.ipa"_s),
                      {{"Payload/App.app/Info.plist", "x"}, {"Payload/../../x", "x"}});
    EXPECT_EQ(message_for(path(u"libzip-bad.ipa"_s)), UNSAFE_PATH);
}

// The archives at the entry limit are big; build them once for this binary.
class EntryLimit : public ::testing::Test {
protected:
    // at.ipa holds exactly MAX_IPA_ENTRIES entries and over.ipa holds one more. Both stay until
    // TearDownTestSuite deletes the folder.
    static void SetUpTestSuite() {
        dir_ = new QTemporaryDir;
        std::vector<ZipEntry> entries = app_with_files(ipa_utils::MAX_IPA_ENTRIES);
        write_file(dir_->filePath(u"at.ipa"_s), build_zip(entries));
        entries.push_back({"Payload/App.app/one-more", {}});
        write_file(dir_->filePath(u"over.ipa"_s), build_zip(entries));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // The folder is shared by every test of the suite, so late.ipa is written into it as well.
    static inline QTemporaryDir *dir_ = nullptr;
};

TEST_F(EntryLimit, ExactlyTheLimitPassesOneMoreFails) {
    EXPECT_EQ(validation_message([] { validate_ipa(dir_->filePath(u"at.ipa"_s)); }), std::nullopt);
    EXPECT_EQ(validation_message([] { validate_ipa(dir_->filePath(u"over.ipa"_s)); }), TOO_MANY);
}

TEST_F(EntryLimit, UnsafeNameAfterTheAppAtTheEnd) {
    // 99,999 entries with the app first and "../late" as the very last.
    std::vector<ZipEntry> entries = app_with_files(ipa_utils::MAX_IPA_ENTRIES - 1);
    entries.push_back({"../late", {}});
    write_file(dir_->filePath(u"late.ipa"_s), build_zip(entries));
    EXPECT_EQ(validation_message([] { validate_ipa(dir_->filePath(u"late.ipa"_s)); }), UNSAFE_PATH);
}

} // namespace
