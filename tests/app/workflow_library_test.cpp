/*
 * Covers the library pane and the App Store actions: search filtering of cloud rows, the warnings
 * before any store action, saving with no selected row, the manual App ID prompt when no
 * storefront knows an app, and complete download-install and save-to-PC runs with the fake ipatool
 * in demo mode. The store tests route the id lookup to the loopback LookupService. Through
 * lookup.targets they see which bundle ids were queried, and through lookup.body they choose the
 * answer.
 */
#include "ipa_utils.h"
#include "workflow_fixture.h"

#include <QFile>
#include <QProgressBar>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace {

// A device with no apps, enough to pass the device check before the store actions.
const std::string ONE_DEVICE = R"({"devices": [
  {"udid": "00008110-000A1C2E3E90801E", "name": "iPhone", "paired": true}]})";

// The single demoted placeholder app becomes the one cloud record that LibraryStoreTest selects.
const std::string WITH_CLOUD_RECORD = R"({"devices": [
  {"udid": "00008110-000A1C2E3E90801E", "name": "iPhone", "paired": true,
   "apps": [{"CFBundleIdentifier": "com.example.notes", "CFBundleName": "Заметки",
             "CFBundleShortVersionString": "3.1", "IsDemotedApp": true, "IsPlaceholder": true}]}]})";

// Window options with store_available set, as used by the store tests in this file.
app::Options with_store() {
    app::Options options;
    options.store_available = true;
    return options;
}

// The search words match case-insensitively across the name and the bundle id, and every word must
// match. "MAPS example" keeps Alpha Maps (maps, example). It drops Beta (org.beta.maps has no
// "example") and Gamma (no "maps"), giving "1 из 3". The hidden selected Gamma row is deselected.
TEST_F(WorkflowTest, LibrarySearchFiltersCountsAndDropsHiddenSelection) {
    start_sim(R"({"devices": []})");
    open_window();
    const std::vector<app_legacy::AppRow> rows = {
        {u"Alpha Maps"_s, u"com.example.alpha"_s, u"1.0"_s},
        {u"Beta"_s, u"org.beta.maps"_s, u"2.0"_s},
        {u"Gamma"_s, u"com.example.gamma"_s, u"3.0"_s},
    };
    window->_replace_app_rows(window->cloud_tree, rows);
    EXPECT_EQ(window->cloud_count_var.get(), u"Показано: 3 из 3"_s);
    window->cloud_tree->setCurrentIndex(window->cloud_tree->rows_model()->index(2, 0));
    ASSERT_EQ(window->cloud_tree->selected_rows(), std::vector<int>{2});

    window->cloud_search_var.set(u"MAPS example"_s);
    ASSERT_EQ(window->cloud_tree->rows().size(), 1u);
    EXPECT_EQ(window->cloud_tree->rows()[0].name, u"Alpha Maps"_s);
    EXPECT_EQ(window->cloud_count_var.get(), u"Показано: 1 из 3"_s);
    EXPECT_TRUE(window->cloud_tree->selected_rows().empty());

    // A refresh under a search keeps filtering; clearing brings the rows, not the selection.
    window->_replace_app_rows(window->cloud_tree, {rows[0], rows[1]});
    EXPECT_EQ(window->cloud_count_var.get(), u"Показано: 1 из 2"_s);
    window->_clear_cloud_search();
    EXPECT_EQ(window->cloud_tree->rows().size(), 2u);
    EXPECT_EQ(window->cloud_count_var.get(), u"Показано: 2 из 2"_s);
    EXPECT_TRUE(window->cloud_tree->selected_rows().empty());
}

// Before the scan, the two install actions warn about the device. After the scan, all three
// actions warn about the Apple ID, since _logged_in is false. The expected list is in call order.
TEST_F(WorkflowTest, StoreActionsNeedDeviceAndSignInFirst) {
    start_sim(ONE_DEVICE);
    open_window(with_store());
    window->download_install_selected();
    window->download_install_by_app_id();
    scan();
    window->download_install_selected();
    window->download_install_by_app_id();
    window->download_selected_ipa_to_pc();
    const std::vector<std::pair<QString, QString>> expected = {
        {u"Нет устройства"_s,
         u"Сначала подключите iPhone и выберите его в списке (кнопка «Обновить»)."_s},
        {u"Нет устройства"_s, u"Сначала подключите iPhone и выберите его в списке."_s},
        {u"Нет входа в Apple ID"_s,
         u"Сначала войдите в Apple ID на панели «App Store (Apple ID)»."_s},
        {u"Нет входа в Apple ID"_s, u"Сначала войдите в Apple ID на странице «Apple ID»."_s},
        {u"Нет входа в Apple ID"_s, u"Сначала войдите в Apple ID на странице «Apple ID»."_s},
    };
    ASSERT_EQ(dialogs->shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(dialogs->shown[i].kind, u"warning"_s);
        EXPECT_EQ(dialogs->shown[i].title, expected[i].first);
        EXPECT_EQ(dialogs->shown[i].text, expected[i].second);
    }
    EXPECT_FALSE(window->busy());
}

