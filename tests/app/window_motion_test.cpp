/*
 * Checks the window's motion effects: the saved animation preference, the idle pulse, page slides,
 * the status flash, the opening fade and the progress glide. Each test builds a Fixture, which
 * gives the window a private data folder and scripted dialogs. It then calls the window's private
 * methods directly and polls their results with QTRY_* macros. A timer member that is non-null
 * means an effect is still scheduled, and nullptr means it has stopped, which is how most tests
 * tell motion from rest.
 */
#include "error.h"
#include "palette.h"
#include "ui_preferences.h"
#include "window_motion_fixture.h"

#include <QCheckBox>
#include <QDir>
#include <QProgressBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using app::ACCENT;
using app::TEXT2;
using motiontest::Fixture;
using motiontest::text_color;

namespace {

// Gives the horizontal offset of a page's outer widget in the page container. The tests read 0 as
// the page at rest and a positive value as a slide still under way.
int page_x(const app::App &w, const QString &name) {
    return w._pages.at(name)->outer()->x();
}

} // namespace

// Passing nullopt for animations leaves the choice to the preference saved before construction.
// For both false and true, the window flag, the switch state and whether the ambient timer is
// scheduled must all follow that stored value.
TEST(WindowMotion, ThePreferenceIsReadBeforeTheWindowIsBuilt) {
    for (const bool stored : {false, true}) {
        Fixture f(std::nullopt, true, stored);
        EXPECT_EQ(f.w().animations_enabled, stored);
        EXPECT_EQ(f.w().animations_switch->isChecked(), stored);
        EXPECT_EQ(f.w().animations_switch->text(), u"Плавные анимации"_s);
        EXPECT_EQ(f.w()._ambient_after_id != nullptr, stored);
    }
}

// With process=false the event loop has not run yet, so the first values checked are the ones set
// during construction, before any timer tick. Once later ticks push the phase past 0.3, entering
// the busy state must make the next step exactly 0.49 larger than the phase seen just before it.
TEST(WindowMotion, TheFirstIdlePulseTick) {
    Fixture f(true, false);
    app::App &w = f.w();
    EXPECT_DOUBLE_EQ(w._motion_phase, 0.23);
    EXPECT_TRUE(w.brand_logo->styleSheet().contains(u"#80F385"_s))
        << w.brand_logo->styleSheet().toStdString();
    EXPECT_EQ(text_color(w.status_dot), u"#68CD67"_s);
    ASSERT_NE(w._ambient_after_id, nullptr);
    QTRY_VERIFY(w._motion_phase > 0.3);
    w._set_busy(true);
    const double before = w._motion_phase;
    QTRY_VERIFY(w._motion_phase > before);
    EXPECT_NEAR(w._motion_phase - before, 0.49, 1e-9) << "the busy step";
}

// A new slide starts its page 24 pixels from rest. A second switch 50 ms later must hide the first
// page at once and start the offset again for the new page. The single page timer must end cleared
// and must not be left on the interrupted slide.
TEST(WindowMotion, TwoPageSwitchesFiftyMsApartEndWithTheSecondPageAtRest) {
    Fixture f(true);
    app::App &w = f.w();
    w._show_page(u"cloud"_s);
    EXPECT_EQ(page_x(w, u"cloud"_s), 24);
    QTest::qWait(50);
    EXPECT_GT(page_x(w, u"cloud"_s), 0) << "still sliding";
    w._show_page(u"apple"_s);
    EXPECT_EQ(page_x(w, u"apple"_s), 24);
    EXPECT_TRUE(w._pages.at(u"cloud"_s)->outer()->isHidden());
    QTRY_COMPARE(page_x(w, u"apple"_s), 0);
    QTRY_COMPARE(w._page_after_id, nullptr);
}

