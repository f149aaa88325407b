// Busy state, progress display and the close sequence of the main window.
#include "app.h"
#include "ui_motion.h"

#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace app {
namespace {

// The bar runs from 0 to 1000 so fractions keep tenths of a percent; for example, 0.14 shows as
// 140.
constexpr int BAR_RANGE = 1000;
// The still fill that signals work when the moving indeterminate bar is not used.
constexpr double WORKING_FILL = 0.14;
// A glide takes about 8 × 18 ms = 144 ms, plus timer latency.
constexpr int GLIDE_STEPS = 8;
constexpr int GLIDE_INTERVAL_MS = 18;

} // namespace

void App::_show_bar_fraction(double fraction) {
    progress->setRange(0, BAR_RANGE);
    progress->setValue(static_cast<int>(std::lround(fraction * BAR_RANGE)));
}

void App::_show_bar_working() {
    // A (0, 0) range is QProgressBar's indeterminate mode, where the bar moves on its own.
    progress->setRange(0, 0);
}

// Four cases: busy with animations gives the moving bar; busy without animations gives the still
// WORKING_FILL bar; idle with no reported percentage gives an empty bar; idle after a reported
// percentage keeps that value, for example a full bar after an install.
void App::_set_busy(bool busy, const QString &status) {
    _busy = busy;
    for (QWidget *control :
         std::initializer_list<QWidget *>{refresh_btn, choose_btn, install_btn, apps_refresh_btn,
                                          delete_btn, cloud_refresh_btn, device_combo})
        control->setEnabled(!busy);
    // Without the App Store layer its controls stay disabled whatever the busy state says.
    for (QPushButton *control :
         {login_btn, logout_btn, cloud_install_btn, cloud_manual_btn, cloud_download_btn})
        control->setEnabled(!busy && store_available());
    // Stops any glide in flight so that it cannot overwrite the state set below.
    _cancel_after(_progress_after_id);
    if (busy && animations_enabled) {
        _progress_has_value = false;
        _progress_value = 0.0;
        _show_bar_fraction(0.0);
        _show_bar_working();
    } else if (busy) {
        _progress_has_value = false;
        _progress_value = WORKING_FILL;
        _show_bar_fraction(WORKING_FILL);
    } else if (!_progress_has_value) {
        _progress_value = 0.0;
        _show_bar_fraction(0.0);
    } else {
        _show_bar_fraction(_progress_value);
    }
    // An empty status leaves the current status text as it is.
    if (!status.isEmpty())
        status_var.set(status);
}

void App::_set_progress(int percent) {
    // Out-of-range input is clamped first: 150 becomes 1.0, -5 becomes 0.0, and 37 becomes 0.37.
    const double target = std::clamp(percent, 0, 100) / 100.0;
    _cancel_after(_progress_after_id);
    // Zero means "no known progress". It clears the value and, while busy with animations, returns
    // the bar to the moving indeterminate state.
    if (target == 0.0) {
        _progress_has_value = false;
        _progress_value = 0.0;
        _show_bar_fraction(0.0);
        if (_busy && animations_enabled)
            _show_bar_working();
        return;
    }
    _progress_has_value = true;
    if (!animations_enabled || closing()) {
        _progress_value = target;
        _show_bar_fraction(target);
        return;
    }
    // The glide starts from the value currently shown, so a new percentage that arrives mid-glide
    // continues smoothly from there.
    _show_bar_fraction(_progress_value);
    _glide_step(_progress_value, target, 0);
}

void App::_glide_step(double start, double target, int step) {
    if (closing() || !animations_enabled) {
        _cancel_after(_progress_after_id);
        return;
    }
    // The last step sets the exact target, so rounding in the eased steps never leaves the bar
    // short of it.
    if (step >= GLIDE_STEPS) {
        _progress_value = target;
        _show_bar_fraction(target);
        return;
    }
    // The eased fraction uses step/8, running 0, 1/8, … 7/8. Each step moves _progress_value,
    // which _set_progress and _stop_motion later read.
    _progress_value = start + (target - start) * ui_motion::ease_out_cubic(
                                                     static_cast<double>(step) / GLIDE_STEPS);
    _show_bar_fraction(_progress_value);
    _after(_progress_after_id, GLIDE_INTERVAL_MS,
           [this, start, target, step] { _glide_step(start, target, step + 1); });
}

void App::_stop_motion() {
    for (QTimer **slot : {&_window_fade_after_id, &_ambient_after_id, &_page_after_id,
                          &_status_flash_after_id, &_progress_after_id})
        _cancel_after(*slot);
    // Restores full opacity so that a fade cut short does not leave the window translucent.
    root->setWindowOpacity(1.0);
    _rest_motion_colors();
    if (_current_page) {
        // Puts the current page back at offset 0, ending any slide in progress.
        _place_page(_pages.at(*_current_page), 0);
        _apply_nav_state(*_current_page);
    }
    _show_bar_fraction(_progress_value);
    // A still, partly filled bar says "working" without motion.
    if (_busy && !_progress_has_value) {
        _progress_value = WORKING_FILL;
        _show_bar_fraction(WORKING_FILL);
    }
}

void App::_on_close() {
    if (closing())
        return;
    _close_now();
}

void App::_close_now() {
    _stop_motion();
    // The reflow timer is not in _stop_motion's list, so it is cancelled here before the base
    // class closes the window.
    _cancel_after(_reflow_after_id);
    app_legacy::App::_on_close();
}

} // namespace app
