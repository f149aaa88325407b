/*
 * Implements the environment guard, the scratch data folder and the file helpers the tests share.
 */
#include "temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace testsupport {

// The old value is kept only when the variable is set, so one that was unset before is unset again
// rather than left empty.
ScopedEnv::ScopedEnv(const char *name, const std::optional<QString> &value) : name_(name) {
    if (qEnvironmentVariableIsSet(name))
        previous_ = qgetenv(name);
    if (value)
        qputenv(name, value->toUtf8());
    else
        qunsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        qputenv(name_.constData(), *previous_);
    else
        qunsetenv(name_.constData());
}

// dir_ is declared before both guards, so the temporary folder exists when its paths are handed to
// them.
TempDataDir::TempDataDir()
    : home_env_("HOME", dir_.filePath(QStringLiteral("home"))),
      local_env_("LOCALAPPDATA", dir_.filePath(QStringLiteral("local"))) {
    QDir().mkpath(home());
    QDir().mkpath(local());
}

QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write also aborts, so no test runs on a half-written file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
}

} // namespace testsupport
