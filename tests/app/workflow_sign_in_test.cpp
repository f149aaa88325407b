#include "store.h"
#include "store_seam.h"
#include "workflow_fixture.h"

#include <QCryptographicHash>
#include <QFile>
#include <QLabel>

using namespace Qt::StringLiterals;

namespace {

// The window with the App Store layer running the fake ipatool in its demo mode (one account,
// code 123456), its state in a private folder.
class SignInTest : public WorkflowTest {
protected:
    void SetUp() override {
        tmp_env = std::make_unique<testsupport::ScopedEnv>("TMPDIR", dir.path());
        scenario_env =
            std::make_unique<testsupport::ScopedEnv>("FAKE_IPATOOL_SCENARIO", std::nullopt);
        store::Layer layer = store::seam::release_layer();
        layer.ipatool = QStringLiteral(FAKE_IPATOOL);
        QFile tool(layer.ipatool);
        ASSERT_TRUE(tool.open(QIODevice::ReadOnly));
        layer.expected_ipatool_sha256 = QString::fromLatin1(
            QCryptographicHash::hash(tool.readAll(), QCryptographicHash::Sha256).toHex());
        layer.pause = [](std::chrono::seconds) {};
        store::seam::install(layer);
        start_sim(R"({"devices": []})");
        app::Options options;
        options.store_available = true;
        open_window(std::move(options));
    }

    std::unique_ptr<testsupport::ScopedEnv> tmp_env;
    std::unique_ptr<testsupport::ScopedEnv> scenario_env;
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

TEST_F(SignInTest, EmptyFieldsWarnAndTypingMarksManual) {
    window->login_store();
    EXPECT_EQ(kinds_and_titles(), QStringList{u"warning:Вход в Apple ID"_s});
    window->_mark_email_manual();
    window->_apple_id_email_loaded(u"phone@example.ru"_s, nullptr);
    EXPECT_EQ(window->email_var.get(), QString());
    EXPECT_EQ(window->_email_source, u"manual"_s);
}

TEST_F(SignInTest, InstallByPastedLinkDownloadsInstallsAndKeepsTheFile) {
    window->email_var.set(u"anna@example.ru"_s);
    window->password_var.set(u"secret"_s);
    dialogs->string_answers = {u"123456"_s};
    window->login_store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_logged_in && !window->busy(); }, 30000));

    window->_on_close();
    window.reset();
    env.reset();
    sim.reset();
    start_sim(R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": true}]})");
    app::Options options;
    options.store_available = true;
    open_window(std::move(options));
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

} // namespace
