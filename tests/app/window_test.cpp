/*
 * Tests the main window through a subclass that counts the refresh and install actions and can
 * make refresh throw on request. Most tests build a Fixture that shows the window with scripted
 * dialogs, then inspect widgets, bound variables and timer members. A few drive the real platform
 * dialogs with a polling QTimer. Two others rerun a disabled test in a child process, so a missing
 * assets folder or the process exit code can be checked from outside. A timer member equal to
 * nullptr means nothing is scheduled.
 */
#include "app.h"
#include "crash_log.h"
#include "error.h"
#include "palette.h"
#include "scripted_dialogs.h"
#include "temp_data_dir.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

// Sets up crash logging once per process, inside a temporary data folder that is never deleted, so
// the log path stays valid for every test that reads it. The static initialiser makes
// _setup_crash_logging run only on the first call.
QString test_log_path() {
    static testsupport::TempDataDir *data = new testsupport::TempDataDir;
    static const bool ready = [] {
        app_legacy::_setup_crash_logging();
        return true;
    }();
    (void)ready;
    (void)data;
    return app_legacy::LOG_PATH();
}

// The window with the user actions counted (and one of them made to fail on request).
class Window : public app::App {
public:
    // Creates the root widget and hands it to App. The closing tests show the root can be deleted
    // while this object still exists.
    explicit Window(app::Options options) : app::App(new QWidget, std::move(options)) {}

    // Counts the refresh_devices calls that reached the override. The busy-state tests expect
    // clicks made while busy to leave it at zero.
    int refreshes = 0;
    int installs = 0;
    // When set, refresh_devices throws after counting, which tests how the window handles an
    // exception escaping a button handler.
    bool refresh_raises = false;

    void refresh_devices() override {
        ++refreshes;
        if (refresh_raises)
            throw error::Runtime(u"Сбой обработчика"_s);
    }
    void install() override { ++installs; }

    using app::App::_after;
};

struct Fixture {
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs =
        std::make_shared<testsupport::ScriptedDialogs>();
    std::unique_ptr<Window> window;

    // saved_email is only read when the store layer is available, as SignInStartValues checks.
    explicit Fixture(bool store_available = true, bool animations = false,
                     std::function<QString()> saved_email = {}) {
        app::Options options;
        options.store_available = store_available;
        options.animations_enabled = animations;
        options.dialogs = dialogs;
        options.saved_account_email = std::move(saved_email);
        window = std::make_unique<Window>(std::move(options));
        window->root->show();
        // Processes pending events once, so work queued during construction has run before a test
        // starts.
        QCoreApplication::processEvents();
    }

    Window &w() const { return *window; }
};

// Lists every control the busy state must disable. BusyMatrixWithTheAppStoreLayer expects all of
// them off while busy and back on afterwards.
std::vector<QWidget *> busy_controls(const Window &w) {
    return {w.refresh_btn,       w.choose_btn,        w.install_btn,        w.apps_refresh_btn,
            w.delete_btn,        w.cloud_refresh_btn, w.login_btn,          w.logout_btn,
            w.cloud_install_btn, w.cloud_manual_btn,  w.cloud_download_btn, w.device_combo};
}

// Lists the controls tied to the store layer. They stay disabled without that layer, even after a
// busy cycle re-enables the other controls.
std::vector<QWidget *> store_controls(const Window &w) {
    return {w.login_btn, w.logout_btn, w.cloud_install_btn, w.cloud_manual_btn,
            w.cloud_download_btn};
}

// Builds one row per bundle id, with a name derived from the id and version 1.0, so two row lists
// compare equal exactly when their bundle lists do.
std::vector<app_legacy::AppRow> rows_of(const std::vector<QString> &bundles) {
    std::vector<app_legacy::AppRow> rows;
    for (const QString &bundle : bundles)
        rows.push_back({u"App "_s + bundle, bundle, u"1.0"_s});
    return rows;
}

// The resize to 800x500 is clamped to the 1100x700 minimum. The icon check needs the assets folder
// in the source tree, and the application-wide icon check shows the window sets the icon globally.
TEST(Window, FrameTitleSizeAndMinimum) {
    Fixture f;
    EXPECT_EQ(f.w().root->windowTitle(), u"Halcyrix 2.1.0 — iPhone App Installer"_s);
    EXPECT_EQ(f.w().root->size(), QSize(1260, 820));
    EXPECT_EQ(f.w().root->minimumSize(), QSize(1100, 700));
    f.w().root->resize(800, 500);
    EXPECT_EQ(f.w().root->size(), QSize(1100, 700));
    EXPECT_EQ(f.w().status_var.get(),
              u"Подключите iPhone по USB — Halcyrix найдёт его автоматически."_s);
    EXPECT_EQ(f.w().progress->size(), QSize(150, 5));
    EXPECT_EQ(f.w().progress->value(), 0);
    ASSERT_TRUE(f.w()._window_icon.has_value()) << "assets/Halcyrix.png in the source tree";
    EXPECT_FALSE(QApplication::windowIcon().isNull()) << "also the icon of later windows";
}

