/*
 * Tests paths: how the data folder is chosen and created, the subfolders and tool and resource
 * paths derived from it, and atomic_write_text. TempDataDir and ScopedEnv point the code at
 * throwaway home, local and data folders through environment variables. Tests whose outcome
 * depends on permission bits run their check in a forked child through passes_unprivileged,
 * because root bypasses those bits.
 */
#include "error.h"
#include "paths.h"
#include "temp_data_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Qt::StringLiterals;
using testsupport::ScopedEnv;
using testsupport::TempDataDir;

namespace {

mode_t mode_of(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits, so results compare directly with values like 0700.
    return st.st_mode & 07777;
}

QStringList temp_files(const QString &folder) {
    // Lists hidden files matching .*.tmp, the pattern these tests treat as leftover temporaries of
    // atomic_write_text.
    return QDir(folder).entryList({u".*.tmp"_s}, QDir::Files | QDir::Hidden);
}

// Runs `check` in a child process without root's override of permission bits, so
// that "not writable" means the same as root (in CI) and as a user.
bool passes_unprivileged(const std::function<bool()> &check) {
    const pid_t pid = ::fork();
    // In the child, a root process switches to group and user 65534 before the check. Exit code 3
    // reports a failed switch, and 0 or 1 reports the check's result.
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        ::_exit(check() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Only a normal exit with status 0 passes, so a crash, a failed privilege drop or a false
    // check all count as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(DataDir, CandidatesFromLocalAppData) {
    TempDataDir temp;
    const QString home_candidate = temp.home() + u"/.Halcyrix"_s;
    // A LOCALAPPDATA value with surrounding blanks is trimmed and used. A relative, empty, blank
    // or unset value falls back to the dot-prefixed folder under home.
    const struct {
        std::optional<QString> local;
        QString expected;
    } cases[] = {
        {u"  "_s + temp.local() + u"\t "_s, temp.local() + u"/Halcyrix"_s},
        {u"relative/folder"_s, home_candidate},
        {u""_s, home_candidate},
        {u"   "_s, home_candidate},
        {std::nullopt, home_candidate},
    };
    for (const auto &c : cases) {
        ScopedEnv local("LOCALAPPDATA", c.local);
        EXPECT_EQ(paths::data_dir(), c.expected) << c.local.value_or(u"<unset>"_s).toStdString();
        // Whichever candidate wins, the folder is created owner-only, with mode 0700.
        EXPECT_EQ(mode_of(c.expected), 0700u);
        EXPECT_EQ(paths::data_dir(), c.expected) << "a second call finds the same folder";
    }
}

TEST(DataDir, UnwritableLocalCandidateFallsBackToHomeWithoutError) {
    TempDataDir temp;
    const QString locked = temp.local() + u"/Halcyrix"_s;
    // The local candidate exists but has mode 0555, so an unprivileged process cannot write into
    // it and data_dir must move on to the home candidate.
    QDir().mkpath(locked);
    ::chmod(QFile::encodeName(locked).constData(), 0555);
    // The unprivileged child must reach the folders and own its home.
    ::chmod(QFile::encodeName(temp.root()).constData(), 0755);
    ::chmod(QFile::encodeName(temp.local()).constData(), 0755);
    if (::geteuid() == 0) {
        // As root, home is given to the child's user 65534 so that the child can create its folder
        // there.
        ASSERT_EQ(::chown(QFile::encodeName(temp.home()).constData(), 65534, 65534), 0);
    }

    EXPECT_TRUE(passes_unprivileged([&] {
        try {
            return paths::data_dir() == temp.home() + u"/.Halcyrix"_s;
        } catch (...) {
            return false;
        }
    }));
}

// LOCALAPPDATA is unset, and HOME and TMPDIR both point under a regular file, so each mkdir fails
// with ENOTDIR. The outer error carries, as its cause, the failure of the TMPDIR candidate, which
// is tried last.
TEST(DataDir, NoUsableCandidateRaisesWithLastCause) {
    TempDataDir temp;
    const QString blocker = temp.root() + u"/file"_s;
    testsupport::write_file(blocker, "not a folder");
    ScopedEnv local("LOCALAPPDATA", std::nullopt);
    ScopedEnv home("HOME", blocker + u"/home"_s);
    ScopedEnv tmp("TMPDIR", blocker + u"/tmp"_s);
    try {
        paths::data_dir();
        FAIL() << "no candidate can be created";
    } catch (const error::OsError &e) {
        EXPECT_EQ(e.message(), u"Не удалось создать папку данных Halcyrix"_s);
        const std::exception_ptr cause = error::cause_of(e);
        ASSERT_TRUE(cause);
        try {
            std::rethrow_exception(cause);
        } catch (const error::OsError &inner) {
            EXPECT_EQ(inner.code(), ENOTDIR);
            EXPECT_TRUE(inner.message().contains(blocker + u"/tmp"_s)) << inner.what();
        }
    }
}

// The log file, downloads and secrets all sit directly in the data folder. Only secrets is checked
// for mode 0700.
TEST(Folders, SubfoldersAreCreatedAndSecretsAreOwnerOnly) {
    TempDataDir temp;
    EXPECT_EQ(paths::log_path(), temp.data() + u"/app.log"_s);
    EXPECT_EQ(paths::downloads_dir(), temp.data() + u"/downloads"_s);
    EXPECT_TRUE(QFileInfo(temp.data() + u"/downloads"_s).isDir());
    EXPECT_EQ(paths::secrets_dir(), temp.data() + u"/secrets"_s);
    EXPECT_EQ(mode_of(temp.data() + u"/secrets"_s), 0700u);
}

// Test builds are not packaged, so resources are found in the source tree and the tool is expected
// under base_dir()/tools.
TEST(Folders, DevelopmentRunFindsResourcesInTheSourceTree) {
    ASSERT_FALSE(paths::is_packaged());
    EXPECT_TRUE(QFileInfo(paths::resource_path({u"assets"_s, u"Halcyrix.png"_s})).isFile());
    EXPECT_EQ(paths::ipatool_path(), paths::base_dir() + u"/tools/"_s + paths::ipatool_file_name());
}

// The target's missing parent folders are created, and the text is written as UTF-8 with its line
// breaks unchanged.
TEST(AtomicWrite, WritesWholeFileWithUnixLineBreaks) {
    TempDataDir temp;
    const QString target = temp.root() + u"/new/deeper/settings.json"_s;
    paths::atomic_write_text(target, u"первая\nвторая\n"_s);
    EXPECT_EQ(testsupport::read_file(target), QByteArray("первая\nвторая\n"));
    EXPECT_TRUE(temp_files(QFileInfo(target).absolutePath()).isEmpty());

    // With the third argument set to true, the rewritten file ends up with mode 0600. No temporary
    // remains after either write.
    paths::atomic_write_text(target, u"x"_s, true);
    EXPECT_EQ(testsupport::read_file(target), QByteArray("x"));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_TRUE(temp_files(QFileInfo(target).absolutePath()).isEmpty());
}

TEST(AtomicWrite, FailureLeavesNoTemporaryFile) {
    TempDataDir temp;
    const QString folder = temp.root() + u"/out"_s;
    // The target path is an existing folder, so the final step fails with OsError, and the
    // temporary written beside it must be gone.
    QDir().mkpath(folder + u"/target"_s);
    EXPECT_THROW(paths::atomic_write_text(folder + u"/target"_s, u"text"_s), error::OsError);
    EXPECT_TRUE(temp_files(folder).isEmpty());

    // A read-only folder: the temporary file cannot even be created.
    ::chmod(QFile::encodeName(temp.root()).constData(), 0755);
    ::chmod(QFile::encodeName(folder).constData(), 0555);
    // Inside the 0555 folder the child cannot create even the temporary. The write must throw and
    // leave neither a temporary nor the target.
    EXPECT_TRUE(passes_unprivileged([&] {
        try {
            paths::atomic_write_text(folder + u"/other.txt"_s, u"text"_s);
            return false;
        } catch (const error::OsError &) {
            return temp_files(folder).isEmpty() && !QFile::exists(folder + u"/other.txt"_s);
        }
    }));
}

TEST(AtomicWrite, ConcurrentWritersBothSucceedAndOneTextWins) {
    TempDataDir temp;
    const QString target = temp.root() + u"/shared.txt"_s;
    // Each round, two threads write 200000-character texts to the same target. The file must then
    // hold exactly one whole text, never a mix, and no temporaries may remain after all rounds.
    const QString a = QString(200000, u'a'), b = QString(200000, u'b');
    for (int round = 0; round < 20; ++round) {
        std::thread first([&] { paths::atomic_write_text(target, a); });
        std::thread second([&] { paths::atomic_write_text(target, b); });
        first.join();
        second.join();
        const QString written = QString::fromUtf8(testsupport::read_file(target));
        EXPECT_TRUE(written == a || written == b);
    }
    EXPECT_TRUE(temp_files(temp.root()).isEmpty());
}

} // namespace
