#include "ipa_utils.h"
#include "store.h"
#include "workflow_fixture.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>

using namespace Qt::StringLiterals;

namespace {

const std::string NO_DEVICES = R"({"devices": []})";

const QByteArray TWO_FACTOR_LINE =
    R"({"level": "info", "message": "2FA code is required; run the command again and supply a code using the `--auth-code` flag"})";

// The window with the App Store layer running the fake ipatool, by default in its demo mode
// (one account, code 123456), its state in a private folder.
class SignInTest : public StoreWorkflowTest {
protected:
    void SetUp() override {
        use_store(QStringLiteral(FAKE_IPATOOL));
        start_sim(NO_DEVICES);
        open_store_window();
    }

    // A fresh window over a fresh simulator, as after a restart of the program.
    void reopen(const std::string &devices) {
        window->_on_close();
        window.reset();
        env.reset();
        sim.reset();
        start_sim(devices);
        open_store_window();
    }

    void sign_in_with_demo_code() {
        window->email_var.set(u"anna@example.ru"_s);
        window->password_var.set(u"secret"_s);
        dialogs->string_answers = {u"123456"_s};
        window->login_store();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->_logged_in && !window->busy(); }, 30000));
        dialogs->shown.clear();
        statuses.clear();
    }

    QStringList badges() const {
        return {window->login_badge->text(), window->login_badge_side->text()};
    }
};

TEST_F(SignInTest, TwoFactorCodeIsTrimmedReaskedAndSignsIn) {
    window->check_store_login();
    EXPECT_EQ(window->login_badge->text(), u"Проверка…"_s);
    window->email_var.set(u"Anna@Example.ru"_s);
    window->password_var.set(u"secret"_s);
    dialogs->string_answers = {u" 1234567 "_s, u"  123456 "_s};
    window->login_store();
    // The start-up check's answer is dropped from here on.
    EXPECT_EQ(window->password_var.get(), QString());
    EXPECT_EQ(window->login_badge->text(), u"Вход…"_s);
    EXPECT_EQ(window->login_badge_side->text(), u"Apple ID: Вход…"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_logged_in && !window->busy(); }, 30000));
    QStringList titles = kinds_and_titles();
    EXPECT_EQ(titles,
              (QStringList{u"string:Двухфакторная аутентификация"_s, u"warning:Проверьте код"_s,
                           u"string:Двухфакторная аутентификация"_s}));
    EXPECT_EQ(window->login_badge->text(), u"Выполнен вход: "_s + window->email_var.get());
    EXPECT_EQ(window->_email_source, u"session"_s);
    EXPECT_EQ(statuses.back(), u"Вход в Apple ID выполнен."_s);
}

TEST_F(SignInTest, CancelledCodeLeavesTheOutBadge) {
    window->email_var.set(u"anna@example.ru"_s);
    window->password_var.set(u"secret"_s);
    dialogs->string_answers = {std::nullopt};
    window->login_store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty() && !window->busy(); }, 30000));
    EXPECT_EQ(kinds_and_titles(), QStringList{u"string:Двухфакторная аутентификация"_s});
    EXPECT_EQ(window->login_badge->text(), u"Вход в Apple ID не выполнен"_s);
    EXPECT_EQ(window->login_badge_side->text(), u"Apple ID: Вход в Apple ID не выполнен"_s);
    EXPECT_EQ(statuses.back(), u"Вход отменён: код подтверждения не введён."_s);
}

TEST_F(SignInTest, AWrongCodeAnsweredWithANewRequestOpensThePromptAgain) {
    use_scenario(R"({"auth login": [
        {"with_arg": "123456", "stdout": [{"email": "anna@example.ru", "success": true}]},
        {"stdout": [)" +
                 TWO_FACTOR_LINE + R"(]}]})");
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
    const QList<QByteArray> lines = testsupport::read_file(calls).trimmed().split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_FALSE(lines[0].contains("--auth-code"));
    EXPECT_TRUE(lines[1].contains(R"("--auth-code","111111")")) << lines[1].toStdString();
    EXPECT_TRUE(lines[2].contains(R"("--auth-code","123456")")) << lines[2].toStdString();
}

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
        EXPECT_EQ(store::saved_account_email(), u"anna@example.ru"_s);
    }
}

