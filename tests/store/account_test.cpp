/*
 * Tests sign-in, the session query, sign-out and the remembered-account file against the scripted
 * fake tool of the StoreTest fixture. scenario() gives each command a list of answers, such as
 * stdout and stderr items, an exit code, a sleep, or a times count for repeats. calls() returns
 * the recorded command lines, and pauses collects the waits the retry logic asked for.
 * login_outcome turns a login result into a message plus a two-factor flag, so the tables compare
 * single values.
 */
#include "store_fixture.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using namespace store;
using testsupport::read_file;
using testsupport::write_file;

namespace {

struct Outcome {
    QString message;
    bool need_code = false;
};

Outcome login_outcome(const QString &email, const QString &password,
                      const std::optional<QString> &code = std::nullopt,
                      std::vector<QString> *statuses = nullptr) {
    // Success yields the sentinel "<signed in>". The NeedAuthCode handler comes before the
    // StoreError one so that a code request sets need_code instead of ending up as a plain error
    // message.
    try {
        login(email, password, code, [statuses](const QString &text) {
            if (statuses)
                statuses->push_back(text);
        });
    } catch (const NeedAuthCode &e) {
        return {e.message(), true};
    } catch (const StoreError &e) {
        return {e.message()};
    }
    return {u"<signed in>"_s};
}

// The scenario answers auth login `failures` times with an error object whose success is false,
// then once with success.
json failing_then_success(const char *error, int failures) {
    return {
        {"auth login",
         json::array({json{{"times", failures},
                           {"stdout", json::array({json{{"error", error}, {"success", false}}})}},
                      json::parse(R"({"stdout": [{"success": true}]})")})}};
}

const QString PAUSE =
    u"Apple временно не ответила. Повтор через %1 сек. Нажимать кнопку ещё раз не нужно."_s;
const QString RETRY = u"Повторяем вход автоматически: попытка %1 из 5…"_s;

using SignIn = StoreTest;

// Three transient 503 answers are followed by success, giving 4 runs. Before each retry there is a
// pause status and an attempt status for attempts 2 to 4, and the waits grow 2, 3 and then 5
// seconds.
TEST_F(SignIn, RetriesTransientAnswersWithStatusesAndPauses) {
    scenario(failing_then_success("received http 503 from Apple", 3));
    std::vector<QString> statuses;
    EXPECT_EQ(login_outcome(u"  Me@Example.com "_s, u"secret"_s, std::nullopt, &statuses).message,
              u"<signed in>"_s);
    EXPECT_EQ(statuses, (std::vector<QString>{u"Проверяем Apple ID…"_s, PAUSE.arg(2), RETRY.arg(2),
                                              PAUSE.arg(3), RETRY.arg(3), PAUSE.arg(5),
                                              RETRY.arg(4), u"Apple ID подтверждён."_s}));
    EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{2s, 3s, 5s}));
    EXPECT_EQ(calls().size(), 4u);
    // The saved email loses its surrounding blanks but keeps its letter case.
    EXPECT_EQ(saved_account_email(), u"Me@Example.com"_s);
}

TEST_F(SignIn, CommandLineAndPasswordUnchanged) {
    scenario(R"({"auth login": [{"stdout": [{"success": true}]}]})");
    login_outcome(u"a@b.c"_s, u"  pass word  "_s, u"123456"_s);
    ASSERT_EQ(calls().size(), 1u);
    // mid(5) skips the fixed leading arguments of every recorded call. The password goes through
    // with its blanks, and the code is appended after --auth-code.
    EXPECT_EQ(calls()[0].mid(5), (QStringList{u"auth"_s, u"login"_s, u"-e"_s, u"a@b.c"_s, u"-p"_s,
                                              u"  pass word  "_s, u"--auth-code"_s, u"123456"_s}));
}

