/*
 * Exercises the window's update flow against a loopback HTTP server that serves a manifest at
 * /stable.json and returns the installer bytes for every other path. SetUp builds a manifest whose
 * size and SHA-256 match INSTALLER. open_window then creates the window with a launch hook that
 * records paths instead of starting anything. Tests trigger check_for_updates or call
 * _offer_update directly, then inspect the scripted dialogs, status writes, progress bar and
 * closing state. A free-standing test pins the rounding of download percentages.
 */
#include "app.h"
#include "loopback.h"
#include "scripted_dialogs.h"

#include <QCryptographicHash>
#include <QDir>
#include <QProgressBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using testsupport::Request;
using testsupport::Response;

namespace {

// The body served as the installer by default. Its size and digest go into the manifest, so a
// different body fails one of the two checks.
const QByteArray INSTALLER = QByteArray(300000, 'x') + "Halcyrix setup";
const QString TITLE = u"Обновление Halcyrix"_s;
// The offer text expected when manifest version 2.2.0 meets installed 2.1.0, with the manifest
// notes in their own section.
const QString OFFER = u"Доступна версия Halcyrix 2.2.0.\nУстановлена версия 2.1.0.\n\n"
                      u"Что изменилось:\nИсправления.\n\nСкачать и установить обновление?"_s;

// The real window with a loopback update host; the installer launch is recorded.
class UpdateWorkflow : public updater_test::Loopback {
protected:
    void SetUp() override {
        // Requests are routed on the target alone: the manifest path gets the current JSON, and
        // anything else gets installer_body.
        serve([this](const Request &request) {
            if (request.target == "/stable.json")
                return Response::text(200, updater_test::bytes(manifest));
            return Response::text(200, installer_body);
        });
        // The manifest is made to point at this server, and its size and sha256 are overwritten to
        // describe INSTALLER.
        manifest = updater_test::valid_manifest(base());
        manifest["size"] = INSTALLER.size();
        manifest["sha256"] =
            QCryptographicHash::hash(INSTALLER, QCryptographicHash::Sha256).toHex().toStdString();
    }

    // Closes the window unless it is already closing, so its work has stopped before
    // Loopback::TearDown shuts the server.
    void TearDown() override {
        if (window && !window->closing())
            window->_on_close();
        window.reset();
        Loopback::TearDown();
    }

    // With can_launch false, launch_installer stays empty; this is the setup under which no offer
    // may appear.
    void open_window(bool can_launch = true) {
        app::Options options;
        options.dialogs = dialogs;
        options.animations_enabled = false;
        // A short close delay lets the post-launch close finish well within the test's 5 s wait.
        options.update_close_ms = 20;
        if (can_launch)
            options.launch_installer = [this](const QString &path) {
                launched << path;
                // The path is recorded before the throw, so a refused launch still shows which
                // file it tried.
                if (launch_error)
                    throw updater::UpdateError(*launch_error);
            };
        window = std::make_unique<app::App>(new QWidget, std::move(options));
        window->status_var.on_write([this](const QString &text) { statuses << text; });
    }

    // Counts only manifest fetches; installer downloads use other targets.
    int manifest_requests() const {
        int count = 0;
        for (const Request &request : server_->requests())
            count += request.target == "/stable.json";
        return count;
    }

    // Runs a check and waits until its offer (or nothing) has reached the window.
    void check_and_wait_for_offer() {
        // Remembers the dialog count, so a dialog from an earlier check cannot end the wait.
        const size_t before = dialogs->shown.size();
        window->check_for_updates();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->shown.size() > before; }, 20000));
    }

    updater_test::Json manifest;
    QByteArray installer_body = INSTALLER;
    std::optional<QString> launch_error;
    QStringList launched;
    QStringList statuses;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs =
        std::make_shared<testsupport::ScriptedDialogs>();
    std::unique_ptr<app::App> window;
};

// Declining the offer shows only the yes/no dialog and leaves the window idle.
TEST_F(UpdateWorkflow, DeclinedOfferIsNotAskedAgainInTheSameRun) {
    open_window();
    dialogs->yes_no_answers = {false};
    check_and_wait_for_offer();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].kind, u"yes_no"_s);
    EXPECT_EQ(dialogs->shown[0].title, TITLE);
    EXPECT_EQ(dialogs->shown[0].text, OFFER);
    EXPECT_FALSE(window->busy());

    // A second check still asks the host but offers nothing.
    window->check_for_updates();
    // Waiting for the second manifest fetch proves the check really ran.
    ASSERT_TRUE(QTest::qWaitFor([&] { return manifest_requests() == 2; }, 20000));
    // A direct offer of the same version must still show nothing, covering the case where the
    // second check's own offer has not yet arrived.
    window->_offer_update({u"2.2.0"_s, {}, {}, 1, {}});
    EXPECT_EQ(dialogs->shown.size(), 1u);
    EXPECT_TRUE(launched.isEmpty());
}

