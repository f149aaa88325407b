/*
 * Tests the updater's version parsing and ordering, its release-URL rules, the JSON manifest
 * parser's per-field and whole-body checks, the manifest size limit, the order in which checks
 * fail, the program constants and the refusal to launch an installer. Every case goes through
 * error_of, which returns either the UpdateError message or the OK marker, so one expected string
 * covers both success and the exact failure. The field and order tests start from manifest(),
 * which passes every check, and change one or several keys. When several keys are bad, the first
 * check in the parser's sequence decides the message.
 */
#include "test_helpers.h"
#include "updater.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace updater;
using updater_test::bytes;
using updater_test::error_of;
using updater_test::Json;

namespace {

// HOST carries no port. The URL cases append ports to it to test the port rule.
const QString HOST = u"https://"_s + UPDATE_HOST;
const QString BAD_URL = u"Ссылка на обновление не прошла проверку безопасности."_s;
const QString BAD_VERSION = u"Сервер вернул некорректную версию."_s;
const QString BAD_FILE = u"Сервер вернул некорректный файл обновления."_s;
const QString BAD_FILE_SIZE = u"Некорректный размер файла обновления."_s;
const QString BAD_SCHEMA = u"Версия формата обновления не поддерживается."_s;
const QString BAD_SIZE = u"Некорректный размер установщика."_s;
const QString BAD_DIGEST = u"Некорректная контрольная сумма обновления."_s;
const QString SIZE_RANGE = u"Размер обновления выходит за допустимые пределы."_s;
// Equals what error_of returns when nothing is thrown. It marks success and is not a message the
// updater produces.
const QString OK = u"<no error>"_s;

Json manifest() {
    return updater_test::valid_manifest(HOST);
}

// Missing groups are padded with 0 up to four. Leading zeros vanish because each group is read as
// a number, and a group may reach the largest unsigned 64-bit value.
TEST(VersionTuple, ReadsTwoToFourGroupsPaddedToFour) {
    const struct {
        QString text;
        VersionTuple tuple;
    } cases[] = {
        {u"2.1"_s, {2, 1, 0, 0}},
        {u"2.1.0"_s, {2, 1, 0, 0}},
        {u"2.1.0.1"_s, {2, 1, 0, 1}},
        {u"02.010.0003"_s, {2, 10, 3, 0}},
        {u"0.0"_s, {0, 0, 0, 0}},
        {u"18446744073709551615.1"_s, {18446744073709551615ULL, 1, 0, 0}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(_version_tuple(c.text), c.tuple) << c.text.toStdString();
}

TEST(VersionTuple, RefusesMalformedTexts) {
    for (const QString &text :
         {u""_s, u"2"_s, u"2."_s, u".2"_s, u"2..1"_s, u"2.1.0.0.0"_s, u"2.1a"_s, u"v2.1"_s,
          u"-2.1"_s, u"+2.1"_s, u" 2.1"_s, u"2.1 "_s, u"2.1\n"_s, u"2,1"_s, u"2.-1"_s, u"٢.١"_s,
          u"２.１"_s, u"18446744073709551616.0"_s})
        EXPECT_EQ(error_of([&] { _version_tuple(text); }), BAD_VERSION) << text.toStdString();
}

TEST(VersionTuple, ComparesGroupsAsNumbers) {
    EXPECT_GT(_version_tuple(u"2.10"_s), _version_tuple(u"2.9"_s));
    EXPECT_EQ(_version_tuple(u"2.1"_s), _version_tuple(u"2.1.0"_s));
    EXPECT_EQ(_version_tuple(u"2.1.01"_s), _version_tuple(u"2.1.1"_s));
    EXPECT_GT(_version_tuple(u"2.1.0.1"_s), _version_tuple(u"2.1.0"_s));
    EXPECT_LT(_version_tuple(u"2.1.9.9"_s), _version_tuple(u"2.2"_s));
}

// Scheme and host match case-insensitively, and an explicit :443 is allowed. The path must sit
// under a lower-case /releases/ and end in .exe; an upper-case file name and extension still pass,
// while /Releases/ does not.
TEST(ReleaseUrl, EachRuleRefusesAlone) {
    const QString path = u"/releases/Halcyrix-Setup-2.2.0.exe"_s;
    const struct {
        QString url;
        QString expected;
    } cases[] = {
        {HOST + path, OK},
        {HOST + u":443"_s + path, OK},
        {HOST + u"/releases/HALCYRIX-SETUP.EXE"_s, OK},
        {u"HTTPS://"_s + UPDATE_HOST.toUpper() + path, OK},
        // 1: scheme
        {u"http://"_s + UPDATE_HOST + path, BAD_URL},
        {u"ftp://"_s + UPDATE_HOST + path, BAD_URL},
        // 2: host
        {u"https://example.org"_s + path, BAD_URL},
        {u"https://"_s + UPDATE_HOST + u".example.org"_s + path, BAD_URL},
        {u"https:"_s + path, BAD_URL},
        // 3: user information
        {u"https://user@"_s + UPDATE_HOST + path, BAD_URL},
        {u"https://user:secret@"_s + UPDATE_HOST + path, BAD_URL},
        {u"https://:secret@"_s + UPDATE_HOST + path, BAD_URL},
        // 4: port
        {HOST + u":8443"_s + path, BAD_URL},
        {HOST + u":80"_s + path, BAD_URL},
        {HOST + u":abc"_s + path, BAD_URL},
        {HOST + u":99999"_s + path, BAD_URL},
        {HOST + u":-1"_s + path, BAD_URL},
        // 5: path
        {HOST + u"/downloads/Halcyrix-Setup.exe"_s, BAD_URL},
        {HOST + u"/releasesX.exe"_s, BAD_URL},
        {HOST + u"/releases/Halcyrix-Setup.msi"_s, BAD_URL},
        {HOST + u"/releases/Halcyrix-Setup.exe/"_s, BAD_URL},
        {HOST + u"/Releases/Halcyrix-Setup.exe"_s, BAD_URL},
        {HOST, BAD_URL},
        // 6: query and fragment
        {HOST + path + u"?x=1"_s, BAD_URL},
        {HOST + path + u"#top"_s, BAD_URL},
        {u""_s, BAD_URL},
        {u"not a url"_s, BAD_URL},
    };
    for (const auto &c : cases) {
        // The inner EXPECT_EQ runs only when no exception is thrown. It checks that an accepted
        // URL is returned unchanged.
        EXPECT_EQ(error_of([&] { EXPECT_EQ(_validate_release_url(c.url), c.url); }), c.expected)
            << c.url.toStdString();
    }
}

TEST(ParseManifest, ValidManifestGivesItsRecord) {
    const UpdateInfo info = _parse_manifest(bytes(manifest()));
    EXPECT_EQ(info.version, u"2.2.0"_s);
    EXPECT_EQ(info.url, HOST + u"/releases/Halcyrix-Setup-2.2.0.exe"_s);
    EXPECT_EQ(info.sha256, QString(64, u'a'));
    EXPECT_EQ(info.size, 1024);
    EXPECT_EQ(info.notes, u"Исправления."_s);
}

// Each case changes one field of a valid manifest (null removes it).
TEST(ParseManifest, FieldRules) {
    // 64 lower-case hex digits. The cases use them as is, upper-cased, padded with spaces, one
    // short and one long.
    const std::string digits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string upper = digits;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Read off the cases: schema must equal the number 1, and 1.0 counts, but "1" and true do not.
    // The version may be a string or a number giving at least two groups. Size accepts integers,
    // numeric strings with spaces or a plus sign, and fractional numbers within 1..524288000. A
    // string with a fraction or non-digits is a format fault (BAD_SIZE), while a well-formed value
    // outside the range is SIZE_RANGE.
    const struct {
        const char *key;
        Json value;
        QString expected;
    } cases[] = {
        {"schema", 2, BAD_SCHEMA},
        {"schema", "1", BAD_SCHEMA},
        {"schema", true, BAD_SCHEMA},
        {"schema", nullptr, BAD_SCHEMA},
        {"schema", 1.0, OK},
        {"version", "2.2", OK},
        {"version", " 2.2.0.1\t", OK},
        {"version", 2.2, OK},
        {"version", 3, BAD_VERSION},
        {"version", "2", BAD_VERSION},
        {"version", "2.2.0-beta", BAD_VERSION},
        {"version", true, BAD_VERSION},
        {"version", Json::array({2, 2}), BAD_VERSION},
        {"version", nullptr, BAD_VERSION},
        {"url", 5, BAD_URL},
        {"url", nullptr, BAD_URL},
        {"url", Json::object(), BAD_URL},
        {"sha256", upper, OK},
        {"sha256", "  " + digits + " ", OK},
        {"sha256", digits.substr(1), BAD_DIGEST},
        {"sha256", digits + "0", BAD_DIGEST},
        {"sha256", std::string(63, 'a') + "g", BAD_DIGEST},
        {"sha256", nullptr, BAD_DIGEST},
        {"size", "1024", OK},
        {"size", " 1024 ", OK},
        {"size", "+1024", OK},
        {"size", 1024.9, OK},
        {"size", 524288000, OK},
        {"size", 524288001, SIZE_RANGE},
        {"size", 0, SIZE_RANGE},
        {"size", nullptr, SIZE_RANGE},
        {"size", -1, SIZE_RANGE},
        {"size", 0.5, SIZE_RANGE},
        {"size", "-5", SIZE_RANGE},
        {"size", "99999999999999999999999", SIZE_RANGE},
        {"size", 1e300, SIZE_RANGE},
        {"size", 18446744073709551615ULL, SIZE_RANGE},
        {"size", "1024.5", BAD_SIZE},
        {"size", "12a", BAD_SIZE},
        {"size", "", BAD_SIZE},
        {"size", "1 024", BAD_SIZE},
        {"size", true, BAD_SIZE},
        {"size", Json::array({1024}), BAD_SIZE},
        {"notes", nullptr, OK},
        {"notes", 7, OK},
    };
    for (const auto &c : cases) {
        Json m = manifest();
        // A null value erases the key rather than storing JSON null, so these rows test a missing
        // field.
        if (c.value.is_null())
            m.erase(c.key);
        else
            m[c.key] = c.value;
        EXPECT_EQ(error_of([&] { _parse_manifest(bytes(m)); }), c.expected)
            << c.key << " = " << c.value.dump();
    }
}

// Non-string fields become text: the number 2.2 becomes "2.2", the digest is trimmed and
// lower-cased, and numeric notes become "7".
TEST(ParseManifest, TurnsFieldsIntoTheirTexts) {
    Json m = manifest();
    m["version"] = 2.2;
    m["sha256"] = " " + std::string(64, 'F') + " ";
    m["size"] = " 1024 ";
    m["notes"] = 7;
    UpdateInfo info = _parse_manifest(bytes(m));
    EXPECT_EQ(info.version, u"2.2"_s);
    EXPECT_EQ(info.sha256, QString(64, u'f'));
    EXPECT_EQ(info.size, 1024);
    EXPECT_EQ(info.notes, u"7"_s);

    // 1024.9 is cut to 1024, not rounded to 1025. Notes that are an array become empty text.
    m["size"] = 1024.9;
    m["notes"] = Json::array({"a", "b"});
    info = _parse_manifest(bytes(m));
    EXPECT_EQ(info.size, 1024);
    EXPECT_EQ(info.notes, u""_s);

    m.erase("notes");
    EXPECT_EQ(_parse_manifest(bytes(m)).notes, u""_s);
}

// 2001 emoji plus leading spaces and a trailing newline are trimmed, then cut to 2000 characters,
// giving 4000 UTF-16 units. A cut at 2000 units would give 1000 emoji. A cut in the middle of a
// pair would leave half a character, which endsWith would catch.
TEST(ParseManifest, NotesAreTrimmedAndCutByCharacters) {
    Json m = manifest();
    // Characters outside the basic plane take two UTF-16 units: the cut counts characters.
    std::string notes = "  ";
    for (int i = 0; i < 2001; ++i)
        notes += "😀";
    m["notes"] = notes + "\n";
    const QString cut = _parse_manifest(bytes(m)).notes;
    EXPECT_EQ(cut.size(), 4000);
    EXPECT_TRUE(cut.startsWith(u"😀"_s));
    EXPECT_TRUE(cut.endsWith(u"😀"_s));
}

// The empty body fails the size check before any parsing. Syntax errors, trailing text, invalid
// byte sequences and NaN are BAD_FILE. Well-formed JSON that is not an object, or an object
// without schema, gets to the schema check and fails there.
TEST(ParseManifest, WholeBodyRules) {
    const struct {
        QByteArray body;
        QString expected;
    } cases[] = {
        {"", BAD_FILE_SIZE},
        {"{", BAD_FILE},
        {"{} x", BAD_FILE},
        {"{\"schema\": 1, \"version\": \"2.2\xff\"}", BAD_FILE},
        {"{\"schema\": 1, \"notes\": \"\xc0\xaf\"}", BAD_FILE},
        {"{\"schema\": 1, \"notes\": \"\xed\xa0\x80\"}", BAD_FILE},
        {"\xff\xfe{}", BAD_FILE},
        {"{\"schema\": NaN}", BAD_FILE},
        {"[]", BAD_SCHEMA},
        {"\"text\"", BAD_SCHEMA},
        {"1", BAD_SCHEMA},
        {"null", BAD_SCHEMA},
        {"{}", BAD_SCHEMA},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_of([&] { _parse_manifest(c.body); }), c.expected) << c.body.toStdString();
}

// Nesting as deep as the size limit allows neither overflows the stack nor passes.
TEST(ParseManifest, DeepNestingIsHarmless) {
    const auto nested = [](qsizetype depth) {
        return QByteArray(depth, '[') + QByteArray(depth, ']');
    };
    // Half the limit in bracket pairs fills exactly 65536 bytes, an array nested 32768 deep. It
    // parses without overflow and is refused only because it is not an object.
    EXPECT_EQ(error_of([&] { _parse_manifest(nested(MAX_MANIFEST_BYTES / 2)); }), BAD_SCHEMA);
    Json m = manifest();
    m["version"] = "@";
    const QByteArray shell = bytes(m);
    // The version's value is swapped for the deepest nesting that still fits. The parser must get
    // through it and reach the version check to produce BAD_VERSION.
    const QByteArray body =
        QByteArray(shell).replace("\"@\"", nested((MAX_MANIFEST_BYTES - shell.size()) / 2));
    // Over the limit, the body would fail on size instead, and the test would prove nothing about
    // depth.
    ASSERT_LE(body.size(), MAX_MANIFEST_BYTES);
    EXPECT_EQ(error_of([&] { _parse_manifest(body); }), BAD_VERSION);
}

TEST(ParseManifest, SizeLimitIsExactly65536Bytes) {
    QByteArray body = bytes(manifest());
    // Trailing spaces are legal JSON whitespace, so padding changes only the size. 65536 bytes
    // pass, and one more byte fails before parsing.
    body += QByteArray(MAX_MANIFEST_BYTES - body.size(), ' ');
    ASSERT_EQ(body.size(), 65536);
    EXPECT_EQ(_parse_manifest(body).version, u"2.2.0"_s);
    EXPECT_EQ(error_of([&] { _parse_manifest(body + ' '); }), BAD_FILE_SIZE);
}

// With several faults the first step in order decides the message.
TEST(ParseManifest, ChecksRunInOrder) {
    // Unlike FieldRules, this overwrites several keys at once and never erases any.
    const auto with = [](std::initializer_list<std::pair<const char *, Json>> changes) {
        Json m = manifest();
        for (const auto &[key, value] : changes)
            m[key] = value;
        return bytes(m);
    };
    // The rows fix the check order: schema, url, size format, version, digest, then size range. A
    // size of 0 is well-formed, so in the last two rows its range fault loses to the version and
    // digest faults.
    const struct {
        QByteArray body;
        QString expected;
    } cases[] = {
        {with({{"schema", 2}, {"url", "http://x"}}), BAD_SCHEMA},
        {with({{"url", "http://x"}, {"size", "x"}, {"version", "x"}}), BAD_URL},
        {with({{"size", "x"}, {"version", "x"}, {"sha256", "x"}}), BAD_SIZE},
        {with({{"version", "x"}, {"sha256", "x"}, {"size", 0}}), BAD_VERSION},
        {with({{"sha256", "x"}, {"size", 0}}), BAD_DIGEST},
    };
    for (const auto &c : cases)
        EXPECT_EQ(error_of([&] { _parse_manifest(c.body); }), c.expected) << c.body.toStdString();
}

TEST(ParseManifest, IgnoresUnknownFieldsAndUsesTheLastDuplicate) {
    const QByteArray body =
        bytes(manifest()).chopped(1) + ",\"extra\":{\"deep\":[1,2,3]},\"size\":2048}";
    EXPECT_EQ(_parse_manifest(body).size, 2048);
}

// Pins values other tests depend on: 65536 in the size-limit test and 524288000 as the largest
// size accepted in FieldRules.
TEST(Constants, MatchTheProgram) {
    EXPECT_EQ(APP_VERSION, u"2.1.0"_s);
    EXPECT_EQ(USER_AGENT, u"Halcyrix/2.1.0 Windows-Updater"_s);
    EXPECT_EQ(MANIFEST_URL, u"https://"_s + UPDATE_HOST + u"/stable.json"_s);
    EXPECT_EQ(MAX_MANIFEST_BYTES, 65536);
    EXPECT_EQ(MAX_INSTALLER_BYTES, 524288000);
}

// Checked only outside Windows, where an existing file (this source) and a missing path get the
// same refusal. On Windows the body is empty.
TEST(LaunchInstaller, RefusesOutsideWindowsAndForMissingFiles) {
#ifndef Q_OS_WIN
    const QString only_windows = u"Установщик можно запустить только в Windows."_s;
    EXPECT_EQ(error_of([] { launch_installer(QStringLiteral(__FILE__)); }), only_windows);
    EXPECT_EQ(error_of([] { launch_installer(u"/no/such/Halcyrix-Setup-2.2.0.exe"_s); }),
              only_windows);
#endif
}

} // namespace
