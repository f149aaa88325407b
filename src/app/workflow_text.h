#pragma once

#include <QString>
#include <exception>

namespace app {

// The user-facing text of a task's error: the layers' messages are shown unchanged.
QString error_text(std::exception_ptr error);

} // namespace app
