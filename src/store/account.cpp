/*
 * Handles Apple ID sign-in, sign-out, the session check and the remembered login shown on the
 * sign-in form. Each operation builds its arguments with auth_args, runs the tool through _run
 * with the layer's auth time limit, and reads the combined output with _output, _is_success and
 * _extract_error. login checks its inputs first. It then retries only while
 * _is_transient_auth_error matches, pausing through layer().pause for the LOGIN_RETRY_DELAYS
 * values. A final failure becomes a StoreError through raise_final_login_error. The remembered
 * email lives in a small JSON file that is written owner-only and read back from the current hint
 * file or the legacy one.
 */
#include "codepoints.h"
#include "internal.h"
#include "layer.h"
#include "paths.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace store {
namespace {

// Upper bound on the password length, counted in code points by codepoints::count rather than in
// UTF-16 units; a longer password is refused before the tool runs.
constexpr qsizetype MAX_PASSWORD_CHARS = 4096;

// Apple at times answers the first sign-in attempts with one of these; repeating the
// same request is then safe and often helps.
constexpr QLatin1StringView TRANSIENT_MARKERS[] = {
    "something went wrong"_L1,
    "temporarily"_L1,
    "empty or non-plist body"_L1,
    "failed to unmarshal"_L1,
    "too many requests"_L1,
    "rate limit"_L1,
    "connection reset"_L1,
    "connection refused"_L1,
    "http 204"_L1,
    "http 301"_L1,
    "http 302"_L1,
    "http 307"_L1,
    "http 308"_L1,
    "http 403"_L1,
    "http 404"_L1,
    "http 408"_L1,
    "http 425"_L1,
    "http 429"_L1,
};

// Returns empty when the path is not a regular file, is larger than MAX_ACCOUNT_FILE_BYTES, cannot
// be opened, does not parse to an object, lacks a string "email", or that string fails
// _normalize_email. The read is capped too, so a file that grows after the size check still yields
// at most one byte past the limit, and parsing without exceptions turns a corrupt file into empty.
QString email_in_file(const QString &path) {
    const QFileInfo info(path);
    if (!info.isFile() || info.size() > MAX_ACCOUNT_FILE_BYTES)
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const json document =
        json::parse(file.read(MAX_ACCOUNT_FILE_BYTES + 1).toStdString(), nullptr, false);
    if (!document.is_object())
        return {};
    const auto email = document.find("email");
    if (email == document.end() || !email->is_string())
        return {};
    return _normalize_email(QString::fromStdString(email->get<std::string>()));
}

// Only the ASCII digits '0'..'9' pass, so other Unicode digits are refused; "12345" and "1234567"
// fail on length alone.
bool six_digits(const QString &code) {
    return code.size() == 6 &&
           std::all_of(code.cbegin(), code.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

QStringList auth_args(const QStringList &command) {
    return _base_args() + command;
}

// Picks the message in a fixed order: a rejected code first (checked only when a code was sent),
// then the transient case, then _translate_error. A translation that starts with the generic App
// Store prefix already contains the raw text, so the details are appended only to the specific
// messages.
[[noreturn]] void raise_final_login_error(const QString &raw, const QString &output,
                                          bool with_code) {
    const QString seen = (raw + u'\n' + output).toLower();
    if (with_code && (seen.contains("http 204"_L1) || seen.contains("empty or non-plist body"_L1)))
        throw StoreError(
            u"Apple не подтвердила код двухфакторной аутентификации после нескольких попыток. "
            u"Возможные причины: код устарел (введите свежий сразу после получения) или "
            u"временный сбой на серверах Apple (известная проблема — попробуйте через 10–15 минут)."_s);
    // Reached only after the retry loop gave up on a transient error at its last attempt, so the
    // message can state that LOGIN_RETRIES attempts were made.
    if (_is_transient_auth_error(raw, output))
        throw StoreError(
            u"Halcyrix автоматически повторил вход %1 раз, но серверы Apple продолжают "
            u"отвечать нестабильно. Подождите 10–15 минут и попробуйте снова — "
            u"повторно нажимать кнопку сразу не нужно.\n\nПодробности: %2"_s.arg(
                QString::number(LOGIN_RETRIES), raw));
    const QString translated = _translate_error(raw);
    if (translated.startsWith(u"Ошибка App Store:"_s))
        throw StoreError(translated);
    throw StoreError(translated + u"\n\nПодробности: "_s + raw);
}

} // namespace

// Tries the current hint file first and the legacy one in tools/ second; the first normalised
// email wins, and empty means neither file holds one.
QString saved_account_email() {
    for (const QString &path : {layer().account_hint_file, layer().legacy_account_hint_file}) {
        const QString email = email_in_file(path);
        if (!email.isEmpty())
            return email;
    }
    return {};
}

// Input that does not normalise is ignored silently, so callers may pass any login they have.
void remember_account_email(const QString &email) {
    const QString normal = _normalize_email(email);
    if (normal.isEmpty())
        return;
    const json document = {{"email", normal.toStdString()}};
    try {
        // Written atomically and owner-only (private_ is true), so a reader never sees half a
        // file.
        paths::atomic_write_text(layer().account_hint_file,
                                 QString::fromStdString(document.dump(2)), true);
    } catch (const std::exception &) {
        // Only a convenience for the sign-in form; the sign-in itself succeeded.
    }
}

// A nonzero exit or no success object means signed out. Otherwise every JSON line is scanned: the
// first email found anywhere through _find_email wins, and failing that the first name-like string
// that is not itself an email. A found email is also remembered, and a signed-in result can carry
// empty text when neither was found.
std::pair<bool, QString> is_logged_in() {
    const RunRecord record = _run(auth_args({u"auth"_s, u"info"_s}), layer().auth_timeout);
    const QString output = _output(record);
    if (record.exit_status != 0 || !_is_success(output))
        return {false, QString()};
    QString email;
    QString account_name;
    for (const QString &line : output.split(u'\n')) {
        const auto object = _output_object(line);
        if (!object)
            continue;
        if (email.isEmpty())
            email = _find_email(*object);
        for (const char *key : {"accountName", "name", "account"}) {
            const auto member = object->find(key);
            // Once a name is set, later keys and lines are skipped, so the first match in line
            // order and then key order stays.
            if (!account_name.isEmpty() || member == object->end() || !member->is_string())
                continue;
            const QString text = QString::fromStdString(member->get<std::string>()).trimmed();
            if (!text.isEmpty() && _normalize_email(text).isEmpty())
                account_name = text;
        }
    }
    if (!email.isEmpty()) {
        remember_account_email(email);
        return {true, email};
    }
    return {true, account_name};
}

// Matches the error and the full output together, lowercased: any fixed marker or any HTTP 5xx
// text. For example "HTTP 502 Bad Gateway" lowercases to contain "http 502", which the pattern
// matches.
bool _is_transient_auth_error(const QString &raw, const QString &output) {
    static const QRegularExpression http_5xx(u"http 5[0-9][0-9]"_s);
    const QString seen = (raw + u'\n' + output).toLower();
    return std::any_of(std::begin(TRANSIENT_MARKERS), std::end(TRANSIENT_MARKERS),
                       [&seen](QLatin1StringView marker) { return seen.contains(marker); }) ||
           seen.contains(http_5xx);
}

// A null callback is skipped, and any exception from it is swallowed.
void _emit_login_status(const StatusCallback &on_status, const QString &text) {
    if (!on_status)
        return;
    try {
        on_status(text);
    } catch (...) {
        // A failing status display must not break the sign-in.
    }
}

// Nothing runs until the email normalises, the password is nonempty and at most MAX_PASSWORD_CHARS
// code points long, and any code is six digits. Each attempt reruns the same arguments: success
// remembers the account and returns, a 2FA marker remembers it and throws NeedAuthCode, and any
// other failure either retries or ends the loop.
void login(const QString &email, const QString &password, const std::optional<QString> &auth_code,
           const StatusCallback &on_status) {
    const QString account = _normalize_email(email);
    if (account.isEmpty())
        throw StoreError(u"Некорректный логин Apple ID."_s);
    if (password.isEmpty() || codepoints::count(password) > MAX_PASSWORD_CHARS)
        throw StoreError(u"Некорректный пароль Apple ID."_s);
    if (auth_code && !six_digits(*auth_code))
        throw StoreError(u"Код двухфакторной аутентификации должен содержать 6 цифр."_s);

    // ipatool 2.3.2 takes the password only as an argument; it is passed unchanged
    // (blanks included) and never logged or stored by this program.
    QStringList command{u"auth"_s, u"login"_s, u"-e"_s, account, u"-p"_s, password};
    if (auth_code)
        command << u"--auth-code"_s << *auth_code;
    const QStringList args = auth_args(command);

    QString output;
    QString raw;
    for (int attempt = 1; attempt <= LOGIN_RETRIES; ++attempt) {
        _emit_login_status(on_status,
                           attempt == 1
                               ? u"Проверяем Apple ID…"_s
                               : u"Повторяем вход автоматически: попытка %1 из %2…"_s.arg(
                                     QString::number(attempt), QString::number(LOGIN_RETRIES)));
        output = _output(_run(args, layer().auth_timeout));
        if (_is_success(output)) {
            remember_account_email(account);
            _emit_login_status(on_status, u"Apple ID подтверждён."_s);
            return;
        }
        // Tested only after success, and it still records the login, so the form keeps it while
        // the user fetches the code.
        if (_output_mentions(output, QLatin1StringView(_NEED_2FA_MARKER))) {
            remember_account_email(account);
            throw NeedAuthCode(u"Apple требует код двухфакторной аутентификации — введите 6 цифр с "
                               u"доверенного устройства."_s);
        }
        raw = _extract_error(output);
        // A non-transient error stops at once; a transient one stops on the last attempt, so no
        // pause follows that attempt.
        if (!_is_transient_auth_error(raw, output) || attempt == LOGIN_RETRIES)
            break;
        // Attempt n waits LOGIN_RETRY_DELAYS[n-1]; here attempt is at most LOGIN_RETRIES-1, so the
        // array needs at least LOGIN_RETRIES-1 entries.
        const std::chrono::seconds delay = LOGIN_RETRY_DELAYS[attempt - 1];
        _emit_login_status(on_status, u"Apple временно не ответила. Повтор через %1 сек. Нажимать "
                                      u"кнопку ещё раз не нужно."_s.arg(delay.count()));
        // The pause comes from the layer, which tests can replace through store_seam.h.
        layer().pause(delay);
    }
    // Gets the last extracted error, the full output, and whether a code was sent.
    raise_final_login_error(raw, output, auth_code.has_value());
}

// Any output without a success object becomes a translated StoreError.
void logout() {
    const QString output = _output(_run(auth_args({u"auth"_s, u"revoke"_s}), layer().auth_timeout));
    if (!_is_success(output))
        throw StoreError(_translate_error(_extract_error(output)));
}

} // namespace store
