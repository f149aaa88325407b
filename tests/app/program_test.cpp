/*
 * Starts the built program as a child process with HOME pointed at a temporary folder and Qt's
 * offscreen platform. Checks that the log appears under ~/.Halcyrix, that this folder is
 * owner-only (0700), that the program keeps running, and that SIGTERM ends it normally with exit
 * code 0.
 */
#include "temp_data_dir.h"

#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

TEST(Program, StartsHeadlessCreatesTheLogAndExitsZeroWhenClosed) {
    testsupport::TempDataDir temp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, temp.home());
    // The log is still expected under HOME despite this relative value.
    env.insert(u"LOCALAPPDATA"_s, u"relative/path"_s);
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(HALCYRIX_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted(10000));

    const QString log = temp.home() + u"/.Halcyrix/app.log"_s;
    // Polls for up to 200 × 25 ms = 5 s while the program starts up.
    for (int i = 0; i < 200 && !QFileInfo::exists(log); ++i)
        QThread::msleep(25);
    ASSERT_TRUE(QFileInfo::exists(log));
    struct stat st {};
    ::stat(QFile::encodeName(temp.home() + u"/.Halcyrix"_s).constData(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A finish within 1.5 s would mean the window did not keep the event loop alive.
    EXPECT_FALSE(program.waitForFinished(1500)) << "the window keeps the program running";
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM); // closes the window
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << program.readAllStandardError().toStdString();
}

} // namespace
