/*
 * Turns SIGTERM, SIGINT and SIGHUP into a normal close of one window. The handler only writes a
 * byte into a socket pair, and a notifier on the other end reads it in the event loop and calls
 * close() there. On Windows nothing is installed.
 */
#include "close_on_signal.h"

#include <QSocketNotifier>
#include <QWidget>

#ifndef Q_OS_WIN
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace app {

#ifdef Q_OS_WIN
void close_on_termination_signals(QWidget *) {}
#else
namespace {
int g_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
}
} // namespace

void close_on_termination_signals(QWidget *window) {
    // Runs once per process: a second call, or a failed socketpair, returns without installing
    // handlers.
    if (g_pipe[0] >= 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, window);
    QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
        char byte;
        [[maybe_unused]] const ssize_t n = ::read(g_pipe[0], &byte, 1);
        window->close();
    });
    struct sigaction action = {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &action, nullptr);
}
#endif

} // namespace app