// With animations off, every effect reaches its final state within the call. The page rests at x
// 0, the status keeps TEXT2 with no flash or ambient timer, and the busy bar is determinate at a
// fixed 140 of 1000. The window also stays fully opaque.
TEST(WindowMotion, WithMotionOffEverythingRests) {
    Fixture f(false);
    app::App &w = f.w();
    w._show_page(u"cloud"_s);
    EXPECT_EQ(page_x(w, u"cloud"_s), 0);
    w.status_var.set(u"Готово"_s);
    EXPECT_EQ(text_color(w.status_label), TEXT2);
    EXPECT_EQ(w._status_flash_after_id, nullptr);
    EXPECT_EQ(w._ambient_after_id, nullptr);
    w._set_busy(true);
    EXPECT_EQ(w.progress->maximum(), 1000);
    EXPECT_EQ(w.progress->value(), 140);
    EXPECT_DOUBLE_EQ(w.root->windowOpacity(), 1.0);
}

// Setting the same text twice still flashes both times, so the flash follows each write to
// status_var and not a change of value. Each round waits for the flash timer to clear and the
// colour to return to TEXT2.
TEST(WindowMotion, EveryStatusWriteFlashesAlsoAnEqualText) {
    Fixture f(true);
    app::App &w = f.w();
    for (int round = 0; round < 2; ++round) {
        w.status_var.set(u"Тот же текст"_s);
        EXPECT_EQ(text_color(w.status_label), ACCENT) << round;
        EXPECT_NE(w._status_flash_after_id, nullptr);
        QTRY_COMPARE(w._status_flash_after_id, nullptr);
        EXPECT_EQ(text_color(w.status_label), TEXT2);
    }
}

// The fade can only be observed if the platform applies window opacity, hence the ASSERT. Clicking
// the switch mid-fade must clear the fade timer and set opacity to 1 right away. The 40 ms wait
// checks that no late tick lowers it again.
TEST(WindowMotion, SwitchingOffDuringTheFadeLeavesTheWindowOpaque) {
    Fixture f(true, false);
    app::App &w = f.w();
    ASSERT_TRUE(w._window_alpha_supported) << "the offscreen platform keeps the opacity";
    ASSERT_NE(w._window_fade_after_id, nullptr);
    EXPECT_LT(w.root->windowOpacity(), 1.0);
    w.animations_switch->click();
    EXPECT_FALSE(w.animations_enabled);
    EXPECT_EQ(w._window_fade_after_id, nullptr);
    EXPECT_DOUBLE_EQ(w.root->windowOpacity(), 1.0);
    QTest::qWait(40);
    EXPECT_DOUBLE_EQ(w.root->windowOpacity(), 1.0);
}

TEST(WindowMotion, TheFadeEndsFullyOpaque) {
    Fixture f(true);
    QTRY_COMPARE(f.w()._window_fade_after_id, nullptr);
    EXPECT_DOUBLE_EQ(f.w().root->windowOpacity(), 1.0);
}

// When busy with no progress reported, the bar is indeterminate (maximum 0). Turning motion off
// swaps it for the static fill and saves the preference. Turning motion on brings back the
// indeterminate bar and the ambient timer but must not replay the opening fade, and neither toggle
// may show a dialog.
TEST(WindowMotion, TogglingWhileBusyWithoutAProgressValue) {
    Fixture f(true);
    app::App &w = f.w();
    w._set_busy(true);
    ASSERT_EQ(w.progress->maximum(), 0) << "running bar";
    w.animations_switch->click();
    EXPECT_FALSE(w.animations_enabled);
    EXPECT_EQ(w.progress->maximum(), 1000);
    EXPECT_EQ(w.progress->value(), 140);
    EXPECT_EQ(w._ambient_after_id, nullptr);
    EXPECT_EQ(text_color(w.status_label), TEXT2);
    EXPECT_EQ(text_color(w.status_dot), ACCENT);
    EXPECT_TRUE(w.brand_logo->styleSheet().contains(ACCENT));
    EXPECT_FALSE(ui_preferences::load_animations_enabled());

    w.animations_switch->click();
    EXPECT_TRUE(w.animations_enabled);
    EXPECT_EQ(w.progress->maximum(), 0) << "the running bar starts again";
    EXPECT_NE(w._ambient_after_id, nullptr);
    EXPECT_EQ(w._window_fade_after_id, nullptr) << "no second fade";
    EXPECT_TRUE(ui_preferences::load_animations_enabled());
    EXPECT_TRUE(f.dialogs->shown.empty());
}

