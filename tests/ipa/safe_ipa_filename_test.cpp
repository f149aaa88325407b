/*
 * Table test of safe_ipa_filename. The expected names show runs of other characters collapsing to
 * one "_", and leading and trailing "_", "-" and "." being trimmed. "application" is used when
 * nothing is left, and the stem is cut to 160 characters before ".ipa" is added.
 */
#include "ipa_utils.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using ipa_utils::safe_ipa_filename;

namespace {

TEST(SafeIpaFilename, Table) {
    // bundle300 has 300 characters and keeps its first 160. cut_at_dot has 161, and its cut at 160
    // ends in ".", which is then dropped, leaving 159 "b"s.
    const QString bundle300 = u"com."_s + QString(296, u'a');
    const QString cut_at_dot = QString(159, u'b') + u".c"_s;
    const struct {
        std::optional<QString> identifier;
        QString expected;
    } cases[] = {
        {u""_s, u"application.ipa"_s},
        {std::nullopt, u"application.ipa"_s},
        {u" . .. . "_s, u"application.ipa"_s},
        {u"_-._-"_s, u"application.ipa"_s},
        {u"Приложение"_s, u"application.ipa"_s},
        {u"Моё приложение 2"_s, u"2.ipa"_s},
        {bundle300, bundle300.left(160) + u".ipa"_s},
        {u"app_123"_s, u"app_123.ipa"_s},
        {u"com.example.App-2"_s, u"com.example.App-2.ipa"_s},
        {u"  My App!! (v2) "_s, u"My_App_v2.ipa"_s},
        {u"a/b\\c:d*e?f\"g<h>i|j"_s, u"a_b_c_d_e_f_g_h_i_j.ipa"_s},
        {u"x\U0001F600y"_s, u"x_y.ipa"_s},
        {u"..hidden.."_s, u"hidden.ipa"_s},
        {cut_at_dot, QString(159, u'b') + u".ipa"_s},
        {QString(200, u'.') + u"z"_s, u"z.ipa"_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(safe_ipa_filename(c.identifier), c.expected)
            << c.identifier.value_or(u"<absent>"_s).toStdString();
}

} // namespace
