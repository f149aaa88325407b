// A newcomer's first demo session on the real window (offscreen): the simulated iPhones of
// demo.json, the fake ipatool's demo account and the sample package the demo writes.
#include "app.h"
#include "device.h"
#include "scripted_dialogs.h"
#include "simulator.h"
#include "store.h"
#include "store_seam.h"
#include "temp_data_dir.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QItemSelectionModel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

using namespace Qt::StringLiterals;

namespace {

// Collects the bundle id of each table row, in row order.
QStringList bundle_ids(const app_legacy::AppTable *table) {
    QStringList ids;
    for (const auto &row : table->rows())
        ids << row.bundle_id;
    return ids;
}

// Builds the real window on top of the device simulator and the fake store tool, with temporary
// data and TMPDIR folders that end with the test.
class DemoWalkthrough : public ::testing::Test {
protected:
    void SetUp() override {
        // A function-local static runs the adapter load once per process, however many tests run
        // SetUp.
        static const bool loaded = [] {
            device::load(QStringLiteral(HALCYRIX_DEVICE_ADAPTER));
            return true;
        }();
        (void)loaded;

        // Starts from the release layer and swaps in the fake tool. The expected digest is
        // computed from that file, so the layer's integrity check accepts it.
        store::Layer layer = store::seam::release_layer();
        layer.ipatool = QStringLiteral(FAKE_IPATOOL);
        QFile tool(layer.ipatool);
        ASSERT_TRUE(tool.open(QIODevice::ReadOnly));
        layer.expected_ipatool_sha256 = QString::fromLatin1(
            QCryptographicHash::hash(tool.readAll(), QCryptographicHash::Sha256).toHex());
        // Nothing listens there: the lookup finds nothing, as without the App Store.
        layer.lookup_origin = QUrl(u"http://127.0.0.1:1"_s);
        store::seam::install(layer);

        // The simulator listens on a socket in the temporary folder. Its address is known only
        // after start, hence the later ScopedEnv.
        sim.start(QDir(dir.path()).filePath(u"usbmuxd.sock"_s).toStdString());
        socket_env = std::make_unique<testsupport::ScopedEnv>(
            "USBMUXD_SOCKET_ADDRESS", QString::fromStdString(sim.usbmux_address()));

        app::Options options;
        options.store_available = true;
        options.dialogs = dialogs;
        options.animations_enabled = false;
        window = std::make_unique<app::App>(new QWidget, std::move(options));
    }

    // Closes the window before stopping the simulator it may still be talking to.
    void TearDown() override {
        if (window)
            window->_on_close();
        window.reset();
        sim.stop();
    }

    // Waits until the window is idle with the latest dialog other than `question`.
    bool answered(const QString &question) {
        return QTest::qWaitFor(
            [&] {
                return !window->busy() && !dialogs->shown.empty() &&
                       dialogs->shown.back().kind != question;
            },
            60000);
    }

    testsupport::TempDataDir data;
    QTemporaryDir dir;
    testsupport::ScopedEnv tmp_env{"TMPDIR", dir.path()};
    testsupport::ScopedEnv scenario_env{"FAKE_IPATOOL_SCENARIO", std::nullopt};
    devsim::Simulator sim{devsim::load_scenario(DEMO_SCENARIO)};
    std::unique_ptr<testsupport::ScopedEnv> socket_env;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs =
        std::make_shared<testsupport::ScriptedDialogs>();
    std::unique_ptr<app::App> window;
};

// Walks devices, the sample package install, sign-in and a library install in one session, each
// step waiting for the window to go idle.
TEST_F(DemoWalkthrough, DevicesSampleInstallSignInAndLibraryInstall) {
    window->refresh_devices();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !window->busy() && !window->cloud_tree->rows().empty(); }, 30000));
    ASSERT_EQ(window->device_combo->count(), 2);
    EXPECT_TRUE(window->device_combo->itemText(0).startsWith(u"iPhone Анны"_s));
    EXPECT_TRUE(bundle_ids(window->tree).contains(u"ru.sberbankmobile"_s));
    QStringList cloud = bundle_ids(window->cloud_tree);
    cloud.sort();
    // Sorted, so the order of the cloud list does not matter.
    EXPECT_EQ(cloud, (QStringList{u"com.aviasales.Aviasales"_s, u"com.facebook.Facebook"_s,
                                  u"com.nianticlabs.pokemongo"_s, u"com.shazam.Shazam"_s,
                                  u"com.skype.skype"_s, u"ru.litres.Listen"_s}));

    const QString sample = QDir(dir.path()).filePath(u"demo-sample.ipa"_s);
    // The sample package is built by a helper program, which must exit with 0.
    ASSERT_EQ(QProcess::execute(QStringLiteral(DEMO_IPA), {sample}), 0);
    // choose_ipa consumes the queued file answer, and answered waits past the file-open dialog to
    // the result.
    dialogs->file_answers = {sample};
    window->choose_ipa();
    window->install();
    ASSERT_TRUE(answered(u"open"_s));
    EXPECT_EQ(dialogs->shown.back().title, u"Готово"_s) << dialogs->shown.back().text.toStdString();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return bundle_ids(window->tree).contains(u"com.halcyrix.demo.sample"_s); }, 20000));

    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->busy(); }, 20000));
    dialogs->shown.clear();
    window->email_var.set(u"anna@example.ru"_s);
    window->password_var.set(u"secret"_s);
    dialogs->string_answers = {u"123456"_s};
    window->login_store();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->_logged_in && !window->busy(); }, 30000));
    // A single string prompt is expected: the code is accepted at the first try.
    ASSERT_EQ(dialogs->shown.size(), 1u);
    EXPECT_EQ(dialogs->shown.front().kind, u"string"_s);

    // The App ID the demo offers when the lookup finds nothing turns the record into an app.
    const auto pokemon = bundle_ids(window->cloud_tree).indexOf(u"com.nianticlabs.pokemongo"_s);
    // ClearAndSelect with Rows makes that record the only selected row.
    window->cloud_tree->selectionModel()->select(
        window->cloud_tree->rows_model()->index(int(pokemon), 0),
        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    dialogs->shown.clear();
    // The integer answer is queued for the App ID prompt that follows the empty lookup.
    dialogs->integer_answers = {1094591345};
    window->download_install_selected();
    ASSERT_TRUE(answered(u"integer"_s));
    EXPECT_EQ(dialogs->shown.back().text,
              u"Приложение «Pokémon GO» успешно скачано и установлено на iPhone."_s);
    // Once installed, the app appears on the device list and leaves the cloud list.
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return bundle_ids(window->tree).contains(u"com.nianticlabs.pokemongo"_s) &&
                   !bundle_ids(window->cloud_tree).contains(u"com.nianticlabs.pokemongo"_s);
        },
        20000));
}

} // namespace
