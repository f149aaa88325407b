#pragma once

class QWidget;

namespace app {

// SIGTERM, SIGINT and SIGHUP close `window` the way the user's close button does,
// so a session logout or a service manager ends the program cleanly.
void close_on_termination_signals(QWidget *window);

} // namespace app
