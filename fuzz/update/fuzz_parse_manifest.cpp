// Any bytes either raise UpdateError or give a record that passes every check again.
#include "codepoints.h"
#include "updater.h"

#include <QRegularExpression>
#include <cstdlib>

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
    updater::UpdateInfo info;
    try {
        info = updater::_parse_manifest(raw);
    } catch (const updater::UpdateError &) {
        return 0;
    }
    static const QRegularExpression digest(
        QRegularExpression::anchoredPattern(QStringLiteral("[0-9a-f]{64}")));
    require(!raw.isEmpty() && raw.size() <= updater::MAX_MANIFEST_BYTES);
    require(updater::_validate_release_url(info.url) == info.url);
    updater::_version_tuple(info.version); // throws, and so crashes the run, if malformed
    require(digest.match(info.sha256).hasMatch());
    require(info.size >= 1 && info.size <= updater::MAX_INSTALLER_BYTES);
    require(codepoints::count(info.notes) <= 2000);
    require(info.notes == info.notes.trimmed() || codepoints::count(info.notes) == 2000);
    return 0;
}
