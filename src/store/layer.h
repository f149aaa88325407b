#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

namespace store {

// What the layer fixes at start-up: file locations, the expected digest, time limits,
// the pause between sign-in attempts and the lookup service. The release build takes
// every value from setup(); only tests replace them (store_seam.h).
struct Layer {
    QString ipatool;
    QString passphrase_file;
    QString legacy_passphrase_file;
    QString account_hint_file;
    QString legacy_account_hint_file;
    QString expected_ipatool_sha256;

    std::chrono::milliseconds auth_timeout;
    std::chrono::milliseconds download_timeout;
    std::chrono::milliseconds lookup_timeout;
    std::function<void(std::chrono::seconds)> pause;

    // Scheme, host and port of the lookup service; the path is always "/lookup".
    QUrl lookup_origin;
    // Certificates trusted for the lookup besides the system's (empty in the release build).
    QList<QSslCertificate> lookup_extra_ca;
};

// The layer as set up; throws std::logic_error before setup().
const Layer &layer();

} // namespace store
