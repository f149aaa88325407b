#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <plist/plist.h>
#include <string>

namespace devsim {

using json = nlohmann::ordered_json;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Scenario values become plist values one to one; null has no plist form and is left out.
Plist to_plist(const json &value);
// For the request log: data becomes {"data_bytes": n}, dates their seconds.
json to_json(plist_t node);

std::string to_xml(plist_t node);
std::string to_binary(plist_t node);
// XML or binary; null when the bytes are neither.
Plist parse_plist(const std::string &bytes);

std::string dict_string(plist_t dict, const char *key);
std::string data_bytes(plist_t node);

} // namespace devsim
