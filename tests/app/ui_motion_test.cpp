/*
 * Checks ui_motion's pure helpers: clamped cubic ease-out, the range of pulse_amount, hex colour
 * blending with its rounding and clamping, and the rejection of malformed colours with
 * error::InvalidValue and a fixed message.
 */
#include "error.h"
#include "ui_motion.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace ui_motion;

TEST(UiMotion, EaseOutCubic) {
    const std::pair<double, double> cases[] = {
        {-1.0, 0.0}, {0.0, 0.0}, {0.5, 0.875}, {1.0, 1.0}, {2.0, 1.0}};
    for (const auto &[in, out] : cases)
        EXPECT_DOUBLE_EQ(ease_out_cubic(in), out) << in;
}

TEST(UiMotion, PulseAmountStaysWithinZeroAndOne) {
    EXPECT_DOUBLE_EQ(pulse_amount(0.0), 0.5);
    EXPECT_NEAR(pulse_amount(0.23), 0.614, 0.001);
    // Samples every 0.07 across −20 to 20 and requires every value to lie within [0, 1].
    for (double phase = -20.0; phase < 20.0; phase += 0.07) {
        EXPECT_GE(pulse_amount(phase), 0.0);
        EXPECT_LE(pulse_amount(phase), 1.0);
    }
}

TEST(UiMotion, BlendHex) {
    struct Case {
        QString start, end;
        double amount;
        QString expected;
    };
    // The output is upper case even for lower-case input, and amounts outside [0, 1] are clamped:
    // 2.0 gives the end colour and −1.0 the start colour.
    const Case cases[] = {
        {u"#000000"_s, u"#FFFFFF"_s, 0.5, u"#808080"_s},
        {u"#000000"_s, u"#010101"_s, 0.5, u"#000000"_s}, // 0.5 → 0
        {u"#000000"_s, u"#030303"_s, 0.5, u"#020202"_s}, // 1.5 → 2
        {u"#000000"_s, u"#050505"_s, 0.5, u"#020202"_s}, // 2.5 → 2
        {u"#abcdef"_s, u"#abcdef"_s, 0.3, u"#ABCDEF"_s},
        {u"#000000"_s, u"#102030"_s, 2.0, u"#102030"_s},
        {u"#102030"_s, u"#000000"_s, -1.0, u"#102030"_s},
        // The first idle pulse tick: phase 0.23.
        {u"#5EEB6B"_s, u"#B0FFAA"_s, 0.18 + 0.38 * pulse_amount(0.23), u"#80F385"_s},
        {u"#477D4D"_s, u"#7CFF77"_s, pulse_amount(0.23), u"#68CD67"_s},
        // The logo's bounds: amounts 0.18 (a = 0) and 0.56 (a = 1).
        {u"#5EEB6B"_s, u"#B0FFAA"_s, 0.18, u"#6DEF76"_s},
        {u"#5EEB6B"_s, u"#B0FFAA"_s, 0.56, u"#8CF68E"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(blend_hex(c.start, c.end, c.amount), c.expected)
            << c.start.toStdString() << " " << c.end.toStdString() << " " << c.amount;
}

TEST(UiMotion, BlendHexRefusesMalformedColours) {
    const QString bad[] = {u"#00000"_s,  u"000000"_s,  u"#0000000"_s, u"#GG0000"_s,
                           u"#-10000"_s, u"# 10000"_s, u""_s,         u"#0x0000"_s};
    for (const QString &color : bad) {
        // Each bad string is tried as the start and as the end; a call that returns normally is a
        // failure, and a throw must carry the fixed message.
        for (const auto &[start, end] : {std::pair{color, u"#000000"_s}, {u"#000000"_s, color}}) {
            try {
                blend_hex(start, end, 0.5);
                ADD_FAILURE() << "accepted " << color.toStdString();
            } catch (const error::InvalidValue &e) {
                EXPECT_EQ(e.message(), u"Ожидались цвета в формате #RRGGBB"_s);
            }
        }
    }
}
