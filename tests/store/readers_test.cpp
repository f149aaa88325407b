/*
 * Table-driven tests of the store's pure helpers: reading ipatool's line-oriented JSON output for
 * success and error text, cleaning diagnostics, translating raw errors into user messages, parsing
 * app ids from numbers or links, normalising account emails, searching JSON for an email, and
 * classifying auth errors as transient. Each test walks its rows and prints the failing input, so
 * a broken row is identified by its text.
 */
#include "internal.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace store;

namespace {

// Expected whenever no usable error text is found or a diagnostic cleans down to nothing.
const QString UNKNOWN = u"неизвестная ошибка ipatool"_s;

// Success needs a line that starts with a JSON object whose top-level success is the boolean true;
// strings, numbers, nested keys, broken JSON and text before the brace do not count, while a later
// line can still succeed after earlier failures.
TEST(OutputReading, SuccessOnlyForTheJsonLiteralTrue) {
    const struct {
        QString output;
        bool success;
    } cases[] = {
        {u"  {\"success\": true}  \n"_s, true},
        {u"\n{\"level\":\"info\",\"success\":true}"_s, true}, // standard error alone
        {u"{\"success\":\"true\"}"_s, false},
        {u"{\"success\":1}"_s, false},
        {u"{\"success\":false}\nsuccess true"_s, false},
        {u"{\"success\":true"_s, false},          // broken JSON is skipped
        {u"garbage {\"success\":true}"_s, false}, // not at the line's start
        {u"{\"success\":false}\n{\"error\":\"x\"}\n{\"success\":true}"_s, true},
        {u"{\"nested\":{\"success\":true}}"_s, false},
        {QString(), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_is_success(c.output), c.success) << c.output.toStdString();
}

// The first object with a non-empty string error wins, trimmed; other non-empty error values such
// as 42 or an object come back as their compact JSON text. Empty, 0, false, null and [] are passed
// over in favour of the last non-blank line that is not a JSON object, and a line that fails to
// parse counts as plain.
TEST(OutputReading, RawErrorFromFirstNonEmptyErrorElseLastPlainLine) {
    const struct {
        QString output;
        QString raw;
    } cases[] = {
        {u"\n"_s, UNKNOWN},
        {u"  \n\t\n"_s, UNKNOWN},
        {u"{\"error\":\"\"}\n{\"error\":\"second\"}\n{\"error\":\"third\"}"_s, u"second"_s},
        {u"{\"error\":0}\n{\"error\":false}\n{\"error\":null}\n{\"error\":[]}\nlast line\n  \n"_s,
         u"last line"_s},
        {u"{\"error\":\"\"}\nfirst plain\nsecond plain\n\n"_s, u"second plain"_s},
        {u"{\"error\":42}"_s, u"42"_s},
        {u"{\"error\":{\"code\":5}}"_s, u"{\"code\":5}"_s},
        {u"{broken\n"_s, u"{broken"_s},
        {u"  {\"error\":\"  padded  \"}"_s, u"padded"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_extract_error(c.output), c.raw) << c.output.toStdString();
}

// Characters below U+0020 are removed except line feed and tab, so carriage return goes but DEL
// stays. A blank result becomes UNKNOWN, and length is cut to 2000 code points: 1999 x's and two
// emoji are 2001 code points, so one emoji remains and no surrogate pair is split.
TEST(OutputReading, DiagnosticsKeepLineFeedsAndTabsAndAreCut) {
    const QString cyrillic_2001 = QString(2001, QChar(0x0416));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const struct {
        QString value;
        QString cleaned;
    } cases[] = {
        {u"a\u0001b\u001Fc\nd\te\u007Ff\rg"_s, u"abc\nd\te\u007Ffg"_s},
        {u"\u0000\u0002"_s, UNKNOWN},
        {u"   "_s, UNKNOWN},
        {cyrillic_2001, cyrillic_2001.left(2000)},
        {QString(1999, u'x') + emoji + emoji, QString(1999, u'x') + emoji}, // code points
    };
    for (const auto &c : cases)
        EXPECT_EQ(_clean_diagnostic(c.value), c.cleaned) << c.value.left(40).toStdString();
}

// A line whose error value nests 100000 arrays is not treated as an object: _output_object gives
// nothing and _extract_error falls back to the plain line, while shallow nesting still parses.
TEST(OutputReading, ObjectsNestedAbsurdlyDeepAreNotObjects) {
    const QString deep = u"{\"error\":"_s + QString(100000, u'[') + QString(100000, u']') + u'}';
    EXPECT_EQ(_extract_error(deep + u"\nplain"_s), u"plain"_s);
    EXPECT_FALSE(_output_object(deep).has_value());
    EXPECT_TRUE(_output_object(u"{\"a\":[[[[1]]]]}"_s).has_value());
}

// Matching ignores case, as Something Went Wrong shows. The not-found message needs both HTTP 404
// and a download; otherwise the raw text is shown after a prefix. Row order matters where text
// fits two rows: the first raw string names both an expired token and a failed authentication and
// gets the expiry message.
TEST(ErrorTranslation, RowsInOrder) {
    const struct {
        QString raw;
        bool download;
        QString message;
    } cases[] = {
        {u"Password token is expired; authentication failed"_s, false,
         u"Сессия Apple ID истекла — выйдите и войдите в аккаунт заново."_s},
        {u"Authentication failed: something went wrong"_s, false,
         u"Неверный логин или пароль Apple ID."_s},
        {u"item could not be found in the keyring"_s, true,
         u"Вход в Apple ID не выполнен — сначала войдите в аккаунт."_s},
        {u"License is required"_s, true,
         u"Для приложения требуется лицензия: сначала «купите» его (бесплатно) в App Store."_s},
        {u"received HTTP 503"_s, false,
         u"Серверы Apple временно недоступны. Попробуйте повторить позже."_s},
        {u"HTTP 404 Not Found"_s, true,
         u"Приложение не найдено в App Store (возможно, снято с продажи)."_s},
        {u"HTTP 404 Not Found"_s, false, u"Ошибка App Store: HTTP 404 Not Found"_s},
        {u"app not found"_s, false, u"Ошибка App Store: app not found"_s},
        {u"Something Went Wrong"_s, true,
         u"Apple вернула общую ошибку («something went wrong»). Попробуйте ещё раз."_s},
        {u"Странный ОТВЕТ"_s, false, u"Ошибка App Store: Странный ОТВЕТ"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_translate_error(c.raw, c.download), c.message) << c.raw.toStdString();
}

// A bare number with surrounding whitespace or leading zeros is read up to MAX_APP_STORE_ID, the
// qint64 maximum; 0, a sign, overflow and absent text give nullopt. In other text an id must be a
// whole word, any case, as in id42 but not xid42 or id42x, or an id= query item. An overflowing
// path id fails the whole parse instead of falling back to the id=5 query item.
TEST(AppStoreId, ParsesNumbersAndLinks) {
    const struct {
        std::optional<QString> text;
        std::optional<qint64> id;
    } cases[] = {
        {u"  389801252 \n"_s, 389801252},
        {u"0"_s, std::nullopt},
        {std::nullopt, std::nullopt},
        {u""_s, std::nullopt},
        {u"9223372036854775807"_s, MAX_APP_STORE_ID},
        {u"9223372036854775808"_s, std::nullopt},
        {u"12345678901234567890"_s, std::nullopt},
        {u"0000000000000000042"_s, 42}, // 19 digits
        {u"https://apps.apple.com/ru/app/example/id123456789"_s, 123456789},
        {u"https://apps.apple.com/app/example/id123456789?mt=8"_s, 123456789},
        {u"ID42"_s, 42},
        {u"see id42, please"_s, 42},
        {u"xid42"_s, std::nullopt},
        {u"id42x"_s, std::nullopt},
        {u"https://itunes.apple.com/app?id=42&mt=8"_s, 42},
        {u"https://example.com/?ID=77"_s, 77},
        {u"https://example.com/x/id12345678901234567890?id=5"_s, std::nullopt},
        {u"https://example.com/id0"_s, std::nullopt},
        {u"id 42"_s, std::nullopt},
        {u"-42"_s, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_app_store_id(c.text), c.id) << c.text.value_or(u"<absent>"_s).toStdString();
}

// Whitespace is trimmed and case kept; the rest must hold exactly one @ with text on both sides,
// no inner whitespace including no-break space, and at most 254 characters, or the result is
// empty.
TEST(AccountEmail, NormalForm) {
    const struct {
        QString value;
        QString normal;
    } cases[] = {
        {u"  User.Name@Example.COM \t"_s, u"User.Name@Example.COM"_s},
        {u"a@b"_s, u"a@b"_s},
        {u"почта@пример.рф"_s, u"почта@пример.рф"_s},
        {u"a@b@c"_s, u""_s},
        {u"@ab"_s, u""_s},
        {u"ab@"_s, u""_s},
        {u"a b@c"_s, u""_s},
        {u"a\u00A0b@c"_s, u""_s},
        {u"failed to log in as a@b"_s, u""_s},
        {QString(250, u'a') + u"@b.c"_s, QString(250, u'a') + u"@b.c"_s}, // 254
        {QString(251, u'a') + u"@b.c"_s, u""_s},                          // 255
        {u""_s, u""_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(normalize_account_email(c.value), c.normal) << c.value.toStdString();
}

// Wraps inner levels times, alternating an object under key x on even i with a one-element array
// on odd i; nest(v, 2) is [{"x": v}].
json nest(json inner, int levels) {
    for (int i = 0; i < levels; ++i)
        inner = (i % 2) ? json::array({inner}) : json{{"x", inner}};
    return inner;
}

// An address under the account keys beats the earlier name field, a value counts only if it
// normalises to an email, and the search reaches a value 16 containers deep but not 17.
TEST(AccountEmail, RecursiveSearchPrefersAccountKeysAndStopsAtDepth16) {
    const json preferred = json::parse(
        R"({"name":"x@y","accountName":"Иван","AppleIdInfo":{"primary":{"id":"me@icloud.com"}}})");
    EXPECT_EQ(_find_email(preferred), u"me@icloud.com"_s);
    EXPECT_EQ(_find_email(json::parse(R"({"z":"plain","other":["q@r"]})")), u"q@r"_s);
    EXPECT_EQ(_find_email(json::parse(R"({"email":"not an email"})")), u""_s);
    EXPECT_EQ(_find_email(nest("deep@x.y", 16)), u"deep@x.y"_s);
    EXPECT_EQ(_find_email(nest("deep@x.y", 17)), u""_s);
}

// Marker phrases match in any case and in either the raw error or the output; HTTP 5 followed by
// two digits and 429 are transient, 401 and 5x1 are not, and an auth failure stays non-transient
// even when the output repeats it.
TEST(TransientAnswers, MarkersAndAnyHttp5xx) {
    const struct {
        QString raw;
        QString output;
        bool transient;
    } cases[] = {
        {u"Something went wrong"_s, u""_s, true},
        {u"x"_s, u"HTTP 599 whatever"_s, true},
        {u"http 500"_s, u""_s, true},
        {u"http 5x1"_s, u""_s, false},
        {u"http 429"_s, u""_s, true},
        {u"http 401"_s, u""_s, false},
        {u"authentication failed"_s, u"{\"error\":\"authentication failed\"}"_s, false},
        {u"failed to unmarshal"_s, u""_s, true},
        {u"Connection Refused"_s, u""_s, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_is_transient_auth_error(c.raw, c.output), c.transient) << c.raw.toStdString();
}

} // namespace
