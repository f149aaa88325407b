/*
 * Downloads an IPA into the user's downloads folder. download_ipa checks the ids, resolves the
 * destination through links and requires it to stay inside the resolved downloads folder with an
 * .ipa name. The tool then writes a sibling ".part.ipa" file, and a license failure is retried
 * once with --purchase. The partial file must exist and pass ipa_utils::validate_ipa before one
 * rename moves it onto the destination, so the final name never holds an unchecked file.
 */
#include "codepoints.h"
#include "internal.h"
#include "ipa_utils.h"
#include "paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstring>

using namespace Qt::StringLiterals;

namespace store {
namespace {

constexpr qsizetype MAX_BUNDLE_ID_CHARS = 255;

// Absolute form of `path` with every existing component's links resolved; the part
// that does not exist yet is appended as written. Empty when a link cannot be resolved.
QString resolved(const QString &path) {
    const QStringList parts = QDir::fromNativeSeparators(QFileInfo(path).absoluteFilePath())
                                  .split(u'/', Qt::SkipEmptyParts);
    QString current = u"/"_s;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        const QString &part = parts[i];
        if (part == u"."_s)
            continue;
        // ".." steps to the parent of the already resolved folder, so it climbs out of a link's
        // target, not out of the written name.
        if (part == u".."_s) {
            current = QFileInfo(current).absolutePath();
            continue;
        }
        const QString next = QDir(current).filePath(part);
        const QFileInfo info(next);
        // The first missing component ends the walk, and the rest is appended and cleaned; e.g.
        // with /dl existing and new missing, /dl/new/../x.ipa gives /dl/x.ipa. A dangling link
        // counts as present, and its empty canonical path makes the whole result empty.
        if (!info.exists() && !info.isSymLink())
            return QDir::cleanPath(QDir(next).filePath(parts.mid(i + 1).join(u'/')));
        current = info.canonicalFilePath();
        if (current.isEmpty())
            return {};
    }
    return current;
}

// The prefix is tested on a folder boundary: /dl/x.ipa lies inside /dl but /dlx/x.ipa does not;
// the folder itself counts as inside.
bool lies_inside(const QString &path, const QString &folder) {
    return path == folder || path.startsWith(folder.endsWith(u'/') ? folder : folder + u'/');
}

bool has_ipa_extension(const QString &path) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    // dot > 0 refuses a name that is only ".ipa"; the extension is compared without case.
    return dot > 0 && name.mid(dot).toLower() == u".ipa"_s;
}

QString partial_path_for(const QString &destination) {
    const QFileInfo info(destination);
    const QString name = info.fileName();
    // Replaces the last extension in the same folder, so app.ipa becomes app.part.ipa.
    return info.dir().filePath(name.left(name.lastIndexOf(u'.')) + u".part.ipa"_s);
}

QString download_destination(const QString &destination) {
    QString target;
    QString root;
    try {
        target = resolved(destination);
        root = resolved(paths::downloads_dir());
    } catch (const error::OsError &) {
        // An OsError while finding the downloads folder is reported as the same unsafe-path error.
        throw StoreError(u"Небезопасный путь загрузки IPA."_s);
    }
    if (target.isEmpty() || root.isEmpty() || !lies_inside(target, root))
        throw StoreError(u"Небезопасный путь загрузки IPA."_s);
    if (!has_ipa_extension(target))
        throw StoreError(u"Файл загрузки должен иметь расширение .ipa."_s);
    return target;
}

void make_folder(const QString &folder) {
    // errno is cleared first so a stale value is never reported, and EACCES stands in when mkpath
    // fails without setting it.
    errno = 0;
    if (!QDir().mkpath(folder))
        throw error::OsError::from_errno(u"Не удалось создать папку "_s + folder,
                                         errno ? errno : EACCES);
}

void check_downloaded(const QString &partial) {
    try {
        ipa_utils::validate_ipa(partial);
    } catch (const ipa_utils::IpaValidationError &e) {
        // The rejected file is deleted first, and the validation error stays nested inside the
        // StoreError.
        QFile::remove(partial);
        std::throw_with_nested(
            StoreError(u"Скачанный IPA повреждён или небезопасен: "_s + e.message()));
    }
}

} // namespace

QString download_ipa(const QString &destination, const std::optional<QString> &bundle_id,
                     const std::optional<qint64> &app_id, const ProgressCallback &on_progress) {
    const bool has_bundle_id = bundle_id && !bundle_id->isEmpty();
    if (!has_bundle_id && !app_id)
        throw StoreError(u"Не указано, что скачивать: нужен bundle_id или app_id."_s);
    if (app_id && (*app_id < 1 || *app_id > MAX_APP_STORE_ID))
        throw StoreError(u"Некорректный числовой App ID."_s);
    if (bundle_id && codepoints::count(*bundle_id) > MAX_BUNDLE_ID_CHARS)
        throw StoreError(u"Некорректный Bundle ID."_s);

    const QString target = download_destination(destination);
    make_folder(QFileInfo(target).absolutePath());
    const QString partial = partial_path_for(target);
    // A link at the partial path is removed so the tool writes a fresh file rather than through
    // the link.
    if (QFileInfo(partial).isSymLink() && !QFile::remove(partial))
        throw StoreError(u"Не удалось удалить небезопасную ссылку загрузки IPA."_s);

    // With both ids the numeric one is used; the bundle id only named the file.
    QStringList args = _base_args() << u"download"_s << u"-o"_s << partial;
    if (app_id)
        args << u"-i"_s << QString::number(*app_id);
    else
        args << u"-b"_s << *bundle_id;

    if (on_progress)
        on_progress(0);
    QString output = _output(_download_once(args));
    // Only a failure that mentions a license gets the second run, and args then also carries
    // --purchase.
    if (!_is_success(output) && _output_mentions(output, "license is required"_L1))
        output = _output(_download_once(args << u"--purchase"_s));
    if (!_is_success(output))
        throw StoreError(_translate_error(_extract_error(output), true));
    if (!QFileInfo(partial).isFile())
        throw StoreError(u"ipatool отрапортовал об успехе, но файл не появился на диске."_s);
    check_downloaded(partial);

    // The partial file sits in the destination's folder, and on POSIX std::rename replaces an
    // existing destination in one step.
    if (std::rename(QFile::encodeName(partial).constData(),
                    QFile::encodeName(target).constData()) != 0)
        throw StoreError(u"Не удалось сохранить скачанный IPA: "_s +
                         QString::fromLocal8Bit(std::strerror(errno)));
    if (on_progress)
        on_progress(100);
    return target;
}

} // namespace store
