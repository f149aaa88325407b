// The window's motion: fade-in, ambient pulse, status flash, the switch that turns it off.
#include "app.h"
#include "palette.h"
#include "ui_motion.h"
#include "ui_parts.h"
#include "ui_preferences.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QTimer>
#include <cmath>

using namespace Qt::StringLiterals;

namespace app {
namespace {

// Frames in the window fade-in and the status flash. At 16 ms each, a full transition takes about
// 14 × 16 = 224 ms.
constexpr int TRANSITION_STEPS = 14;
constexpr int TRANSITION_INTERVAL_MS = 16;
// Period of the ambient pulse loop.
constexpr int AMBIENT_INTERVAL_MS = 130;
// Phase added per ambient tick. While busy the step is 0.49 instead of 0.23, so the pulse runs a
// bit over twice as fast.
constexpr double IDLE_PHASE_STEP = 0.23;
constexpr double BUSY_PHASE_STEP = 0.49;
const QString LOGO_PEAK = u"#B0FFAA"_s;
const QString DOT_FLOOR_IDLE = u"#477D4D"_s;
const QString DOT_FLOOR_BUSY = u"#315538"_s;
const QString KNOB_HOVER = u"#D9E3DB"_s;

QString logo_sheet(const QString &fill) {
    return u"background: %1; color: %2; border-radius: 10px;"_s.arg(fill, ON_ACCENT);
}

void set_text_color(QLabel *label, const QString &color) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(color));
    label->setPalette(palette);
}

// Opacity is kept in 1/255 steps; anything further off means the platform ignored it.
bool apply_opacity(QWidget *window, double opacity) {
    window->setWindowOpacity(opacity);
    return std::abs(window->windowOpacity() - opacity) <= 1.0 / 255.0;
}

// Maps steps 0 to TRANSITION_STEPS onto 0 to 1 before easing. Step 7 gives an input of 0.5.
double eased_step(int step) {
    return ui_motion::ease_out_cubic(static_cast<double>(step) / TRANSITION_STEPS);
}

// An on/off switch: a rounded track with a knob, then the text.
class Switch : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

    // Width is the track, the gap and the text's advance. Height is fixed at 22.
    QSize sizeHint() const override {
        return {TRACK_W + GAP + fontMetrics().horizontalAdvance(text()), 22};
    }

protected:
    // The whole widget rectangle counts as the button, so a click on the text toggles it too.
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

    void paintEvent(QPaintEvent *) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The track is centred vertically. At a height of 22, top is (22 - 20) / 2 = 1.
        const int top = (height() - TRACK_H) / 2;
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(isChecked() ? ACCENT : LINE));
        painter.drawRoundedRect(QRectF(0, top, TRACK_W, TRACK_H), TRACK_H / 2.0, TRACK_H / 2.0);
        // The knob is 16 px (20 - 4), inset 2 px. Checked puts it at x = 36 - 16 - 2 = 18,
        // unchecked at 2.
        const int knob = TRACK_H - 4;
        const int knob_x = isChecked() ? TRACK_W - knob - 2 : 2;
        painter.setBrush(QColor(underMouse() ? KNOB_HOVER : TEXT));
        painter.drawEllipse(QRectF(knob_x, top + 2, knob, knob));
        painter.setPen(QColor(TEXT));
        painter.setFont(font());
        // The text starts at x = 44, right after the track and the gap, and takes the remaining
        // width.
        painter.drawText(QRect(TRACK_W + GAP, 0, width() - TRACK_W - GAP, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text());
    }

private:
    static constexpr int TRACK_W = 36;
    static constexpr int TRACK_H = 20;
    static constexpr int GAP = 8;
};

} // namespace

void App::_init_motion() {
    // Every status write goes through _on_status_text_changed, which drives the flash.
    status_var.on_write([this](const QString &) { _on_status_text_changed(); });
    if (animations_enabled)
        _window_alpha_supported = apply_opacity(root, 0.0);
}

QWidget *App::_build_motion_setting(QWidget *parent) {
    auto *setting = new QWidget(parent);
    auto *column = ui::vbox(setting, {}, 3);
    animations_switch = new Switch(u"Плавные анимации"_s, setting);
    animations_switch->setFont(ui::make_font(10, true));
    animations_switch->setCursor(Qt::PointingHandCursor);
    animations_switch->setFocusPolicy(Qt::NoFocus);
    animations_switch->setChecked(animations_enabled);
    // The click goes through the _ui wrapper to _toggle_animations. The switch takes no focus, so
    // it keeps none after a click.
    connect(animations_switch, &QCheckBox::clicked, this, _ui([this] { _toggle_animations(); }));
    column->addWidget(animations_switch);
    auto *hint = ui::label(setting, u"Можно отключить на слабом компьютере."_s, TEXT3,
                           ui::make_font(10), true);
    hint->setContentsMargins(32, 0, 0, 0);
    column->addWidget(hint);
    return setting;
}

