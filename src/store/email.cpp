/*
 * Recognises Apple ID logins in user input and in the tool's JSON output. _normalize_email is the
 * single test the sign-in code uses, and _find_email walks parsed JSON depth-first. It looks under
 * login-like keys first and stops at MAX_EMAIL_SEARCH_DEPTH levels.
 */
#include "codepoints.h"
#include "internal.h"

using namespace Qt::StringLiterals;

namespace store {
namespace {

// Counted with codepoints::count, so a character outside the BMP counts once.
constexpr qsizetype MAX_EMAIL_CHARS = 254;
constexpr int MAX_EMAIL_SEARCH_DEPTH = 16;

bool has_whitespace(const QString &text) {
    // Checked per code point, so any Unicode space, not only the ASCII blank, rejects the text.
    for (const uint point : text.toUcs4()) {
        if (QChar::isSpace(point))
            return true;
    }
    return false;
}

// Substring match on the lowercased key, so "primaryEmail" and "AppleID" both qualify.
bool preferred_key(const std::string &key) {
    const QString lower = QString::fromStdString(key).toLower();
    for (const auto hint : {"email"_L1, "account"_L1, "appleid"_L1, "username"_L1, "login"_L1}) {
        if (lower.contains(hint))
            return true;
    }
    return false;
}

} // namespace

// A light check on purpose: rare but valid domains pass, while a diagnostic sentence
// from the tool's output (it has blanks) is never taken for a login.
QString _normalize_email(const QString &value) {
    // Returns the trimmed text or empty: " a@b " gives "a@b", while "a@b@c", "@b" and "a b@c" give
    // empty.
    const QString text = value.trimmed();
    if (text.isEmpty() || codepoints::count(text) > MAX_EMAIL_CHARS || text.count(u'@') != 1 ||
        text.startsWith(u'@') || text.endsWith(u'@') || has_whitespace(text))
        return {};
    return text;
}

QString normalize_account_email(const QString &value) {
    return _normalize_email(value);
}

QString _find_email(const json &value, int depth) {
    if (depth > MAX_EMAIL_SEARCH_DEPTH)
        return {};
    if (value.is_string())
        return _normalize_email(QString::fromStdString(value.get<std::string>()));
    if (value.is_object()) {
        // Objects get two passes, preferred keys first and then all keys, so an email under
        // "email" beats one found earlier under another key.
        for (const bool preferred_only : {true, false}) {
            for (const auto &[key, member] : value.items()) {
                if (preferred_only && !preferred_key(key))
                    continue;
                const QString found = _find_email(member, depth + 1);
                if (!found.isEmpty())
                    return found;
            }
        }
    } else if (value.is_array()) {
        // Array elements are searched in order, with no preference among them.
        for (const json &element : value) {
            const QString found = _find_email(element, depth + 1);
            if (!found.isEmpty())
                return found;
        }
    }
    return {};
}

} // namespace store
