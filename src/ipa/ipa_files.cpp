/*
 * Path and error helpers for the .ipa code: native byte paths for POSIX calls, file name and
 * suffix checks, raising IpaValidationError with a nested OS cause, and an owner that closes its
 * descriptor.
 */
#include "ipa_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace ipa_utils::files {

QByteArray native(const QString &path) {
    return QFile::encodeName(QDir::toNativeSeparators(path));
}

QString last_suffix(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 && dot < name.size() - 1 ? name.mid(dot) : QString();
}

QString file_name(const QString &path) {
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

bool has_ipa_suffix(const QString &path) {
    return last_suffix(file_name(path)).toLower() == u".ipa"_s;
}

void fail_os(const QString &prefix, int code) {
    const error::OsError cause = error::OsError::from_errno(QString(), code);
    fail(prefix + cause.message(), cause);
}

Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

int Fd::close() {
    const int result = ::close(fd_);
    // Set to -1 even when close fails, so the destructor never closes the same number again.
    fd_ = -1;
    return result;
}

} // namespace ipa_utils::files