TEST_F(SignInTest, TheIphonesAddressIsIgnoredOnceTheUserTyped) {
    reopen(R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": true,
        "domains": {"com.apple.mobile.iTunes": {"iTunesStoreAccountName": "phone@example.ru"}}}]})");
    QTest::keyClicks(window->email_entry, u"me@example.ru"_s);
    ASSERT_EQ(window->_email_source, u"manual"_s);
    scan();
    ASSERT_EQ(window->device_combo->count(), 1);
    EXPECT_EQ(window->email_var.get(), u"me@example.ru"_s);
    EXPECT_EQ(window->_email_source, u"manual"_s);
    EXPECT_EQ(window->apple_id_hint_var.get(),
              u"Логин введён вручную. Halcyrix сохранит только email после подтверждения входа."_s);
}

TEST_F(SignInTest, AFailedSignOutChangesNothing) {
    sign_in_with_demo_code();
    use_scenario(R"({"auth revoke": [{"exit": 1,
        "stdout": [{"error": "keychain is locked", "success": false}]}]})");
    const QStringList badges_before = badges();
    const QString hint_before = window->apple_id_hint_var.get();
    window->logout_store();
    EXPECT_EQ(statuses.back(), u"Выход из Apple ID…"_s);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 30000));
    EXPECT_EQ(statuses.back(), u"Не удалось выйти из Apple ID."_s);
    EXPECT_EQ(kinds_and_titles(), QStringList{u"error:Ошибка выхода"_s});
    EXPECT_TRUE(window->_logged_in);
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
    dialogs->on_shown = [&](const testsupport::ScriptedDialogs::Shown &) {
        destroy_window_now();
        statuses.clear();
    };
    window->login_store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 30000));
    QTest::qWait(50);
    EXPECT_EQ(kinds_and_titles(), QStringList{u"string:Двухфакторная аутентификация"_s});
    EXPECT_EQ(statuses, QStringList()) << "nothing more once the window is gone";
}

TEST_F(SignInTest, EmptyFieldsWarnAndTypingMarksManual) {
    window->login_store();
    EXPECT_EQ(kinds_and_titles(), QStringList{u"warning:Вход в Apple ID"_s});
    window->_mark_email_manual();
    window->_apple_id_email_loaded(u"phone@example.ru"_s, nullptr);
    EXPECT_EQ(window->email_var.get(), QString());
    EXPECT_EQ(window->_email_source, u"manual"_s);
}

// The library's App Store chains end to end; they live here, beside the fake ipatool.
TEST_F(SignInTest, InstallByPastedLinkDownloadsInstallsAndKeepsTheFile) {
    sign_in_with_demo_code();
    reopen(R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": true}]})");
    window->_logged_in = true;
    scan();
    dialogs->shown.clear();
    statuses.clear();
    dialogs->string_answers = {u"https://apps.apple.com/ru/app/demo/id777"_s};
    window->download_install_by_app_id();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return !window->busy() && !dialogs->shown.empty() &&
                   dialogs->shown.back().kind != u"string"_s;
        },
        30000));
    ASSERT_EQ(dialogs->shown.back().title, u"Готово"_s) << dialogs->shown.back().text.toStdString();
    EXPECT_EQ(dialogs->shown.back().text,
              u"Приложение «App ID 777» успешно скачано и установлено на iPhone."_s);
    EXPECT_TRUE(QFile::exists(data.data() + u"/downloads/app_777.ipa"_s));
    EXPECT_EQ(sim->installs().size(), 1u);
    EXPECT_EQ(statuses.first(), u"Скачиваю App ID 777 из вашей медиатеки App Store…"_s);
    EXPECT_TRUE(statuses.contains(u"Готово: «App ID 777» установлено на устройство."_s));
    ASSERT_TRUE(wait_idle());
}