// Only the shown page has scrolling active, and only its navigation button carries ACCENT_DARK.
// The shown page fills the whole container.
TEST(Window, InstallPageShownAtStartWithItsButtonActive) {
    Fixture f;
    Window &w = f.w();
    ASSERT_EQ(w._current_page, u"install"_s);
    EXPECT_TRUE(w._pages.at(u"install"_s)->outer()->isVisible());
    EXPECT_FALSE(w._pages.at(u"cloud"_s)->outer()->isVisible());
    EXPECT_FALSE(w._pages.at(u"apple"_s)->outer()->isVisible());
    EXPECT_TRUE(w._pages.at(u"install"_s)->scroll_active());
    EXPECT_FALSE(w._pages.at(u"cloud"_s)->scroll_active());
    EXPECT_FALSE(w._pages.at(u"apple"_s)->scroll_active());
    EXPECT_TRUE(w._nav_buttons.at(u"install"_s)->styleSheet().contains(app::ACCENT_DARK));
    EXPECT_FALSE(w._nav_buttons.at(u"cloud"_s)->styleSheet().contains(app::ACCENT_DARK));
    EXPECT_EQ(w._pages.at(u"install"_s)->outer()->geometry(), w._pages_container->rect());
}

// With animations off, a page switch is immediate. Pressing the button of the page already shown,
// or asking for an unknown page name, leaves the current page unchanged.
TEST(Window, NavigationButtonsSwitchPagesAndTheirWheelHandling) {
    Fixture f;
    Window &w = f.w();
    QTest::mouseClick(w._nav_buttons.at(u"apple"_s), Qt::LeftButton);
    EXPECT_EQ(w._current_page, u"apple"_s);
    EXPECT_TRUE(w._pages.at(u"apple"_s)->outer()->isVisible());
    EXPECT_FALSE(w._pages.at(u"install"_s)->outer()->isVisible());
    EXPECT_TRUE(w._pages.at(u"apple"_s)->scroll_active());
    EXPECT_FALSE(w._pages.at(u"install"_s)->scroll_active());
    EXPECT_EQ(w._pages.at(u"apple"_s)->outer()->pos(), QPoint(0, 0))
        << "immediate with animations off";
    EXPECT_TRUE(w._nav_buttons.at(u"apple"_s)->styleSheet().contains(app::ACCENT_DARK));
    EXPECT_FALSE(w._nav_buttons.at(u"install"_s)->styleSheet().contains(app::ACCENT_DARK));

    QTest::mouseClick(w.open_apple_btn, Qt::LeftButton); // already shown: nothing
    EXPECT_EQ(w._current_page, u"apple"_s);
    w._show_page(u"nowhere"_s);
    EXPECT_EQ(w._current_page, u"apple"_s);
}

// Clicking the button of the shown page during its slide must keep the same timer object, which
// proves no new slide was started. The original slide still reaches (0,0) and clears its timer.
TEST(Window, PressingTheShownPagesButtonRestartsNoSlide) {
    Fixture f(true, true);
    Window &w = f.w();
    QTest::mouseClick(w._nav_buttons.at(u"cloud"_s), Qt::LeftButton);
    QTimer *slide = w._page_after_id;
    ASSERT_NE(slide, nullptr);
    EXPECT_GT(w._pages.at(u"cloud"_s)->outer()->x(), 0);
    QTest::mouseClick(w._nav_buttons.at(u"cloud"_s), Qt::LeftButton);
    EXPECT_EQ(w._page_after_id, slide);
    QTRY_COMPARE(w._pages.at(u"cloud"_s)->outer()->pos(), QPoint(0, 0));
    QTRY_COMPARE(w._page_after_id, nullptr);
}

// Two rounds check that a busy cycle, which re-enables the busy controls, still leaves the store
// controls and the sign-in fields disabled.
TEST(Window, AppStoreControlsWhenTheLayerIsUnavailable) {
    Fixture f(false);
    Window &w = f.w();
    for (int round = 0; round < 2; ++round) {
        for (QWidget *control : store_controls(w))
            EXPECT_FALSE(control->isEnabled()) << qPrintable(control->property("text").toString());
        EXPECT_FALSE(w.email_entry->isEnabled());
        EXPECT_FALSE(w.password_entry->isEnabled());
        w._set_busy(true);
        w._set_busy(false);
    }
    EXPECT_EQ(w.login_badge->text(), u"Apple ID: модуль App Store недоступен"_s);
    EXPECT_EQ(w.login_badge_side->text(), u"Apple ID: модуль App Store недоступен"_s);
    EXPECT_TRUE(w.login_badge->styleSheet().contains(app::WARNING));
    // The rest of the window works.
    for (QWidget *control :
         {static_cast<QWidget *>(w.refresh_btn), static_cast<QWidget *>(w.install_btn),
          static_cast<QWidget *>(w.cloud_refresh_btn), static_cast<QWidget *>(w.device_combo)})
        EXPECT_TRUE(control->isEnabled());
}

