/*
 * Checks the install and uninstall flows of the window against the device simulator. It covers the
 * warnings with no device, the file chooser's filters, a failed install of a non-IPA file, a good
 * install with its progress steps and a refresh after the done dialog, a window destroyed while
 * that dialog is open, and uninstall with confirmation. Dialog answers are scripted on the
 * fixture's dialogs. The on_shown hooks run test code as each dialog is recorded, which lets the
 * tests capture the window's state at that moment or destroy the window.
 */
#include "test_ipa.h"
#include "workflow_fixture.h"

#include <QFile>
#include <QProgressBar>

using namespace Qt::StringLiterals;

namespace {

// The install section lists the progress values 10, 55 and 100, which the good-install test
// expects to see as "Установка: N%" statuses.
const std::string ONE_DEVICE = R"({"devices": [
  {"udid": "00008110-000A1C2E3E90801E", "name": "iPhone", "paired": true,
   "apps": [
     {"CFBundleIdentifier": "com.example.alpha", "CFBundleDisplayName": "Alpha",
      "CFBundleShortVersionString": "1.0"},
     {"CFBundleIdentifier": "com.example.beta", "CFBundleDisplayName": "Beta",
      "CFBundleShortVersionString": "2.0"}],
   "install": {"progress": [10, 55, 100]}}]})";

// No file has been chosen, yet each of the three actions warns about the missing device, and none
// of them leaves the window busy.
TEST_F(WorkflowTest, InstallWarnsAboutTheDeviceBeforeTheFile) {
    start_sim(R"({"devices": []})");
    open_window();
    window->install();
    window->uninstall_selected();
    window->refresh_apps();
    EXPECT_EQ(kinds_and_titles(),
              (QStringList{u"warning:Нет устройства"_s, u"warning:Нет устройства"_s,
                           u"warning:Нет устройства"_s}));
    EXPECT_FALSE(window->busy());
}

TEST_F(WorkflowTest, ChooseIpaOffersTwoFiltersAndKeepsThePathOnCancel) {
    start_sim(R"({"devices": []})");
    open_window();
    // The first answer picks a path and the second cancels, so ipa_var must still hold the first
    // path after the second call.
    dialogs->file_answers = {u"/tmp/a.ipa"_s, std::nullopt};
    window->choose_ipa();
    window->choose_ipa();
    EXPECT_EQ(window->ipa_var.get(), u"/tmp/a.ipa"_s);
    ASSERT_EQ(dialogs->shown.size(), 2u);
    EXPECT_EQ(dialogs->shown[0].title, u"Выберите .ipa-файл"_s);
    // A file dialog's record carries its filter string as the text: two filters joined by Qt's
    // ";;" separator.
    EXPECT_EQ(dialogs->shown[0].text, u"IPA-пакеты (*.ipa);;Все файлы (*.*)"_s);
}

// A text file passed as an IPA gets as far as the upload status and then fails with one error
// dialog and the failure status. The simulator records no install.
TEST_F(WorkflowTest, NonIpaFileConnectsAndFailsWithTheCheckMessage) {
    start_sim(ONE_DEVICE);
    open_window();
    scan();
    const QString path = QDir(dir.path()).filePath(u"notes.txt"_s);
    testsupport::write_file(path, "not a zip");
    dialogs->file_answers = {path};
    window->choose_ipa();
    // The chooser's own dialog record is cleared, so only the install's dialogs are counted.
    dialogs->shown.clear();
    window->install();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 20000));
    EXPECT_EQ(kinds_and_titles(), QStringList{u"error:Ошибка установки"_s});
    EXPECT_FALSE(dialogs->shown[0].text.isEmpty());
    EXPECT_EQ(statuses.back(), u"Установка не удалась."_s);
    EXPECT_TRUE(statuses.contains(u"Загрузка IPA на устройство и установка… (для больших файлов "
                                  u"это может занять время)"_s));
    EXPECT_FALSE(window->busy());
    EXPECT_TRUE(sim->installs().empty());
}

