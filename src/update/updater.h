#pragma once

#include "error.h"

#include <QString>
#include <array>
#include <functional>
#include <optional>

// The program's self-update: the manifest on the update host, the verified installer
// download and the hand-over to the installer. No UI; the window runs these on its
// background threads.
namespace updater {

inline const QString APP_VERSION = QStringLiteral("2.1.0");
// Host name only; set at build time (CMake cache variable HALCYRIX_UPDATE_HOST).
inline const QString UPDATE_HOST = QStringLiteral(HALCYRIX_UPDATE_HOST);
inline const QString MANIFEST_URL =
    QStringLiteral("https://") + UPDATE_HOST + QStringLiteral("/stable.json");
inline constexpr qint64 MAX_MANIFEST_BYTES = 65536;
inline constexpr qint64 MAX_INSTALLER_BYTES = 524288000;
inline const QString USER_AGENT =
    QStringLiteral("Halcyrix/") + APP_VERSION + QStringLiteral(" Windows-Updater");

class UpdateError : public error::Runtime {
public:
    using error::Runtime::Runtime;
};

// An available update, as the manifest offers it after every check passed.
struct UpdateInfo {
    QString version; // 2 to 4 dot-separated numbers
    QString url;     // passed the release-address check
    QString sha256;  // 64 lower-case hexadecimal digits
    qint64 size = 0; // 1 to MAX_INSTALLER_BYTES
    QString notes;   // at most 2000 characters
};

// (bytes so far, total bytes); called on the downloading thread.
using Progress = std::function<void(qint64, qint64)>;

// The manifest's update when its version is greater than APP_VERSION. Blocks the
// calling thread (not the UI thread): `timeout` seconds for connecting and for each read.
std::optional<UpdateInfo> check_for_update(double timeout = 8.0);

// Downloads the installer into the "updates" folder of the data folder and returns its
// path once its size and SHA-256 match `info`. `timeout` bounds connecting and each
// read, not the whole download. A failure leaves no partial file and keeps an
// installer an earlier download left.
QString download_update(const UpdateInfo &info, const Progress &progress = {},
                        double timeout = 20.0);

// Starts the installer detached (Windows only) and returns without waiting.
void launch_installer(const QString &path);

using VersionTuple = std::array<quint64, 4>;

UpdateInfo _parse_manifest(const QByteArray &raw);
QString _validate_release_url(const QString &url);
VersionTuple _version_tuple(const QString &version);

} // namespace updater