// The side badge adds a prefix to the main badge text. _set_busy takes an optional status text,
// and leaving busy without one keeps the previous status.
TEST(Window, BusyMatrixWithTheAppStoreLayer) {
    Fixture f(true);
    Window &w = f.w();
    EXPECT_EQ(w.login_badge->text(), u"Вход в Apple ID не выполнен"_s);
    EXPECT_EQ(w.login_badge_side->text(), u"Apple ID: Вход в Apple ID не выполнен"_s);
    w._set_busy(true, u"Работаем…"_s);
    EXPECT_TRUE(w.busy());
    for (QWidget *control : busy_controls(w))
        EXPECT_FALSE(control->isEnabled()) << qPrintable(control->property("text").toString());
    // Untouched by the busy state.
    for (QWidget *control :
         {static_cast<QWidget *>(w.email_entry), static_cast<QWidget *>(w.password_entry),
          static_cast<QWidget *>(w.cloud_search_entry), static_cast<QWidget *>(w.cloud_clear_btn),
          static_cast<QWidget *>(w.open_apple_btn), static_cast<QWidget *>(w.tree),
          static_cast<QWidget *>(w.cloud_tree),
          static_cast<QWidget *>(w._nav_buttons.at(u"cloud"_s))})
        EXPECT_TRUE(control->isEnabled());
    EXPECT_EQ(w.status_var.get(), u"Работаем…"_s);
    w._set_busy(false);
    for (QWidget *control : busy_controls(w))
        EXPECT_TRUE(control->isEnabled());
    EXPECT_EQ(w.status_var.get(), u"Работаем…"_s) << "an empty status leaves the line unchanged";
}

// Clicks made while busy never reach the overridden actions and show no dialog. The same button
// works once busy is cleared.
TEST(Window, AnActionStartedWhileBusyDoesNothing) {
    Fixture f;
    Window &w = f.w();
    w._set_busy(true);
    QTest::mouseClick(w.refresh_btn, Qt::LeftButton);
    QTest::mouseClick(w.install_btn, Qt::LeftButton);
    EXPECT_EQ(w.refreshes, 0);
    EXPECT_EQ(w.installs, 0);
    w._set_busy(false);
    QTest::mouseClick(w.install_btn, Qt::LeftButton);
    EXPECT_EQ(w.installs, 1);
    EXPECT_TRUE(f.dialogs->shown.empty());
}

// A maximum of 0 is the indeterminate form shown while busy with nothing reported. A report of 100
// glides to a full bar, and _progress_value ends at the fraction 1.0. Reporting 0 while busy
// returns to the indeterminate form, and leaving busy then shows an empty determinate bar.
TEST(Window, ProgressWithAnimationsOn) {
    Fixture f(true, true);
    Window &w = f.w();
    w._set_busy(true);
    EXPECT_EQ(w.progress->maximum(), 0) << "working: the running activity form";
    w._set_progress(100);
    EXPECT_NE(w.progress->maximum(), 0);
    EXPECT_NE(w._progress_after_id, nullptr) << "glides";
    QTRY_COMPARE(w._progress_after_id, nullptr);
    EXPECT_EQ(w.progress->value(), w.progress->maximum());
    EXPECT_DOUBLE_EQ(w._progress_value, 1.0);
    w._set_busy(false);
    EXPECT_EQ(w.progress->value(), w.progress->maximum()) << "100 % stays after the task";

    w._set_busy(true);
    w._set_progress(40);
    w._set_progress(0);
    EXPECT_EQ(w.progress->maximum(), 0) << "0 while busy: back to the activity form";
    w._set_busy(false);
    EXPECT_NE(w.progress->maximum(), 0);
    EXPECT_EQ(w.progress->value(), 0) << "nothing reported: empty after the task";
}

// Samples _progress_value by pumping events in 5 ms slices until the glide timer clears, with a 5
// s guard. The expected values are an ease-out cubic over 8 ticks; for i=4, t=0.5, so the value is
// 0.8*(1-0.125)=0.7. Only membership in that set is checked, because a slow machine may skip
// ticks. The total time must be at least 8*18-10=134 ms.
TEST(Window, GlideTakesEightStepsOf18Ms) {
    Fixture f(true, true);
    Window &w = f.w();
    w._set_busy(true);
    std::vector<double> values;
    QElapsedTimer clock;
    clock.start();
    w._set_progress(80);
    values.push_back(w._progress_value);
    while (w._progress_after_id && clock.elapsed() < 5000) {
        const double before = w._progress_value;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (w._progress_value != before)
            values.push_back(w._progress_value);
    }
    EXPECT_GE(clock.elapsed(), 8 * 18 - 10);
    // Every value shown is one of the nine eased steps (a slow machine may paint fewer).
    std::vector<double> steps;
    for (int i = 0; i <= 8; ++i) {
        const double t = 1.0 - i / 8.0;
        steps.push_back(0.8 * (1.0 - t * t * t));
    }
    ASSERT_LE(values.size(), steps.size());
    ASSERT_GE(values.size(), 3u);
    EXPECT_DOUBLE_EQ(values.front(), 0.0);
    EXPECT_DOUBLE_EQ(values.back(), 0.8);
    for (double value : values)
        EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [value](double step) {
            return std::abs(step - value) < 1e-9;
        })) << value;
}

