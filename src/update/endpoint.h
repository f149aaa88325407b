#pragma once

#include "updater_test_seam.h"

#include <QUrl>

namespace updater {

// Where update requests go: the built-in update host unless a test redirected it.
test_seam::Endpoint _endpoint();

// MANIFEST_URL on the current endpoint.
QUrl _manifest_url();

} // namespace updater