// When the done dialog is recorded, the bar must be full and the tree must still hold the two old
// rows. The refresh that adds the third app comes only afterwards, and it leaves the bar back at
// 0.
TEST_F(WorkflowTest, GoodInstallHoldsFullBarUntilDoneIsClosedThenRefreshes) {
    start_sim(ONE_DEVICE);
    open_window();
    scan();
    const QString path = QDir(dir.path()).filePath(u"new.ipa"_s);
    devsim::write_test_ipa(path.toStdString(), "com.example.gamma", "Gamma", "3.0");
    window->ipa_var.set(path);
    int bar_at_done = -1;
    int bar_max = 0;
    size_t rows_at_done = 0;
    // The hook runs when the done dialog is recorded, so it captures the bar and the row count
    // before the window continues past that dialog.
    dialogs->on_shown = [&](const testsupport::ScriptedDialogs::Shown &shown) {
        if (shown.title == u"Готово"_s) {
            bar_at_done = window->progress->value();
            bar_max = window->progress->maximum();
            rows_at_done = window->tree->rows().size();
        }
    };
    // Statuses are cleared so that first() is this install's connect message.
    statuses.clear();
    window->install();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar_at_done >= 0; }, 30000));
    // Three rows means the refresh after the install has picked up the new gamma app.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy() && window->tree->rows().size() == 3; },
                                20000));
    EXPECT_EQ(bar_at_done, bar_max);
    EXPECT_EQ(rows_at_done, 2u);
    for (const QString &step : {u"Установка: 10%"_s, u"Установка: 55%"_s, u"Установка: 100%"_s})
        EXPECT_TRUE(statuses.contains(step)) << step.toStdString();
    EXPECT_EQ(statuses.first(),
              u"Подключение к iPhone… Разблокируйте его и при запросе нажмите «Доверять»."_s);
    EXPECT_TRUE(statuses.contains(u"Приложение установлено."_s));
    EXPECT_EQ(statuses.back(), u"Пользовательских приложений: 3."_s);
    // After a successful install the chosen path is kept.
    EXPECT_EQ(window->ipa_var.get(), path);
    EXPECT_EQ(window->progress->value(), 0);
}

// The hook closes the root widget and flushes deferred deletes while the done dialog is being
// shown. It then clears statuses, so any later status would mean a list refresh ran on a destroyed
// window.
TEST_F(WorkflowTest, TheWindowDestroyedUnderDoneStartsNoRefresh) {
    start_sim(ONE_DEVICE);
    open_window();
    scan();
    const QString path = QDir(dir.path()).filePath(u"new.ipa"_s);
    devsim::write_test_ipa(path.toStdString(), "com.example.gamma", "Gamma", "3.0");
    window->ipa_var.set(path);
    dialogs->on_shown = [&](const testsupport::ScriptedDialogs::Shown &shown) {
        if (shown.title != u"Готово"_s)
            return;
        window->root->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        statuses.clear();
    };
    window->install();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->root.isNull(); }, 30000));
    EXPECT_EQ(sim->installs().size(), 1u);
    EXPECT_EQ(statuses, QStringList()) << "no list refresh once the window is gone";
}

// Both rows are selected, yet only the topmost (Alpha) is named and removed. The first "no" answer
// leaves the window idle with nothing removed. The "yes" answer removes Alpha, refreshes the tree
// to one row and leaves no selection.
TEST_F(WorkflowTest, UninstallAsksThenRemovesTheTopmostSelectedRow) {
    start_sim(ONE_DEVICE);
    open_window();
    scan();
    ASSERT_EQ(window->tree->rows().size(), 2u);
    window->tree->selectAll();

    dialogs->yes_no_answers = {false};
    window->uninstall_selected();
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown[0].title, u"Подтверждение"_s);
    EXPECT_EQ(dialogs->shown[0].text,
              u"Удалить приложение «Alpha» (com.example.alpha) с iPhone?"_s);
    EXPECT_FALSE(window->busy());
    EXPECT_TRUE(sim->removals().empty());

    dialogs->yes_no_answers = {true};
    window->uninstall_selected();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy() && window->tree->rows().size() == 1; },
                                20000));
    ASSERT_EQ(sim->removals().size(), 1u);
    EXPECT_EQ(sim->removals()[0].bundle_id, "com.example.alpha");
    EXPECT_EQ(window->tree->rows()[0].bundle_id, u"com.example.beta"_s);
    EXPECT_TRUE(window->tree->selected_rows().empty());
    EXPECT_TRUE(statuses.contains(u"Приложение «Alpha» удалено."_s));
}

} // namespace
