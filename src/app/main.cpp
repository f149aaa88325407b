#include "app.h"
#include "appearance.h"
#include "close_on_signal.h"
#include "crash_log.h"
#include "device.h"
#include "error.h"
#include "store.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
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

    // Without the device layer the program cannot do its job: say so and stop.
    try {
        device::load();
    } catch (const device::LoadError &e) {
        const QString text = device::load_failure_text(e.message());
        app_legacy::log_error(text);
        QMessageBox dialog(QMessageBox::Critical, u"Ошибка запуска"_s, text);
        app::close_on_termination_signals(&dialog);
        dialog.exec();
        return 1;
    }

    // Without the App Store layer the window still installs from files.
    app::Options options;
    try {
        store::setup();
        options.store_available = true;
        options.saved_account_email = [] { return store::saved_account_email(); };
    } catch (const std::exception &e) {
        app_legacy::log_error(u"Модуль App Store недоступен: "_s + QString::fromUtf8(e.what()));
    }

    // Destroyed by the window's close sequence; the window object itself lives until exit.
    auto *root = new QWidget;
    app::App window(root, options);
    app::close_on_termination_signals(root);
    root->show();

    // Start-up timers: device scan, App Store session check, update check.
    QTimer::singleShot(100, &window, window._ui([&window] { window.refresh_devices(); }));
    QTimer::singleShot(200, &window, window._ui([&window] { window.check_store_login(); }));
    QTimer::singleShot(1800, &window, window._ui([&window] { window.check_for_updates(); }));

    application.exec();

    // Detached tasks may still run and touch long-lived objects: end without tearing down.
    std::fflush(nullptr);
    std::quick_exit(0);
}
