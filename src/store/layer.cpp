/*
 * Holds the single installed Layer and builds the release one. setup() installs release_layer(),
 * whose locations come from the paths module, and layer() throws std::logic_error until some layer
 * is installed. Installing a layer clears _IPATOOL_VERIFIED, so the tool is checked again against
 * the new expected digest.
 */
#include "layer.h"

#include "internal.h"
#include "ipatool_digest.h"
#include "paths.h"
#include "store_seam.h"

#include <QDir>
#include <optional>
#include <stdexcept>
#include <thread>

using namespace Qt::StringLiterals;

namespace store {

// The digest text is fixed at build time by the HALCYRIX_IPATOOL_SHA256 macro.
const char EXPECTED_IPATOOL_SHA256[] = HALCYRIX_IPATOOL_SHA256;

std::atomic<bool> _IPATOOL_VERIFIED{false};

namespace {

// Empty until setup() or seam::install() runs; layer() and available() both read it.
std::optional<Layer> installed;

} // namespace

const Layer &layer() {
    if (!installed)
        throw std::logic_error("store::setup() has not run");
    return *installed;
}

bool available() {
    return installed.has_value();
}

void setup() {
    seam::install(seam::release_layer());
}

namespace seam {

Layer release_layer() {
    const QDir tools(QDir(paths::base_dir()).filePath(u"tools"_s));
    Layer fixed;
    fixed.ipatool = paths::ipatool_path();
    fixed.passphrase_file = QDir(paths::secrets_dir()).filePath(u"ipatool_passphrase.txt"_s);
    // Legacy files are read from tools/ beside the executable.
    fixed.legacy_passphrase_file = tools.filePath(u"passphrase.txt"_s);
    fixed.account_hint_file = QDir(paths::data_dir()).filePath(u"last_apple_id.json"_s);
    fixed.legacy_account_hint_file = tools.filePath(u"last_apple_id.json"_s);
    fixed.expected_ipatool_sha256 = QString::fromLatin1(EXPECTED_IPATOOL_SHA256);
    fixed.auth_timeout = AUTH_TIMEOUT;
    fixed.download_timeout = DOWNLOAD_TIMEOUT;
    fixed.lookup_timeout = LOOKUP_TIMEOUT;
    fixed.pause = [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); };
    fixed.lookup_origin = QUrl(u"https://itunes.apple.com"_s);
    return fixed;
}

void install(Layer replacement) {
    installed = std::move(replacement);
    // Cleared on every install, even when the same digest is installed again.
    _IPATOOL_VERIFIED = false;
}

} // namespace seam
} // namespace store
