#pragma once

#include "app.h"
#include "device.h"
#include "scripted_dialogs.h"
#include "simulator.h"
#include "temp_data_dir.h"

#include <QComboBox>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

// Dialogs that also note the progress bar and status line each time one opens.
class RecordingDialogs : public testsupport::ScriptedDialogs {
public:
    std::function<void(const Shown &)> on_shown;

    void information(const QString &title, const QString &text) override {
        ScriptedDialogs::information(title, text);
        if (on_shown)
            on_shown(shown.back());
    }
};

// The real window on the offscreen platform, the device layer talking to the simulator.
class WorkflowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static const bool loaded = [] {
            device::load(QStringLiteral(HALCYRIX_DEVICE_ADAPTER));
            return true;
        }();
        (void)loaded;
    }

    void TearDown() override {
        if (window)
            window->_on_close();
        window.reset();
        env.reset();
        if (sim)
            sim->stop();
    }

    void start_sim(const std::string &scenario) {
        sim = std::make_unique<devsim::Simulator>(devsim::json::parse(scenario));
        sim->start(QDir(dir.path()).filePath(QStringLiteral("usbmuxd.sock")).toStdString());
        env = std::make_unique<testsupport::ScopedEnv>(
            "USBMUXD_SOCKET_ADDRESS", QString::fromStdString(sim->usbmux_address()));
    }

    void open_window(app::Options options = {}) {
        options.dialogs = dialogs;
        options.animations_enabled = false;
        window = std::make_unique<app::App>(new QWidget, std::move(options));
        window->status_var.on_write([this](const QString &text) { statuses.push_back(text); });
    }

    // Waits until the window is idle and stays idle across the posted work.
    bool wait_idle(int ms = 20000) {
        return QTest::qWaitFor([this] { return !window->busy(); }, ms);
    }

    void scan() {
        window->refresh_devices();
        ASSERT_TRUE(QTest::qWaitFor(
            [this] {
                return !window->busy() && !statuses.empty() &&
                       statuses.back() != QStringLiteral("Поиск устройств…") &&
                       statuses.back() != QStringLiteral("Обновление списков приложений…");
            },
            20000));
    }

    QStringList combo_items() const {
        QStringList items;
        for (int i = 0; i < window->device_combo->count(); ++i)
            items << window->device_combo->itemText(i);
        return items;
    }

    QStringList kinds_and_titles() const {
        QStringList out;
        for (const auto &shown : dialogs->shown)
            out << shown.kind + QStringLiteral(":") + shown.title;
        return out;
    }

    testsupport::TempDataDir data;
    QTemporaryDir dir;
    std::unique_ptr<devsim::Simulator> sim;
    std::unique_ptr<testsupport::ScopedEnv> env;
    std::shared_ptr<RecordingDialogs> dialogs = std::make_shared<RecordingDialogs>();
    std::unique_ptr<app::App> window;
    QStringList statuses;
};
