#pragma once

#include <cstdint>
#include <string>

namespace devsim {

// Writes an .ipa that libimobiledevice's tools and the simulator accept: Payload/<name>.app with
// an Info.plist (first entry, so it lies at the start) and an executable of filler_bytes
// pseudo-random bytes, stored uncompressed. Throws std::runtime_error on failure.
void write_test_ipa(const std::string &path, const std::string &bundle_id,
                    const std::string &display_name, const std::string &version,
                    uint64_t filler_bytes = 4096);

} // namespace devsim