// _set_progress takes a percent and the bar runs from 0 to 1000, so 60 shows as 600 once the glide
// ends. A real value survives toggling in both directions. Switching off mid-glide clears the
// glide timer and freezes the bar where it stood, which the 200 ms wait confirms.
TEST(WindowMotion, TogglingWhileBusyKeepsARealProgressValue) {
    Fixture f(true);
    app::App &w = f.w();
    w._set_busy(true);
    w._set_progress(60);
    QTRY_COMPARE(w.progress->value(), 600);
    w.animations_switch->click();
    EXPECT_EQ(w.progress->value(), 600);
    w.animations_switch->click();
    EXPECT_EQ(w.progress->maximum(), 1000);
    EXPECT_EQ(w.progress->value(), 600);

    // A glide under way stops where it is.
    w._set_progress(100);
    QTRY_VERIFY(w.progress->value() > 600);
    w.animations_switch->click();
    const int stopped = w.progress->value();
    EXPECT_EQ(w._progress_after_id, nullptr);
    QTest::qWait(200);
    EXPECT_EQ(w.progress->value(), stopped);
}

// When idle, the toggle reports itself on the status line. The file check pins the exact bytes
// written, including indentation and no trailing newline. The "off" message is shown without a
// flash and the "on" message with one.
TEST(WindowMotion, TogglingWhenIdleSaysSo) {
    Fixture f(true);
    app::App &w = f.w();
    w.animations_switch->click();
    EXPECT_EQ(w.status_var.get(), u"Плавные анимации отключены."_s);
    EXPECT_EQ(text_color(w.status_label), TEXT2);
    EXPECT_EQ(testsupport::read_file(ui_preferences::preferences_path()),
              QByteArray("{\n  \"version\": 1,\n  \"animations_enabled\": false\n}"));
    w.animations_switch->click();
    EXPECT_EQ(w.status_var.get(), u"Плавные анимации включены."_s);
    EXPECT_EQ(text_color(w.status_label), ACCENT) << "the flash starts";
}

// A directory made at the preferences file path makes every save fail. Calling the save directly
// first captures the exact OsError text the window should show. The click must then roll back
// fully: switch checked, animations on, ambient timer alive and status unchanged. It must also
// show exactly one error dialog carrying that text.
TEST(WindowMotion, AFailedSaveShowsTheErrorAndPutsTheSwitchBack) {
    Fixture f(true);
    app::App &w = f.w();
    ASSERT_TRUE(QDir().mkpath(ui_preferences::preferences_path()));
    QString expected;
    try {
        ui_preferences::save_animations_enabled(false);
    } catch (const error::OsError &e) {
        expected = e.message();
    }
    ASSERT_FALSE(expected.isEmpty());
    const QString status = w.status_var.get();
    w.animations_switch->click();
    EXPECT_TRUE(w.animations_switch->isChecked());
    EXPECT_TRUE(w.animations_enabled);
    EXPECT_NE(w._ambient_after_id, nullptr);
    EXPECT_EQ(w.status_var.get(), status);
    ASSERT_EQ(f.dialogs->shown.size(), 1u);
    EXPECT_EQ(f.dialogs->shown[0].kind, u"error"_s);
    EXPECT_EQ(f.dialogs->shown[0].title, u"Не удалось сохранить настройку"_s);
    EXPECT_EQ(f.dialogs->shown[0].text, expected);
}

// Closing must clear all six motion timers at once, before the root widget is deleted later. After
// deletion, a status write and _start_motion must schedule nothing.
TEST(WindowMotion, ClosingStopsAllMotion) {
    Fixture f(true);
    app::App &w = f.w();
    w.status_var.set(u"мигает"_s);
    w._show_page(u"cloud"_s);
    QPointer<QWidget> root = w.root.data();
    root->close();
    for (QTimer *slot : {w._window_fade_after_id, w._ambient_after_id, w._page_after_id,
                         w._status_flash_after_id, w._progress_after_id, w._reflow_after_id})
        EXPECT_EQ(slot, nullptr);
    QTRY_VERIFY(root.isNull());
    w.status_var.set(u"после закрытия"_s);
    w._start_motion();
    EXPECT_EQ(w._ambient_after_id, nullptr);
}
