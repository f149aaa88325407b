#include "appearance.h"
#include "close_on_signal.h"
#include "crash_log.h"
#include "error.h"

#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

using namespace Qt::StringLiterals;

int main(int argc, char **argv) {
    // The data folder comes first: without it there is no crash log and no start.
    try {
        app_legacy::LOG_PATH();
    } catch (const error::OsError &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    app_legacy::_setup_crash_logging();

    QApplication application(argc, argv);
    app::apply_dark_appearance(application);

    // The window: a placeholder until the main window lands.
    QWidget window;
    window.setWindowTitle(u"Halcyrix " HALCYRIX_VERSION u" — iPhone App Installer"_s);
    window.resize(1260, 820);
    window.setMinimumSize(1100, 700);
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    app::close_on_termination_signals(&window);
    window.show();

    application.exec();

    // Detached tasks may still run and touch long-lived objects: end without tearing down.
    std::fflush(nullptr);
    std::quick_exit(0);
}
