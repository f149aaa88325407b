#pragma once

#include <QString>

#include <exception>
#include <stdexcept>
#include <string>

// Every layer's error type carries the finished Russian message for the user;
// a lower failure stays reachable as the nested exception (std::throw_with_nested).
namespace error {

template <class Base> class Error : public Base {
public:
    explicit Error(const QString &message) : Base(message.toStdString()), message_(message) {}
    QString message() const { return message_; }

private:
    QString message_;
};

// The invalid-value category (bad user input, a malformed file).
using InvalidValue = Error<std::invalid_argument>;
// Everything else a layer reports.
using Runtime = Error<std::runtime_error>;

// An operating-system failure: the message, plus the errno (or Win32) code when there is one.
class OsError : public Runtime {
public:
    explicit OsError(const QString &message, int code = 0) : Runtime(message), code_(code) {}
    int code() const { return code_; }

    // The system's own text for `code`, prefixed with what was being done.
    static OsError from_errno(const QString &what, int code);

private:
    int code_;
};

// The cause attached with std::throw_with_nested, or null.
std::exception_ptr cause_of(const std::exception &e);

} // namespace error