TEST_F(SignInTest, TheWindowDestroyedUnderDoneStartsNoRefresh) {
    sign_in_with_demo_code();
    reopen(R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": true}]})");
    window->_logged_in = true;
    scan();
    dialogs->string_answers = {u"777"_s};
    dialogs->on_shown = [&](const testsupport::ScriptedDialogs::Shown &shown) {
        if (shown.title != u"Готово"_s)
            return;
        destroy_window_now();
        statuses.clear();
    };
    window->download_install_by_app_id();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->root.isNull(); }, 30000));
    QTest::qWait(50);
    EXPECT_EQ(sim->installs().size(), 1u);
    EXPECT_EQ(statuses, QStringList()) << "no list refresh once the window is gone";
}

TEST_F(SignInTest, SaveToPcShows85ThenSavesAndRemovesTheWorkingCopy) {
    sign_in_with_demo_code();
    QDir(data.home()).mkpath(u"Desktop"_s);
    const QString desktop = QDir(data.home()).filePath(u"Desktop"_s);
    lookup.body = R"({"resultCount":1,"results":[{"trackId":777}]})";
    struct Case {
        const char *name;
        std::vector<app_legacy::AppRow> rows; // the first one selected
        QString name_shown;
        QString working_copy;
    };
    const std::vector<Case> cases = {
        {"a row of the list, its id looked up",
         {{u"Заметки"_s, u"com.example.notes"_s, u"1.0"_s}},
         u"Заметки"_s,
         u"com.example.notes.ipa"_s},
        {"no row, the id pasted", {}, u"App ID 777"_s, u"app_777.ipa"_s},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        window->_replace_app_rows(window->cloud_tree, c.rows);
        if (!c.rows.empty())
            window->cloud_tree->selectionModel()->select(
                window->cloud_tree->rows_model()->index(0, 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        const QString target = QDir(desktop).filePath(c.working_copy);
        dialogs->string_answers = {u"https://apps.apple.com/ru/app/demo/id777"_s};
        dialogs->file_answers = {target};
        std::optional<int> bar_at_saved;
        dialogs->on_shown = [&](const testsupport::ScriptedDialogs::Shown &shown) {
            if (shown.title == u"IPA сохранён"_s)
                bar_at_saved = window->progress->value() * 100 / window->progress->maximum();
        };
        dialogs->shown.clear();
        statuses.clear();
        lookup.targets.clear();
        window->download_selected_ipa_to_pc();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 30000));
        ASSERT_FALSE(dialogs->shown.empty());
        ASSERT_EQ(dialogs->shown.back().title, u"IPA сохранён"_s)
            << dialogs->shown.back().text.toStdString();
        EXPECT_EQ(dialogs->shown.back().kind, u"information"_s);
        EXPECT_EQ(dialogs->shown.back().text,
                  u"Файл «%1» сохранён:\n\n%2"_s.arg(c.name_shown, target));
        EXPECT_EQ(bar_at_saved, 100);
        EXPECT_EQ(lookup.targets.isEmpty(), c.rows.empty());
        const qsizetype at_85 = statuses.indexOf(u"Установка: 85%"_s);
        const qsizetype saving = statuses.indexOf(
            u"Сохраняю проверенный IPA «%1» в выбранную папку…"_s.arg(c.name_shown));
        ASSERT_GE(at_85, 0) << statuses.join(u" | "_s).toStdString();
        EXPECT_FALSE(statuses.contains(u"Установка: 100%"_s));
        EXPECT_GT(saving, at_85) << statuses.join(u" | "_s).toStdString();
        EXPECT_EQ(statuses.back(), u"IPA «%1» сохранён на компьютере."_s.arg(c.name_shown));
        EXPECT_NO_THROW(ipa_utils::validate_ipa(target));
        EXPECT_FALSE(QFile::exists(QDir(data.data()).filePath(u"downloads/"_s + c.working_copy)));
    }
}

} // namespace
