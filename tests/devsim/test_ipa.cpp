/*
 * Builds a small .ipa zip for tests: one Payload/<name>.app/ directory holding a generated XML
 * Info.plist and an executable entry of pseudo-random bytes of a chosen size. The filler is first
 * written to a sibling ".filler" file and added by file source, so libzip reads it from disk when
 * the archive is closed. That temporary file is removed after closing on success and on the error
 * paths that follow its creation. Failures throw std::runtime_error naming the path.
 */
#include "test_ipa.h"

#include <cstdio>
#include <random>
#include <stdexcept>
#include <vector>
#include <zip.h>

namespace devsim {

namespace {

constexpr char EXECUTABLE[] = "App";

std::string info_plist(const std::string &bundle_id, const std::string &display_name,
                       const std::string &version) {
    // CFBundleName repeats the display name, and both version keys get the same string.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<plist version=\"1.0\"><dict>\n"
           "<key>CFBundleIdentifier</key><string>" +
           bundle_id +
           "</string>\n"
           "<key>CFBundleDisplayName</key><string>" +
           display_name +
           "</string>\n"
           "<key>CFBundleName</key><string>" +
           display_name +
           "</string>\n"
           "<key>CFBundleExecutable</key><string>" +
           EXECUTABLE +
           "</string>\n"
           "<key>CFBundleShortVersionString</key><string>" +
           version +
           "</string>\n"
           "<key>CFBundleVersion</key><string>" +
           version +
           "</string>\n"
           "</dict></plist>\n";
}

// The filler goes through a temporary file so that a package of any size needs no memory.
std::string write_filler(const std::string &ipa_path, uint64_t bytes) {
    const std::string path = ipa_path + ".filler";
    FILE *out = std::fopen(path.c_str(), "wb");
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    // Seeding with the size makes the bytes deterministic: two packages with the same filler size
    // get identical executables and hashes.
    std::mt19937_64 random(bytes);
    // One block is 2^17 words, 1 MiB; the last pass writes only what remains, so 2.5 MiB gives two
    // full blocks and then 512 KiB.
    std::vector<uint64_t> block(1 << 17);
    while (bytes > 0) {
        for (auto &word : block) {
            word = random();
        }
        const size_t n = std::min<uint64_t>(bytes, block.size() * sizeof(uint64_t));
        std::fwrite(block.data(), 1, n, out);
        bytes -= n;
    }
    std::fclose(out);
    return path;
}

} // namespace

void write_test_ipa(const std::string &path, const std::string &bundle_id,
                    const std::string &display_name, const std::string &version,
                    uint64_t filler_bytes) {
    std::remove(path.c_str());
    int error = 0;
    zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        throw std::runtime_error("cannot create " + path);
    }
    const std::string app = "Payload/" + display_name + ".app/";
    const std::string info = info_plist(bundle_id, display_name, version);
    const std::string filler = write_filler(path, filler_bytes);
    // With freep 0 the buffer source borrows info's memory, so the string must outlive zip_close,
    // which it does as a local.
    zip_source_t *info_source = zip_source_buffer(archive, info.data(), info.size(), 0);
    const zip_int64_t info_index =
        zip_file_add(archive, (app + "Info.plist").c_str(), info_source, ZIP_FL_ENC_UTF_8);
    zip_source_t *filler_source = zip_source_file(archive, filler.c_str(), 0, -1);
    const zip_int64_t filler_index =
        zip_file_add(archive, (app + EXECUTABLE).c_str(), filler_source, ZIP_FL_ENC_UTF_8);
    if (info_index < 0 || filler_index < 0) {
        zip_discard(archive);
        std::remove(filler.c_str());
        throw std::runtime_error("cannot add to " + path);
    }
    // Random bytes gain nothing from compression, so the executable entry is stored as is.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(filler_index), ZIP_CM_STORE, 0);
    // zip_close is when libzip actually reads the filler file and writes the archive, so the
    // filler may only be deleted after it.
    const bool written = zip_close(archive) == 0;
    if (!written) {
        zip_discard(archive);
    }
    std::remove(filler.c_str());
    if (!written) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace devsim
