/*
 * Records error-level messages in a size-capped log file that rotates into two backups, and turns
 * exceptions into text with their nested causes and an optional call stack. _setup_crash_logging
 * creates the one process-wide writer, installs a terminate handler that logs the active exception
 * before aborting, and, when the process has no usable standard error, routes std::cerr and Qt
 * warnings into the log. log_error stamps each message and passes it to the writer, whose mutex
 * keeps records from different threads whole. Messages logged before setup are dropped, because
 * log_error returns while the writer pointer is still null. run_logged and start_named_thread
 * catch whatever the work throws and log it.
 */
#include "crash_log.h"

#include "paths.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <cxxabi.h>
#include <memory>
#include <streambuf>
#include <thread>
#include <typeinfo>

#include <iostream>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#endif

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define HALCYRIX_HAS_BACKTRACE 1
#endif

using namespace Qt::StringLiterals;

namespace app_legacy {
namespace {

// Never destroyed: detached threads may still log while the process ends.
RotatingFileWriter *g_writer = nullptr;
// Makes the setup lambda run once even when several threads call _setup_crash_logging at the same
// time.
std::once_flag g_setup_once;

QString demangle(const char *name) {
    int status = 0;
    // __cxa_demangle allocates with malloc, so the result is released with std::free; on a nonzero
    // status or a null result the raw mangled name is used instead.
    std::unique_ptr<char, void (*)(void *)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                std::free);
    QString text = QString::fromUtf8(status == 0 && out ? out.get() : name);
    // std::throw_with_nested wraps the thrown type; the log names the type the code threw.
    static const QString wrapper = u"std::_Nested_exception<"_s;
    // The mid length drops both the prefix and the closing '>', so
    // "std::_Nested_exception<std::runtime_error>" becomes "std::runtime_error".
    if (text.startsWith(wrapper) && text.endsWith(u'>'))
        text = text.mid(wrapper.size(), text.size() - wrapper.size() - 1);
    return text;
}

// Must only be called while an exception is being handled, since the bare throw rethrows that
// exception; std::exception subclasses give their dynamic type and what(), and anything else gives
// only its type name, or the fixed fallback text when no type is known.
QString describe_current() {
    try {
        throw;
    } catch (const std::exception &e) {
        return demangle(typeid(e).name()) + u": "_s + QString::fromUtf8(e.what());
    } catch (...) {
        const std::type_info *type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : u"неизвестное исключение"_s;
    }
}

// Walks the chain of nested causes, outermost first.
void append_chain(std::exception_ptr error, QStringList &lines) {
    // The depth cap of 32 bounds the walk. Each step rethrows twice: once to describe the
    // exception, and once to check whether it also carries a nested cause. When it carries none,
    // next stays null and the loop ends.
    for (int depth = 0; error && depth < 32; ++depth) {
        std::exception_ptr next;
        try {
            std::rethrow_exception(error);
        } catch (...) {
            // The first line has no prefix and each deeper cause gets the cause prefix;
            // describe_current works here because the code is inside the catch block.
            lines << (depth == 0 ? QString() : u"Причина: "_s) + describe_current();
            try {
                std::rethrow_exception(error);
            } catch (const std::nested_exception &nested) {
                next = nested.nested_ptr();
            } catch (...) {
            }
        }
        error = next;
    }
}

void on_terminate() {
    // Logs only when termination comes from an active exception; abort then still ends the process
    // abnormally.
    if (std::exception_ptr error = std::current_exception())
        log_error(u"Необработанное исключение:\n"_s + format_exception(error, current_stack()));
    std::abort();
}

// Each chunk written to it becomes one error record.
class LogStreamBuf : public std::streambuf {
protected:
    // Returns n even when nothing is logged, so the stream never enters a failed state;
    // whitespace-only chunks, such as the newline from std::endl, produce no record.
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        const QString text = QString::fromUtf8(s, static_cast<qsizetype>(n)).trimmed();
        if (!text.isEmpty())
            log_error(text);
        return n;
    }
    // This buffer has no put area, so single characters arrive here and are forwarded as one-byte
    // chunks; not_eof keeps an eof argument from being reported as a failure.
    int_type overflow(int_type ch) override {
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            const char c = traits_type::to_char_type(ch);
            xsputn(&c, 1);
        }
        return traits_type::not_eof(ch);
    }
};

void log_qt_message(QtMsgType type, const QMessageLogContext &, const QString &message) {
    // Debug and info messages are dropped; warnings, critical and fatal messages are logged
    // trimmed, and the context is ignored.
    if (type != QtDebugMsg && type != QtInfoMsg && !message.trimmed().isEmpty())
        log_error(message.trimmed());
}

bool has_standard_error() {
#ifdef Q_OS_WIN
    return ::GetStdHandle(STD_ERROR_HANDLE) != nullptr &&
           ::GetStdHandle(STD_ERROR_HANDLE) != INVALID_HANDLE_VALUE;
#else
    // F_GETFD fails with -1 when descriptor 2 is not open.
    return ::fcntl(2, F_GETFD) != -1;
#endif
}

} // namespace