TEST_F(SignIn, FinalJudgements) {
    const QString wrong =
        u"Неверный логин или пароль Apple ID.\n\nПодробности: authentication failed"_s;
    const QString not_confirmed =
        u"Apple не подтвердила код двухфакторной аутентификации после нескольких попыток. "
        u"Возможные причины: код устарел (введите свежий сразу после получения) или "
        u"временный сбой на серверах Apple (известная проблема — попробуйте через 10–15 минут)."_s;
    const QString retried =
        u"Halcyrix автоматически повторил вход 5 раз, но серверы Apple продолжают отвечать "
        u"нестабильно. Подождите 10–15 минут и попробуйте снова — повторно нажимать кнопку сразу "
        u"не нужно.\n\nПодробности: unexpected http 204"_s;
    const struct {
        const char *error;
        std::optional<QString> code;
        QString message;
        size_t runs;
    } cases[] = {
        {"authentication failed", std::nullopt, wrong, 1},
        {"unexpected http 204", u"654321"_s, not_confirmed, 5},
        {"unexpected http 204", std::nullopt, retried, 5},
        {"weird answer", std::nullopt, u"Ошибка App Store: weird answer"_s, 1},
        {"http 404", std::nullopt,
         u"Halcyrix автоматически повторил вход 5 раз, но серверы Apple продолжают отвечать "
         u"нестабильно. Подождите 10–15 минут и попробуйте снова — повторно нажимать кнопку сразу "
         u"не нужно.\n\nПодробности: http 404"_s,
         5},
    };
    for (const auto &c : cases) {
        // With 99 failures the login never succeeds. The calls file and pauses are cleared so that
        // each case counts only its own runs.
        scenario(failing_then_success(c.error, 99));
        QFile::remove(temp.root() + u"/calls.jsonl"_s);
        pauses.clear();
        EXPECT_EQ(login_outcome(u"a@b.c"_s, u"pw"_s, c.code).message, c.message) << c.error;
        EXPECT_EQ(calls().size(), c.runs) << c.error;
        // One pause falls between consecutive attempts and none after the last, so a case with 5
        // runs has 4 pauses. An authentication error or an unrecognised error stops after one run.
        // A 204 or 404 is retried to 5 runs, and a supplied code changes the final message to the
        // one about the code not being confirmed.
        EXPECT_EQ(pauses.size(), c.runs - 1) << c.error;
    }
}

// The info line holding the two-factor marker turns into NeedAuthCode. The email is remembered
// even though sign-in is not finished.
TEST_F(SignIn, TwoFactorMarkerAfterTheSuccessTest) {
    scenario(R"({"auth login": [{"stdout": [{"level": "info",
        "message": "2FA code is required; run the command again and supply a code using the `--auth-code` flag"}]}]})");
    const Outcome asked = login_outcome(u"new@b.c"_s, u"pw"_s);
    EXPECT_TRUE(asked.need_code);
    EXPECT_EQ(asked.message, u"Apple требует код двухфакторной аутентификации — введите 6 цифр с "
                             u"доверенного устройства."_s);
    EXPECT_EQ(saved_account_email(), u"new@b.c"_s);

    // The success object is judged first, so a marker in stderr beside it does not ask for a code.
    scenario(
        R"({"auth login": [{"stdout": [{"success": true}], "stderr": ["2fa CODE IS REQUIRED"]}]})");
    EXPECT_EQ(login_outcome(u"new@b.c"_s, u"pw"_s).message, u"<signed in>"_s);
}

TEST_F(SignIn, InputRefusedBeforeAnyRun) {
    const QString bad_login = u"Некорректный логин Apple ID."_s;
    const QString bad_password = u"Некорректный пароль Apple ID."_s;
    const QString bad_code = u"Код двухфакторной аутентификации должен содержать 6 цифр."_s;
    // The login needs an @. The password must be non-empty and at most 4096 characters, since 4097
    // is refused. The code must be six ASCII digits, so five digits, a letter, or Arabic-Indic
    // digits are all refused.
    const struct {
        QString email;
        QString password;
        std::optional<QString> code;
        QString message;
    } cases[] = {
        {u"no-at-sign"_s, u"pw"_s, std::nullopt, bad_login},
        {u"a@b"_s, u""_s, std::nullopt, bad_password},
        {u"a@b"_s, QString(4097, u'x'), std::nullopt, bad_password},
        {u"a@b"_s, u"pw"_s, u"12345"_s, bad_code},
        {u"a@b"_s, u"pw"_s, u"12345a"_s, bad_code},
        {u"a@b"_s, u"pw"_s, u"١٢٣٤٥٦"_s, bad_code},
    };
    for (const auto &c : cases)
        EXPECT_EQ(login_outcome(c.email, c.password, c.code).message, c.message);
    // Every refusal happens before the tool is started.
    EXPECT_TRUE(calls().empty());
}

TEST_F(SignIn, TimeOutOfOneAttemptEndsTheRequest) {
    // With auth_timeout at 300 ms, a 20-second answer ends the request after one run. The timeout
    // is not treated as transient and is not retried.
    Layer changed = layer;
    changed.auth_timeout = 300ms;
    install(changed);
    scenario(R"({"auth login": [{"sleep_ms": 20000}]})");
    EXPECT_EQ(login_outcome(u"a@b"_s, u"pw"_s).message,
              u"ipatool не ответил вовремя. Проверьте сеть и попробуйте снова."_s);
    EXPECT_EQ(calls().size(), 1u);
}

using Session = StoreTest;

