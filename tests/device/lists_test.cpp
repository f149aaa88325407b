/*
 * Unit tests for the parsing helpers in device.h that work on Value trees without a simulator:
 * _find_apple_id_email, _user_app_rows and _cloud_app_rows. They fix the rules for accepting an
 * address, the search order and depth, field fallbacks and length caps, sort order, the
 * 20000-entry limit, and the errors for answers of the wrong shape.
 */
#include "device.h"
#include "printers.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using device::AppRow;
using device::Value;

namespace {

Value parse(const char *json) {
    return Value::parse(json);
}

// A value is accepted when it is a trimmed string with exactly one @, not first or last, and no
// blank inside. The 255-character string is refused while the 254-character one is accepted.
// Numbers, booleans and null give nullopt, and arrays are searched element by element.
TEST(FindAppleIdEmail, AcceptsOnlyOneInnerAtSignWithoutBlanks) {
    struct Case {
        Value value;
        std::optional<QString> expected;
    };
    const std::string longest = std::string(250, 'a') + "@b.ru"; // 255 characters
    const Case cases[] = {
        {Value("  anna@example.ru \n"), u"anna@example.ru"_s},
        {Value("@example.ru"), std::nullopt},
        {Value("anna@"), std::nullopt},
        {Value("a@b@c.ru"), std::nullopt},
        {Value("anna maria@example.ru"), std::nullopt},
        {Value("no-at-sign"), std::nullopt},
        {Value(longest), std::nullopt},
        {Value(longest.substr(1)), QString::fromStdString(longest.substr(1))},
        {Value(42), std::nullopt},
        {Value(true), std::nullopt},
        {Value(), std::nullopt},
        {parse(R"([1, "x", "found@in.list"])"), u"found@in.list"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(device::_find_apple_id_email(c.value), c.expected) << c.value.dump();
}

// Within one dictionary, a preferred key such as AppleID or StoreAccount wins over keys before it,
// including an address nested under an earlier key. If no preferred value yields an address, the
// other values are searched, nested ones included.
TEST(FindAppleIdEmail, PreferredKeyWordsAreSearchedFirst) {
    EXPECT_EQ(device::_find_apple_id_email(
                  parse(R"({"Other": "first@example.ru", "AppleID": "second@example.ru"})")),
              u"second@example.ru"_s);
    EXPECT_EQ(device::_find_apple_id_email(parse(R"({"Other": "first@example.ru", "Name": "x"})")),
              u"first@example.ru"_s);
    // A preferred key whose value holds nothing usable does not stop the second pass.
    EXPECT_EQ(device::_find_apple_id_email(
                  parse(R"({"UserName": "nobody", "Nested": {"x": "deep@example.ru"}})")),
              u"deep@example.ru"_s);
    EXPECT_EQ(device::_find_apple_id_email(
                  parse(R"({"Misc": {"LoginEmail": "a@b.ru"}, "StoreAccount": "c@d.ru"})")),
              u"c@d.ru"_s);
}

// Wraps `innermost` in `levels` single-element arrays; with 0 levels the value is returned as is.
Value nested(int levels, const Value &innermost) {
    Value value = innermost;
    for (int i = 0; i < levels; ++i)
        value = Value::array({value});
    return value;
}

// Sixteen wrapping arrays are still searched, seventeen are not. The second argument sets the
// starting depth, so starting at 17 finds nothing even for a plain address string.
TEST(FindAppleIdEmail, LooksSixteenLevelsDeepAndNoFurther) {
    EXPECT_EQ(device::_find_apple_id_email(nested(16, Value("a@b.ru"))), u"a@b.ru"_s);
    EXPECT_EQ(device::_find_apple_id_email(nested(17, Value("a@b.ru"))), std::nullopt);
    EXPECT_EQ(device::_find_apple_id_email(Value("a@b.ru"), 17), std::nullopt);
}

// The keys are bundle ids, and a value that is not a dictionary is skipped. The name comes from
// the trimmed CFBundleDisplayName, else CFBundleName, else the id. The version comes from
// CFBundleShortVersionString, else CFBundleVersion, else a dash. So "empty" gets name
// "com.example.empty" and version "7", while "noversion" gets the dash.
TEST(UserAppRows, FallbacksCleaningAndSkippedEntries) {
    const Value answer = parse(R"({
        "com.example.empty": {"CFBundleDisplayName": "", "CFBundleVersion": "7"},
        "com.example.full": {"CFBundleDisplayName": " Карты\t", "CFBundleName": "Maps",
                             "CFBundleShortVersionString": "2.1", "CFBundleVersion": "210"},
        "\u0001\u0002": {"CFBundleName": "Control"},
        "com.example.noversion": {"CFBundleName": "NoVersion", "CFBundleShortVersionString": ""},
        "com.example.notadict": "just a text"
    })");
    const std::vector<AppRow> expected = {
        {u"com.example.empty"_s, u"com.example.empty"_s, u"7"_s},
        {u"Control"_s, u"неизвестный.bundle"_s, u"—"_s},
        {u"NoVersion"_s, u"com.example.noversion"_s, u"—"_s},
        {u"Карты"_s, u"com.example.full"_s, u"2.1"_s},
    };
    EXPECT_EQ(device::_user_app_rows(answer), expected);
}

// The fields are cut to fixed lengths: the bundle id to 255, the name to 160 and the version to 64
// characters.
TEST(UserAppRows, LimitsOfTheFields) {
    const std::string id(300, 'i');
    const std::string name(200, 'n');
    const std::string version(100, 'v');
    Value answer = Value::object();
    answer[id] = {{"CFBundleDisplayName", name}, {"CFBundleVersion", version}};
    const std::vector<AppRow> rows = device::_user_app_rows(answer);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].bundle_id.size(), 255);
    EXPECT_EQ(rows[0].name.size(), 160);
    EXPECT_EQ(rows[0].version.size(), 64);
}

