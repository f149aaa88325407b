/*
 * Runs the bundled ipatool as a child process. Before any argument list is built, _verify_ipatool
 * checks once per process that the executable is a regular file, not a link, and that its SHA-256
 * matches the layer's expected digest. _keychain_passphrase then supplies a passphrase: from the
 * current file, else migrated from the legacy file, else freshly generated and saved. _run starts
 * the program with no input and no window, kills it when the time limit passes, and returns the
 * exit code with line-ending-normalized output.
 */
#include "internal.h"
#include "layer.h"
#include "paths.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringDecoder>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

using namespace Qt::StringLiterals;

namespace store {
namespace {

// Hashing reads 1 MiB at a time, so memory use stays the same whatever the executable's size.
constexpr qint64 HASH_BLOCK_BYTES = 1048576;
constexpr qint64 MAX_PASSPHRASE_FILE_BYTES = 512;
constexpr qsizetype MIN_PASSPHRASE_CHARS = 16;
constexpr qsizetype MAX_PASSPHRASE_CHARS = 256;

QString sha256_of(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StoreError(u"Не удалось проверить ipatool.exe: "_s + file.errorString());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        const QByteArray block = file.read(HASH_BLOCK_BYTES);
        // An empty read happens both at the end of the file and on failure; only the error state
        // tells them apart, so a failed read is never hashed as if the file had ended.
        if (block.isEmpty() && file.error() != QFileDevice::NoError)
            throw StoreError(u"Не удалось проверить ipatool.exe: "_s + file.errorString());
        hash.addData(block);
    }
    // toHex yields lower-case digits, 64 of them for SHA-256.
    return QString::fromLatin1(hash.result().toHex());
}

bool equal_in_constant_time(const QByteArray &a, const QByteArray &b) {
    // Unequal lengths start the difference at 1, so they never compare equal; the loop still runs
    // over the shorter length, so the time taken does not depend on where the bytes first differ.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool acceptable_passphrase(const QString &text) {
    // Counts Unicode code points, not UTF-16 units, so a character outside the BMP counts once
    // toward the 16 to 256 limit.
    const QList<uint> points = text.toUcs4();
    if (points.size() < MIN_PASSPHRASE_CHARS || points.size() > MAX_PASSPHRASE_CHARS)
        return false;
    return std::none_of(points.cbegin(), points.cend(),
                        [](uint point) { return QChar::isSpace(point); });
}

// The file's passphrase, or nothing when it is missing, too large, undecodable or unfit.
std::optional<QString> read_passphrase(const QString &path) {
    const QFileInfo info(path);
    // The size is checked before opening, so an oversized file is rejected without reading it.
    if (!info.exists() || info.size() > MAX_PASSPHRASE_FILE_BYTES)
        return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    // Stateless decoding treats an incomplete sequence at the end as an error, so any malformed
    // UTF-8 rejects the file rather than passing with replacement characters.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Trimming lets a trailing newline in the file pass the no-whitespace rule.
    const QString text =
        QString(decoder.decode(file.read(MAX_PASSPHRASE_FILE_BYTES + 1))).trimmed();
    if (decoder.hasError() || !acceptable_passphrase(text))
        return std::nullopt;
    return text;
}

// 16 bytes from the system generator become 32 hex digits, which always passes
// acceptable_passphrase: 32 code points, none of them spaces.
QString new_passphrase() {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QString decoded(const QByteArray &bytes) {
    QString text = QString::fromUtf8(bytes);
    // CRLF is replaced before a lone CR, so "a\r\nb" becomes "a\nb" and not "a\n\nb".
    text.replace(u"\r\n"_s, u"\n"_s);
    text.replace(u'\r', u'\n');
    return text;
}

} // namespace

void _verify_ipatool() {
    // Cached for the process's lifetime, so the hash runs at most once per successful check.
    if (_IPATOOL_VERIFIED)
        return;
    const QString &path = layer().ipatool;
    const QFileInfo info(path);
    // isFile follows links, so a link to a regular file is rejected by the isSymLink test alone.
    if (info.isSymLink() || !info.isFile())
        throw StoreError(
            u"Компонент App Store ipatool.exe отсутствует или небезопасно подменён."_s);
    const QString digest = sha256_of(path);
    if (!equal_in_constant_time(digest.toLatin1(), layer().expected_ipatool_sha256.toLatin1()))
        throw StoreError(u"Проверка безопасности ipatool.exe не пройдена. Файл изменён или "
                         u"повреждён — переустановите Halcyrix из исходного архива."_s);
    _IPATOOL_VERIFIED = true;
}

QString _keychain_passphrase() {
    const Layer &fixed = layer();
    // Lookup order: current file, then legacy file, then a new passphrase.
    if (const auto current = read_passphrase(fixed.passphrase_file))
        return *current;
    if (const auto legacy = read_passphrase(fixed.legacy_passphrase_file)) {
        try {
            paths::atomic_write_text(fixed.passphrase_file, *legacy, true);
        } catch (const std::exception &) {
            // The legacy file still works; migration is retried on the next run.
        }
        return *legacy;
    }
    // A new passphrase that cannot be saved is fatal: the next call would generate a different
    // one.
    const QString fresh = new_passphrase();
    try {
        paths::atomic_write_text(fixed.passphrase_file, fresh, true);
    } catch (const error::Runtime &e) {
        std::throw_with_nested(
            StoreError(u"Не удалось безопасно сохранить сессию Apple ID: "_s + e.message()));
    }
    return fresh;
}

QStringList _base_args() {
    // Verification comes first, so no passphrase is read or created for an executable that fails
    // the check.
    _verify_ipatool();
    // ipatool 2.3.2 takes the keychain passphrase (and the password) only as arguments;
    // neither is logged or written anywhere by this program.
    return {layer().ipatool, u"--non-interactive"_s,     u"--format"_s,
            u"json"_s,       u"--keychain-passphrase"_s, _keychain_passphrase()};
}

RunRecord _run(const QStringList &args, std::chrono::milliseconds limit) {
    QProcess child;
    // The first element is the program; value(0) gives empty text for an empty list.
    child.setProgram(args.value(0));
    child.setArguments(args.mid(1));
    // Standard input is the null device, so the child cannot block waiting for input.
    child.setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_WIN
    child.setCreateProcessArgumentsModifier(
        [](QProcess::CreateProcessArguments *arguments) { arguments->flags |= CREATE_NO_WINDOW; });
#endif
    child.start(QIODevice::ReadOnly);
    if (!child.waitForStarted(-1))
        throw StoreError(u"Не удалось запустить ipatool: "_s + child.errorString());
    // waitForFinished takes an int, so limits above INT_MAX milliseconds (about 24.8 days) are
    // capped there.
    if (!child.waitForFinished(int(std::min<qint64>(limit.count(), INT_MAX)))) {
        child.kill();
        // Waiting after kill reaps the process before QProcess is destroyed.
        child.waitForFinished(-1);
        throw StoreError(u"ipatool не ответил вовремя. Проверьте сеть и попробуйте снова."_s);
    }
    // A crash reports -1, so it can never look like a clean exit code of 0.
    return {child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1,
            decoded(child.readAllStandardOutput()), decoded(child.readAllStandardError())};
}

RunRecord _download_once(const QStringList &args) {
    return _run(args, layer().download_timeout);
}

} // namespace store
