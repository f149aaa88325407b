#pragma once

#include "app.h"
#include "device.h"
#include "scripted_dialogs.h"
#include "simulator.h"
#include "store_seam.h"
#include "temp_data_dir.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

// Dialogs that let a test act while an information or a prompt is open.
class RecordingDialogs : public testsupport::ScriptedDialogs {
public:
    std::function<void(const Shown &)> on_shown;

    void information(const QString &title, const QString &text) override {
        ScriptedDialogs::information(title, text);
        notify();
    }
    std::optional<QString> ask_string(const QString &title, const QString &prompt,
                                      bool masked) override {
        auto answer = ScriptedDialogs::ask_string(title, prompt, masked);
        notify();
        return answer;
    }
    std::optional<qint64> ask_integer(const QString &title, const QString &prompt, qint64 minimum,
                                      qint64 maximum) override {
        auto answer = ScriptedDialogs::ask_integer(title, prompt, minimum, maximum);
        notify();
        return answer;
    }

private:
    void notify() {
        if (on_shown)
            on_shown(shown.back());
    }
};

// The App Store id lookup on loopback (plain HTTP), answering every storefront with `body`.
class LookupService {
public:
    QByteArray body = R"({"resultCount":0,"results":[]})";
    QList<QByteArray> targets; // path and query of each request

    LookupService() {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection())
                serve(socket);
        });
    }

    QUrl origin() const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()));
    }

private:
    void serve(QTcpSocket *socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const QByteArray seen = socket->property("seen").toByteArray() + socket->readAll();
            socket->setProperty("seen", seen);
            if (!seen.contains("\r\n\r\n"))
                return;
            targets << seen.split(' ').value(1);
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
                          "close\r\nContent-Length: " +
                          QByteArray::number(body.size()) + "\r\n\r\n" + body);
            socket->disconnectFromHost();
        });
    }

    QTcpServer server_;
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

// The window with the App Store layer: `ipatool` run as a checked child process (no pause
// between sign-in attempts, its state in the test's folder) and the lookup on loopback.
class StoreWorkflowTest : public WorkflowTest {
protected:
    void use_store(const QString &ipatool) {
        tmp_env = std::make_unique<testsupport::ScopedEnv>("TMPDIR", dir.path());
        scenario_env =
            std::make_unique<testsupport::ScopedEnv>("FAKE_IPATOOL_SCENARIO", std::nullopt);
        store::Layer layer = store::seam::release_layer();
        layer.ipatool = ipatool;
        QFile tool(ipatool);
        if (tool.open(QIODevice::ReadOnly))
            layer.expected_ipatool_sha256 = QString::fromLatin1(
                QCryptographicHash::hash(tool.readAll(), QCryptographicHash::Sha256).toHex());
        layer.pause = [](std::chrono::seconds) {};
        layer.lookup_origin = lookup.origin();
        layer.lookup_timeout = std::chrono::milliseconds(5000);
        store::seam::install(layer);
    }

    // The fake ipatool answers from this scenario (JSON) from now on.
    void use_scenario(const QByteArray &scenario) {
        const QString path = QDir(dir.path()).filePath(QStringLiteral("scenario.json"));
        testsupport::write_file(path, scenario);
        QFile::remove(path + QStringLiteral(".counts"));
        scenario_env.reset(); // restores the variable first, then it is set anew
        scenario_env = std::make_unique<testsupport::ScopedEnv>("FAKE_IPATOOL_SCENARIO", path);
    }

    void open_store_window() {
        app::Options options;
        options.store_available = true;
        open_window(std::move(options));
    }

    // Destroys the window as a termination signal does, while a dialog is open.
    void destroy_window_now() {
        window->root->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        ASSERT_TRUE(window->root.isNull());
    }

    LookupService lookup;
    std::unique_ptr<testsupport::ScopedEnv> tmp_env;
    std::unique_ptr<testsupport::ScopedEnv> scenario_env;
};

// The window with the App Store layer running the fake ipatool, by default in its demo mode
// (one account, code 123456), its state in a private folder.
class DemoAccountTest : public StoreWorkflowTest {
protected:
    void SetUp() override {
        use_store(QStringLiteral(FAKE_IPATOOL));
        start_sim(R"({"devices": []})");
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
        window->email_var.set(QStringLiteral("anna@example.ru"));
        window->password_var.set(QStringLiteral("secret"));
        dialogs->string_answers = {QStringLiteral("123456")};
        window->login_store();
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->_logged_in && !window->busy(); }, 30000));
        dialogs->shown.clear();
        statuses.clear();
    }
};
