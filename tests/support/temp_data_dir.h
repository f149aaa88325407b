#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <optional>

namespace testsupport {

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::optional<QString> &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    QByteArray name_;
    std::optional<QByteArray> previous_;
};

// A private scratch folder with HOME and LOCALAPPDATA pointed into it, so the
// program's data folder is <root>/local/Halcyrix.
class TempDataDir {
public:
    TempDataDir();
    QString root() const { return dir_.path(); }
    QString home() const { return dir_.filePath(QStringLiteral("home")); }
    QString local() const { return dir_.filePath(QStringLiteral("local")); }
    QString data() const { return local() + QStringLiteral("/Halcyrix"); }

private:
    QTemporaryDir dir_;
    ScopedEnv home_env_;
    ScopedEnv local_env_;
};

// Reads a whole file (empty if missing).
QByteArray read_file(const QString &path);
void write_file(const QString &path, const QByteArray &bytes);

} // namespace testsupport