// The sign-in check is passed by forcing _logged_in. The first call's "no id here" answer gives an
// invalid-ID warning. In the second call the link gives id 42, and the save dialog proposes
// Desktop/app_42.ipa. The answer /tmp/copy.zip lacks the .ipa extension, so it is refused. The
// dialogs at indices 0 to 4 are: prompt, invalid ID, prompt, save, extension warning.
TEST_F(WorkflowTest, SaveWithoutRowAsksForTheIdThenNeedsAnIpaName) {
    start_sim(R"({"devices": []})");
    open_window(with_store());
    window->_logged_in = true;
    // The proposed save path lies in the temporary home's Desktop, so that folder is created
    // first.
    QDir(data.home()).mkpath(u"Desktop"_s);

    dialogs->string_answers = {u"no id here"_s, u"https://apps.apple.com/ru/app/x/id42"_s};
    dialogs->file_answers = {u"/tmp/copy.zip"_s};
    window->download_selected_ipa_to_pc();
    window->download_selected_ipa_to_pc();
    ASSERT_EQ(dialogs->shown.size(), 5u);
    EXPECT_EQ(dialogs->shown[0].title, u"Скачать IPA на компьютер"_s);
    EXPECT_TRUE(
        dialogs->shown[0].text.contains(u"https://apps.apple.com/app/example/id123456789"_s));
    EXPECT_EQ(dialogs->shown[1].title, u"Некорректный App ID"_s);
    EXPECT_EQ(dialogs->shown[3].kind, u"save"_s);
    EXPECT_EQ(dialogs->shown[3].text, QDir(data.home()).filePath(u"Desktop/app_42.ipa"_s));
    EXPECT_EQ(dialogs->shown[4].title, u"Нужно расширение IPA"_s);
    EXPECT_EQ(dialogs->shown[4].text, u"Укажите имя файла с расширением .ipa."_s);
    EXPECT_FALSE(window->busy());
}

// The chains that look the app's id up before anything else, with no storefront knowing it.
struct IdPromptCase {
    const char *name;
    // A window action taken as a member pointer, called below as (window.get()->*action)().
    void (app::App::*action)();
    QString prompt;
    QString cancelled;
};

// Both actions reach the same prompt title, but with different prompt texts and different cancel
// statuses.
const std::vector<IdPromptCase> ID_PROMPT_CASES = {
    {"install from the list", &app::App::download_install_selected,
     u"Приложение «Заметки» не найдено в App Store автоматически\n(возможно, оно снято с "
     u"продажи).\n\nВведите числовой App ID вручную — номер виден в ссылке\nвида "
     u"apps.apple.com/app/id<номер>:"_s,
     u"Операция отменена."_s},
    {"save to the PC from the list", &app::App::download_selected_ipa_to_pc,
     u"Приложение «Заметки» могло быть удалено из App Store.\n\nВведите его числовой App ID из "
     u"старой ссылки App Store:"_s,
     u"Сохранение IPA отменено."_s},
};

// The ipatool path is left empty; the tests here end at the id prompt. The window is opened per
// case by open_with_record_selected rather than in SetUp.
class LibraryStoreTest : public StoreWorkflowTest {
protected:
    void SetUp() override {
        use_store(QString());
        start_sim(WITH_CLOUD_RECORD);
    }

    // A fresh signed-in window with the device's one cloud record selected.
    void open_with_record_selected() {
        // Any earlier window is closed before it is dropped, as TearDown does.
        if (window)
            window->_on_close();
        window.reset();
        open_store_window();
        // Forcing _logged_in passes the sign-in check without running a sign-in.
        window->_logged_in = true;
        QDir(data.home()).mkpath(u"Desktop"_s);
        scan();
        ASSERT_EQ(window->cloud_tree->rows().size(), 1u);
        // The record is selected as a whole row through the selection model, clearing any previous
        // selection.
        window->cloud_tree->selectionModel()->select(window->cloud_tree->rows_model()->index(0, 0),
                                                     QItemSelectionModel::ClearAndSelect |
                                                         QItemSelectionModel::Rows);
        // Clearing these makes later checks see only what the action under test produced.
        dialogs->shown.clear();
        statuses.clear();
        lookup.targets.clear();
    }
};

