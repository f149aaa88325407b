/*
 * Checks codepoints::count and codepoints::left on a table of texts. A surrogate pair counts as
 * one code point and is never split, while a lone surrogate counts as one on its own.
 */
#include "codepoints.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    QString text;
    qsizetype limit;
    qsizetype count;
    QString cut;
};

TEST(Codepoints, CountAndCutNeverSplitSurrogatePairs) {
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one code point, two UTF-16 units
    const QString lone_high(QChar(0xD83D));
    // For smile + smile + x, the text has 5 UTF-16 units but count gives 3. A limit of 1 keeps
    // both units of the first pair.
    const Case cases[] = {
        {QString(), 3, 0, QString()},
        {QStringLiteral("abc"), 0, 3, QString()},
        {QStringLiteral("abc"), 5, 3, QStringLiteral("abc")},
        {QString::fromUtf8("Привет"), 3, 6, QString::fromUtf8("При")},
        {smile + smile + QStringLiteral("x"), 1, 3, smile},
        {smile + smile + QStringLiteral("x"), 2, 3, smile + smile},
        {QStringLiteral("a") + lone_high, 2, 2, QStringLiteral("a") + lone_high},
        {lone_high + QStringLiteral("b"), 1, 2, lone_high},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(codepoints::count(c.text), c.count) << c.text.toStdString();
        EXPECT_EQ(codepoints::left(c.text, c.limit), c.cut) << c.text.toStdString();
    }
}

} // namespace
