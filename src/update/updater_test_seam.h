#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>

// For tests only: points the updater at a loopback server. Nothing in the program
// includes this header, and nothing outside a test calls it.
namespace updater::test_seam {

struct Endpoint {
    QString host;
    int port = 443;
    // The only CAs trusted for the update host; empty means the system's.
    QList<QSslCertificate> ca_certificates;
};

void set_endpoint(const Endpoint &endpoint);
// Back to the built-in update host.
void reset_endpoint();

} // namespace updater::test_seam
