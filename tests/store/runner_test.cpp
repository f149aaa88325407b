/*
 * Tests the runner side of the store: the executable's integrity check, the keychain passphrase
 * file, the global arguments, and how _run starts, feeds, times out and reads a child process.
 * Everything runs against the fixture's scripted executable, whose scenario names a command and
 * lists its stdout, stderr, exit status or sleep, while calls() reads back the arguments it
 * received. message_of turns a thrown StoreError into its text, so each failure is checked by the
 * exact message the user would see.
 */
#include "paths.h"
#include "store_fixture.h"
#include "store_seam.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <sys/stat.h>
#include <thread>

using namespace Qt::StringLiterals;
using namespace store;
using testsupport::read_file;
using testsupport::write_file;

namespace {

// Expected when the path is absent, a folder or a symbolic link.
const QString MISSING = u"Компонент App Store ipatool.exe отсутствует или небезопасно подменён."_s;
// Expected when the file exists but its SHA-256 differs from the layer's expected digest.
const QString ALTERED = u"Проверка безопасности ipatool.exe не пройдена. Файл изменён или "
                        u"повреждён — переустановите Halcyrix из исходного архива."_s;

// Returns a marker when nothing is thrown, so a missing error fails the comparison; exceptions of
// other types propagate out of the test.
QString message_of(const std::function<void()> &action) {
    try {
        action();
    } catch (const StoreError &e) {
        return e.message();
    }
    return u"<no StoreError>"_s;
}

using Integrity = StoreTest;

// A symbolic link is refused even though its target has the right digest. The digest must match
// the lowercase hex that sha256_of produces, so an uppercased correct digest fails like an empty
// one. Every refusal leaves _IPATOOL_VERIFIED false and creates no passphrase file.
TEST_F(Integrity, RefusesMissingLinkedAndAlteredExecutables) {
    const QString copy = temp.root() + u"/tools/ipatool"_s;
    QDir().mkpath(temp.root() + u"/tools"_s);
    ASSERT_TRUE(QFile::copy(fake_ipatool(), copy));
    const QString link = temp.root() + u"/tools/linked"_s;
    ASSERT_TRUE(QFile::link(copy, link));

    const struct {
        QString path;
        QString expected_digest;
        QString message;
    } cases[] = {
        {temp.root() + u"/tools/absent"_s, layer.expected_ipatool_sha256, MISSING},
        {temp.root() + u"/tools"_s, layer.expected_ipatool_sha256, MISSING},
        {link, layer.expected_ipatool_sha256, MISSING}, // even though the target is right
        {copy, QString(64, u'0'), ALTERED},
        {copy, QString(), ALTERED}, // a build that named no ipatool
        {copy, layer.expected_ipatool_sha256.toUpper(), ALTERED},
    };
    for (const auto &c : cases) {
        Layer changed = layer;
        changed.ipatool = c.path;
        changed.expected_ipatool_sha256 = c.expected_digest;
        // install also clears the verified flag, so each row is checked from scratch.
        install(changed);
        EXPECT_EQ(message_of(_verify_ipatool), c.message) << c.path.toStdString();
        EXPECT_FALSE(_IPATOOL_VERIFIED) << c.path.toStdString();
        EXPECT_FALSE(QFileInfo::exists(layer.passphrase_file)) << "no passphrase before the check";
    }
}

// A failed check leaves the flag unset, so the next call checks again and passes. Once the flag is
// set, calls skip the check, and only a reinstall makes the altered file be noticed.
TEST_F(Integrity, CheckedOncePerProcess) {
    const QString copy = temp.root() + u"/tools/ipatool"_s;
    QDir().mkpath(temp.root() + u"/tools"_s);
    ASSERT_TRUE(QFile::copy(fake_ipatool(), copy));
    Layer changed = layer;
    changed.ipatool = copy;
    install(changed);

    QFile::rename(copy, copy + u".away"_s);
    EXPECT_EQ(message_of(_verify_ipatool), MISSING);
    EXPECT_FALSE(_IPATOOL_VERIFIED);
    QFile::rename(copy + u".away"_s, copy);
    _verify_ipatool();
    EXPECT_TRUE(_IPATOOL_VERIFIED);

    // Until the program restarts, a replaced executable goes unnoticed.
    QFile::remove(copy);
    // Removed and rewritten rather than edited in place, so the path now holds different content.
    write_file(copy, "altered");
    EXPECT_NO_THROW(_verify_ipatool());
    install(changed);
    EXPECT_EQ(message_of(_verify_ipatool), ALTERED);
}

using Passphrase = StoreTest;

// Permission and special bits of path, the low twelve bits of st_mode.
mode_t mode_of(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// A generated secret is 32 lowercase hex characters.
bool is_new_passphrase(const QString &text) {
    static const QRegularExpression hex(u"^[0-9a-f]{32}$"_s);
    return hex.match(text).hasMatch();
}

// Rows are too short (15 bytes), too long (257 bytes, or 520 before trimming), contain inner
// whitespace or hold invalid UTF-8. Each is replaced by a new secret written with mode 0600 in a
// 0700 folder, and the legacy file with the same content is neither used nor rewritten.
TEST_F(Passphrase, UnusableFilesAreReplacedByANewSecret) {
    const QByteArray unusable[] = {
        QByteArray(15, 'a'),
        QByteArray(257, 'a'),
        QByteArray(20, 'a') + QByteArray(500, '\n'), // 520 bytes, though fine once trimmed
        "abcdefgh ijklmnopq",
        "abcdefgh\tijklmnopq",
        "\xff\xfe invalid utf-8 bytes!!",
    };
    for (const QByteArray &content : unusable) {
        write_file(layer.passphrase_file, content);
        write_file(layer.legacy_passphrase_file, content);
        const QString passphrase = _keychain_passphrase();
        EXPECT_TRUE(is_new_passphrase(passphrase)) << content.toStdString();
        EXPECT_EQ(read_file(layer.passphrase_file), passphrase.toUtf8());
        EXPECT_EQ(mode_of(layer.passphrase_file), 0600u);
        EXPECT_EQ(read_file(layer.legacy_passphrase_file), content) << "legacy file untouched";
    }
    EXPECT_EQ(mode_of(QFileInfo(layer.passphrase_file).absolutePath()), 0700u);
}

// Surrounding whitespace and CRLF are trimmed; 256 characters is accepted although it takes 511
// UTF-8 bytes.
TEST_F(Passphrase, AcceptedFilesAndMigration) {
    const QString sixteen(16, u'k');
    const QString limit = QString(255, u'ж') + u'!';
    write_file(layer.passphrase_file, "  \n" + sixteen.toUtf8() + "\r\n");
    EXPECT_EQ(_keychain_passphrase(), sixteen);
    write_file(layer.passphrase_file, limit.toUtf8()); // 256 characters, 511 bytes
    EXPECT_EQ(_keychain_passphrase(), limit);

    // With the main file gone, a usable legacy passphrase is copied into it with mode 0600 and the
    // legacy file is kept.
    QFile::remove(layer.passphrase_file);
    write_file(layer.legacy_passphrase_file, "legacy-passphrase-1234\n");
    EXPECT_EQ(_keychain_passphrase(), u"legacy-passphrase-1234"_s);
    EXPECT_EQ(read_file(layer.passphrase_file), "legacy-passphrase-1234");
    EXPECT_EQ(mode_of(layer.passphrase_file), 0600u);
    EXPECT_TRUE(QFileInfo::exists(layer.legacy_passphrase_file));

    // A fresh secret is kept: the next run reads the same one.
    QFile::remove(layer.passphrase_file);
    QFile::remove(layer.legacy_passphrase_file);
    const QString fresh = _keychain_passphrase();
    EXPECT_EQ(_keychain_passphrase(), fresh);
}

// A plain file where the secrets folder should be makes storing the new secret fail, and that
// surfaces as a StoreError with this prefix instead of an unsaved passphrase.
TEST_F(Passphrase, UnstorableSecretIsAnError) {
    Layer changed = layer;
    changed.passphrase_file = temp.root() + u"/blocker/ipatool_passphrase.txt"_s;
    write_file(temp.root() + u"/blocker"_s, "a file where the folder should be");
    install(changed);
    EXPECT_TRUE(message_of([] {
                    _keychain_passphrase();
                }).startsWith(u"Не удалось безопасно сохранить сессию Apple ID: "_s));
}

// The program path comes first and the passphrase last, after five global words, so command words
// go after these six.
TEST_F(Passphrase, GlobalArgumentsInOrder) {
    write_file(layer.passphrase_file, "0123456789abcdef0123");
    EXPECT_EQ(_base_args(),
              (QStringList{layer.ipatool, u"--non-interactive"_s, u"--format"_s, u"json"_s,
                           u"--keychain-passphrase"_s, u"0123456789abcdef0123"_s}));
}

using Runner = StoreTest;

// Quotes, shell metacharacters and non-ASCII reach the process exactly, so no shell rewrites them;
// calls() leaves out the program path, so mid(5) skips the five global words.
TEST_F(Runner, ArgumentsArriveUnchanged) {
    scenario(R"({"auth login": [{"stdout": [{"success": true}]}]})");
    const QStringList tricky{
        u"auth"_s, u"login"_s, u"-e"_s,
        u"a@b"_s,  u"-p"_s,    u"  two words \"quoted\" 'single' $HOME `x` ; | & * Пароль ✓"_s};
    const RunRecord record = _run(_base_args() + tricky);
    EXPECT_EQ(record.exit_status, 0);
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].mid(5), tricky);
}

