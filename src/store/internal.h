#pragma once

#include "store.h"

#include <QString>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

// The layer's building blocks, shared by its source files, its tests and its fuzz target.
namespace store {

using json = nlohmann::ordered_json;

// Set after the first successful integrity check; never reset while the process runs.
extern std::atomic<bool> _IPATOOL_VERIFIED;

struct RunRecord {
    int exit_status = 0;
    QString stdout_text;
    QString stderr_text;
};

void _verify_ipatool();
QString _keychain_passphrase();
QStringList _base_args();
RunRecord _run(const QStringList &args, std::chrono::milliseconds limit = AUTH_TIMEOUT);
RunRecord _download_once(const QStringList &args);

// Output reading.
QString _output(const RunRecord &record);
bool _is_success(const QString &output);
QString _extract_error(const QString &output);
QString _clean_diagnostic(const QString &value);
QString _clean_diagnostic(const json &value);
QString _translate_error(const QString &raw, bool download = false);

// A stripped line that begins with "{" and parses as JSON; nothing otherwise.
std::optional<json> _output_object(const QString &line);
// Case-insensitive search of the whole output (markers the tool prints as plain text).
bool _output_mentions(const QString &output, QLatin1StringView marker);

// Sign-in helpers.
QString _normalize_email(const QString &value);
QString _find_email(const json &value, int depth = 0);
bool _is_transient_auth_error(const QString &raw, const QString &output);
void _emit_login_status(const StatusCallback &on_status, const QString &text);

} // namespace store
