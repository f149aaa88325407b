// Idle cost of the window's motion: CPU time of the whole process while the shown window
// sits idle, with motion on (the ambient pulse) and, for reference, off.
// Usage: motion_bench [seconds]  (default 30; the window's platform is Qt's choice, e.g.
// QT_QPA_PLATFORM=offscreen)
#include "app.h"
#include "appearance.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

using namespace Qt::StringLiterals;

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void run_events_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Percent of one core the process used while the window stood idle for `seconds`.
double idle_percent(bool animations, int seconds) {
    app::Options options;
    options.animations_enabled = animations;
    auto *root = new QWidget;
    app::App window(root, options);
    root->show();
    run_events_for(1000); // start-up, fade-in and first reflow out of the way
    const double cpu_before = cpu_seconds();
    QElapsedTimer wall;
    wall.start();
    run_events_for(seconds * 1000);
    const double percent = 100.0 * (cpu_seconds() - cpu_before) / (wall.elapsed() / 1000.0);
    root->close();
    run_events_for(50);
    return percent;
}

} // namespace

int main(int argc, char **argv) {
    // A scratch data folder: the bench neither reads nor leaves preferences or logs.
    QTemporaryDir data;
    qputenv("HOME", data.path().toUtf8());
    qputenv("LOCALAPPDATA", data.path().toUtf8());
    QApplication application(argc, argv);
    app::apply_dark_appearance(application);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: motion_bench [seconds > 0]\n");
        return 2;
    }
    const double on = idle_percent(true, seconds);
    const double off = idle_percent(false, seconds);
    std::printf("platform=%s seconds=%d\n", qPrintable(QApplication::platformName()), seconds);
    std::printf("idle_cpu_percent_motion_on=%.2f idle_cpu_percent_motion_off=%.2f\n", on, off);
    return 0;
}