// Without animations, percents are clamped to 0..100 and shown at once. For example, -5 shows 0,
// 150 shows 100, and 37 shows 370 on the 1000-step bar.
TEST(Window, ProgressWithAnimationsOff) {
    Fixture f(true, false);
    Window &w = f.w();
    w._set_busy(true);
    EXPECT_NE(w.progress->maximum(), 0);
    EXPECT_EQ(w.progress->value(), w.progress->maximum() * 14 / 100) << "a static 14 % fill";
    const struct {
        int percent;
        int shown;
    } cases[] = {{-5, 0}, {150, 100}, {37, 37}, {100, 100}, {0, 0}};
    for (const auto &c : cases) {
        w._set_progress(c.percent);
        EXPECT_EQ(w._progress_after_id, nullptr);
        EXPECT_EQ(w.progress->value(), w.progress->maximum() * c.shown / 100) << c.percent;
    }
}

// _progress_from_thread is called from another thread, which is joined before the checks. The
// status and the bar update later on the UI thread, hence QTRY.
TEST(Window, ProgressFromAWorkerMovesTheBarAndWritesTheStatus) {
    Fixture f;
    Window &w = f.w();
    w._set_busy(true);
    std::thread([&w] { w._progress_from_thread(37); }).join();
    QTRY_COMPARE(w.status_label->text(), u"Установка: 37%"_s);
    EXPECT_EQ(w.progress->value(), w.progress->maximum() * 37 / 100);
}

// test_log_path must run before the click so the crash log exists. The dialog text joins the
// exception message to the log path. The second click brings refreshes to 2, which shows the first
// call was counted before it threw. No further dialog appears and navigation still works.
TEST(Window, AnExceptionInAButtonHandlerIsLoggedAndShownAndTheWindowStaysUsable) {
    const QString log = test_log_path();
    Fixture f;
    Window &w = f.w();
    w.refresh_raises = true;
    QTest::mouseClick(w.refresh_btn, Qt::LeftButton);
    ASSERT_EQ(f.dialogs->shown.size(), 1u);
    EXPECT_EQ(f.dialogs->shown[0].title, u"Необработанная ошибка"_s);
    EXPECT_EQ(f.dialogs->shown[0].text, u"Сбой обработчика\n\nОшибка записана в "_s + log);
    const QString written = QString::fromUtf8(testsupport::read_file(log));
    EXPECT_TRUE(written.contains(u"Необработанное исключение в UI:\n"_s));
    EXPECT_TRUE(written.contains(u"Сбой обработчика"_s));

    w.refresh_raises = false;
    QTest::mouseClick(w.refresh_btn, Qt::LeftButton);
    EXPECT_EQ(w.refreshes, 2);
    QTest::mouseClick(w._nav_buttons.at(u"cloud"_s), Qt::LeftButton);
    EXPECT_EQ(w._current_page, u"cloud"_s);
    EXPECT_EQ(f.dialogs->shown.size(), 1u);
}

