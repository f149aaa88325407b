#pragma once

#include "plist_json.h"

#include <optional>
#include <string>

namespace devsim {

// The app an installed package adds: the attributes of Payload/<name>.app/Info.plist that the
// installation proxy lists. Absent when the file is not a package with such an Info.plist.
std::optional<json> read_package_app(const std::string &package_file);

} // namespace devsim
