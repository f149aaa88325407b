/*
 * Tests crash logging and the rotating log writer. The CrashLog fixture makes one scratch data
 * folder and sets up logging once for the whole suite, because the log path is resolved once per
 * process. Its tests then read app.log back and match records with regular expressions. The
 * RotatingFileWriter tests each use their own folder to check rotation limits, that concurrent
 * records do not interleave, and that a path which cannot be opened is handled.
 */
#include "crash_log.h"
#include "error.h"
#include "temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// Decodes as UTF-8 so the Cyrillic record text can be matched.
QString log_text() { return QString::fromUtf8(testsupport::read_file(app_legacy::LOG_PATH())); }

// The log path is resolved once per process, so one scratch folder serves the binary.
class CrashLog : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder must exist before setup so that LOG_PATH resolves inside it, as the first
        // test checks.
        temp_ = new testsupport::TempDataDir;
        app_legacy::_setup_crash_logging();
    }
    static inline testsupport::TempDataDir *temp_ = nullptr;
};

TEST_F(CrashLog, LogLivesInTheDataFolderAndSecondSetupAddsNoWriter) {
    EXPECT_EQ(app_legacy::LOG_PATH(), temp_->data() + u"/app.log"_s);
    // If a second setup added a writer, the record below would appear twice and the count would be
    // 2.
    app_legacy::_setup_crash_logging();
    app_legacy::log_error(u"единственная запись"_s);
    const QRegularExpression record(
        u"^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ERROR единственная запись$"_s,
        QRegularExpression::MultilineOption);
    EXPECT_EQ(log_text().count(record), 1);
}

TEST_F(CrashLog, ExceptionEndingANamedThreadIsOneRecordWithItsCauses) {
    // The guard sets done in its destructor, which runs while the nested exception unwinds out of
    // the lambda, so the flag marks the end of the thread body.
    std::atomic<bool> done = false;
    app_legacy::start_named_thread(u"Halcyrix-update-check"_s, [&] {
        struct Done {
            std::atomic<bool> &flag;
            ~Done() { flag = true; }
        } guard{done};
        try {
            throw std::runtime_error("нижняя причина");
        } catch (...) {
            std::throw_with_nested(error::OsError(u"верхняя ошибка"_s));
        }
    });
    // Waits at most 500 × 10 ms = 5 s; the extra 50 ms gives the record time to reach the file
    // after the flag flips.
    for (int i = 0; i < 500 && !done; ++i)
        QThread::msleep(10);
    QThread::msleep(50);

    const QString text = log_text();
    const QRegularExpression first_line(
        u"^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ERROR Необработанное исключение в потоке "
        u"Halcyrix-update-check:$"_s,
        QRegularExpression::MultilineOption);
    EXPECT_EQ(text.count(first_line), 1) << text.toStdString();
    EXPECT_TRUE(text.contains(u"error::OsError: верхняя ошибка"_s)) << text.toStdString();
    EXPECT_TRUE(text.contains(u"Причина: std::runtime_error: нижняя причина"_s));
}

TEST_F(CrashLog, UnnamedThreadIsLoggedWithQuestionMark) {
    // A thrown int carries no message, so the line after the header holds only its type name.
    app_legacy::run_logged(QString(), [] { throw 42; });
    EXPECT_TRUE(log_text().contains(u"ERROR Необработанное исключение в потоке ?:\nint"_s));
}

TEST(RotatingFileWriter, KeepsAtMostThreeFilesUnderTheLimit) {
    testsupport::TempDataDir temp;
    const QString path = temp.root() + u"/app.log"_s;
    app_legacy::RotatingFileWriter writer(path);
    const QByteArray record = QByteArray(1000, 'x') + '\n';
    // 4000 × 1001 = 4,004,000 bytes are written in all.
    for (int i = 0; i < 4000; ++i)
        writer.write(record);
    const QStringList files = QDir(temp.root()).entryList({u"app.log*"_s}, QDir::Files);
    EXPECT_EQ(files, QStringList({u"app.log"_s, u"app.log.1"_s, u"app.log.2"_s}));
    for (const QString &name : files)
        EXPECT_LT(QFile(temp.root() + u'/' + name).size(), app_legacy::LOG_MAX_BYTES) << name.toStdString();
    // A size that is a multiple of 1001 shows that rotation happens only between records.
    EXPECT_EQ(QFile(path + u".1"_s).size() % record.size(), 0) << "records are never split";
}

TEST(RotatingFileWriter, ConcurrentRecordsNeverInterleave) {
    testsupport::TempDataDir temp;
    const QString path = temp.root() + u"/app.log"_s;
    // The 64 MiB limit holds all 8 × 500 × 602 = 2,408,000 bytes in one file, so rotation cannot
    // affect the check.
    app_legacy::RotatingFileWriter writer(path, 64 * 1024 * 1024);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&writer, t] {
            const QByteArray line = QByteArray(300, char('a' + t));
            for (int i = 0; i < 500; ++i)
                writer.write(line + '\n' + line + '\n');
        });
    }
    for (std::thread &t : threads)
        t.join();
    const QList<QByteArray> lines = testsupport::read_file(path).split('\n');
    // 8 × 500 × 2 = 8000 lines, plus an empty piece after the final newline.
    ASSERT_EQ(lines.size(), 8 * 500 * 2 + 1);
    for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
        ASSERT_EQ(lines[i].size(), 300);
        ASSERT_EQ(lines[i].count(lines[i][0]), 300) << "line " << i << " mixes two records";
        ASSERT_EQ(lines[i], lines[i + 1]) << "a record's two lines were split";
    }
}

TEST(RotatingFileWriter, UnopenableFileDiscards) {
    testsupport::TempDataDir temp;
    // The folder itself is not a file that can be opened, so the write has to drop its data
    // without failing.
    app_legacy::RotatingFileWriter writer(temp.root());
    EXPECT_FALSE(writer.is_open());
    writer.write("ignored\n");
}

} // namespace
