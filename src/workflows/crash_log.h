#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <functional>
#include <mutex>

#include <cstdio>

// The rotating crash log: errors only, one record per error.
namespace app_legacy {

inline constexpr qint64 LOG_MAX_BYTES = 1048576;
inline constexpr int LOG_BACKUPS = 2;

// Appends whole records; rotates to ".1" and ".2" before a record would reach the limit.
// Records from several threads never interleave. A file that cannot be opened discards.
class RotatingFileWriter {
public:
    explicit RotatingFileWriter(QString path, qint64 max_bytes = LOG_MAX_BYTES);
    ~RotatingFileWriter();
    RotatingFileWriter(const RotatingFileWriter &) = delete;
    RotatingFileWriter &operator=(const RotatingFileWriter &) = delete;

    bool is_open() const { return file_ != nullptr; }
    void write(const QByteArray &record);

private:
    void rotate();

    QString path_;
    qint64 max_bytes_;
    std::FILE *file_ = nullptr;
    qint64 size_ = 0;
    std::mutex mutex_;
};

// The crash log's path, resolved once (this selects and creates the data folder).
const QString &LOG_PATH();

// Attaches the writer for LOG_PATH once per process and installs the exception handlers.
void _setup_crash_logging();

// "%Y-%m-%d %H:%M:%S ERROR message" to the log, if it is set up.
void log_error(const QString &message);

// Type, message and nested causes of an exception, plus the call stack when given.
QString format_exception(std::exception_ptr error, const QString &stack = {});

// The call stack of the calling thread, as far as the platform can give it.
QString current_stack();

// Runs `work` on a new detached thread called `name`; an exception that ends it is
// logged as "Необработанное исключение в потоке {name}:" with its trace.
void start_named_thread(const QString &name, std::function<void()> work);

// Logs what `work` raises the way an exception ending thread `name` is logged.
void run_logged(const QString &name, const std::function<void()> &work);

// Sends what would go to standard error into the log (for a process without one).
void _redirect_standard_error();

} // namespace app_legacy
