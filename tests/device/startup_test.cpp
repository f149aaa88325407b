#include "temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

// Starts the program, waits for the start-up failure in its log (the dialog is up by then),
// dismisses the dialog the way a session end does and returns the exit code and the log.
std::pair<int, QString> start_without_device_layer(const QString &program,
                                                   const QProcessEnvironment &extra) {
    testsupport::TempDataDir temp;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, temp.home());
    env.insert(u"LOCALAPPDATA"_s, temp.local());
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    for (const QString &key : extra.keys())
        env.insert(key, extra.value(key));

    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    EXPECT_TRUE(process.waitForStarted(10000));
    const QString log = temp.data() + u"/app.log"_s;
    for (int i = 0;
         i < 400 && !QString::fromUtf8(testsupport::read_file(log)).contains(u"Детали: "_s); ++i)
        QThread::msleep(25);
    EXPECT_FALSE(process.waitForFinished(500)) << "the dialog keeps the program waiting";
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    EXPECT_TRUE(process.waitForFinished(10000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return {process.exitCode(), QString::fromUtf8(testsupport::read_file(log))};
}

TEST(Startup, MissingDeviceModuleEndsInTheDialogAndExitCodeOne) {
    // The program alone in a folder of its own: the module that should sit beside it is missing.
    QTemporaryDir folder;
    const QString program = folder.filePath(u"halcyrix"_s);
    ASSERT_TRUE(QFile::copy(QStringLiteral(HALCYRIX_PROGRAM), program));
    const auto [code, log] = start_without_device_layer(program, {});
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(log.contains(u"ERROR Не удалось загрузить библиотеку для работы с iPhone.\n"_s))
        << log.toStdString();
    EXPECT_TRUE(log.contains(u"\n\nДетали: "_s)) << log.toStdString();
    EXPECT_TRUE(log.contains(u"libhalcyrix_device_adapter"_s)) << log.toStdString();
}

TEST(Startup, DeviceLibraryMissingItsPartsEndsInTheDialogAndExitCodeOne) {
    QProcessEnvironment extra;
    extra.insert(u"LD_LIBRARY_PATH"_s, QStringLiteral(HALCYRIX_STUB_LIBRARY_DIR));
    const auto [code, log] = start_without_device_layer(QStringLiteral(HALCYRIX_PROGRAM), extra);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(log.contains(u"Детали: "_s)) << log.toStdString();
    EXPECT_TRUE(log.contains(u"undefined symbol"_s)) << log.toStdString();
}

} // namespace
