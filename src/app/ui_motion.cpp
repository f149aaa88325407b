#include "ui_motion.h"

#include <algorithm>

namespace ui_motion {

double clamp01(double value) {
    return std::clamp(value, 0.0, 1.0);
}

double ease_out_cubic(double value) {
    const double rest = 1.0 - clamp01(value);
    return 1.0 - rest * rest * rest;
}

} // namespace ui_motion