void App::_start_motion(bool initial) {
    if (!animations_enabled || closing())
        return;
    // The ambient loop starts only when no tick is scheduled, so repeated calls do not run two
    // loops.
    if (!_ambient_after_id)
        _ambient_motion_tick();
    if (initial && _window_alpha_supported)
        _animate_window_in();
}

void App::_animate_window_in() {
    _cancel_after(_window_fade_after_id);
    _fade_step(0);
}

// Each step schedules the next under _window_fade_after_id. It stops when the window closes, when
// animations are off, or when opacity is not applied; that last case also clears
// _window_alpha_supported.
void App::_fade_step(int step) {
    if (closing() || !animations_enabled) {
        _cancel_after(_window_fade_after_id);
        return;
    }
    if (!apply_opacity(root, eased_step(step))) {
        _window_alpha_supported = false;
        _cancel_after(_window_fade_after_id);
        return;
    }
    if (step >= TRANSITION_STEPS) {
        // The last step sets exactly 1.0, whatever the eased value gave.
        root->setWindowOpacity(1.0);
        return;
    }
    _after(_window_fade_after_id, TRANSITION_INTERVAL_MS, [this, step] { _fade_step(step + 1); });
}

void App::_ambient_motion_tick() {
    if (closing() || !animations_enabled) {
        _cancel_after(_ambient_after_id);
        return;
    }
    _motion_phase += _busy ? BUSY_PHASE_STEP : IDLE_PHASE_STEP;
    const double amount = ui_motion::pulse_amount(_motion_phase);
    brand_logo->setStyleSheet(
        logo_sheet(ui_motion::blend_hex(ACCENT_HOVER, LOGO_PEAK, 0.18 + 0.38 * amount)));
    set_text_color(status_dot,
                   ui_motion::blend_hex(_busy ? DOT_FLOOR_BUSY : DOT_FLOOR_IDLE, ACCENT, amount));
    _after(_ambient_after_id, AMBIENT_INTERVAL_MS, [this] { _ambient_motion_tick(); });
}

void App::_on_status_text_changed() {
    // Closing has put the label at rest already, and it may be gone.
    if (!status_label || closing())
        return;
    // Any status write restarts the flash from step 0, cancelling a flash still running.
    _cancel_after(_status_flash_after_id);
    if (!animations_enabled) {
        set_text_color(status_label, TEXT2);
        return;
    }
    _flash_step(0);
}

void App::_flash_step(int step) {
    if (closing() || !animations_enabled) {
        _cancel_after(_status_flash_after_id);
        return;
    }
    if (step >= TRANSITION_STEPS) {
        set_text_color(status_label, TEXT2);
        return;
    }
    // The colour starts at ACCENT and moves toward TEXT2 as the eased step rises. The final step
    // sets TEXT2 exactly.
    set_text_color(status_label, ui_motion::blend_hex(ACCENT, TEXT2, eased_step(step)));
    _after(_status_flash_after_id, TRANSITION_INTERVAL_MS, [this, step] { _flash_step(step + 1); });
}

// Sets the static colours of the logo, dot and status label with no blending.
void App::_rest_motion_colors() {
    brand_logo->setStyleSheet(logo_sheet(ACCENT));
    set_text_color(status_dot, ACCENT);
    set_text_color(status_label, TEXT2);
}

void App::_toggle_animations() {
    // The preference is saved before anything changes. If saving throws either caught type, the
    // switch is set back and animations_enabled stays as it was.
    const bool requested = animations_switch->isChecked();
    const bool previous = animations_enabled;
    const auto refuse = [&](const char *text) {
        animations_switch->setChecked(previous);
        dialogs().error(u"Не удалось сохранить настройку"_s, QString::fromUtf8(text));
    };
    try {
        ui_preferences::save_animations_enabled(requested);
    } catch (const std::runtime_error &e) {
        refuse(e.what());
        return;
    } catch (const std::invalid_argument &e) {
        refuse(e.what());
        return;
    }
    animations_enabled = requested;
    if (requested) {
        _start_motion();
        // While busy without a known progress value, the bar is reset to 0 and put into its
        // working display.
        if (_busy && !_progress_has_value) {
            _progress_value = 0.0;
            _show_bar_fraction(0.0);
            _show_bar_working();
        }
    } else {
        _stop_motion();
    }
    // The confirmation is written only when idle, so a running job's status text is not replaced.
    if (!_busy)
        status_var.set(requested ? u"Плавные анимации включены."_s
                                 : u"Плавные анимации отключены."_s);
}

} // namespace app
