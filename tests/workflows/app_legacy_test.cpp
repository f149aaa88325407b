/*
 * Tests the background-task, UI-posting, closing and error-handling parts of app_legacy::App
 * through Workflows, a subclass that exposes _after and gets scripted dialogs that record what
 * would be shown. Each test builds a fresh App. _run_bg runs work off the UI thread and reports to
 * an on_done callback, _post_ui queues calls for the UI thread, and _ui wraps callbacks so that
 * their exceptions are logged and shown. After _on_close, closing() is true, queued callbacks are
 * dropped and errors are only logged. QTRY_* macros spin the event loop until posted callbacks
 * have run.
 */
#include "app_legacy.h"
#include "crash_log.h"
#include "error.h"
#include "scripted_dialogs.h"
#include "temp_data_dir.h"

#include <QApplication>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>

using namespace Qt::StringLiterals;

namespace {

// The crash log goes to a private folder that lives as long as the process.
QString test_log_path() {
    // Never freed, so the folder lasts for the whole process. It is created before
    // _setup_crash_logging runs.
    static testsupport::TempDataDir *data = new testsupport::TempDataDir;
    // A static initialised by a lambda runs the logging setup once, on the first call, however
    // many tests ask for the path.
    static const bool ready = [] {
        app_legacy::_setup_crash_logging();
        return true;
    }();
    (void)ready;
    (void)data;
    return app_legacy::LOG_PATH();
}

class Workflows : public app_legacy::App {
public:
    // The new QWidget, the true flag and the dialogs go straight to App.
    explicit Workflows(std::shared_ptr<testsupport::ScriptedDialogs> dialogs)
        : app_legacy::App(new QWidget, true, std::move(dialogs)) {}

    using app_legacy::App::_after;
};

class AppLegacyTest : public ::testing::Test {
protected:
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs =
        std::make_shared<testsupport::ScriptedDialogs>();
    std::unique_ptr<Workflows> app = std::make_unique<Workflows>(dialogs);
};

TEST_F(AppLegacyTest, ReturningWorkHandsItsValueToOnDoneOnTheUiThread) {
    std::optional<int> result;
    // Starts non-null, so EXPECT_FALSE below shows that on_done replaced it with null.
    std::exception_ptr error = std::make_exception_ptr(std::runtime_error("unset"));
    QThread *work_thread = nullptr, *done_thread = nullptr;
    app->_run_bg(
        [&work_thread] {
            work_thread = QThread::currentThread();
            return 42;
        },
        [&](std::optional<int> value, std::exception_ptr failure) {
            done_thread = QThread::currentThread();
            result = value;
            error = failure;
        });
    // Spinning the event loop is what lets the posted on_done run. On_done must then run on the
    // test's thread, while the work ran elsewhere.
    QTRY_VERIFY(done_thread != nullptr);
    EXPECT_EQ(result, 42);
    EXPECT_FALSE(error);
    EXPECT_EQ(done_thread, QThread::currentThread());
    EXPECT_NE(work_thread, QThread::currentThread());
}

TEST_F(AppLegacyTest, RaisingWorkHandsTheErrorToOnDoneAndNothingElse) {
    bool called = false;
    std::optional<QString> result = u"unset"_s;
    QString message;
    // When the work throws, on_done gets an empty optional and the exception. Rethrowing recovers
    // the original type and message.
    app->_run_bg([]() -> QString { throw error::Runtime(u"Сбой задачи"_s); },
                 [&](std::optional<QString> value, std::exception_ptr failure) {
                     called = true;
                     result = value;
                     try {
                         std::rethrow_exception(failure);
                     } catch (const error::Runtime &e) {
                         message = e.message();
                     }
                 });
    QTRY_VERIFY(called);
    EXPECT_FALSE(result.has_value());
    EXPECT_EQ(message, u"Сбой задачи"_s);
    EXPECT_TRUE(dialogs->shown.empty()) << "the runner itself shows nothing";
}

TEST_F(AppLegacyTest, WorkWithoutResultGetsOnlyTheError) {
    int calls = 0;
    std::exception_ptr error = std::make_exception_ptr(std::runtime_error("unset"));
    // Work returning void gets an on_done that takes only the exception_ptr. It is called exactly
    // once, with null on success.
    app->_run_bg([] {},
                 [&](std::exception_ptr failure) {
                     ++calls;
                     error = failure;
                 });
    QTRY_COMPARE(calls, 1);
    EXPECT_FALSE(error);
}

TEST_F(AppLegacyTest, TasksRunSideBySideOnThreadsOfTheirOwn) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    int done = 0;
    // Each task blocks on a shared gate. If fewer than three could run at once, started would stay
    // below 3 and the wait would time out before the gate opens.
    for (int i = 0; i < 3; ++i) {
        app->_run_bg(
            [gate, &started] {
                ++started;
                gate.wait();
            },
            [&done](std::exception_ptr) { ++done; });
    }
    QTRY_COMPARE(started.load(), 3); // all three wait at once: no pool of one
    release.set_value();
    QTRY_COMPARE(done, 3);
}