// is_logged_in called from a plain std::thread still returns the email carried by the auth info
// answer.
TEST_F(Runner, WorksOnABackgroundThread) {
    scenario(R"({"auth info": [{"stdout": [{"success": true, "email": "bg@example.com"}]}]})");
    std::pair<bool, QString> answer;
    std::thread worker([&answer] { answer = is_logged_in(); });
    worker.join();
    EXPECT_EQ(answer, std::pair(true, u"bg@example.com"_s));
}

// stderr is scripted in base64 so raw bytes survive JSON: CRLF and lone CR both become LF, the
// invalid byte decodes to U+FFFD, and _output puts one line feed between stdout and stderr.
TEST_F(Runner, StreamsStayApartAndAreDecoded) {
    json answer = json::parse(R"({"stdout": ["out line"], "exit": 3})");
    answer["stderr_base64"] = QByteArray("err\r\nbad \xff byte\rend\r\n").toBase64().toStdString();
    scenario({{"auth info", json::array({answer})}});
    const RunRecord record = _run(_base_args() + QStringList{u"auth"_s, u"info"_s});
    EXPECT_EQ(record.exit_status, 3);
    EXPECT_EQ(record.stdout_text, u"out line\n"_s);
    EXPECT_EQ(record.stderr_text, u"err\nbad \uFFFD byte\nend\n"_s);
    EXPECT_EQ(_output(record), u"out line\n\nerr\nbad \uFFFD byte\nend\n"_s);
}

// The script sleeps 20 s, so ending within 10 s with the timeout message after a 300 ms limit
// shows the child is killed rather than waited for.
TEST_F(Runner, TimeLimitKillsTheChild) {
    scenario(R"({"auth info": [{"sleep_ms": 20000, "stdout": [{"success": true}]}]})");
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(message_of([] {
                  _run(_base_args() + QStringList{u"auth"_s, u"info"_s}, 300ms);
              }),
              u"ipatool не ответил вовремя. Проверьте сеть и попробуйте снова."_s);
    EXPECT_LT(clock.elapsed(), 10000);
}

// A text file without execute permission and an absent path both fail to start, each giving a
// StoreError with this prefix.
TEST_F(Runner, UnstartableExecutable) {
    const QString not_executable = temp.root() + u"/not-executable"_s;
    write_file(not_executable, "plain text");
    for (const QString &program : {not_executable, temp.root() + u"/absent"_s}) {
        EXPECT_TRUE(message_of([&] {
                        _run({program, u"auth"_s});
                    }).startsWith(u"Не удалось запустить ipatool: "_s))
            << program.toStdString();
    }
}

} // namespace
