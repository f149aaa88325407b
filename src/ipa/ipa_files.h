#pragma once

#include "ipa_utils.h"

#include <QByteArray>
#include <QString>
#include <exception>

// File helpers shared by the checks and the export.
namespace ipa_utils::files {

QByteArray native(const QString &path);

// The last extension of the file name, as a path library sees it: ".ipa" for "a.ipa",
// nothing for ".ipa" or "a.".
QString last_suffix(const QString &name);

// The last component of `path`, also when it ends in a separator.
QString file_name(const QString &path);

bool has_ipa_suffix(const QString &path);

// Raises IpaValidationError(message) with `cause` attached as its nested exception.
template <class Cause> [[noreturn]] void fail(const QString &message, const Cause &cause) {
    try {
        throw cause;
    } catch (...) {
        std::throw_with_nested(IpaValidationError(message));
    }
}

// IpaValidationError(prefix + the system's text for `code`), the OS error as its cause.
[[noreturn]] void fail_os(const QString &prefix, int code);

// An owned file descriptor.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes now; the close's result, with errno set on failure.
    int close();

private:
    int fd_;
};

} // namespace ipa_utils::files
