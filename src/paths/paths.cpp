/*
 * Finds the program's resources and its per-user data folder, and replaces files atomically.
 * base_dir comes from the resolved executable. Resources are taken from there when an assets
 * folder sits beside it, otherwise from the source tree fixed at build time. data_dir tries a
 * local-appdata folder, a hidden folder in home and then one under the temp folder, and returns
 * the first it can create, restrict to the owner and fully access; the log, downloads and secrets
 * paths all sit under it. atomic_write_text writes to a hidden temp file beside the target, syncs
 * it and renames it over the target.
 */
#include "paths.h"

#include "error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef HALCYRIX_DEV_RESOURCE_DIR
#error "HALCYRIX_DEV_RESOURCE_DIR must name the source tree"
#endif

using namespace Qt::StringLiterals;

namespace paths {
namespace {

QByteArray native(const QString &path) { return QFile::encodeName(QDir::toNativeSeparators(path)); }

void make_dirs(const QString &folder) {
    if (QFileInfo(folder).isDir())
        return;
    // errno is cleared first so that a failure which sets none is reported as EACCES rather than a
    // stale code.
    errno = 0;
    if (!QDir().mkpath(folder)) {
        const int code = errno ? errno : EACCES;
        throw error::OsError::from_errno(u"Не удалось создать папку "_s + folder, code);
    }
}

// The chmod result is ignored; data_dir checks access afterwards with fully_accessible instead.
void set_mode(const QString &path, mode_t mode) { ::chmod(native(path).constData(), mode); }

bool fully_accessible(const QString &folder) {
    return ::access(native(folder).constData(), R_OK | W_OK | X_OK) == 0;
}

QString owner_only_folder(const QString &folder) {
    make_dirs(folder);
    set_mode(folder, 0700);
    return folder;
}

// Qt's answer is empty when TMPDIR names no folder; the candidate must stay absolute.
QString system_temp_dir() {
#ifdef Q_OS_WIN
    return QDir::tempPath();
#else
    const QString temp = qEnvironmentVariable("TMPDIR");
    // A relative or empty TMPDIR falls back to /tmp, since a relative folder would depend on the
    // working directory.
    return QDir::isAbsolutePath(temp) ? temp : u"/tmp"_s;
#endif
}

QString random_part() {
    return QString::number(QRandomGenerator::system()->generate64(), 36);
}

// Writes all of `data` to `fd`, forces it to disk; throws on failure.
void write_synced(int fd, const QByteArray &data, const QString &path) {
    const char *p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        // Loops over partial writes; an interrupted call is retried.
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw error::OsError::from_errno(u"Не удалось записать "_s + path, errno);
        p += n;
        left -= n;
    }
    // The sync comes before the caller's rename, so the renamed file already has its content on
    // disk.
    if (::fsync(fd) != 0)
        throw error::OsError::from_errno(u"Не удалось записать "_s + path, errno);
}

} // namespace

QString base_dir() {
    // /proc/self/exe resolves to the running binary with links followed; when it is missing the
    // path is empty and Qt's application folder is used.
    const QString exe = QFileInfo(u"/proc/self/exe"_s).canonicalFilePath();
    if (!exe.isEmpty())
        return QFileInfo(exe).absolutePath();
    return QCoreApplication::applicationDirPath();
}

bool is_packaged() { return QFileInfo(base_dir() + u"/assets"_s).isDir(); }

QString resource_path(const QStringList &components) {
    // Packaged means an assets folder sits beside the executable; otherwise the build-time source
    // tree is the root.
    const QString root = is_packaged() ? base_dir() : QStringLiteral(HALCYRIX_DEV_RESOURCE_DIR);
    return QDir::cleanPath(root + u'/' + components.join(u'/'));
}

QString data_dir() {
    QStringList candidates;
    // LOCALAPPDATA is used only when it is set to an absolute path, after trimming whitespace.
    const QString local = qEnvironmentVariable("LOCALAPPDATA").trimmed();
    if (!local.isEmpty() && QDir::isAbsolutePath(local))
        candidates << QDir(local).filePath(u"Halcyrix"_s);
    candidates << QDir(QDir::homePath()).filePath(u".Halcyrix"_s)
               << QDir(system_temp_dir()).filePath(u"Halcyrix"_s);

    std::exception_ptr last;
    for (const QString &candidate : candidates) {
        try {
            make_dirs(candidate);
            // A candidate counts only once it exists, is set to owner-only mode and is readable,
            // writable and searchable by this process.
            set_mode(candidate, 0700);
            if (fully_accessible(candidate))
                return candidate;
        } catch (const error::OsError &) {
            // Only OsError from make_dirs is caught; the last one becomes the nested cause if
            // every candidate fails.
            last = std::current_exception();
        }
    }
    const error::OsError failure(u"Не удалось создать папку данных Halcyrix"_s);
    // No OsError means every candidate existed but none was fully accessible, so the failure has
    // no cause attached.
    if (!last)
        throw failure;
    try {
        std::rethrow_exception(last);
    } catch (...) {
        std::throw_with_nested(failure);
    }
}

QString log_path() { return QDir(data_dir()).filePath(u"app.log"_s); }

QString downloads_dir() {
    const QString folder = QDir(data_dir()).filePath(u"downloads"_s);
    make_dirs(folder);
    return folder;
}

QString secrets_dir() { return owner_only_folder(QDir(data_dir()).filePath(u"secrets"_s)); }

void atomic_write_text(const QString &target, const QString &text, bool private_) {
    const QFileInfo info(target);
    make_dirs(info.absolutePath());

    QString temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        // Target "/d/cfg.json" gives "/d/.cfg.json.<random>.tmp", in the same folder, so the
        // rename stays on one file system.
        temp = info.absolutePath() + u"/."_s + info.fileName() + u'.' + random_part() + u".tmp"_s;
        fd = ::open(native(temp).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A collision retries with a new name; any other errno, or the 102nd collision, throws.
        if (fd < 0 && (errno != EEXIST || attempt > 100))
            throw error::OsError::from_errno(u"Не удалось создать файл "_s + temp, errno);
    }
    try {
        if (private_)
            ::fchmod(fd, 0600);
        write_synced(fd, text.toUtf8(), target);
        const int closed = ::close(fd);
        // fd is reset before the check so that the catch block never closes it a second time.
        fd = -1;
        if (closed != 0)
            throw error::OsError::from_errno(u"Не удалось записать "_s + target, errno);
        if (::rename(native(temp).constData(), native(target).constData()) != 0)
            throw error::OsError::from_errno(u"Не удалось заменить "_s + target, errno);
        if (private_)
            set_mode(target, 0600);
    } catch (...) {
        // On any failure, including a failed rename, the descriptor is closed if still open, the
        // temp file is removed, and the error is rethrown.
        if (fd >= 0)
            ::close(fd);
        ::unlink(native(temp).constData());
        throw;
    }
}

QString ipatool_file_name() {
#ifdef Q_OS_WIN
    return u"ipatool.exe"_s;
#else
    return u"ipatool"_s;
#endif
}

QString ipatool_path() {
    // A packaged build looks in its tools folder through resource_path; otherwise, or when that
    // file is missing, tools/ beside the executable is returned unchecked.
    if (is_packaged()) {
        const QString packaged = resource_path({u"tools"_s, ipatool_file_name()});
        if (QFileInfo(packaged).isFile())
            return packaged;
    }
    return QDir(base_dir()).filePath(u"tools/"_s + ipatool_file_name());
}

} // namespace paths
