/*
 * Runs each DeviceConnection on its own worker thread: the constructor starts the loop and then
 * opens the lockdown client through it, and every later operation is queued by _run and awaited.
 * The Loop state is shared with the thread through a shared_ptr, so a thread that outlives the
 * object still has its mutex, queue and flags. close frees the lockdown client on the worker, then
 * stops the loop, joining only if it finishes within STOP_WAIT.
 */
#include "device.h"
#include "loader.h"

#include <chrono>

using namespace Qt::StringLiterals;

namespace device {

namespace {
constexpr auto STOP_WAIT = std::chrono::seconds(5);
}

DeviceConnection::DeviceConnection(const QString &udid_, double pair_timeout)
    : udid(udid_), _loop(std::make_shared<Loop>()) {
    _thread = std::thread(&DeviceConnection::_loop_body, _loop);
    try {
        _lockdown =
            _run([this, pair_timeout] { return adapter().open_lockdown(udid, pair_timeout); });
    } catch (...) {
        _closed = true;
        _stop_loop();
        if (_thread.joinable())
            _thread.detach();
        throw;
    }
}

DeviceConnection::~DeviceConnection() {
    close();
    // A loop that did not stop in time ends on its own; it holds its state itself.
    if (_thread.joinable())
        _thread.detach();
}

void DeviceConnection::close() {
    if (_closed)
        return;
    // This must precede `_closed = true`, since _submit refuses work once closed; _run_silent lets
    // a failed release still reach _stop_loop.
    if (_lockdown)
        _run_silent([this] { _lockdown.reset(); });
    _closed = true;
    _stop_loop();
}

void DeviceConnection::_loop_body(const std::shared_ptr<Loop> &loop) {
    std::unique_lock lock(loop->mutex);
    loop->thread_id = std::this_thread::get_id();
    for (;;) {
        // `stop` wins over queued work, so tasks still queued at stop are never run.
        loop->wake.wait(lock, [&] { return loop->stop || !loop->tasks.empty(); });
        if (loop->stop)
            break;
        std::function<void()> task = std::move(loop->tasks.front());
        loop->tasks.pop_front();
        // The lock is released while a task runs so _submit and _stop_loop are not blocked.
        lock.unlock();
        task();
        lock.lock();
    }
    loop->finished = true;
    loop->ended.notify_all();
}

void DeviceConnection::_submit(std::function<void()> task) {
    {
        std::lock_guard lock(_loop->mutex);
        if (!_closed && !_loop->finished && !_loop->closed && !_loop->stop) {
            _loop->tasks.push_back(std::move(task));
            _loop->wake.notify_one();
            return;
        }
    }
    throw DeviceError(u"Соединение с iPhone уже закрыто."_s);
}

void DeviceConnection::_stop_loop() {
    std::unique_lock lock(_loop->mutex);
    _loop->stop = true;
    _loop->wake.notify_one();
    // On the loop thread itself, waiting could not succeed: the loop only finishes after the
    // current task returns.
    const bool on_loop_thread = std::this_thread::get_id() == _loop->thread_id;
    if (!on_loop_thread)
        _loop->ended.wait_for(lock, STOP_WAIT, [&] { return _loop->finished; });
    // Timed out: the thread is left running and the destructor detaches it.
    if (!_loop->finished || on_loop_thread)
        return;
    _loop->closed = true;
    _loop->tasks.clear();
    lock.unlock();
    if (_thread.joinable())
        _thread.join();
}

// Must be called inside a catch handler, because the bare throw rethrows the exception being
// handled.
void DeviceConnection::_rethrow_as_device_error() {
    try {
        throw;
    } catch (const DeviceError &) {
        throw;
    } catch (...) {
        std::throw_with_nested(_to_device_error(std::current_exception()));
    }
}

std::unique_ptr<DeviceConnection> connect(const QString &udid, double pair_timeout) {
    return std::make_unique<DeviceConnection>(udid, pair_timeout);
}

} // namespace device
