/*
 * Reads an app description out of a package archive. read_package_app opens the file with libzip
 * and scans entry names with is_app_info_plist. At the first match, read_entry returns the bytes
 * of that Info.plist, which are then parsed; the result keeps the bundle id plus a few name and
 * version strings. Every failure, from an unreadable archive to a missing bundle id, ends as an
 * empty optional.
 */
#include "ipa_info.h"

#include <zip.h>

namespace devsim {

namespace {

// Entries larger than this are refused unread.
constexpr zip_uint64_t MAX_INFO_PLIST = 4 * 1024 * 1024;

bool is_app_info_plist(const std::string &name) {
    const std::string prefix = "Payload/";
    const std::string suffix = ".app/Info.plist";
    // Requires Payload/<name>.app/Info.plist with a non-empty name and no deeper folder. For
    // Payload/X.app/Info.plist (24 chars), the first slash after the prefix is at 13, which equals
    // 24 - 15 + 4; a nested Payload/A/B.app/Info.plist has its first slash earlier and fails.
    return name.size() > prefix.size() + suffix.size() && name.starts_with(prefix) &&
           name.ends_with(suffix) &&
           name.find('/', prefix.size()) == name.size() - suffix.size() + 4;
}

std::optional<std::string> read_entry(zip_t *archive, zip_int64_t index) {
    zip_stat_t stat;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
        !(stat.valid & ZIP_STAT_SIZE) || stat.size > MAX_INFO_PLIST) {
        return std::nullopt;
    }
    zip_file_t *file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
    if (!file) {
        return std::nullopt;
    }
    std::string bytes(stat.size, '\0');
    const zip_int64_t got = zip_fread(file, bytes.data(), stat.size);
    zip_fclose(file);
    // A short read counts as failure, so a partial plist is never parsed.
    if (got != static_cast<zip_int64_t>(stat.size)) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

std::optional<json> read_package_app(const std::string &package_file) {
    int error = 0;
    zip_t *archive = zip_open(package_file.c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        return std::nullopt;
    }
    std::optional<std::string> bytes;
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries && !bytes; ++i) {
        const char *name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (name && is_app_info_plist(name)) {
            bytes = read_entry(archive, i);
        }
    }
    zip_discard(archive);
    if (!bytes) {
        return std::nullopt;
    }
    const Plist info = parse_plist(*bytes);
    const std::string bundle_id = dict_string(info.get(), "CFBundleIdentifier");
    // An Info.plist without a bundle id gives no app, so callers can rely on CFBundleIdentifier
    // being a string.
    if (bundle_id.empty()) {
        return std::nullopt;
    }
    json app{{"CFBundleIdentifier", bundle_id}, {"ApplicationType", "User"}};
    for (const char *key :
         {"CFBundleDisplayName", "CFBundleName", "CFBundleShortVersionString", "CFBundleVersion"}) {
        const std::string value = dict_string(info.get(), key);
        // Empty or missing strings are left out rather than stored as empty.
        if (!value.empty()) {
            app[key] = value;
        }
    }
    return app;
}

} // namespace devsim
