/*
 * Tests the app_search helpers against a fixed three-row table. Each filter case runs filter_rows
 * over ROWS and compares the names of the surviving rows in order. The normalise case feeds raw
 * string lists and compares the AppRow values that come back.
 */
#include "app_search.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using app_legacy::AppRow;

namespace {

// The rows mix Cyrillic, Latin and ß text so the cases can exercise case folding across scripts;
// each row's fields are name, dotted package id and version.
const std::vector<AppRow> ROWS = {
    {u"Яндекс Карты"_s, u"ru.yandex.maps"_s, u"18.2"_s},
    {u"Spotify"_s, u"com.spotify.client"_s, u"8.9"_s},
    {u"Straße"_s, u"de.example.strasse"_s, u"1.0"_s},
};

// Keeps only the names, in row order, so EXPECT_EQ checks the order of the matches as well as
// which rows matched.
std::vector<QString> names(const std::vector<AppRow> &rows) {
    std::vector<QString> out;
    for (const AppRow &row : rows)
        out.push_back(row.name);
    return out;
}

TEST(AppSearch, FilterKeepsRowsMatchingEveryTermAcrossFields) {
    struct Case {
        std::optional<QString> query;
        std::vector<QString> expected;
    };
    // A nullopt or all-blank query keeps every row; "maps 18.2" keeps only the first row because
    // "maps" matches its id and "18.2" its version.
    const std::vector<Case> cases = {
        {std::nullopt, {u"Яндекс Карты"_s, u"Spotify"_s, u"Straße"_s}},
        {u"   \t "_s, {u"Яндекс Карты"_s, u"Spotify"_s, u"Straße"_s}},
        {u"YANDEX карты"_s, {u"Яндекс Карты"_s}}, // one term per field, any case
        {u"yandex spotify"_s, {}},                // terms must all match the same row
        {u"  SPOT   client "_s, {u"Spotify"_s}},  // blank runs split terms
        {u"8.9"_s, {u"Spotify"_s}},               // the version counts
        {u"STRASSE"_s, {u"Straße"_s}},            // full case folding of ß
        {u"карты ru.yandex"_s, {u"Яндекс Карты"_s}},
        {u"maps 18.2"_s, {u"Яндекс Карты"_s}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(names(app_search::filter_rows(ROWS, c.query)), c.expected)
            << c.query.value_or(u"<none>"_s).toStdString();
}

TEST(AppSearch, NormaliseDropsShortRowsAndEmptiesFalseValues) {
    const std::vector<QStringList> raw = {
        {u"A"_s, u"a.b"_s, u"1"_s, u"extra"_s},
        {u"short"_s, u"row"_s},
        {},
        {u"0"_s, u"c.d"_s, u"false"_s},
    };
    // The two-field row and the empty list are dropped, the four-field row keeps its first three
    // fields, and "0" and "false" become empty while "c.d" is kept.
    const std::vector<AppRow> expected = {{u"A"_s, u"a.b"_s, u"1"_s}, {{}, u"c.d"_s, {}}};
    EXPECT_EQ(app_search::normalise_rows(raw), expected);
}

} // namespace
