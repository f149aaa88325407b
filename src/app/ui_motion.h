#pragma once

#include <QString>

// Pure easing and colour helpers for the window's motion.
namespace ui_motion {

// `value` limited to 0.0 … 1.0.
double clamp01(double value);

// 1 − (1 − c)³ with c = clamp01(v): fast start, soft stop.
double ease_out_cubic(double value);

// (sin p + 1) / 2: the breathing amount for phase `phase` (radians), within 0 … 1.
double pulse_amount(double phase);

// Mixes two "#RRGGBB" colours; `amount` is clamped to 0 … 1, channels round halves to even
// and the result is upper-case. Throws error::InvalidValue for a malformed colour.
QString blend_hex(const QString &start, const QString &end, double amount);

} // namespace ui_motion