TEST_F(Session, WhoIsSignedIn) {
    // is_logged_in returns whether a session exists and who it belongs to. The address under
    // AppleIdDetails.primary beats accountName, and a name is trimmed. In the third case the name
    // comes from a later stdout object, not from stderr. A non-zero exit means signed out even if
    // success is true.
    const struct {
        const char *answer;
        bool signed_in;
        QString who;
        bool remembered;
    } cases[] = {
        {R"({"auth info": [{"stdout": [{"success": true, "accountName": "Иван",
            "data": 1, "AppleIdDetails": {"primary": {"address": "ivan@example.com"}}}]}]})",
         true, u"ivan@example.com"_s, true},
        {R"({"auth info": [{"stdout": [{"success": true, "name": "  Display Name  "}]}]})", true,
         u"Display Name"_s, false},
        {R"({"auth info": [{"stdout": [{"success": true}, {"accountName": "Second"}],
            "stderr": [{"name": "Third"}]}]})",
         true, u"Second"_s, false},
        {R"({"auth info": [{"stdout": [{"success": true, "email": "x@y"}], "exit": 1}]})", false,
         u""_s, false},
        {R"({"auth info": [{"stdout": [{"error": "item could not be found in the keyring"}],
            "exit": 1}]})",
         false, u""_s, false},
    };
    for (const auto &c : cases) {
        QFile::remove(layer.account_hint_file);
        scenario(c.answer);
        EXPECT_EQ(is_logged_in(), std::pair(c.signed_in, c.who)) << c.answer;
        // Among these answers, only the first, which carries an address, writes the account hint
        // file.
        EXPECT_EQ(QFileInfo::exists(layer.account_hint_file), c.remembered) << c.answer;
    }
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls()[0].mid(5), (QStringList{u"auth"_s, u"info"_s}));
}

using SignOut = StoreTest;

TEST_F(SignOut, KeepsTheRememberedAccountAndTranslatesFailures) {
    // Signing out does not erase the remembered email. A failed revoke is reported as a general
    // store error that includes the tool's text.
    remember_account_email(u"kept@example.com"_s);
    scenario(R"({"auth revoke": [{"stdout": [{"success": true}]}]})");
    EXPECT_NO_THROW(logout());
    EXPECT_EQ(saved_account_email(), u"kept@example.com"_s);
    EXPECT_EQ(calls().back().mid(5), (QStringList{u"auth"_s, u"revoke"_s}));

    scenario(R"({"auth revoke": [{"stderr": ["HTTP 404"], "exit": 1}]})");
    try {
        logout();
        ADD_FAILURE() << "sign-out without success";
    } catch (const StoreError &e) {
        EXPECT_EQ(e.message(), u"Ошибка App Store: HTTP 404"_s);
    }
}

using RememberedAccount = StoreTest;

mode_t mode_of(const QString &path) {
    struct stat st {};
    ::stat(QFile::encodeName(path).constData(), &st);
    return st.st_mode & 07777;
}

// The file is two-space-indented JSON with the trimmed email, no trailing newline and mode 0600. A
// value without a valid address form does not replace it.
TEST_F(RememberedAccount, ExactFileForm) {
    remember_account_email(u"  Пётр@пример.рф "_s);
    EXPECT_EQ(read_file(layer.account_hint_file), "{\n  \"email\": \"Пётр@пример.рф\"\n}");
    EXPECT_EQ(mode_of(layer.account_hint_file), 0600u);
    remember_account_email(u"not an address"_s);
    EXPECT_EQ(saved_account_email(), u"Пётр@пример.рф"_s);
}

TEST_F(RememberedAccount, UnusableCurrentFileFallsBackToTheLegacyOne) {
    write_file(layer.legacy_account_hint_file, R"({"email": " legacy@example.com "})");
    // Invalid JSON, a non-object, an email with two @, a non-string email, or a file padded past
    // 70000 bytes each make the current file unusable.
    const QByteArray unusable[] = {
        "not json",
        R"(["a@b"])",
        R"({"email": "two@at@signs"})",
        R"({"email": 5})",
        R"({"email": "big@example.com", "pad": ")" + QByteArray(70000, 'x') + "\"}",
    };
    for (const QByteArray &content : unusable) {
        write_file(layer.account_hint_file, content);
        // In each of those cases the legacy file's email is used, trimmed of its blanks.
        EXPECT_EQ(saved_account_email(), u"legacy@example.com"_s) << content.left(40).toStdString();
    }
    // Unrelated keys do not stop a current file from being used.
    write_file(layer.account_hint_file, R"({"other": 1, "email": "current@example.com"})");
    EXPECT_EQ(saved_account_email(), u"current@example.com"_s);
    QFile::remove(layer.account_hint_file);
    QFile::remove(layer.legacy_account_hint_file);
    // With neither file present the result is an empty string, not an error.
    EXPECT_EQ(saved_account_email(), u""_s);
}

} // namespace