// The default lookup body has resultCount 0, so no storefront returns the app. Each action then
// shows the integer App ID prompt, and the test expects the chain to end with its cancel status,
// leaving the window idle, the bar at 0, refresh enabled and nothing installed.
TEST_F(LibraryStoreTest, AnAppNoStorefrontKnowsAsksForTheIdAndCancelLeavesIdle) {
    open_with_record_selected();
    for (const IdPromptCase &c : ID_PROMPT_CASES) {
        SCOPED_TRACE(c.name);
        dialogs->shown.clear();
        lookup.targets.clear();
        // A save target is scripted in case the action asks for one.
        dialogs->file_answers = {QDir(data.home()).filePath(u"Desktop/notes.ipa"_s)};
        (window.get()->*c.action)();
        // The lookup runs asynchronously, so the window is still busy right after the call
        // returns.
        EXPECT_TRUE(window->busy());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 20000));
        ASSERT_FALSE(dialogs->shown.empty());
        EXPECT_EQ(dialogs->shown.back().kind, u"integer"_s);
        EXPECT_EQ(dialogs->shown.back().title, u"App ID не найден"_s);
        EXPECT_EQ(dialogs->shown.back().text, c.prompt);
        EXPECT_EQ(statuses.back(), c.cancelled);
        EXPECT_FALSE(lookup.targets.isEmpty());
        // Each lookup request, one per storefront queried, must carry the selected record's bundle
        // id.
        for (const QByteArray &target : lookup.targets)
            EXPECT_TRUE(target.contains("bundleId=com.example.notes")) << target.toStdString();
        EXPECT_EQ(window->progress->value(), 0);
        EXPECT_TRUE(window->refresh_btn->isEnabled());
        EXPECT_TRUE(sim->installs().empty());
    }
}

TEST_F(LibraryStoreTest, TheWindowDestroyedUnderTheIdPromptEndsTheChain) {
    for (const IdPromptCase &c : ID_PROMPT_CASES) {
        SCOPED_TRACE(c.name);
        open_with_record_selected();
        dialogs->file_answers = {QDir(data.home()).filePath(u"Desktop/notes.ipa"_s)};
        dialogs->on_shown = [&](const testsupport::ScriptedDialogs::Shown &shown) {
            if (shown.kind != u"integer"_s)
                return;
            // The window is destroyed while the ID prompt is being shown, and statuses are
            // cleared. Any later status would mean the chain went on without its window.
            destroy_window_now();
            statuses.clear();
        };
        (window.get()->*c.action)();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->root.isNull(); }, 20000));
        // The short wait gives any leftover posted work a chance to run and show itself.
        QTest::qWait(50);
        EXPECT_EQ(statuses, QStringList()) << "nothing more once the window is gone";
        // The hook is reset so that it cannot destroy the next case's window at an unrelated
        // dialog.
        dialogs->on_shown = nullptr;
    }
}

// Uses the demo-mode fake ipatool set up by DemoAccountTest.
class LibraryDownloadTest : public DemoAccountTest {};

// After a demo sign-in, the program is restarted with one paired device that has no apps, and
// _logged_in is forced on the new window. The pasted link gives id 777 with no name, so the app is
// shown as "App ID 777". The downloaded file stays in the data folder as downloads/app_777.ipa.
TEST_F(LibraryDownloadTest, InstallByPastedLinkDownloadsInstallsAndKeepsTheFile) {
    sign_in_with_demo_code();
    reopen(R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": true}]})");
    window->_logged_in = true;
    scan();
    dialogs->shown.clear();
    statuses.clear();
    dialogs->string_answers = {u"https://apps.apple.com/ru/app/demo/id777"_s};
    window->download_install_by_app_id();
    // The string prompt is recorded first, so the wait goes on until the last dialog is something
    // else, which is expected to be the done dialog.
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

// Same destruction check as in the install tests, but on the download-and-install chain with the
// ID given as a bare number.
TEST_F(LibraryDownloadTest, TheWindowDestroyedUnderDoneStartsNoRefresh) {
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

// The lookup now returns trackId 777. With a selected row, the id is looked up and the row's name
// is shown. With no row, the pasted link gives the id and no lookup is made. In both cases the
// statuses must reach 85% but not 100% before the saving message, and the bar must be full when
// the saved dialog appears.
TEST_F(LibraryDownloadTest, SaveToPcShows85ThenSavesAndRemovesTheWorkingCopy) {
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
        // A lookup request is expected only when a selected row supplied a bundle id.
        EXPECT_EQ(lookup.targets.isEmpty(), c.rows.empty());
        const qsizetype at_85 = statuses.indexOf(u"Установка: 85%"_s);
        const qsizetype saving = statuses.indexOf(
            u"Сохраняю проверенный IPA «%1» в выбранную папку…"_s.arg(c.name_shown));
        ASSERT_GE(at_85, 0) << statuses.join(u" | "_s).toStdString();
        EXPECT_FALSE(statuses.contains(u"Установка: 100%"_s));
        EXPECT_GT(saving, at_85) << statuses.join(u" | "_s).toStdString();
        EXPECT_EQ(statuses.back(), u"IPA «%1» сохранён на компьютере."_s.arg(c.name_shown));
        EXPECT_NO_THROW(ipa_utils::validate_ipa(target));
        // The working copy, named after the bundle id or as app_<id>, must be gone from the data
        // downloads folder after the save.
        EXPECT_FALSE(QFile::exists(QDir(data.data()).filePath(u"downloads/"_s + c.working_copy)));
    }
}

} // namespace