// Each case selects a row, replaces the rows, and checks which row stays selected, matched by
// bundle id. A moved id follows its new position, and a duplicated id selects its last occurrence.
// A missing id, no prior selection or an empty list leaves nothing selected. In every case the
// table rows must equal the new list.
TEST(Window, ReplacingRowsKeepsTheSelectionByBundleId) {
    const struct {
        const char *name;
        std::vector<QString> before;
        std::optional<int> selected;
        std::vector<QString> after;
        std::optional<int> expected;
    } cases[] = {
        {"still present, moved", {u"a"_s, u"b"_s, u"c"_s}, 1, {u"c"_s, u"x"_s, u"b"_s}, 2},
        {"present twice: the last", {u"a"_s, u"b"_s}, 0, {u"a"_s, u"z"_s, u"a"_s}, 2},
        {"gone", {u"a"_s, u"b"_s}, 1, {u"a"_s, u"c"_s}, std::nullopt},
        {"nothing selected", {u"a"_s, u"b"_s}, std::nullopt, {u"a"_s, u"b"_s}, std::nullopt},
        {"emptied", {u"a"_s}, 0, {}, std::nullopt},
    };
    Fixture f;
    app_legacy::AppTable *table = f.w().tree;
    for (const auto &c : cases) {
        f.w()._replace_app_rows(table, rows_of(c.before));
        // Drops the selection left over from the previous case before setting this case's
        // selection.
        table->clearSelection();
        if (c.selected)
            table->selectionModel()->select(table->rows_model()->index(*c.selected, 0),
                                            QItemSelectionModel::Select |
                                                QItemSelectionModel::Rows);
        f.w()._replace_app_rows(table, rows_of(c.after));
        const std::vector<int> selected = table->selected_rows();
        if (c.expected) {
            ASSERT_EQ(selected, std::vector<int>{*c.expected}) << c.name;
            EXPECT_EQ(table->currentIndex().row(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(selected.empty()) << c.name;
        }
        EXPECT_EQ(table->rows(), rows_of(c.after)) << c.name;
    }
}

// With 200 rows reversed, row 3 becomes row 196 (199-3), far enough down to need scrolling. The
// kept row must become current and visible, while keyboard focus stays in the file field.
TEST(Window, AKeptRowIsCurrentAndScrolledIntoViewLeavingTheKeyboardFocus) {
    Fixture f;
    f.w().root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.w().root));
    f.w().ipa_entry->setFocus();
    app_legacy::AppTable *table = f.w().tree;
    std::vector<QString> bundles;
    for (int i = 0; i < 200; ++i)
        bundles.push_back(u"id%1"_s.arg(i));
    f.w()._replace_app_rows(table, rows_of(bundles));
    table->selectionModel()->select(table->rows_model()->index(3, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    std::reverse(bundles.begin(), bundles.end());
    f.w()._replace_app_rows(table, rows_of(bundles));
    const QModelIndex kept = table->rows_model()->index(196, 0);
    EXPECT_TRUE(table->selectionModel()->isRowSelected(196, {}));
    EXPECT_EQ(table->currentIndex(), kept);
    EXPECT_TRUE(table->viewport()->rect().intersects(table->visualRect(kept)));
    EXPECT_EQ(QApplication::focusWidget(), f.w().ipa_entry);
}

// Typing a search whose matches keep the selected app: every key lands in the field.
TEST(Window, TypingAndClearingASearchKeepTheFocusInTheField) {
    Fixture f;
    f.w()._show_page(u"cloud"_s);
    f.w().root->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.w().root));
    app_legacy::AppTable *table = f.w().cloud_tree;
    f.w()._replace_app_rows(table, {{u"Alpha Maps"_s, u"com.example.alpha"_s, u"1.0"_s},
                                    {u"Beta"_s, u"org.beta"_s, u"2.0"_s}});
    table->selectionModel()->select(table->rows_model()->index(0, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    f.w().cloud_search_entry->setFocus();
    // Typing "maps" keeps only the first row, which is the selected one, so the selection survives
    // every keystroke without pulling focus out of the field.
    QTest::keyClicks(f.w().cloud_search_entry, u"maps"_s);
    EXPECT_EQ(f.w().cloud_search_var.get(), u"maps"_s);
    EXPECT_EQ(QApplication::focusWidget(), f.w().cloud_search_entry);
    EXPECT_EQ(table->selected_rows(), std::vector<int>{0});

    // Clearing brings every row back and the cursor into the field, wherever it was.
    table->setFocus();
    f.w()._clear_cloud_search();
    EXPECT_EQ(f.w().cloud_search_var.get(), QString());
    EXPECT_EQ(table->rows().size(), 2u);
    EXPECT_EQ(QApplication::focusWidget(), f.w().cloud_search_entry);
}

// Grabs the viewport and samples a pixel 3 px inside the right edge of column 1, clear of the
// text. It compares the selected row's background with ACCENT_DARK and the unselected row's with
// CARD.
TEST(Window, SelectedRowsShowAccentOnAccentDark) {
    Fixture f;
    app_legacy::AppTable *table = f.w().tree;
    f.w()._replace_app_rows(table, rows_of({u"a"_s, u"b"_s}));
    table->selectionModel()->select(table->rows_model()->index(1, 0),
                                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const QRect row = table->visualRect(table->rows_model()->index(1, 1));
    const QImage image = table->viewport()->grab().toImage();
    EXPECT_EQ(image.pixelColor(row.right() - 3, row.center().y()), QColor(app::ACCENT_DARK));
    EXPECT_EQ(image.pixelColor(row.right() - 3,
                               table->visualRect(table->rows_model()->index(0, 1)).center().y()),
              QColor(app::CARD));
}

// The caller owns the returned QMimeData; drop deletes it after sending both events.
QMimeData *files(const QStringList &paths) {
    auto *mime = new QMimeData;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    mime->setUrls(urls);
    return mime;
}

// Sends a drag-enter and then a drop at the widget's centre, and returns whether the enter was
// accepted, which is how a widget shows it would take the drop. The drop is sent even when the
// enter was refused.
bool drop(QWidget *target, QMimeData *mime) {
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent event(at, Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &event);
    delete mime;
    return enter.isAccepted();
}

// Only a single regular file is accepted; two files or a folder are refused. The field stores the
// path with native separators and refuses drops while busy. The whole card also accepts drops, and
// typed keys never change the value.
TEST(Window, DroppingOneFileFillsTheFileField) {
    QTemporaryDir dir;
    const QString first = dir.filePath(u"Первое.ipa"_s), second = dir.filePath(u"second.ipa"_s);
    testsupport::write_file(first, "PK");
    testsupport::write_file(second, "PK");
    Fixture f;
    Window &w = f.w();

    EXPECT_FALSE(drop(w.ipa_entry, files({first, second})));
    EXPECT_EQ(w.ipa_var.get(), QString());
    EXPECT_FALSE(drop(w.ipa_entry, files({dir.path()}))) << "a folder is not a file";
    EXPECT_EQ(w.ipa_var.get(), QString());

    EXPECT_TRUE(drop(w.ipa_entry, files({first})));
    EXPECT_EQ(w.ipa_var.get(), QDir::toNativeSeparators(first));
    EXPECT_EQ(w.ipa_entry->text(), QDir::toNativeSeparators(first));

    w._set_busy(true);
    EXPECT_FALSE(drop(w.ipa_entry, files({second})));
    EXPECT_EQ(w.ipa_var.get(), QDir::toNativeSeparators(first));
    w._set_busy(false);

    EXPECT_TRUE(drop(w._ipa_card, files({second}))) << "the whole card takes the drop";
    EXPECT_EQ(w.ipa_var.get(), QDir::toNativeSeparators(second));

    w.ipa_entry->setFocus();
    QTest::keyClicks(w.ipa_entry, u"typed"_s);
    EXPECT_EQ(w.ipa_var.get(), QDir::toNativeSeparators(second)) << "typing is impossible";
}

// A saved address fills the field with source "saved". An empty saved value leaves the field empty
// and shows the other hint. Without the store layer, the callback is never called at all.
TEST(Window, SignInStartValues) {
    {
        Fixture f(true, false, [] { return u"anna@example.com"_s; });
        EXPECT_EQ(f.w().email_var.get(), u"anna@example.com"_s);
        EXPECT_EQ(f.w().email_entry->text(), u"anna@example.com"_s);
        EXPECT_EQ(f.w()._email_source, u"saved"_s);
        EXPECT_EQ(f.w().apple_id_hint_var.get(),
                  u"Последний подтверждённый логин подставлен автоматически."_s);
    }
    {
        Fixture f(true, false, [] { return QString(); });
        EXPECT_EQ(f.w().email_var.get(), QString());
        EXPECT_EQ(f.w()._email_source, QString());
        EXPECT_EQ(f.w().apple_id_hint_var.get(),
                  u"Логин подставится из активной сессии или подключённого iPhone."_s);
    }
    {
        bool asked = false;
        Fixture f(false, false, [&asked] {
            asked = true;
            return u"anna@example.com"_s;
        });
        EXPECT_FALSE(asked) << "without the App Store layer nothing is remembered";
        EXPECT_EQ(f.w().email_var.get(), QString());
    }
}

// Each keystroke writes the variable once, so two letters give two writes. Escape empties the
// search field, and a variable write reaches the password field, which shows it masked.
TEST(Window, FieldsAndVariablesFollowEachOther) {
    Fixture f;
    Window &w = f.w();
    int writes = 0;
    w.cloud_search_var.on_write([&writes](const QString &) { ++writes; });
    QTest::keyClicks(w.cloud_search_entry, u"ab"_s);
    EXPECT_EQ(w.cloud_search_var.get(), u"ab"_s);
    EXPECT_EQ(writes, 2);
    QTest::keyClick(w.cloud_search_entry, Qt::Key_Escape);
    EXPECT_EQ(w.cloud_search_entry->text(), QString());
    w.password_var.set(u"secret"_s);
    EXPECT_EQ(w.password_entry->text(), u"secret"_s);
    EXPECT_EQ(w.password_entry->echoMode(), QLineEdit::Password);
}

// _card adds a card to the holder and returns a widget whose parent holds the labels: one label
// without a subtitle, two with one.
TEST(Window, ACardWithoutSubtitleHasNoSubtitleLine) {
    Fixture f;
    QWidget holder;
    new QVBoxLayout(&holder);
    QWidget *plain = f.w()._card(&holder, u"Только заголовок"_s);
    QWidget *full = f.w()._card(&holder, u"Заголовок"_s, u"Подзаголовок"_s);
    EXPECT_EQ(plain->parentWidget()->findChildren<QLabel *>().size(), 1);
    EXPECT_EQ(full->parentWidget()->findChildren<QLabel *>().size(), 2);
}

// _load_icloud_icon scales to the requested size. The badge label then shows the picture and
// carries no fallback text.
TEST(Window, TheAppleIdPageShowsTheIcloudPicture) {
    Fixture f;
    ASSERT_TRUE(app::App::_load_icloud_icon(64).has_value())
        << "assets/icloud.png in the source tree";
    EXPECT_EQ(app::App::_load_icloud_icon(64)->size(), QSize(64, 64));
    EXPECT_EQ(f.w().apple_icon->size(), QSize(64, 64));
    EXPECT_TRUE(f.w().apple_icon->text().isEmpty());
}

// Sets up a glide, a page slide and a 30 ms auto-refresh through _after, then closes the window.
// closing() is true at once, and the three timers are cleared before the root is deleted. A
// _post_ui call made after close must never run. Writes to bound variables after deletion must
// reach no widget and open no dialog.
TEST(Window, ClosingDestroysTheWindowCancelsTimersAndDropsLatePosts) {
    Fixture f(true, true);
    Window &w = f.w();
    QPointer<QWidget> root = w.root.data();
    w._set_busy(true);
    w._set_progress(60);
    QTest::mouseClick(w._nav_buttons.at(u"apple"_s), Qt::LeftButton);
    bool refreshed = false;
    w._after(w._auto_refresh_after_id, 30, [&refreshed] { refreshed = true; });
    root->close(); // the window manager's close request
    EXPECT_TRUE(w.closing());
    EXPECT_EQ(w._progress_after_id, nullptr);
    EXPECT_EQ(w._page_after_id, nullptr);
    EXPECT_EQ(w._auto_refresh_after_id, nullptr);
    bool late = false;
    w._post_ui([&late] { late = true; });
    QTRY_VERIFY(root.isNull());
    QTest::qWait(60);
    EXPECT_FALSE(late);
    // Writes after the window is gone reach no widget.
    w.status_var.set(u"после закрытия"_s);
    w.ipa_var.set(u"/tmp/a.ipa"_s);
    w.cloud_search_var.set(u"поиск"_s);
    w.sidebar_dev_name_var.set(u"iPhone"_s);
    EXPECT_FALSE(refreshed);
    EXPECT_TRUE(f.dialogs->shown.empty());
}

// The real dialogs while the window is destroyed under them, as a termination signal does:
// each comes back unanswered and nothing is freed twice.
TEST(Window, DestroyingTheWindowUnderAnOpenDialog) {
    using Dialogs = app_legacy::Dialogs;
    // Builds a predicate that matches a modal widget by class name through inherits.
    const auto is = [](const char *type) {
        return [type](QWidget *modal) { return modal->inherits(type); };
    };
    struct Case {
        const char *name;
        std::function<bool(Dialogs &)> ask;         // true when an answer came back
        std::function<bool(QWidget *)> close_under; // the open dialog to close the window under
    };
    const std::vector<Case> cases = {
        {"message box",
         [](Dialogs &d) { return d.ask_yes_no(u"Удалить?"_s, u"Удалить приложение?"_s); },
         is("QMessageBox")},
        {"open file",
         [](Dialogs &d) {
             return d.open_file(u"Выберите .ipa-файл"_s, u"IPA-пакеты (*.ipa)"_s).has_value();
         },
         is("QFileDialog")},
        {"save file",
         [](Dialogs &d) {
             return d
                 .save_file(u"Сохранить IPA на компьютер"_s, QDir::temp().filePath(u"a.ipa"_s),
                            u"Приложение iPhone (*.ipa)"_s)
                 .has_value();
         },
         is("QFileDialog")},
        {"text prompt",
         [](Dialogs &d) { return d.ask_string(u"Код"_s, u"Введите код:"_s, true).has_value(); },
         is("QInputDialog")},
        {"integer prompt",
         [](Dialogs &d) {
             return d.ask_integer(u"App ID"_s, u"Введите App ID:"_s, 1, 9).has_value();
         },
         is("QInputDialog")},
        {"integer prompt's warning on a wrong answer",
         [](Dialogs &d) {
             return d.ask_integer(u"App ID"_s, u"Введите App ID:"_s, 1, 9).has_value();
         },
         [](QWidget *modal) {
             // On the first poll the input dialog is open. An invalid answer is accepted to bring
             // up the warning box, and the window is closed only once that box is the modal
             // widget.
             if (auto *prompt = qobject_cast<QInputDialog *>(modal)) {
                 prompt->setTextValue(u"не число"_s);
                 prompt->accept();
                 return false;
             }
             return modal->inherits("QMessageBox");
         }},
    };
    // Each case gets a fresh window, because the previous root has been deleted. The 10 ms poll
    // closes the window once the expected modal is open. The question must then come back
    // unanswered, and no modal widget may remain.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app::Options options;
        options.animations_enabled = false;
        Window w(std::move(options));
        QPointer<QWidget> root = w.root.data();
        root->show();
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (root && modal && c.close_under(modal))
                root->close();
        });
        watch.start(10);
        EXPECT_FALSE(c.ask(w.dialogs()));
        watch.stop();
        QTRY_VERIFY(root.isNull());
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// The real save dialog suggests the name in its folder and adds that name's extension when
// the user types none.
TEST(Window, TheSaveDialogSuggestsTheNameAndAddsItsExtension) {
    QTemporaryDir folder;
    struct Case {
        const char *name;
        QString typed; // empty: the suggestion is kept
        QString saved;
    };
    const std::vector<Case> cases = {
        {"as suggested", QString(), u"app_42.ipa"_s},
        {"a name without extension", u"copy"_s, u"copy.ipa"_s},
        {"another extension", u"copy.zip"_s, u"copy.zip"_s},
    };
    app::Options options;
    options.animations_enabled = false;
    // One window serves all cases, because each dialog here is answered rather than destroyed.
    Window w(std::move(options));
    w.root->show();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        bool answered = false;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog || answered)
                return;
            // Typed into the name field as a user would: selectFile() leaves a focused field
            // alone, and the dialog may put the suggestion back once its folder has loaded.
            if (!c.typed.isEmpty() &&
                !QFileInfo(dialog->selectedFiles().value(0)).fileName().startsWith(c.typed)) {
                dialog->findChild<QLineEdit *>(u"fileNameEdit"_s)->setText(c.typed);
                return;
            }
            answered = true;
            static_cast<QDialog *>(dialog)->accept();
        });
        watch.start(10);
        const std::optional<QString> chosen = w.dialogs().save_file(
            u"Сохранить IPA на компьютер"_s, QDir(folder.path()).filePath(u"app_42.ipa"_s),
            u"Приложение iPhone (*.ipa);;Все файлы (*.*)"_s);
        // The returned path uses native separators; a name typed without an extension gets the
        // suggested name's .ipa.
        EXPECT_EQ(chosen, QDir::toNativeSeparators(QDir(folder.path()).filePath(c.saved)));
    }
}

