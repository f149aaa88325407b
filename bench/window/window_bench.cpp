// Window figures: process start to the first painted frame of the main window, and replacing
// 20,000 rows of an app list with the selection kept.
// Usage: window_bench  (spawns itself with "--first-frame" for the start-up runs)
#include "app.h"
#include "appearance.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// The medians pick index 3 of 7 start-up runs and index 5 of 11 replace runs.
constexpr int START_RUNS = 7;
constexpr int REPLACE_RUNS = 11;
constexpr int ROWS = 20000;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reports on stdout once the window's first frame has been painted, then ends.
class FirstPaint : public QObject {
protected:
    // On the first paint, queues a report to run after the paint has been handled; returning false
    // lets the paint go on.
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && !seen_) {
            seen_ = true;
            QMetaObject::invokeMethod(
                qApp,
                [] {
                    rusage usage{};
                    ::getrusage(RUSAGE_SELF, &usage);
                    // User and system CPU time of the whole child process up to the first frame,
                    // in ms.
                    const double cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                                          (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
                    std::printf("painted cpu_ms=%.1f\n", cpu_ms);
                    std::fflush(stdout);
                    // quick_exit ends the child straight after the report, skipping the teardown
                    // of the window and the application.
                    std::quick_exit(0);
                },
                Qt::QueuedConnection);
        }
        return false;
    }

private:
    // Guards against queuing a second report, since later paints arrive before the queued call
    // runs.
    bool seen_ = false;
};

int first_frame_child(int argc, char **argv) {
    QApplication application(argc, argv);
    app::apply_dark_appearance(application);
    auto *root = new QWidget;
    app::App window(root, {});
    FirstPaint watcher;
    root->installEventFilter(&watcher);
    root->show();
    return QApplication::exec();
}

struct FirstFrame {
    double wall_ms;
    double cpu_ms;
};

// Each start gets an empty temporary HOME, and the child keeps the caller's platform or falls back
// to offscreen.
FirstFrame first_frame(const QString &program) {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"HOME"_s, home.path());
    env.insert(u"QT_QPA_PLATFORM"_s, env.value(u"QT_QPA_PLATFORM"_s, u"offscreen"_s));
    QProcess child;
    child.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    child.start(program, {u"--first-frame"_s});
    QByteArray output;
    // Gives up after 20 s in total or 10 s with no output; wall time is taken when the first full
    // line arrives, not when the child exits.
    while (clock.elapsed() < 20000 && child.waitForReadyRead(10000)) {
        output += child.readAll();
        if (output.contains('\n')) {
            const double wall = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            child.waitForFinished(5000);
            const int at = output.indexOf("cpu_ms=");
            if (at < 0)
                break;
            // Skips the 7 characters of "cpu_ms=" and parses the rest as a number.
            return {wall, output.mid(at + 7).trimmed().toDouble()};
        }
    }
    std::fprintf(stderr, "the child never painted\n");
    std::exit(1);
}

// Rotates the same 20000 names by `offset`, so each bundle id lands on another row; with offset
// 777, app12345 moves from row 12345 to row 11568.
std::vector<app_legacy::AppRow> make_rows(int offset) {
    std::vector<app_legacy::AppRow> rows;
    rows.reserve(ROWS);
    for (int i = 0; i < ROWS; ++i) {
        const int n = (i + offset) % ROWS;
        rows.push_back(
            {u"Приложение %1"_s.arg(n), u"com.example.app%1"_s.arg(n), u"%1.0"_s.arg(n % 50)});
    }
    return rows;
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], "--first-frame") == 0)
        return first_frame_child(argc, argv);
    // Set before the application object exists, and inherited by the children that first_frame
    // starts.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    app::apply_dark_appearance(application);

    std::vector<double> starts, start_cpu;
    for (int i = 0; i < START_RUNS; ++i) {
        const FirstFrame run = first_frame(QCoreApplication::applicationFilePath());
        starts.push_back(run.wall_ms);
        start_cpu.push_back(run.cpu_ms);
    }

    app::Options options;
    options.animations_enabled = false;
    auto *root = new QWidget;
    app::App window(root, options);
    root->show();
    // Lets the shown window finish its pending events before the table is first filled.
    QCoreApplication::processEvents();
    app_legacy::AppTable *table = window.tree;
    window._replace_app_rows(table, make_rows(0));
    std::vector<double> replaces, with_paint;
    bool kept = true;
    for (int run = 0; run < REPLACE_RUNS; ++run) {
        const int selected = 12345;
        table->selectionModel()->select(table->rows_model()->index(selected, 0),
                                        QItemSelectionModel::ClearAndSelect |
                                            QItemSelectionModel::Rows);
        // The selection is checked by bundle id, since the row with that id moves to another index
        // in the new rows.
        const QString bundle = table->rows()[selected].bundle_id;
        std::vector<app_legacy::AppRow> rows = make_rows(777 * (run + 1));
        QElapsedTimer clock;
        clock.start();
        window._replace_app_rows(table, rows);
        replaces.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        // repaint() paints at once, so the second time includes drawing the new rows.
        table->viewport()->repaint();
        with_paint.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        const std::vector<int> now = table->selected_rows();
        // The selection counts as kept only if exactly one row is selected and it has the same
        // bundle id, in every run.
        kept = kept && now.size() == 1 &&
               table->rows()[static_cast<size_t>(now[0])].bundle_id == bundle;
    }
    if (!kept) {
        std::fprintf(stderr, "the selection was not kept\n");
        return 1;
    }
    std::printf("first frame: median of %d process starts; replace: median of %d runs of %d rows\n",
                START_RUNS, REPLACE_RUNS, ROWS);
    std::printf("first_frame_ms=%.1f first_frame_cpu_ms=%.1f replace_20000_rows_ms=%.2f "
                "replace_20000_rows_with_paint_ms=%.2f\n",
                median(starts), median(start_cpu), median(replaces), median(with_paint));
    std::fflush(stdout);
    // Exits without running the window's and application's destructors, after stdout has been
    // flushed.
    std::quick_exit(0);
}
