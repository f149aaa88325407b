#pragma once

// Pure easing helpers for the window's motion.
namespace ui_motion {

// `value` limited to 0.0 … 1.0.
double clamp01(double value);

// 1 − (1 − c)³ with c = clamp01(v): fast start, soft stop.
double ease_out_cubic(double value);

} // namespace ui_motion
