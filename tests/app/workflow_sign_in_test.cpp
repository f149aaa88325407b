/*
 * Drives the main window's Apple ID sign-in and sign-out against scripted dialogs and a scripted
 * fake command-line tool, then checks badges, statuses, the dialog sequence and where the email
 * came from. Each test fills email_var and password_var, queues answers on dialogs, calls
 * login_store or logout_store, and polls until busy() clears. The window, dialogs, statuses,
 * kinds_and_titles, use_scenario, reopen and scan come from the DemoAccountTest fixture. The paths
 * covered are rejected and re-asked codes, cancellation, failure, a device address arriving after
 * typing, a failed sign-out, the window vanishing under a prompt, and empty fields.
 */
#include "store.h"
#include "workflow_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

using namespace Qt::StringLiterals;

namespace {

// One JSON log record asking for a second-factor code. Scenario steps below splice it into their
// stdout, so the window sees the same request the tool gives when no code was passed.
const QByteArray TWO_FACTOR_LINE =
    R"({"level": "info", "message": "2FA code is required; run the command again and supply a code using the `--auth-code` flag"})";

class SignInTest : public DemoAccountTest {
protected:
    // Returns the main badge first and the side badge second, so one comparison checks both.
    QStringList badges() const {
        return {window->login_badge->text(), window->login_badge_side->text()};
    }
};

// The start-up check runs first and the sign-in then takes over. " 1234567 " trims to seven digits
// and draws a warning plus a second prompt. "  123456 " trims to six digits, and the sign-in goes
// through.
TEST_F(SignInTest, TwoFactorCodeIsTrimmedReaskedAndSignsIn) {
    window->check_store_login();
    EXPECT_EQ(window->login_badge->text(), u"Проверка…"_s);
    window->email_var.set(u"Anna@Example.ru"_s);
    window->password_var.set(u"secret"_s);
    dialogs->string_answers = {u" 1234567 "_s, u"  123456 "_s};
    // The window is expected to empty the password field and switch both badges to the signing-in
    // text at once, before the tool has answered.
    window->login_store();
    // The start-up check's answer is dropped from here on.
    EXPECT_EQ(window->password_var.get(), QString());
    EXPECT_EQ(window->login_badge->text(), u"Вход…"_s);
    EXPECT_EQ(window->login_badge_side->text(), u"Apple ID: Вход…"_s);
    // Polls for up to 30 s because the sign-in runs the external tool asynchronously.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_logged_in && !window->busy(); }, 30000));
    QStringList titles = kinds_and_titles();
    EXPECT_EQ(titles,
              (QStringList{u"string:Двухфакторная аутентификация"_s, u"warning:Проверьте код"_s,
                           u"string:Двухфакторная аутентификация"_s}));
    // Compared against the var's current value rather than the mixed-case text typed above.
    EXPECT_EQ(window->login_badge->text(), u"Выполнен вход: "_s + window->email_var.get());
    // A successful sign-in marks the address as coming from the session.
    EXPECT_EQ(window->_email_source, u"session"_s);
    EXPECT_EQ(statuses.back(), u"Вход в Apple ID выполнен."_s);
}

// A std::nullopt answer stands for a dismissed prompt. Only that one prompt appears, both badges
// fall back to the signed-out text, and the status names the cancellation.
TEST_F(SignInTest, CancelledCodeLeavesTheOutBadge) {
    window->email_var.set(u"anna@example.ru"_s);
    window->password_var.set(u"secret"_s);
    dialogs->string_answers = {std::nullopt};
    window->login_store();
    // Waits for the prompt to have been shown and for the sign-in to finish.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty() && !window->busy(); }, 30000));
    EXPECT_EQ(kinds_and_titles(), QStringList{u"string:Двухфакторная аутентификация"_s});
    EXPECT_EQ(window->login_badge->text(), u"Вход в Apple ID не выполнен"_s);
    EXPECT_EQ(window->login_badge_side->text(), u"Apple ID: Вход в Apple ID не выполнен"_s);
    EXPECT_EQ(statuses.back(), u"Вход отменён: код подтверждения не введён."_s);
}

// The step with with_arg "123456" succeeds, and the other step answers with a fresh code request.
// The recorded calls show the sequence: no code, then 111111, then 123456. A six-digit wrong code
// therefore reaches the tool, and its new request reopens the prompt with no warning in between.
TEST_F(SignInTest, AWrongCodeAnsweredWithANewRequestOpensThePromptAgain) {
    use_scenario(R"({"auth login": [
        {"with_arg": "123456", "stdout": [{"email": "anna@example.ru", "success": true}]},
        {"stdout": [)" +
                 TWO_FACTOR_LINE + R"(]}]})");
    // The fake tool appends one JSON line per call to this file while FAKE_IPATOOL_CALLS is set
    // for this scope.
    const QString calls = QDir(dir.path()).filePath(u"calls.jsonl"_s);
    testsupport::ScopedEnv record("FAKE_IPATOOL_CALLS", calls);
    window->email_var.set(u"anna@example.ru"_s);
    window->password_var.set(u"secret"_s);
    dialogs->string_answers = {u"111111"_s, u"123456"_s};
    window->login_store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_logged_in && !window->busy(); }, 30000));
    EXPECT_EQ(kinds_and_titles(), (QStringList{u"string:Двухфакторная аутентификация"_s,
                                               u"string:Двухфакторная аутентификация"_s}));
    EXPECT_EQ(badges(), (QStringList{u"Выполнен вход: anna@example.ru"_s,
                                     u"Apple ID: Выполнен вход: anna@example.ru"_s}));
    // trimmed() drops the final newline, so the split yields exactly one entry per call.
    const QList<QByteArray> lines = testsupport::read_file(calls).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_FALSE(lines[0].contains("--auth-code"));
    // Arguments are recorded as a JSON array, so the flag is followed directly by its quoted
    // value.
    EXPECT_TRUE(lines[1].contains(R"("--auth-code","111111")")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(R"("--auth-code","123456")")) << lines[2].toStdString();
}