RotatingFileWriter::RotatingFileWriter(QString path, qint64 max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {
    // If fopen fails, file_ stays null and every write is discarded; otherwise size_ starts at the
    // existing file length, so content from earlier runs counts toward the limit.
    file_ = std::fopen(QFile::encodeName(path_).constData(), "ab");
    if (file_) {
        std::fseek(file_, 0, SEEK_END);
        size_ = std::ftell(file_);
    }
}

RotatingFileWriter::~RotatingFileWriter() {
    if (file_)
        std::fclose(file_);
}

// Called with the mutex held. The order matters: ".2" is removed, ".1" is renamed to ".2", and the
// live file becomes ".1", so the oldest backup is dropped. If the reopen fails, file_ stays null
// and later writes are discarded.
void RotatingFileWriter::rotate() {
    std::fclose(file_);
    file_ = nullptr;
    const QString first = path_ + u".1"_s, second = path_ + u".2"_s;
    QFile::remove(second);
    QFile::rename(first, second);
    QFile::rename(path_, first);
    file_ = std::fopen(QFile::encodeName(path_).constData(), "ab");
    size_ = 0;
}

void RotatingFileWriter::write(const QByteArray &record) {
    std::lock_guard lock(mutex_);
    if (!file_)
        return;
    // The size_ > 0 test lets a record larger than the limit go whole into a fresh file instead of
    // rotating again and again. Example: with size_ 1048000 and a 600-byte record, 1048600 >=
    // 1048576, so the file rotates first.
    if (size_ > 0 && size_ + record.size() >= max_bytes_) {
        rotate();
        if (!file_)
            return;
    }
    // size_ grows only by fully written records, and the flush after each record puts it on disk
    // before the next call.
    if (std::fwrite(record.constData(), 1, static_cast<size_t>(record.size()), file_) ==
        static_cast<size_t>(record.size()))
        size_ += record.size();
    std::fflush(file_);
}

const QString &LOG_PATH() {
    // The path is resolved on the first call only; the function-local static makes that first
    // initialisation safe across threads.
    static const QString path = paths::log_path();
    return path;
}

void _setup_crash_logging() {
    std::call_once(g_setup_once, [] {
        // The writer exists before the terminate handler is installed, so the handler can log from
        // the moment it is active.
        g_writer = new RotatingFileWriter(LOG_PATH());
        std::set_terminate(on_terminate);
        if (!has_standard_error())
            _redirect_standard_error();
    });
}

void log_error(const QString &message) {
    if (!g_writer)
        return;
    // Local time; the message keeps its own inner newlines and gets one trailing newline.
    const QString stamp = QDateTime::currentDateTime().toString(u"yyyy-MM-dd HH:mm:ss"_s);
    g_writer->write((stamp + u" ERROR "_s + message + u'\n').toUtf8());
}

QString format_exception(std::exception_ptr error, const QString &stack) {
    QStringList lines;
    append_chain(error, lines);
    if (!stack.isEmpty())
        lines << u"Стек вызовов:"_s << stack;
    return lines.join(u'\n');
}

QString current_stack() {
#ifdef HALCYRIX_HAS_BACKTRACE
    void *frames[64];
    // Frame 0 is current_stack itself and is skipped; if backtrace_symbols returns null, the loop
    // adds nothing and the result is empty.
    const int count = ::backtrace(frames, 64);
    std::unique_ptr<char *, void (*)(void *)> symbols(::backtrace_symbols(frames, count), std::free);
    QStringList lines;
    for (int i = 1; symbols && i < count; ++i)
        lines << u"  "_s + QString::fromLocal8Bit(symbols.get()[i]);
    return lines.join(u'\n');
#else
    return {};
#endif
}

void run_logged(const QString &name, const std::function<void()> &work) {
    try {
        work();
    } catch (...) {
        // No stack is passed, so only the exception chain is logged, and the thread then returns
        // normally.
        const QString who = name.isEmpty() ? u"?"_s : name;
        log_error(u"Необработанное исключение в потоке "_s + who + u":\n"_s +
                  format_exception(std::current_exception()));
    }
}

void start_named_thread(const QString &name, std::function<void()> work) {
    std::thread([name, work = std::move(work)] {
        // The kernel keeps 15 bytes of a thread name; the log keeps the whole.
        ::pthread_setname_np(::pthread_self(), name.toUtf8().left(15).constData());
        run_logged(name, work);
    }).detach();
}

void _redirect_standard_error() {
    // The buffer is static so std::cerr keeps a valid target for the rest of the process; the Qt
    // handler replaces the default one.
    static LogStreamBuf buffer;
    std::cerr.rdbuf(&buffer);
    qInstallMessageHandler(log_qt_message);
}

} // namespace app_legacy
