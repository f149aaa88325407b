#pragma once

#include "adapter.h"
#include "error.h"

#include <QHash>
#include <QString>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

// The only place that talks to an iPhone: a blocking per-device connection, discovery and
// details, the Apple ID e-mail, installs, app lists and uninstall. Every failure that leaves
// this module is a DeviceError carrying the finished Russian message.
namespace device {

inline constexpr double PAIR_TIMEOUT = 60.0;
inline constexpr qsizetype MAX_APP_RECORDS = 20000;
inline constexpr qsizetype MAX_METADATA_LENGTH = 512;

class DeviceError : public error::Runtime {
public:
    using error::Runtime::Runtime;
};

// The device module or the device library could not be loaded; the text is the loader's.
class LoadError : public error::Runtime {
public:
    using error::Runtime::Runtime;
};

struct DeviceInfo {
    QString udid;
    std::optional<QString> name;
    bool operator==(const DeviceInfo &) const = default;
};

struct AppRow {
    QString name;
    QString bundle_id;
    QString version;
    bool operator==(const AppRow &) const = default;
};

// Loads the adapter module beside the executable (or at `module_path`); raises LoadError.
void load();
void load(const QString &module_path);
// The text of the start-up dialog when load() failed: what failed, how to fix it, the details.
QString load_failure_text(const QString &details);

class DeviceConnection {
public:
    // Opens the lockdown client on the connection's own thread, pairing when needed.
    explicit DeviceConnection(const QString &udid, double pair_timeout = PAIR_TIMEOUT);
    // Leaving the scope closes the connection.
    ~DeviceConnection();
    DeviceConnection(const DeviceConnection &) = delete;
    DeviceConnection &operator=(const DeviceConnection &) = delete;

    const QString udid;

    void close();

    // Runs `operation` on the connection's thread while the caller waits; its failure comes
    // back as a DeviceError (a DeviceError unchanged, anything else translated, as cause).
    template <class F> std::invoke_result_t<F &> _run(F &&operation);
    // Like _run, but a DeviceError is swallowed.
    template <class F> void _run_silent(F &&operation);
    void _stop_loop();

    std::unique_ptr<Lockdown> _lockdown;
    bool _closed = false;

private:
    struct Loop {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable ended;
        std::deque<std::function<void()>> tasks;
        bool stop = false;
        bool finished = false;
        bool closed = false;
        std::thread::id thread_id;
    };
    static void _loop_body(const std::shared_ptr<Loop> &loop);
    // Queues `task`, or raises "already closed" without queueing it.
    void _submit(std::function<void()> task);
    [[noreturn]] static void _rethrow_as_device_error();

    std::shared_ptr<Loop> _loop;
    std::thread _thread;
};

std::unique_ptr<DeviceConnection> connect(const QString &udid, double pair_timeout = PAIR_TIMEOUT);

DeviceError _to_device_error(std::exception_ptr failure);
QString _describe_install_error(const QString &answer);
QString _clean_text(const std::optional<QString> &value, const QString &fallback = {},
                    qsizetype limit = MAX_METADATA_LENGTH);
// A device value: null is absent, a number its decimal text.
QString _clean_text(const Value &value, const QString &fallback = {},
                    qsizetype limit = MAX_METADATA_LENGTH);

// Attached by cable, in the usbmux service's order; names read without pairing.
std::vector<DeviceInfo> list_devices();
QString model_name(const QString &product_type);
// Product-type code -> marketing name.
extern const QHash<QString, QString> _PRODUCT_NAMES;
// (marketing model, iOS version); "?" for what the device did not give.
std::pair<QString, QString> get_device_details(DeviceConnection &connection);
std::optional<QString> get_apple_id_email(DeviceConnection &connection);
std::optional<QString> _find_apple_id_email(const Value &value, int depth = 0);

void install_ipa(DeviceConnection &connection, const QString &path,
                 const std::function<void(int)> &progress = {});
std::vector<AppRow> list_user_apps(DeviceConnection &connection);
std::vector<AppRow> list_cloud_apps(DeviceConnection &connection);
void uninstall_app(DeviceConnection &connection, const QString &bundle_id);

// The list rules on answers already read: limits, fallbacks, the cloud conditions, the sort.
std::vector<AppRow> _user_app_rows(const Value &answer);
std::vector<AppRow> _cloud_app_rows(const Value &with_placeholders,
                                    const Value &without_placeholders);
// A progress report as the callback gets it: cut toward zero, clamped; absent when dropped.
std::optional<int> _progress_percent(const Value &report);

template <class F> std::invoke_result_t<F &> DeviceConnection::_run(F &&operation) {
    using Result = std::invoke_result_t<F &>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<F>(operation));
    std::future<Result> result = task->get_future();
    _submit([task] { (*task)(); });
    try {
        return result.get();
    } catch (...) {
        _rethrow_as_device_error();
    }
}

template <class F> void DeviceConnection::_run_silent(F &&operation) {
    try {
        _run(std::forward<F>(operation));
    } catch (const DeviceError &) {
    }
}

} // namespace device
