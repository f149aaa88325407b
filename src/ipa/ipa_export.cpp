/*
 * Saves a validated .ipa to a user-chosen path without leaving a half-written file under the final
 * name. export_ipa validates the source and checks the destination's suffix and folder. It then
 * copies the source into a fresh hidden part file in the same resolved folder, syncs it, validates
 * the copy again and renames it over the target. Any failure removes the part file, and OS errors
 * reach the caller as IpaValidationError with the OsError nested as its cause.
 */
#include "ipa_files.h"
#include "ipa_utils.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace ipa_utils {
namespace {

using files::Fd;
using files::native;

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const char *data, std::size_t length) {
    // Loops because write may accept fewer bytes than asked; an interrupted call (EINTR) is
    // retried rather than treated as a failure.
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies the content of `source` into the existing file `target` and forces it to disk;
// throws error::OsError.
void copy_synced(const QString &source, const QString &target) {
    const Fd in(::open(native(source).constData(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0)
        throw error::OsError::from_errno(QString(), errno);
    // O_TRUNC empties the part file made by create_part_file, and O_NOFOLLOW makes the open fail
    // if a symbolic link stands at that name.
    Fd out(::open(native(target).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (out.get() < 0)
        throw error::OsError::from_errno(QString(), errno);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A failed write leaves its errno for the throw; n == 0 is end of input and falls through
        // to the break.
        if (n < 0 || (n > 0 && !write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))))
            throw error::OsError::from_errno(QString(), errno);
        if (n == 0)
            break;
    }
    // The fsync puts the content on disk before the caller's rename, and close is checked too
    // because a deferred write error can surface there.
    if (::fsync(out.get()) != 0 || out.close() != 0)
        throw error::OsError::from_errno(QString(), errno);
}

// A new, empty, uniquely named file beside the destination.
QString create_part_file(const QString &folder, const QString &stem) {
    for (int attempt = 0;; ++attempt) {
        const QString random = QString::number(QRandomGenerator::system()->generate64(), 36);
        // The leading dot hides the file: folder "/x" and stem "app" give "/x/.app." followed by a
        // fixed tag, the random text and ".part.ipa".
        const QString part = folder + u"/."_s + stem + u".Halcyrix-"_s + random + u".part.ipa"_s;
        const int fd =
            ::open(native(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return part;
        }
        // O_EXCL turns a name collision into EEXIST, which retries with new random text; any other
        // error, or the 101st failed attempt, throws.
        if (errno != EEXIST || attempt >= 100)
            throw error::OsError::from_errno(u"Не удалось создать файл "_s + part, errno);
    }
}

// The destination's folder with links resolved; its errno when it cannot be.
QString resolved_folder(const QString &destination) {
    const QString parent = QFileInfo(QDir::cleanPath(destination)).path();
    // realpath needs the folder to exist and returns malloc'd memory, which is freed once it has
    // been decoded.
    char *resolved = ::realpath(native(parent).constData(), nullptr);
    if (resolved == nullptr)
        files::fail(u"Выбранная папка сохранения не существует."_s,
                    error::OsError::from_errno(parent, errno));
    const QString folder = QFile::decodeName(resolved);
    std::free(resolved);
    return folder;
}

} // namespace

QString export_ipa(const QString &source, const QString &destination) {
    validate_ipa(source);
    // The canonical path resolves links in parent folders, so the same file is copied and compared
    // with the target below.
    const QString resolved_source = QFileInfo(source).canonicalFilePath();
    if (!files::has_ipa_suffix(destination))
        throw IpaValidationError(u"Файл сохранения должен иметь расширение .ipa."_s);
    if (QFileInfo(destination).isSymLink())
        throw IpaValidationError(u"Нельзя сохранять IPA через символическую ссылку."_s);
    const QString folder = resolved_folder(destination);
    if (!QFileInfo(folder).isDir())
        throw IpaValidationError(u"Выбранный путь сохранения не является папкой."_s);
    const QString name = files::file_name(destination);
    const QString target = QDir(folder).filePath(name);
    // When the target is the source file itself, nothing is copied and the source's canonical path
    // is returned.
    if (QFileInfo(target) == QFileInfo(resolved_source))
        return resolved_source;

    // The stem is the name without its last suffix: "My App.ipa" gives "My App".
    const QString part = create_part_file(folder, name.chopped(files::last_suffix(name).size()));
    try {
        // The inner catch wraps OS errors; the outer catch-all also covers a failed validation of
        // the copy, removes the part file and rethrows.
        try {
            copy_synced(resolved_source, part);
            validate_ipa(part);
            // rename within one folder replaces the target in a single step, so the final name
            // shows either the old file or the complete copy.
            if (::rename(native(part).constData(), native(target).constData()) != 0)
                throw error::OsError::from_errno(QString(), errno);
        } catch (const error::OsError &e) {
            files::fail(u"Не удалось сохранить IPA: "_s + e.message(), e);
        }
    } catch (...) {
        ::unlink(native(part).constData());
        throw;
    }
    return target;
}

} // namespace ipa_utils