// Run as a child process from a copy of this program beside an empty "assets" folder: an
// installed tree whose pictures are missing.
TEST(Window, DISABLED_MissingPicturesChild) {
    // Only meaningful in the child process set up by MissingPicturesGiveNoIconAndTheFallbackBadge.
    // Missing pictures must give no icons, a 44x44 fallback badge and no dialog.
    Fixture f;
    EXPECT_FALSE(f.w()._window_icon.has_value());
    EXPECT_FALSE(app::App::_load_icloud_icon(64).has_value());
    EXPECT_FALSE(f.w()._icloud_image.has_value());
    EXPECT_EQ(f.w().apple_icon->text(), u"●"_s);
    EXPECT_EQ(f.w().apple_icon->size(), QSize(44, 44));
    EXPECT_TRUE(f.dialogs->shown.empty()) << "nothing is reported";
}

// Copies this test binary beside an empty assets folder and makes the copy executable. It then
// runs only the disabled child test on the offscreen platform. Success means exit code 0 and
// gtest's pass line in the child's output.
TEST(Window, MissingPicturesGiveNoIconAndTheFallbackBadge) {
    QTemporaryDir tree;
    const QString copy = tree.filePath(u"window_test"_s);
    ASSERT_TRUE(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    ASSERT_TRUE(
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    ASSERT_TRUE(QDir(tree.path()).mkdir(u"assets"_s));
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    child.setProcessEnvironment(env);
    child.start(copy, {u"--gtest_also_run_disabled_tests"_s,
                       u"--gtest_filter=Window.DISABLED_MissingPicturesChild"_s});
    ASSERT_TRUE(child.waitForFinished(20000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitCode(), 0) << qPrintable(out);
    EXPECT_TRUE(out.contains(u"[  PASSED  ] 1 test"_s)) << qPrintable(out);
}

// Run as a child process: the window closes while a task still works and keeps reporting.
TEST(Window, DISABLED_CloseWhileATaskRunsChild) {
    // One task waits forever on a promise nobody fulfils, and its error callback would record a
    // dialog. Another task reports progress every 5 ms without end. The close after 150 ms must
    // end the event loop with no dialog recorded.
    Fixture f(true, true);
    Window &w = f.w();
    w._set_busy(true, u"Установка…"_s);
    static std::promise<void> never;
    w._run_bg([gate = never.get_future().share()] { gate.wait(); },
              [&w](std::exception_ptr) { w.dialogs().error(u"Ошибка"_s, u"поздно"_s); });
    w._run_bg(
        [&w] {
            for (int percent = 0;; percent = (percent + 1) % 100) {
                w._progress_from_thread(percent);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        },
        [](std::exception_ptr) {});
    QTimer::singleShot(150, w.root.data(), [&w] { w.root->close(); });
    QApplication::exec();
    std::printf("closed dialogs=%d\n", static_cast<int>(f.dialogs->shown.size()));
    // quick_exit neither flushes streams nor runs static destructors, so output is flushed first
    // and the exit code alone carries the result: 0 for no dialogs, 3 otherwise.
    std::fflush(nullptr);
    std::quick_exit(f.dialogs->shown.empty() ? 0 : 3);
}

// Runs the child test in a separate process; a hang fails the 20 s wait. The printed line confirms
// the child reached its end and did not exit some other way.
TEST(Window, CloseWhileATaskRunsEndsTheProcessWithZero) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {u"--gtest_also_run_disabled_tests"_s,
                 u"--gtest_filter=Window.DISABLED_CloseWhileATaskRunsChild"_s});
    ASSERT_TRUE(child.waitForFinished(20000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << qPrintable(out);
    EXPECT_TRUE(out.contains(u"closed dialogs=0"_s)) << qPrintable(out);
}

} // namespace
