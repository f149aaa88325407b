/*
 * Reads the tool's combined stdout and stderr line by line. A JSON object with a true "success"
 * member means success, and the first truthy "error" member is the error text; without one, the
 * last nonblank line serves. _clean_diagnostic strips control characters and caps the length.
 * _translate_error maps known English phrases to Russian user messages and keeps unknown text
 * behind a generic prefix.
 */
#include "codepoints.h"
#include "internal.h"

using namespace Qt::StringLiterals;

namespace store {
namespace {

const QString UNKNOWN_ERROR = u"неизвестная ошибка ipatool"_s;
constexpr qsizetype MAX_DIAGNOSTIC_CHARS = 2000;
// Deeper lines are not the tool's objects; the bound keeps parsing and printing shallow.
constexpr int MAX_OBJECT_DEPTH = 64;

// Thrown from the parser callback to abandon a parse past MAX_OBJECT_DEPTH.
struct TooDeep {};

// Python-like truth: empty text, empty containers, zero, false and null do not count.
bool truthy(const json &value) {
    if (value.is_null())
        return false;
    if (value.is_boolean())
        return value.get<bool>();
    if (value.is_number_integer())
        return value.get<json::number_integer_t>() != 0;
    if (value.is_number_unsigned())
        return value.get<json::number_unsigned_t>() != 0;
    if (value.is_number_float())
        return value.get<double>() != 0.0;
    if (value.is_string())
        return !value.get_ref<const std::string &>().empty();
    if (value.is_array() || value.is_object())
        return !value.empty();
    return true;
}

} // namespace

QString _output(const RunRecord &record) {
    // stdout comes first, then stderr, joined by a newline, so line-based scans see both streams.
    return record.stdout_text + u'\n' + record.stderr_text;
}

std::optional<json> _output_object(const QString &line) {
    const QString stripped = line.trimmed();
    if (!stripped.startsWith(u'{'))
        return std::nullopt;
    // Called by the parser at each event; throwing stops the whole parse, whereas returning false
    // would only discard one value.
    const auto limit_depth = [](int depth, json::parse_event_t, json &) {
        if (depth > MAX_OBJECT_DEPTH)
            throw TooDeep{};
        return true;
    };
    try {
        // allow_exceptions is false, so malformed JSON comes back as discarded instead of
        // throwing.
        json parsed = json::parse(stripped.toStdString(), limit_depth, false);
        if (parsed.is_discarded())
            return std::nullopt;
        return parsed;
    } catch (const TooDeep &) {
        return std::nullopt;
    }
}

bool _output_mentions(const QString &output, QLatin1StringView marker) {
    return output.contains(marker, Qt::CaseInsensitive);
}

bool _is_success(const QString &output) {
    for (const QString &line : output.split(u'\n')) {
        const auto object = _output_object(line);
        if (!object || !object->is_object())
            continue;
        const auto found = object->find("success");
        // Only a boolean true counts; "success": "true" or "success": 1 does not.
        if (found != object->end() && found->is_boolean() && found->get<bool>())
            return true;
    }
    return false;
}

QString _extract_error(const QString &output) {
    const QStringList lines = output.split(u'\n');
    for (const QString &line : lines) {
        const auto object = _output_object(line);
        if (!object || !object->is_object())
            continue;
        const auto found = object->find("error");
        if (found != object->end() && truthy(*found))
            return _clean_diagnostic(*found);
    }
    // Without a JSON error, the last nonblank line is cleaned and returned.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->trimmed().isEmpty())
            return _clean_diagnostic(*it);
    }
    return UNKNOWN_ERROR;
}

QString _clean_diagnostic(const QString &value) {
    QString kept;
    kept.reserve(value.size());
    for (const QChar c : value) {
        // Drops C0 control characters except newline and tab; DEL and everything above it are
        // kept.
        if (c.unicode() >= 0x20 || c == u'\n' || c == u'\t')
            kept.append(c);
    }
    // Cut to 2000 code points after trimming; text that cleans to nothing becomes the
    // unknown-error message.
    const QString cut = codepoints::left(kept.trimmed(), MAX_DIAGNOSTIC_CHARS);
    return cut.isEmpty() ? UNKNOWN_ERROR : cut;
}

QString _clean_diagnostic(const json &value) {
    if (value.is_string())
        return _clean_diagnostic(QString::fromStdString(value.get<std::string>()));
    // A non-string error is dumped compactly, with invalid UTF-8 replaced instead of throwing.
    return _clean_diagnostic(
        QString::fromStdString(value.dump(-1, ' ', false, json::error_handler_t::replace)));
}

QString _translate_error(const QString &raw, bool download) {
    const QString text = raw.toLower();
    const auto has = [&text](QLatin1StringView part) { return text.contains(part); };
    // The checks run in this order and the first match wins; e.g. "HTTP 503 temporarily
    // unavailable" gives the unavailable message before any later check.
    if (has("password token is expired"_L1) || has("token is expired"_L1))
        return u"Сессия Apple ID истекла — выйдите и войдите в аккаунт заново."_s;
    if (has("authentication failed"_L1))
        return u"Неверный логин или пароль Apple ID."_s;
    if (has("could not be found in the keyring"_L1))
        return u"Вход в Apple ID не выполнен — сначала войдите в аккаунт."_s;
    if (has("license is required"_L1))
        return u"Для приложения требуется лицензия: сначала «купите» его (бесплатно) в App Store."_s;
    if (has("temporarily unavailable"_L1) || has("http 503"_L1))
        return u"Серверы Apple временно недоступны. Попробуйте повторить позже."_s;
    // During sign-in a 404 says nothing about an app being missing.
    if (download && (has("not found"_L1) || has("http 404"_L1)))
        return u"Приложение не найдено в App Store (возможно, снято с продажи)."_s;
    if (has("something went wrong"_L1))
        return u"Apple вернула общую ошибку («something went wrong»). Попробуйте ещё раз."_s;
    // Unknown text keeps the raw error behind the generic prefix, which raise_final_login_error
    // tests for.
    return u"Ошибка App Store: "_s + raw;
}

} // namespace store
