/*
 * Checks for and downloads program updates. check_for_update fetches the manifest with redirects
 * refused and its size capped, parses it, and returns it only when its version is newer than
 * APP_VERSION. download_update streams the installer into a .part file under the data folder,
 * counting and hashing each block. It checks every redirect, the final URL and Content-Length
 * against the manifest. Only after the file is forced to disk and its size and SHA-256 match is it
 * renamed to its final name. Failures other than UpdateError are wrapped in an UpdateError with a
 * general message.
 */
#include "updater.h"

#include "endpoint.h"
#include "http_get.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <algorithm>
#include <cmath>
#include <string_view>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <cstdio>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

// The build fails when the version given by the build differs from this text.
static_assert(std::string_view(HALCYRIX_VERSION) == "2.1.0",
              "APP_VERSION follows the project version");

namespace updater {

namespace {

const QString CHECK_FAILED = u"Не удалось проверить наличие обновлений."_s;
const QString DOWNLOAD_FAILED = u"Не удалось скачать обновление."_s;
constexpr qint64 BLOCK_BYTES = 1048576;

std::chrono::milliseconds to_ms(double seconds) {
    // Seconds are rounded to whole milliseconds: 2.5 becomes 2500.
    return std::chrono::milliseconds(std::llround(seconds * 1000.0));
}

QList<QPair<QByteArray, QByteArray>> headers(const QByteArray &accept) {
    return {{"Accept", accept}, {"User-Agent", USER_AGENT.toUtf8()}};
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void require_success(const ResponseHead &head) {
    // Any status outside 2xx, including an unfollowed redirect, becomes a TransportError.
    if (head.status < 200 || head.status > 299)
        throw TransportError(u"HTTP status "_s + QString::number(head.status));
}

// The file being downloaded: removed when the download ends without handing it over.
class PartialFile {
public:
    explicit PartialFile(const QString &path) : file_(path) {}
    // Always removes the file name; after rename_to that name no longer exists, so nothing is
    // removed and the renamed file is kept.
    ~PartialFile() {
        file_.close();
        QFile::remove(file_.fileName());
    }
    PartialFile(const PartialFile &) = delete;
    PartialFile &operator=(const PartialFile &) = delete;

    void open() {
        // A stale .part from an earlier run is removed, so NewOnly then guarantees a file created
        // by this open.
        if (QFile::exists(file_.fileName()) && !QFile::remove(file_.fileName()))
            throw error::OsError(u"Не удалось удалить "_s + file_.fileName());
        if (!file_.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw error::OsError(file_.errorString());
    }

    void write(const QByteArray &block) {
        if (file_.write(block) != block.size())
            throw error::OsError(file_.errorString());
    }

    // Flushes, forces to disk and closes.
    void seal() {
        if (!file_.flush())
            throw error::OsError(file_.errorString());
#ifdef Q_OS_WIN
        // flush only hands Qt's buffer to the system; _commit or fsync puts the bytes on disk
        // before the rename can expose them.
        const int synced = ::_commit(file_.handle());
#else
        const int synced = ::fsync(file_.handle());
#endif
        if (synced != 0)
            throw error::OsError::from_errno(u"Не удалось записать "_s + file_.fileName(), errno);
        file_.close();
    }

    // One atomic step; an existing target is replaced.
    void rename_to(const QString &target) {
        const QString from = QDir::toNativeSeparators(file_.fileName());
        const QString to = QDir::toNativeSeparators(target);
#ifdef Q_OS_WIN
        if (!::MoveFileExW(reinterpret_cast<const wchar_t *>(from.utf16()),
                           reinterpret_cast<const wchar_t *>(to.utf16()),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            throw error::OsError(u"Не удалось заменить "_s + target, int(::GetLastError()));
#else
        if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) !=
            0)
            throw error::OsError::from_errno(u"Не удалось заменить "_s + target, errno);
#endif
    }

private:
    QFile file_;
};

// A declared length must be the manifest's size; a value that is no number is a
// broken answer.
void check_content_length(const std::optional<QByteArray> &declared, qint64 size) {
    if (!declared)
        return;
    const QByteArray text = declared->trimmed();
    // Only plain digits pass: "12a" is a broken answer (TransportError), while digits that
    // overflow qint64 or differ from the size are a mismatch (UpdateError).
    const bool digits = !text.isEmpty() && std::all_of(text.begin(), text.end(),
                                                       [](char c) { return c >= '0' && c <= '9'; });
    if (!digits)
        throw TransportError(u"Content-Length is not a number"_s);
    bool fits = false;
    const qint64 length = text.toLongLong(&fits);
    if (!fits || length != size)
        throw UpdateError(u"Размер установщика не совпадает с манифестом."_s);
}

} // namespace

std::optional<UpdateInfo> check_for_update(double timeout) {
    QByteArray body;
    try {
        GetRequest get;
        get.url = _manifest_url();
        get.headers = headers("application/json");
        get.idle_timeout = to_ms(timeout);
        // A block may hold one byte more than the limit, enough to show that the manifest is too
        // large.
        get.block_bytes = MAX_MANIFEST_BYTES + 1;
        get.on_head = [](const ResponseHead &head) {
            // verify_redirect is unset, so a redirect arrives here as the head and is refused
            // explicitly.
            if (is_redirect(head.status))
                throw UpdateError(u"Перенаправление файла обновления запрещено."_s);
            require_success(head);
        };
        // One byte past the limit is enough to see an oversized manifest.
        get.on_block = [&body](const QByteArray &block) {
            // With body at MAX-10 bytes and a 50-byte block, only 11 bytes are appended; body
            // reaches MAX+1, false stops the request, and _parse_manifest rejects the size.
            body += block.left(MAX_MANIFEST_BYTES + 1 - body.size());
            return body.size() <= MAX_MANIFEST_BYTES;
        };
        http_get(get);
    } catch (const UpdateError &) {
        throw;
    } catch (const std::exception &) {
        std::throw_with_nested(UpdateError(CHECK_FAILED));
    }
    // Outside the try, so the parser's own UpdateErrors reach the caller without an extra wrapper.
    UpdateInfo info = _parse_manifest(body);
    // Tuples compare element by element with missing groups as 0, so "2.1" equals "2.1.0" and
    // yields no update.
    if (_version_tuple(info.version) <= _version_tuple(APP_VERSION))
        return std::nullopt;
    return info;
}

QString download_update(const UpdateInfo &info, const Progress &progress, double timeout) {
    try {
        const QString folder = paths::data_dir() + u"/updates"_s;
        if (!QDir().mkpath(folder))
            throw error::OsError(u"Не удалось создать папку "_s + folder);
        const QString target = folder + u"/Halcyrix-Setup-"_s + info.version + u".exe"_s;
        // Created before the request, so any exception below leaves no .part file behind.
        PartialFile partial(target + u".part"_s);
        partial.open();

        QCryptographicHash digest(QCryptographicHash::Sha256);
        qint64 count = 0;
        GetRequest get;
        // The URL is checked again here because info comes from the caller.
        get.url = QUrl(_validate_release_url(info.url));
        get.headers = headers("application/octet-stream");
        get.idle_timeout = to_ms(timeout);
        get.block_bytes = BLOCK_BYTES;
        // Every hop of a redirect chain must pass the same rule as the manifest URL.
        get.verify_redirect = [](const QUrl &next) { _validate_release_url(next.toString()); };
        get.on_head = [&info](const ResponseHead &head) {
            require_success(head);
            // The URL where the request ended, after redirects, is checked as well.
            _validate_release_url(head.url.toString());
            check_content_length(head.content_length, info.size);
        };
        get.on_block = [&](const QByteArray &block) {
            count += block.size();
            // An oversized stream fails before the excess block is hashed or written.
            if (count > info.size || count > MAX_INSTALLER_BYTES)
                throw UpdateError(u"Установщик превышает ожидаемый размер."_s);
            digest.addData(block);
            partial.write(block);
            if (progress)
                progress(count, info.size);
            return true;
        };
        http_get(get);
        // Sealing precedes the checks; if they fail, the destructor still removes the file.
        partial.seal();

        // A stream that ends early without a transport error is caught here.
        if (count != info.size)
            throw UpdateError(u"Установщик загрузился не полностью."_s);
        // Both sides are lower-case hex (the manifest's digest is lower-cased when parsed), so
        // plain comparison suffices.
        if (QString::fromLatin1(digest.result().toHex()) != info.sha256)
            throw UpdateError(u"Контрольная сумма установщика не совпадает."_s);
        // Renaming last means the final name only ever holds a fully checked installer.
        partial.rename_to(target);
        return target;
    } catch (const UpdateError &) {
        throw;
    } catch (const std::exception &) {
        std::throw_with_nested(UpdateError(DOWNLOAD_FAILED));
    }
}

} // namespace updater
