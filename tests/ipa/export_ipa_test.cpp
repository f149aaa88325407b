/*
 * Tests ipa_utils::export_ipa, which validates a source IPA, writes it to a destination and
 * returns the resolved destination. The fixture puts a ZIP of about 200 KB in src/ and an empty
 * out/ folder in a temporary directory. After each test, TearDown checks that no *.part.ipa file
 * is left in out/. The cases cover replacing a file, links in the folder and source paths,
 * exporting a file onto itself, refused destinations and their messages, and failed renames,
 * copies and permissions, each time checking that out/ keeps what it had.
 */
#include "error.h"
#include "ipa_test_util.h"
#include "temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace ipatest;
using ipa_utils::export_ipa;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class ExportIpa : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = dir_.filePath(u"src/app.ipa"_s);
        // The large executable makes the copy long enough that the half-size file limit in
        // FailedCopyLeavesThePreviousFileByteForByte stops it part way.
        source_bytes_ = build_zip({{"Payload/App.app/Info.plist", "<plist/>"},
                                   {"Payload/App.app/App", QByteArray(200000, 'b')}});
        write_file(source_, source_bytes_);
        QDir(dir_.path()).mkpath(u"out"_s);
        // out_ is canonical because export_ipa returns resolved paths, and the tests compare those
        // with out_ + "/name".
        out_ = QFileInfo(dir_.filePath(u"out"_s)).canonicalFilePath();
    }

    void TearDown() override {
        // Whatever an export did, no temporary file is left beside the destination.
        EXPECT_EQ(QDir(out_).entryList({u"*.part.ipa"_s}, QDir::Files | QDir::Hidden),
                  QStringList());
    }

    QStringList out_listing() const {
        // Hidden files are listed too, so a leftover temporary file whose name starts with a dot
        // would show up.
        return QDir(out_).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir dir_;
    QString source_;
    QByteArray source_bytes_;
    QString out_;
};

TEST_F(ExportIpa, CopiesAndReplaces) {
    const QString destination = out_ + u"/Saved.App.ipa"_s;
    write_file(destination, "previous");
    EXPECT_EQ(export_ipa(source_, destination), destination);
    EXPECT_EQ(read_file(destination), source_bytes_);
    EXPECT_EQ(out_listing(), QStringList{u"Saved.App.ipa"_s});
    EXPECT_EQ(ipa_utils::validate_ipa(destination), destination);
}

TEST_F(ExportIpa, ResolvesTheFolderAndTheSource) {
    // out-link points at out/ and src-link at src/. The returned path resolves the folder link but
    // keeps the file name, upper-case extension included.
    QFile::link(out_, dir_.filePath(u"out-link"_s));
    QFile::link(QFileInfo(source_).absolutePath(), dir_.filePath(u"src-link"_s));
    const QString returned =
        export_ipa(dir_.filePath(u"src-link/app.ipa"_s), dir_.filePath(u"out-link/x.IPA"_s));
    EXPECT_EQ(returned, out_ + u"/x.IPA"_s);
    EXPECT_EQ(read_file(returned), source_bytes_);
}

TEST_F(ExportIpa, SameFileWritesNothing) {
    const QString canonical = QFileInfo(source_).canonicalFilePath();
    const QString folder = QFileInfo(canonical).absolutePath();
    // Two spellings of the source are used as the destination. Both return the canonical path, and
    // the unchanged time and listing show that nothing was written.
    const auto before = QFileInfo(canonical).lastModified();
    const QStringList listing = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden);
    EXPECT_EQ(export_ipa(source_, canonical), canonical);
    EXPECT_EQ(export_ipa(canonical, folder + u"/../src/app.ipa"_s), canonical);
    EXPECT_EQ(QFileInfo(canonical).lastModified(), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden), listing);
    EXPECT_EQ(read_file(canonical), source_bytes_);
}

TEST_F(ExportIpa, RefusedDestinations) {
    // A plain file to use as a folder, a link to a real file and a link to nothing.
    write_file(out_ + u"/file"_s, "a file");
    write_file(out_ + u"/target.ipa"_s, "kept");
    QFile::link(out_ + u"/target.ipa"_s, out_ + u"/link.ipa"_s);
    QFile::link(out_ + u"/nowhere.ipa"_s, out_ + u"/dangling.ipa"_s);
    const struct {
        QString destination;
        QString message;
    } cases[] = {
        {out_ + u"/app.zip"_s, u"Файл сохранения должен иметь расширение .ipa."_s},
        {out_ + u"/.ipa"_s, u"Файл сохранения должен иметь расширение .ipa."_s},
        {out_ + u"/link.ipa"_s, u"Нельзя сохранять IPA через символическую ссылку."_s},
        {out_ + u"/dangling.ipa"_s, u"Нельзя сохранять IPA через символическую ссылку."_s},
        {out_ + u"/missing/app.ipa"_s, u"Выбранная папка сохранения не существует."_s},
        {out_ + u"/file/app.ipa"_s, u"Выбранный путь сохранения не является папкой."_s},
    };
    const QStringList listing = out_listing();
    for (const auto &c : cases) {
        EXPECT_EQ(validation_message([&] { export_ipa(source_, c.destination); }), c.message)
            << c.destination.toStdString();
    }
    // No case may create or change anything: the link's target keeps its bytes and the dangling
    // link's target is not created.
    EXPECT_EQ(out_listing(), listing);
    EXPECT_EQ(read_file(out_ + u"/target.ipa"_s), "kept");
    EXPECT_FALSE(QFileInfo::exists(out_ + u"/nowhere.ipa"_s));
}