// After a failed sign-in, the source depends on whether the typed address matches the remembered
// one, ignoring case and surrounding spaces. A match gives "saved" with the saved-login hint; any
// other address gives "manual" and keeps the earlier hint.
TEST_F(SignInTest, AFailedSignInSetsTheSourceByTheRememberedAddress) {
    const QString earlier_hint = u"подсказка до входа"_s;
    struct Case {
        const char *name;
        QString typed;
        QString source;
        QString hint;
    };
    const std::vector<Case> cases = {
        {"the remembered address in other letter case", u" ANNA@example.RU "_s, u"saved"_s,
         u"Логин сохранён локально; пароль и код 2FA не сохраняются."_s},
        {"another address", u"boris@example.ru"_s, u"manual"_s, earlier_hint},
    };
    use_scenario(R"({"auth login": [{"exit": 1,
        "stdout": [{"error": "invalid credentials", "success": false}]}]})");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts signed in with a "device" source, so the failure itself must clear
        // _logged_in and rewrite the source.
        store::remember_account_email(u"anna@example.ru"_s);
        window->_logged_in = true;
        window->_email_source = u"device"_s;
        window->apple_id_hint_var.set(earlier_hint);
        window->email_var.set(c.typed);
        window->password_var.set(u"wrong"_s);
        dialogs->shown.clear();
        window->login_store();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 30000));
        EXPECT_FALSE(window->_logged_in);
        EXPECT_EQ(window->_email_source, c.source);
        EXPECT_EQ(window->apple_id_hint_var.get(), c.hint);
        EXPECT_EQ(badges(), (QStringList{u"Вход в Apple ID не выполнен"_s,
                                         u"Apple ID: Вход в Apple ID не выполнен"_s}));
        EXPECT_EQ(statuses.back(), u"Не удалось войти в Apple ID."_s);
        EXPECT_EQ(kinds_and_titles(), QStringList{u"error:Ошибка входа в Apple ID"_s});
        // The failure neither erases nor replaces the remembered address.
        EXPECT_EQ(store::saved_account_email(), u"anna@example.ru"_s);
    }
}

