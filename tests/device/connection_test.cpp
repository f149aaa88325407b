/*
 * Checks the DeviceConnection life cycle against the simulator. It covers repeated close, the
 * private _run that executes work on a thread owned by the connection, cleanup when the scope ends
 * on an error, cleanup after a failed connect, two connections to one device at once, and the
 * message shown when the usbmux service cannot be reached. Leftover threads are detected by
 * counting the entries under /proc/self/task, so these tests rely on Linux procfs.
 */
#include "sim_fixture.h"

#include <QDir>
#include <atomic>
#include <chrono>
#include <thread>

using namespace Qt::StringLiterals;

namespace {

const std::string ONE_PAIRED = R"({"devices": [{"udid": "00008030-001229C93C38802E", "paired": true,
    "apps": [{"CFBundleIdentifier": "com.example.one", "CFBundleName": "One"}]}]})";

// Threads of this process, the simulator's own included.
qsizetype thread_count() {
    return QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
}

// Polls every 20 ms for up to 10 seconds, because connection threads end after close returns
// rather than during it. Returns false if the count never reaches `expected`.
bool settles_at(qsizetype expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (thread_count() != expected) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using Connection = SimTest;

// A second close is harmless. After close, _run refuses without ever calling the callable, and
// public operations report the same "already closed" message.
TEST_F(Connection, CloseTwiceThenEveryOperationIsRefusedUnstarted) {
    start(ONE_PAIRED);
    auto connection = device::connect(u"00008030-001229C93C38802E"_s);
    EXPECT_EQ(connection->udid, u"00008030-001229C93C38802E"_s);
    connection->close();
    connection->close();
    EXPECT_TRUE(connection->_closed);

    bool started = false;
    EXPECT_EQ(device_error_of([&] { connection->_run([&] { started = true; }); }),
              u"Соединение с iPhone уже закрыто."_s);
    EXPECT_FALSE(started);
    EXPECT_EQ(device_error_of([&] { device::list_user_apps(*connection); }),
              u"Соединение с iPhone уже закрыто."_s);
}

// Both calls see the same thread id, which differs from the test thread's id. So every operation
// of one connection runs on one dedicated thread.
TEST_F(Connection, OperationsRunOnTheConnectionsOwnThread) {
    start(ONE_PAIRED);
    auto connection = device::connect(u"00008030-001229C93C38802E"_s);
    const auto first = connection->_run([] { return std::this_thread::get_id(); });
    const auto second = connection->_run([] { return std::this_thread::get_id(); });
    EXPECT_NE(first, std::this_thread::get_id());
    EXPECT_EQ(first, second);
}

// The connection lives on the stack, so its destructor runs while the exception unwinds. _run
// wraps the runtime_error into a DeviceError that keeps the original as its cause.
TEST_F(Connection, LeavingTheScopeClosesAlsoOnErrorAndTheErrorPasses) {
    start(ONE_PAIRED);
    const qsizetype before = thread_count();
    try {
        device::DeviceConnection connection(u"00008030-001229C93C38802E"_s);
        connection._run([] { throw std::runtime_error("inside"); });
        FAIL() << "the error was swallowed";
    } catch (const device::DeviceError &e) {
        EXPECT_EQ(e.message(), u"Неожиданная ошибка: inside"_s);
        // the failure stays reachable as the cause
        EXPECT_TRUE(error::cause_of(e) != nullptr);
    }
    // The thread count must return to the value taken before the connection was built, so the
    // connection's thread has ended.
    EXPECT_TRUE(settles_at(before)) << thread_count() << " threads, " << before << " before";
    // the lockdown session was ended on the way out
    EXPECT_TRUE(sim().wait_until([&] { return count_requests("lockdown", "StopSession") >= 1; }));
}

// A UDID that is not in the scenario fails inside connect, and any thread started for that attempt
// must be gone afterwards.
TEST_F(Connection, FailedConnectLeavesNoThreadBehind) {
    start(ONE_PAIRED);
    const qsizetype before = thread_count();
    EXPECT_EQ(device_error_of([] { device::connect(u"0000-NOT-ATTACHED"_s); }),
              u"iPhone не найден. Подключите его USB-кабелем и попробуйте снова."_s);
    EXPECT_TRUE(settles_at(before)) << thread_count() << " threads, " << before << " before";
}

// The two connections list apps in parallel from two threads. Closing the first one afterwards
// must leave the second usable.
TEST_F(Connection, TwoConnectionsToOneDeviceAtOnce) {
    start(ONE_PAIRED);
    auto first = device::connect(u"00008030-001229C93C38802E"_s);
    auto second = device::connect(u"00008030-001229C93C38802E"_s);
    std::vector<device::AppRow> from_first, from_second;
    std::thread other([&] { from_second = device::list_user_apps(*second); });
    from_first = device::list_user_apps(*first);
    other.join();
    const std::vector<device::AppRow> expected = {{u"One"_s, u"com.example.one"_s, u"—"_s}};
    EXPECT_EQ(from_first, expected);
    EXPECT_EQ(from_second, expected);
    first->close();
    EXPECT_EQ(device::get_device_details(*second).first, u"iPhone 13 Pro"_s);
}

// point_at_nothing leaves no usbmux endpoint to reach. Both connect and list_devices turn that
// into the same two-line message.
TEST_F(Connection, UsbmuxServiceNotRunning) {
    point_at_nothing();
    const QString expected =
        u"Не удалось связаться со службой Apple Mobile Device.\n"
        u"Установите iTunes или приложение «Apple Devices» и убедитесь, что служба запущена."_s;
    EXPECT_EQ(device_error_of([] { device::connect(u"00008030-001229C93C38802E"_s); }), expected);
    EXPECT_EQ(device_error_of([] { device::list_devices(); }), expected);
}

} // namespace