// The refusal for a missing folder carries the underlying error as its cause.
TEST_F(ExportIpa, MissingFolderKeepsItsCause) {
    try {
        export_ipa(source_, out_ + u"/missing/app.ipa"_s);
        FAIL() << "no error";
    } catch (const ipa_utils::IpaValidationError &e) {
        EXPECT_NE(error::cause_of(e), nullptr);
    }
}

TEST_F(ExportIpa, InvalidSourceIsRefusedFirst) {
    // The destination is wrong twice over, a .zip name in a missing folder, yet the source's
    // NOT_ZIP message comes first and nothing is written.
    write_file(dir_.filePath(u"src/bad.ipa"_s), "not a zip");
    EXPECT_EQ(validation_message(
                  [&] { export_ipa(dir_.filePath(u"src/bad.ipa"_s), out_ + u"/missing/x.zip"_s); }),
              NOT_ZIP);
    EXPECT_EQ(out_listing(), QStringList());
}

TEST_F(ExportIpa, FailedRenameLeavesTheDestinationAsItWas) {
    // The copy is written, forced to disk and validated; the rename over a folder fails.
    const QString destination = out_ + u"/busy.ipa"_s;
    // Creating busy.ipa/inside makes the destination a non-empty folder.
    write_file(destination + u"/inside"_s, "previous");
    const std::optional<QString> message =
        validation_message([&] { export_ipa(source_, destination); });
    ASSERT_TRUE(message.has_value());
    // Only the prefix is fixed; the rest is the system's error text.
    EXPECT_TRUE(message->startsWith(u"Не удалось сохранить IPA: "_s)) << message->toStdString();
    EXPECT_EQ(read_file(destination + u"/inside"_s), "previous");
    EXPECT_EQ(out_listing(), QStringList{u"busy.ipa"_s});
}

TEST_F(ExportIpa, FailedCopyLeavesThePreviousFileByteForByte) {
    const QString destination = out_ + u"/app.ipa"_s;
    const QByteArray previous = build_zip({{"Payload/Old.app/Info.plist", "old"}});
    write_file(destination, previous);

    // The file size limit stops the copy half way, as a full disk would.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // SIGXFSZ is ignored, so going past the limit makes the write fail with EFBIG instead of
    // ending the process.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(source_bytes_.size() / 2);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::optional<QString> message =
        validation_message([&] { export_ipa(source_, destination); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    // The message is the fixed prefix plus strerror(EFBIG), and the previous archive must survive
    // byte for byte.
    EXPECT_EQ(message,
              u"Не удалось сохранить IPA: "_s + QString::fromLocal8Bit(std::strerror(EFBIG)));
    EXPECT_EQ(read_file(destination), previous);
    EXPECT_EQ(out_listing(), QStringList{u"app.ipa"_s});
}

// The source stays readable by others and out/ becomes read-only (0555), so an unprivileged writer
// gets EACCES.
TEST_F(ExportIpa, UnwritableFolderGivesTheSystemError) {
    ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
    ::chmod(QFile::encodeName(QFileInfo(source_).absolutePath()).constData(), 0755);
    ::chmod(QFile::encodeName(source_).constData(), 0644);
    ::chmod(QFile::encodeName(out_).constData(), 0555);
    const QString destination = out_ + u"/app.ipa"_s;
    // Only an OsError carrying EACCES counts. A validation error, or no error at all, fails the
    // check.
    EXPECT_TRUE(passes_unprivileged([&] {
        try {
            export_ipa(source_, destination);
        } catch (const ipa_utils::IpaValidationError &) {
            return false;
        } catch (const error::OsError &e) {
            return e.code() == EACCES;
        }
        return false;
    }));
    ::chmod(QFile::encodeName(out_).constData(), 0755);
    // out/ was made writable again just above, so it can be listed and removed; the listing must
    // be empty.
    EXPECT_EQ(out_listing(), QStringList());
}

} // namespace