TEST_F(AppLegacyTest, PostsFromAnotherThreadRunOnTheUiThreadInOrder) {
    std::vector<int> order;
    // All 50 posts are made and the thread joined before the UI loop runs any of them. They must
    // still run in posting order, on the application thread.
    std::thread poster([this, &order] {
        for (int i = 0; i < 50; ++i)
            app->_post_ui([&order, i] {
                EXPECT_EQ(QThread::currentThread(), qApp->thread());
                order.push_back(i);
            });
    });
    poster.join();
    QTRY_COMPARE(order.size(), size_t(50));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST_F(AppLegacyTest, ResultsPostedAfterClosingAreDropped) {
    std::promise<void> release;
    std::atomic<bool> finished{false};
    bool done = false;
    app->_run_bg(
        [gate = release.get_future().share(), &finished] {
            gate.wait();
            finished = true;
        },
        [&done](std::exception_ptr) { done = true; });
    bool posted_before_close_ran = false;
    // Queued before _on_close but run after it, this post is dropped like the task's result, even
    // though the work itself completes.
    app->_post_ui([&] { posted_before_close_ran = true; });
    app->_on_close();
    EXPECT_TRUE(app->closing());
    release.set_value();
    QTRY_VERIFY(finished.load());
    // finished only shows that the work ended. The extra wait gives any late posted callback time
    // to run.
    QTest::qWait(100);
    EXPECT_FALSE(done);
    EXPECT_FALSE(posted_before_close_ran) << "queued before closing, run after: dropped too";
    EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(AppLegacyTest, ATaskEndingAfterTheWindowObjectIsGoneIsDroppedSafely) {
    std::promise<void> release;
    std::atomic<bool> finished{false};
    bool done = false;
    app->_run_bg(
        [gate = release.get_future().share(), &finished] {
            gate.wait();
            finished = true;
            return 7;
        },
        [&done](std::optional<int>, std::exception_ptr) { done = true; });
    // Destroying the App while its task is blocked: the task still finishes, and its result
    // reaches no on_done.
    app.reset();
    release.set_value();
    QTRY_VERIFY(finished.load());
    QTest::qWait(100);
    EXPECT_FALSE(done);
}

TEST_F(AppLegacyTest, BaseCloseDestroysTheWindowAndCancelsTheAutoRefresh) {
    QPointer<QWidget> window = app->root.data();
    bool refreshed = false;
    // _after stores its timer handle in _auto_refresh_after_id. Closing clears the handle, the 20
    // ms callback never fires within 60 ms, and the root window is deleted, which the QPointer
    // sees as null.
    app->_after(app->_auto_refresh_after_id, 20, [&refreshed] { refreshed = true; });
    ASSERT_NE(app->_auto_refresh_after_id, nullptr);
    app->_on_close();
    EXPECT_EQ(app->_auto_refresh_after_id, nullptr);
    QTRY_VERIFY(window.isNull());
    QTest::qWait(60);
    EXPECT_FALSE(refreshed);
}

TEST_F(AppLegacyTest, ProgressFromAnyThreadWritesTheStatusLine) {
    std::vector<QString> statuses;
    app->status_var.on_write([&statuses](const QString &text) { statuses.push_back(text); });
    // Each call made off the UI thread becomes one status write, in call order.
    std::thread([this] {
        app->_progress_from_thread(5);
        app->_progress_from_thread(37);
    }).join();
    QTRY_COMPARE(statuses.size(), size_t(2));
    EXPECT_EQ(statuses[0], u"Установка: 5%"_s);
    EXPECT_EQ(statuses[1], u"Установка: 37%"_s);
}

TEST_F(AppLegacyTest, AnExceptionInAUiCallbackIsLoggedAndShownWithTheLogPath) {
    const QString log = test_log_path();
    // Calling the wrapper catches the exception, appends it to the crash log and shows one error
    // dialog whose text ends with the log path. The next wrapped callback runs normally.
    app->_ui([] { throw error::Runtime(u"Кнопка сломалась"_s); })();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, u"error"_s);
    EXPECT_EQ(dialogs->shown[0].title, u"Необработанная ошибка"_s);
    EXPECT_EQ(dialogs->shown[0].text, u"Кнопка сломалась\n\nОшибка записана в "_s + log);
    const QString written = QString::fromUtf8(testsupport::read_file(log));
    EXPECT_TRUE(written.contains(u"ERROR Необработанное исключение в UI:\n"_s));
    EXPECT_TRUE(written.contains(u"Кнопка сломалась"_s));

    int later = 0;
    app->_ui([&later] { ++later; })();
    EXPECT_EQ(later, 1) << "the next callback runs as usual";
}

TEST_F(AppLegacyTest, AnExceptionWhileClosingIsLoggedButNotShown) {
    const QString log = test_log_path();
    app->_on_close();
    // After closing, an exception from a wrapped callback, here not an error::Runtime, is still
    // logged, but no dialog appears.
    app->_ui([] { throw std::logic_error("поздняя ошибка"); })();
    EXPECT_TRUE(dialogs->shown.empty());
    EXPECT_TRUE(QString::fromUtf8(testsupport::read_file(log)).contains(u"поздняя ошибка"_s));
}

TEST_F(AppLegacyTest, OnDoneThatRaisesReachesTheUiExceptionHandler) {
    // Sets up crash logging first. An exception thrown by on_done then yields a dialog in the same
    // message-then-blank-line format as a _ui failure.
    test_log_path();
    app->_run_bg(
        [] { return 1; },
        [](std::optional<int>, std::exception_ptr) { throw error::Runtime(u"в обработчике"_s); });
    QTRY_COMPARE(dialogs->shown.size(), 1u);
    EXPECT_TRUE(dialogs->shown[0].text.startsWith(u"в обработчике\n\n"_s));
}

} // namespace
