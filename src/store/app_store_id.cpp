/*
 * Turns user text into a numeric App Store id, given either as a bare run of digits or as a link
 * with an "id123" path segment or an "id=123" query parameter. Every candidate goes through
 * id_from_digits, which caps the digit count and enforces the range 1..MAX_APP_STORE_ID.
 */
#include "internal.h"

#include <QRegularExpression>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace store {
namespace {

// Any string of at most 19 digits fits in a quint64, so toULongLong never overflows here.
constexpr qsizetype MAX_ID_DIGITS = 19;

// Digits are counted before any range test, so leading zeros count towards the 19.
std::optional<qint64> id_from_digits(QStringView digits) {
    if (digits.size() > MAX_ID_DIGITS)
        return std::nullopt;
    bool ok = false;
    const quint64 value = digits.toULongLong(&ok);
    if (!ok || value < 1 || value > quint64(MAX_APP_STORE_ID))
        return std::nullopt;
    return qint64(value);
}

bool only_ascii_digits(const QString &text) {
    return !text.isEmpty() &&
           std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

const QRegularExpression &path_pattern() {
    // For example ".../app/name/id123456" captures 123456; case-insensitive, so "ID12" matches
    // too.
    static const QRegularExpression pattern(u"(?:/|\\b)id([0-9]+)(?:\\b|/)"_s,
                                            QRegularExpression::CaseInsensitiveOption |
                                                QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

const QRegularExpression &query_pattern() {
    static const QRegularExpression pattern(u"[?&]id=([0-9]+)(?:\\b|&)"_s,
                                            QRegularExpression::CaseInsensitiveOption |
                                                QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

} // namespace

// Missing or blank text gives nullopt. Pure digits go straight to the range check; a digit run
// longer than 19 falls through to the patterns, which need "id" and so cannot match. The path form
// is tried before the query form, and the first match decides even when its digits are out of
// range.
std::optional<qint64> parse_app_store_id(const std::optional<QString> &text) {
    const QString stripped = text.value_or(QString()).trimmed();
    if (only_ascii_digits(stripped) && stripped.size() <= MAX_ID_DIGITS)
        return id_from_digits(stripped);
    for (const QRegularExpression *pattern : {&path_pattern(), &query_pattern()}) {
        const QRegularExpressionMatch match = pattern->match(stripped);
        if (match.hasMatch())
            return id_from_digits(match.capturedView(1));
    }
    return std::nullopt;
}

} // namespace store
