/*
 * Holds the update endpoint (host, port, CA list) in a function-local static behind one mutex;
 * tests replace it through test_seam, and _manifest_url builds MANIFEST_URL on it.
 */
#include "endpoint.h"

#include "updater.h"

#include <QMutex>
#include <QMutexLocker>

using namespace Qt::StringLiterals;

namespace updater {

namespace {

QMutex endpoint_mutex;

test_seam::Endpoint &current() {
    static test_seam::Endpoint endpoint{UPDATE_HOST, 443, {}};
    return endpoint;
}

} // namespace

test_seam::Endpoint _endpoint() {
    const QMutexLocker lock(&endpoint_mutex);
    // Returns a copy, so callers keep a consistent value while a test swaps the endpoint.
    return current();
}

QUrl _manifest_url() {
    const test_seam::Endpoint endpoint = _endpoint();
    QUrl url(MANIFEST_URL);
    url.setHost(endpoint.host);
    // Port 443 is left implicit, so the URL carries no explicit port for the default.
    if (endpoint.port != 443)
        url.setPort(endpoint.port);
    return url;
}

void test_seam::set_endpoint(const Endpoint &endpoint) {
    const QMutexLocker lock(&endpoint_mutex);
    current() = endpoint;
}

void test_seam::reset_endpoint() {
    set_endpoint({UPDATE_HOST, 443, {}});
}

} // namespace updater
