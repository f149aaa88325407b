#pragma once

#include "error.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

// The App Store layer: every session check, sign-in, sign-out and download runs the
// bundled ipatool as a child process; the lookup of App Store ids is its one direct
// network call. Every operation blocks and belongs on a background thread.
namespace store {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds AUTH_TIMEOUT = 120s;
inline constexpr std::chrono::seconds DOWNLOAD_TIMEOUT = 7200s;
inline constexpr qint64 MAX_ACCOUNT_FILE_BYTES = 65536;
inline constexpr qint64 MAX_LOOKUP_RESPONSE_BYTES = 1048576;
inline constexpr qint64 MAX_APP_STORE_ID = 9223372036854775807;
inline constexpr int LOGIN_RETRIES = 5;
inline constexpr std::chrono::seconds LOGIN_RETRY_DELAYS[] = {2s, 3s, 5s, 8s};
inline constexpr const char *LOOKUP_COUNTRIES[] = {"ru", "us", "gb", "de", "tr",
                                                   "kz", "by", "am", "az"};
inline constexpr std::chrono::seconds LOOKUP_TIMEOUT = 15s;
inline constexpr const char *_NEED_2FA_MARKER = "2FA code is required";

// SHA-256 of the ipatool build that ships with the program, 64 lower-case hex digits;
// embedded by the build, empty when the build names no ipatool.
extern const char EXPECTED_IPATOOL_SHA256[];

// Carries the final Russian message for the user.
class StoreError : public error::Runtime {
public:
    using error::Runtime::Runtime;
};

// Apple asks for the six-digit code from a trusted device.
class NeedAuthCode : public StoreError {
public:
    using StoreError::StoreError;
};

// Resolves the layer's locations once at start-up (creating the data and secrets
// folders). Throws when that fails; the program then runs without the layer.
void setup();

// True once setup() has succeeded.
bool available();

// Sign-in and the remembered account.
QString normalize_account_email(const QString &value);
QString saved_account_email();
void remember_account_email(const QString &email);
// (signed in, the account's e-mail, else its name, else empty text).
std::pair<bool, QString> is_logged_in();
using StatusCallback = std::function<void(const QString &)>;
void login(const QString &email, const QString &password,
           const std::optional<QString> &auth_code = std::nullopt,
           const StatusCallback &on_status = {});
void logout();

// App Store ids and downloads.
std::optional<qint64> parse_app_store_id(const std::optional<QString> &text);
std::optional<qint64> find_app_store_id(const QString &bundle_id);
using ProgressCallback = std::function<void(int)>;
QString download_ipa(const QString &destination, const std::optional<QString> &bundle_id,
                     const std::optional<qint64> &app_id, const ProgressCallback &on_progress = {});

} // namespace store