TEST_F(UpdateWorkflow, OfferWithoutNotesLeavesOutTheirSection) {
    manifest["notes"] = "";
    open_window();
    check_and_wait_for_offer();
    EXPECT_EQ(dialogs->shown.back().text,
              u"Доступна версия Halcyrix 2.2.0.\nУстановлена версия 2.1.0.\n\n"
              u"Скачать и установить обновление?"_s);
}

TEST_F(UpdateWorkflow, NothingIsOfferedWhereNoInstallerCanStart) {
#ifndef Q_OS_WIN
    // On other platforms, default Options carry no launcher, so updates are never offered there.
    EXPECT_FALSE(app::Options{}.launch_installer);
#endif
    open_window(false);
    window->_offer_update(
        {u"2.2.0"_s, base() + u"/releases/Halcyrix-Setup-2.2.0.exe"_s, QString(64, u'a'), 1, {}});
    EXPECT_TRUE(dialogs->shown.empty());
    EXPECT_FALSE(window->busy());
}

// After _on_close, neither a check nor a direct offer reaches the host or the dialogs.
TEST_F(UpdateWorkflow, NoCheckOnceClosing) {
    open_window();
    window->_on_close();
    window->check_for_updates();
    window->_offer_update({u"2.2.0"_s, {}, {}, 1, {}});
    EXPECT_TRUE(dialogs->shown.empty());
    EXPECT_EQ(manifest_requests(), 0);
}

// Accepting keeps the window busy through the download. The verified file lands under the data
// dir's updates folder, progress ends at its maximum, and the window closes.
TEST_F(UpdateWorkflow, VerifiedDownloadStartsTheInstallerAndClosesTheWindow) {
    open_window();
    dialogs->yes_no_answers = {true};
    check_and_wait_for_offer();
    EXPECT_TRUE(window->busy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !launched.isEmpty(); }, 20000));

    const QString installer = data_.data() + u"/updates/Halcyrix-Setup-2.2.0.exe"_s;
    EXPECT_EQ(launched, QStringList{installer});
    EXPECT_EQ(testsupport::read_file(installer), INSTALLER);
    EXPECT_EQ(window->progress->value(), window->progress->maximum());
    EXPECT_TRUE(statuses.contains(u"Скачивание Halcyrix 2.2.0…"_s));
    EXPECT_EQ(window->status_var.get(), u"Запущена установка Halcyrix 2.2.0…"_s);
    EXPECT_TRUE(window->closing());
    // root turning null shows the window widget was deleted after the close delay.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->root.isNull(); }, 5000));
    EXPECT_EQ(dialogs->shown.size(), 1u);
}

// Covers a same-length body with the wrong digest, a short body, and a launcher that throws. Each
// shows an error as the second dialog, clears busy and leaves the window open.
TEST_F(UpdateWorkflow, FailuresShowTheirMessageAndClearBusy) {
    const struct {
        const char *name;
        QByteArray body;
        std::optional<QString> launch_error;
        QString message;
    } cases[] = {
        {"wrong digest",
         QByteArray(INSTALLER.size(), 'y'),
         {},
         u"Контрольная сумма установщика не совпадает."_s},
        {"other length",
         INSTALLER.left(1000),
         {},
         u"Размер установщика не совпадает с манифестом."_s},
        {"installer refused", INSTALLER, u"Не удалось запустить установщик обновления."_s,
         u"Не удалось запустить установщик обновления."_s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        installer_body = c.body;
        launch_error = c.launch_error;
        dialogs->shown.clear();
        // A fresh window per case, closed at the end of the loop before the next one replaces it.
        open_window();
        dialogs->yes_no_answers = {true};
        check_and_wait_for_offer();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->shown.size() == 2; }, 20000));
        EXPECT_EQ(dialogs->shown[1].kind, u"error"_s);
        EXPECT_EQ(dialogs->shown[1].title, TITLE);
        EXPECT_EQ(dialogs->shown[1].text, c.message);
        EXPECT_FALSE(window->busy());
        EXPECT_FALSE(window->closing());
        EXPECT_EQ(window->status_var.get(), u"Не удалось установить обновление."_s);
        window->_on_close();
    }
}

// Rounds to the nearest percent, with halves going to even. For example, 1/200 (0.5) gives 0,
// 3/200 (1.5) gives 2, 5/200 (2.5) gives 2 and 199/200 (99.5) gives 100. Progress past the total
// clamps to 100. With a zero total, any done value gives 100 and 0/0 gives 0.
TEST(UpdateProgress, NearestPercentWithHalvesToEven) {
    const struct {
        qint64 done, total;
        int percent;
    } cases[] = {
        {0, 200, 0}, {1, 200, 0}, {3, 200, 2},     {5, 200, 2}, {7, 200, 4}, {199, 200, 100},
        {1, 3, 33},  {2, 3, 67},  {300, 200, 100}, {5, 0, 100}, {0, 0, 0},   {1, 524288000, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(app::App::_download_percent(c.done, c.total), c.percent)
            << c.done << "/" << c.total;
}

} // namespace
