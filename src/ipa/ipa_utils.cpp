/*
 * Decides whether a file is an acceptable .ipa and builds safe file names for saved packages.
 * validate_ipa checks the suffix and requires a non-empty regular file that is not a link.
 * check_archive then opens it without following links and reads only the ZIP central directory
 * through ZipDirectory. The archive must hold between 1 and MAX_IPA_ENTRIES entries, no entry name
 * may be absolute or contain "..", and one Payload/<name>.app/Info.plist must have a non-zero
 * size. safe_ipa_filename reduces an identifier to ASCII letters, digits, ".", "_" and "-" with a
 * length cap.
 */
#include "ipa_utils.h"

#include "ipa_files.h"
#include "zip_directory.h"

#include <QFileInfo>
#include <QStringView>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace ipa_utils {
namespace {

using files::fail;
using files::fail_os;

const QString NOT_IPA = u"Файл должен иметь расширение .ipa."_s;
const QString NOT_FOUND = u"IPA-файл не найден или является небезопасной ссылкой."_s;
const QString EMPTY_FILE = u"IPA-файл пуст."_s;
const QString NOT_ZIP = u"IPA повреждён: это не корректный ZIP-архив."_s;
const QString EMPTY_ARCHIVE = u"IPA-архив пуст."_s;
const QString TOO_MANY = u"В IPA слишком много файлов; пакет выглядит повреждённым."_s;
const QString UNSAFE_PATH = u"IPA содержит небезопасные пути внутри архива."_s;
const QString NO_APP = u"В IPA не найдено приложение Payload/*.app/Info.plist."_s;
const QString READ_FAILED = u"Не удалось прочитать IPA: "_s;

// The components of an entry name read as a slash-separated path, with "\" taken for "/".
struct EntryPath {
    bool absolute = false;
    bool has_parent = false;
    std::vector<QByteArrayView> parts;
};

// Splits on "/" and "\" and drops empty and "." parts, so "Payload//A.app/./Info.plist" gives
// three parts; ".." is kept as a part and also sets has_parent.
EntryPath parse_entry(QByteArrayView name) {
    EntryPath path;
    path.absolute = !name.isEmpty() && (name.front() == '/' || name.front() == '\\');
    qsizetype start = 0;
    // The loop runs up to i == size so that the text after the last separator becomes the final
    // part.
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

bool is_unsafe(const EntryPath &path) {
    return path.absolute || path.has_parent;
}

bool is_app_info(const EntryPath &path, QByteArrayView name) {
    // A name ending in a separator is a folder entry, which the parsed parts alone would not tell
    // apart from the file.
    return path.parts.size() == 3 && path.parts[0] == "Payload" && path.parts[1].endsWith(".app") &&
           path.parts[2] == "Info.plist" && !name.endsWith('/') && !name.endsWith('\\');
}

const QString APPLICATION = u"application"_s;
// Stands for a run of characters that a file name does not keep.
constexpr QChar RUN_MARK = u'_';

bool is_kept(QChar c) {
    // Only ASCII letters and digits count, so a non-ASCII letter such as "é" is not kept.
    return (c.unicode() < 128 && c.isLetterOrNumber()) || c == u'.' || c == u'_' || c == u'-';
}

// `text` without the characters of `edge` at its right end, and at its left end if `both`.
QString trimmed(const QString &text, QStringView edge, bool both) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (end > 0 && edge.contains(text[end - 1]))
        --end;
    while (both && begin < end && edge.contains(text[begin]))
        ++begin;
    return text.sliced(begin, end - begin);
}

// Checks 4 to 8: from the ZIP directory alone.
void check_archive(const QString &path) {
    // O_NOFOLLOW and the fstat on the same descriptor judge the file actually opened, so a link
    // standing at the path now makes the open fail.
    const files::Fd fd(::open(files::native(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0)
        fail_os(READ_FAILED, errno);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail_os(READ_FAILED, errno);
    if (!S_ISREG(status.st_mode))
        throw IpaValidationError(NOT_FOUND);

    // optional lets the constructor's exceptions be caught here while the object stays usable
    // after the try block.
    std::optional<ZipDirectory> directory;
    try {
        directory.emplace(fd.get(), static_cast<std::uint64_t>(status.st_size), MAX_IPA_ENTRIES);
    } catch (const ZipDirectoryError &e) {
        // Each case calls a [[noreturn]] helper, so no case falls through to the next.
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
    // Bounds libzip's own count, beside the declared count already checked inside ZipDirectory.
    if (directory->count() > MAX_IPA_ENTRIES)
        throw IpaValidationError(TOO_MANY);

    bool app_found = false;
    for (std::uint64_t i = 0; i < directory->count(); ++i) {
        const QByteArrayView name = directory->name(i);
        const EntryPath entry = parse_entry(name);
        if (is_unsafe(entry))
            throw IpaValidationError(UNSAFE_PATH);
        // Matching entries are checked until one has a non-zero uncompressed size; an empty
        // Info.plist does not count as found.
        if (!app_found && is_app_info(entry, name))
            app_found = directory->uncompressed_size(i) > 0;
    }
    try {
        // An IpaValidationError thrown by the visitor passes through this catch, which takes only
        // ZipDirectoryError.
        directory->for_each_stored_name([](QByteArrayView name) {
            if (is_unsafe(parse_entry(name)))
                throw IpaValidationError(UNSAFE_PATH);
        });
    } catch (const ZipDirectoryError &e) {
        if (e.kind() == ZipDirectoryError::Kind::Os)
            fail_os(READ_FAILED, e.code());
        fail(NOT_ZIP, e);
    }
    if (!app_found)
        throw IpaValidationError(NO_APP);
}

} // namespace

QString validate_ipa(const QString &path) {
    if (!files::has_ipa_suffix(path))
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
    QString name;
    // Each run of dropped characters becomes one "_": "com.ex ample/app" gives "com.ex_ample_app".
    for (const QChar c : identifier.value_or(QString()).trimmed()) {
        if (is_kept(c))
            name += c;
        else if (!name.endsWith(RUN_MARK))
            name += RUN_MARK;
    }
    // Strips spaces, dots, underscores and dashes from both ends, so "__.app._" becomes "app".
    name = trimmed(name, u" ._-", true);
    if (name.isEmpty())
        name = APPLICATION;
    // After the cut to MAX_FILENAME_LENGTH, only the right end is trimmed again, of spaces and
    // dots, so a cut that exposes a dot never yields "..ipa".
    name = trimmed(name.left(MAX_FILENAME_LENGTH), u" .", false);
    if (name.isEmpty())
        name = APPLICATION;
    return name + u".ipa"_s;
}

} // namespace ipa_utils