// The comparison ignores case, and equal names keep their input order: Beta, BETA and beta come
// out as b, d, f. The Cyrillic name sorts after all Latin ones.
TEST(UserAppRows, SortIgnoresLetterCaseAndIsStable) {
    const Value answer = parse(R"({
        "a": {"CFBundleName": "zeta"},
        "b": {"CFBundleName": "Beta"},
        "c": {"CFBundleName": "alpha"},
        "d": {"CFBundleName": "BETA"},
        "e": {"CFBundleName": "Яндекс"},
        "f": {"CFBundleName": "beta"},
        "g": {"CFBundleName": "Zorro"}
    })");
    std::vector<QString> ids;
    for (const AppRow &row : device::_user_app_rows(answer))
        ids.push_back(row.bundle_id);
    EXPECT_EQ(ids, (std::vector<QString>{u"c"_s, u"b"_s, u"d"_s, u"f"_s, u"a"_s, u"g"_s, u"e"_s}));
}

// Comparing by code point gives U+D7FF < U+FF21 < U+1F600, so the order is c, b, a.
TEST(UserAppRows, SortGoesByCodePointAboveTheBasicPlane) {
    // UTF-16 order would put the emoji's surrogates before U+FF41.
    const Value answer = parse(R"({
        "a": {"CFBundleName": "\ud83d\ude00"},
        "b": {"CFBundleName": "\uff21"},
        "c": {"CFBundleName": "\ud7ff"}
    })");
    std::vector<QString> ids;
    for (const AppRow &row : device::_user_app_rows(answer))
        ids.push_back(row.bundle_id);
    EXPECT_EQ(ids, (std::vector<QString>{u"c"_s, u"b"_s, u"a"_s}));
}

// Appends each entry straight to the object's underlying container instead of going through
// operator[]. The keys differ by index, so no duplicates arise.
Value generated(int count) {
    Value answer = Value::object();
    auto &members = static_cast<Value::object_t::Container &>(answer.get_ref<Value::object_t &>());
    for (int i = 0; i < count; ++i)
        members.emplace_back("com.example." + std::to_string(i), Value{{"CFBundleName", "App"}});
    return answer;
}

// Exactly 20000 rows pass; 20001 throws the "list too large" message.
TEST(UserAppRows, TwentyThousandEntriesAreTheLimit) {
    EXPECT_EQ(device::_user_app_rows(generated(20000)).size(), 20000u);
    try {
        device::_user_app_rows(generated(20001));
        FAIL() << "20001 entries accepted";
    } catch (const device::DeviceError &e) {
        EXPECT_EQ(e.message(), u"iPhone вернул слишком большой список приложений."_s);
    }
}

// An answer that is not an object gives the "invalid list" message.
TEST(UserAppRows, AnAnswerThatIsNoDictionaryIsRefused) {
    try {
        device::_user_app_rows(Value::array());
        FAIL();
    } catch (const device::DeviceError &e) {
        EXPECT_EQ(e.message(), u"iPhone вернул некорректный список приложений."_s);
    }
}

// A row is produced when the app is demoted, is a placeholder, or is missing from the answer
// without placeholders. IsPlaceholder 1 counts as set, while IsDemotedApp false and IsPlaceholder
// "" do not, so "only.in.a" qualifies only by its absence. A missing version gives a null string.
TEST(CloudAppRows, TheThreeConditions) {
    const Value with_placeholders = parse(R"({
        "demoted.in.both": {"CFBundleName": "Demoted", "IsDemotedApp": true, "CFBundleVersion": "1"},
        "placeholder": {"CFBundleName": "Placeholder", "IsPlaceholder": 1},
        "plain.in.both": {"CFBundleName": "Plain"},
        "only.in.a": {"CFBundleName": "Only A", "IsDemotedApp": false, "IsPlaceholder": ""},
        "not.a.dict": [1, 2]
    })");
    const Value without_placeholders =
        parse(R"({"demoted.in.both": {}, "plain.in.both": {}, "placeholder": {}})");
    const std::vector<AppRow> expected = {
        {u"Demoted"_s, u"demoted.in.both"_s, u"1"_s},
        {u"Only A"_s, u"only.in.a"_s, QString()},
        {u"Placeholder"_s, u"placeholder"_s, QString()},
    };
    EXPECT_EQ(device::_cloud_app_rows(with_placeholders, without_placeholders), expected);
}

// Both answers must be objects, and either one over 20000 entries is too large. 20000 entries in
// each pass and give no rows, since every entry is in both answers and none is flagged. The lambda
// then returns an empty string.
TEST(CloudAppRows, LimitsAndShapesOfBothAnswers) {
    const auto message = [](const Value &a, const Value &b) {
        try {
            device::_cloud_app_rows(a, b);
        } catch (const device::DeviceError &e) {
            return e.message();
        }
        return QString();
    };
    const QString malformed = u"iPhone вернул некорректный список облачных приложений."_s;
    const QString too_big = u"iPhone вернул слишком большой список облачных приложений."_s;
    EXPECT_EQ(message(Value::array(), Value::object()), malformed);
    EXPECT_EQ(message(Value::object(), Value("x")), malformed);
    EXPECT_EQ(message(generated(20001), Value::object()), too_big);
    EXPECT_EQ(message(Value::object(), generated(20001)), too_big);
    EXPECT_EQ(message(generated(20000), generated(20000)), QString());
}

} // namespace
