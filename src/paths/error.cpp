/*
 * Builds an OsError from an errno code using the system's text, and finds the cause nested in an
 * exception.
 */
#include "error.h"

#include <cstring>

using namespace Qt::StringLiterals;

namespace error {

OsError OsError::from_errno(const QString &what, int code) {
    const QString text = QString::fromLocal8Bit(std::strerror(code));
    // An empty `what` gives the bare system text; otherwise "what: text".
    return OsError(what.isEmpty() ? text : what + u": "_s + text, code);
}

std::exception_ptr cause_of(const std::exception &e) {
    if (const auto *nested = dynamic_cast<const std::nested_exception *>(&e))
        return nested->nested_ptr();
    return nullptr;
}

} // namespace error
