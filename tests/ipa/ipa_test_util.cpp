/*
 * Shared test helpers. validation_message turns an IpaValidationError into its text and checks
 * that what() matches message(). passes_unprivileged runs a check in a forked child process.
 */
#include "ipa_test_util.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ipatest {

std::optional<QString> validation_message(const std::function<void()> &action) {
    try {
        action();
    } catch (const ipa_utils::IpaValidationError &e) {
        EXPECT_EQ(QString::fromUtf8(e.what()), e.message());
        return e.message();
    }
    return std::nullopt;
}

bool passes_unprivileged(const std::function<bool()> &check) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A root child switches to uid and gid 65534 and exits with 3 if that fails. The parent
        // passes only on a normal exit with status 0.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace ipatest
