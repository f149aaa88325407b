/*
 * Implements the easing and colour helpers declared in ui_motion.h. blend_hex parses both colours
 * through channels, which accepts only "#" followed by six hex digits, then interpolates each
 * channel and writes it back as two upper-case hex digits.
 */
#include "ui_motion.h"

#include "error.h"

#include <algorithm>
#include <array>
#include <cmath>

using namespace Qt::StringLiterals;

namespace ui_motion {
namespace {

// Splits "#RRGGBB" into three 0 to 255 values in red, green, blue order; a wrong length or a
// missing "#" throws before any parsing.
std::array<int, 3> channels(const QString &color) {
    if (color.size() != 7 || color.front() != u'#')
        throw error::InvalidValue(u"Ожидались цвета в формате #RRGGBB"_s);
    std::array<int, 3> result{};
    for (int i = 0; i < 3; ++i) {
        const QString pair = color.mid(1 + 2 * i, 2);
        bool ok = false;
        result[static_cast<size_t>(i)] = pair.toInt(&ok, 16);
        // toInt accepts a sign or spaces; only two hex digits count.
        const bool digits = std::all_of(pair.begin(), pair.end(), [](QChar c) {
            return c.isDigit() || (c.toLower() >= u'a' && c.toLower() <= u'f');
        });
        if (!ok || !digits)
            throw error::InvalidValue(u"Ожидались цвета в формате #RRGGBB"_s);
    }
    return result;
}

} // namespace

double clamp01(double value) {
    return std::clamp(value, 0.0, 1.0);
}

double ease_out_cubic(double value) {
    // At 0.5 the rest is 0.5, so the result is 1 − 0.125 = 0.875; values outside 0 to 1 are
    // clamped first.
    const double rest = 1.0 - clamp01(value);
    return 1.0 - rest * rest * rest;
}

double pulse_amount(double phase) {
    // Phase 0 gives 0.5, π/2 gives 1 and 3π/2 gives 0.
    return (std::sin(phase) + 1.0) / 2.0;
}

QString blend_hex(const QString &start, const QString &end, double amount) {
    const std::array<int, 3> from = channels(start);
    const std::array<int, 3> to = channels(end);
    const double mix = clamp01(amount);
    QString result = u"#"_s;
    for (size_t i = 0; i < 3; ++i) {
        // nearbyint rounds halves to even in the default rounding mode.
        const auto channel = static_cast<int>(std::nearbyint(from[i] + (to[i] - from[i]) * mix));
        // Values below 16 would print as one hex digit; padding keeps two, so 10 becomes "0A".
        result += QString::number(channel, 16).rightJustified(2, u'0').toUpper();
    }
    return result;
}

} // namespace ui_motion
