#include "ipa_utils.h"

#include "zip_directory.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace ipa_utils {
namespace {

const QString NOT_IPA = u"Файл должен иметь расширение .ipa."_s;
const QString NOT_FOUND = u"IPA-файл не найден или является небезопасной ссылкой."_s;
const QString EMPTY_FILE = u"IPA-файл пуст."_s;
const QString NOT_ZIP = u"IPA повреждён: это не корректный ZIP-архив."_s;
const QString EMPTY_ARCHIVE = u"IPA-архив пуст."_s;
const QString TOO_MANY = u"В IPA слишком много файлов; пакет выглядит повреждённым."_s;
const QString UNSAFE_PATH = u"IPA содержит небезопасные пути внутри архива."_s;
const QString NO_APP = u"В IPA не найдено приложение Payload/*.app/Info.plist."_s;
const QString READ_FAILED = u"Не удалось прочитать IPA: "_s;

QByteArray native(const QString &path) {
    return QFile::encodeName(QDir::toNativeSeparators(path));
}

// Raises IpaValidationError(message) with `cause` attached as its nested exception.
template <class Cause> [[noreturn]] void fail(const QString &message, const Cause &cause) {
    try {
        throw cause;
    } catch (...) {
        std::throw_with_nested(IpaValidationError(message));
    }
}

[[noreturn]] void fail_os(const QString &prefix, int code) {
    const error::OsError cause = error::OsError::from_errno(QString(), code);
    fail(prefix + cause.message(), cause);
}

// The last extension of the file name, as a path library sees it: ".ipa" for "a.ipa",
// nothing for ".ipa" or "a.".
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

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the close's failure as errno.
    int close() {
        const int result = ::close(fd_);
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

// The components of an entry name read as a slash-separated path, with "\" taken for "/".
struct EntryPath {
    bool absolute = false;
    bool has_parent = false;
    std::vector<QByteArrayView> parts;
};

EntryPath parse_entry(QByteArrayView name) {
    EntryPath path;
    path.absolute = !name.isEmpty() && (name.front() == '/' || name.front() == '\\');
    qsizetype start = 0;
    for (qsizetype i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\')
            continue;
        const QByteArrayView part = name.sliced(start, i - start);
        start = i + 1;
        if (part.isEmpty() || part == ".")
            continue;
        if (part == "..")
            path.has_parent = true;
        path.parts.push_back(part);
    }
    return path;
}

bool is_app_info(const EntryPath &path, QByteArrayView name) {
    return path.parts.size() == 3 && path.parts[0] == "Payload" && path.parts[1].endsWith(".app") &&
           path.parts[2] == "Info.plist" && !name.endsWith('/') && !name.endsWith('\\');
}

// Checks 4 to 8: from the ZIP directory alone.
void check_archive(const QString &path) {
    const Fd fd(::open(native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        fail_os(READ_FAILED, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail_os(READ_FAILED, errno);
    if (!S_ISREG(status.st_mode))
        throw IpaValidationError(NOT_FOUND);

    std::optional<ZipDirectory> directory;
    try {
        directory.emplace(fd.get(), static_cast<std::uint64_t>(status.st_size), MAX_IPA_ENTRIES);
    } catch (const ZipDirectoryError &e) {
        switch (e.kind()) {
        case ZipDirectoryError::Kind::Os:
            fail_os(READ_FAILED, e.code());
        case ZipDirectoryError::Kind::TooLarge:
            fail(TOO_MANY, e);
        case ZipDirectoryError::Kind::NotZip:
            fail(NOT_ZIP, e);
        }
    }
    if (directory->count() == 0)
        throw IpaValidationError(EMPTY_ARCHIVE);
    if (directory->count() > MAX_IPA_ENTRIES)
        throw IpaValidationError(TOO_MANY);

    bool app_found = false;
    for (std::uint64_t i = 0; i < directory->count(); ++i) {
        const QByteArrayView name = directory->name(i);
        const EntryPath entry = parse_entry(name);
        if (entry.absolute || entry.has_parent)
            throw IpaValidationError(UNSAFE_PATH);
        if (!app_found && is_app_info(entry, name))
            app_found = directory->uncompressed_size(i) > 0;
    }
    if (!app_found)
        throw IpaValidationError(NO_APP);
}

// Writes all of `data` to `fd`; false with errno set on failure.
bool write_all(int fd, const char *data, std::size_t length) {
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
    Fd out(::open(native(target).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (out.get() < 0)
        throw error::OsError::from_errno(QString(), errno);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || (n > 0 && !write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))))
            throw error::OsError::from_errno(QString(), errno);
        if (n == 0)
            break;
    }
    if (::fsync(out.get()) != 0 || out.close() != 0)
        throw error::OsError::from_errno(QString(), errno);
}

// Step 8 of the export: a new, empty, uniquely named file beside the destination.
QString create_part_file(const QString &folder, const QString &stem) {
    for (int attempt = 0;; ++attempt) {
        const QString random = QString::number(QRandomGenerator::system()->generate64(), 36);
        const QString part = folder + u"/."_s + stem + u".Halcyrix-"_s + random + u".part.ipa"_s;
        const int fd =
            ::open(native(part).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return part;
        }
        if (errno != EEXIST || attempt >= 100)
            throw error::OsError::from_errno(u"Не удалось создать файл "_s + part, errno);
    }
}

// Step 4: the destination's folder with links resolved; its errno when it cannot be.
QString resolved_folder(const QString &destination) {
    const QString parent = QFileInfo(destination).path();
    char *resolved = ::realpath(native(parent).constData(), nullptr);
    if (resolved == nullptr)
        fail(u"Выбранная папка сохранения не существует."_s,
             error::OsError::from_errno(parent, errno));
    const QString folder = QFile::decodeName(resolved);
    std::free(resolved);
    return folder;
}

} // namespace

QString validate_ipa(const QString &path) {
    if (!has_ipa_suffix(path))
        throw IpaValidationError(NOT_IPA);
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile())
        throw IpaValidationError(NOT_FOUND);
    if (info.size() <= 0)
        throw IpaValidationError(EMPTY_FILE);
    check_archive(path);
    return path;
}

QString safe_ipa_filename(const std::optional<QString> &identifier) {
    static const QRegularExpression unsafe_run(u"[^A-Za-z0-9._-]+"_s);
    static const QRegularExpression edges(u"^[ ._-]+|[ ._-]+$"_s);
    static const QRegularExpression right_edge(u"[ .]+$"_s);
    QString name = identifier.value_or(QString()).trimmed();
    name.replace(unsafe_run, u"_"_s);
    name.remove(edges);
    if (name.isEmpty())
        name = u"application"_s;
    name = name.left(MAX_FILENAME_LENGTH).remove(right_edge);
    if (name.isEmpty())
        name = u"application"_s;
    return name + u".ipa"_s;
}

QString export_ipa(const QString &source, const QString &destination) {
    validate_ipa(source);
    const QString resolved_source = QFileInfo(source).canonicalFilePath();
    if (!has_ipa_suffix(destination))
        throw IpaValidationError(u"Файл сохранения должен иметь расширение .ipa."_s);
    if (QFileInfo(destination).isSymLink())
        throw IpaValidationError(u"Нельзя сохранять IPA через символическую ссылку."_s);
    const QString folder = resolved_folder(destination);
    if (!QFileInfo(folder).isDir())
        throw IpaValidationError(u"Выбранный путь сохранения не является папкой."_s);
    const QString name = file_name(destination);
    const QString target = QDir(folder).filePath(name);
    if (QFileInfo(target) == QFileInfo(resolved_source))
        return resolved_source;

    const QString part = create_part_file(folder, name.chopped(last_suffix(name).size()));
    try {
        try {
            copy_synced(resolved_source, part);
            validate_ipa(part);
            if (::rename(native(part).constData(), native(target).constData()) != 0)
                throw error::OsError::from_errno(QString(), errno);
        } catch (const error::OsError &e) {
            fail(u"Не удалось сохранить IPA: "_s + e.message(), e);
        }
    } catch (...) {
        ::unlink(native(part).constData());
        throw;
    }
    return target;
}

} // namespace ipa_utils