// One paired device reports its own account address in the iTunes domain. Once the user has typed,
// a scan must not replace the typed address.
TEST_F(SignInTest, TheIphonesAddressIsIgnoredOnceTheUserTyped) {
    reopen(R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": true,
        "domains": {"com.apple.mobile.iTunes": {"iTunesStoreAccountName": "phone@example.ru"}}}]})");
    // Real key events go through the entry's edit handling, which is what marks the source manual
    // here.
    QTest::keyClicks(window->email_entry, u"me@example.ru"_s);
    ASSERT_EQ(window->_email_source, u"manual"_s);
    scan();
    ASSERT_EQ(window->device_combo->count(), 1);
    EXPECT_EQ(window->email_var.get(), u"me@example.ru"_s);
    EXPECT_EQ(window->_email_source, u"manual"_s);
    EXPECT_EQ(window->apple_id_hint_var.get(),
              u"Логин введён вручную. Halcyrix сохранит только email после подтверждения входа."_s);
}

// Signs in first, then makes the revoke step exit with 1. The progress status appears at once, and
// after the failure every piece of sign-in state must be as before.
TEST_F(SignInTest, AFailedSignOutChangesNothing) {
    sign_in_with_demo_code();
    use_scenario(R"({"auth revoke": [{"exit": 1,
        "stdout": [{"error": "keychain is locked", "success": false}]}]})");
    // Snapshots are taken before logout_store, so the comparisons below detect any change made by
    // the failed attempt.
    const QStringList badges_before = badges();
    const QString hint_before = window->apple_id_hint_var.get();
    window->logout_store();
    EXPECT_EQ(statuses.back(), u"Выход из Apple ID…"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 30000));
    EXPECT_EQ(statuses.back(), u"Не удалось выйти из Apple ID."_s);
    EXPECT_EQ(kinds_and_titles(), QStringList{u"error:Ошибка выхода"_s});
    EXPECT_TRUE(window->_logged_in);
    // Pins the snapshot's content, so the equality below cannot pass on two unchanged but wrong
    // badges.
    EXPECT_EQ(badges_before, (QStringList{u"Выполнен вход: anna@example.ru"_s,
                                          u"Apple ID: Выполнен вход: anna@example.ru"_s}));
    EXPECT_EQ(badges(), badges_before);
    EXPECT_EQ(window->email_var.get(), u"anna@example.ru"_s);
    EXPECT_EQ(window->email_entry->text(), u"anna@example.ru"_s);
    EXPECT_EQ(window->_email_source, u"session"_s);
    EXPECT_EQ(window->apple_id_hint_var.get(), hint_before);
}

TEST_F(SignInTest, TheWindowDestroyedUnderTheCodePromptEndsTheSignIn) {
    window->email_var.set(u"anna@example.ru"_s);
    window->password_var.set(u"secret"_s);
    // When the code prompt appears, the callback destroys the window and clears the recorded
    // statuses. Anything recorded afterwards must come from a window that is already gone.
    dialogs->on_shown = [&](const testsupport::ScriptedDialogs::Shown &) {
        destroy_window_now();
        statuses.clear();
    };
    window->login_store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 30000));
    // Gives queued events a short time to run before checking that nothing else was reported.
    QTest::qWait(50);
    EXPECT_EQ(kinds_and_titles(), QStringList{u"string:Двухфакторная аутентификация"_s});
    EXPECT_EQ(statuses, QStringList()) << "nothing more once the window is gone";
}

// With both fields empty, login_store only warns. After _mark_email_manual, a device address that
// loads later is ignored and the field stays empty.
TEST_F(SignInTest, EmptyFieldsWarnAndTypingMarksManual) {
    window->login_store();
    EXPECT_EQ(kinds_and_titles(), QStringList{u"warning:Вход в Apple ID"_s});
    window->_mark_email_manual();
    window->_apple_id_email_loaded(u"phone@example.ru"_s, nullptr);
    EXPECT_EQ(window->email_var.get(), QString());
    EXPECT_EQ(window->_email_source, u"manual"_s);
}

// The library's App Store chains end to end; they live here, beside the fake ipatool.
} // namespace
