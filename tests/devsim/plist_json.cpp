/*
 * Converts between the scenario's ordered JSON values and libplist nodes, and wraps libplist's XML
 * and binary writers and its parser. to_plist and to_json recurse through dicts and arrays and map
 * each scalar type to its counterpart. A node built by to_plist is owned by its Plist until
 * release() hands it to the parent container. Every buffer libplist returns here (string, key,
 * iterator, XML or binary output) is copied into a std::string or json and then freed with free().
 * dict_string and data_bytes return an empty string instead of failing when the node has the wrong
 * type.
 */
#include "plist_json.h"

#include <cstdlib>

namespace devsim {

Plist to_plist(const json &value) {
    switch (value.type()) {
    case json::value_t::object: {
        Plist dict(plist_new_dict());
        for (const auto &[key, item] : value.items()) {
            // A child that comes back null (a JSON null) is skipped, so {"a": null} becomes an
            // empty dict; release() moves ownership into the dict so the child is freed only once.
            if (Plist child = to_plist(item)) {
                plist_dict_set_item(dict.get(), key.c_str(), child.release());
            }
        }
        return dict;
    }
    case json::value_t::array: {
        Plist array(plist_new_array());
        for (const auto &item : value) {
            // Null elements are dropped too, so [1, null, 2] becomes a two-item array and later
            // indices shift down.
            if (Plist child = to_plist(item)) {
                plist_array_append_item(array.get(), child.release());
            }
        }
        return array;
    }
    case json::value_t::string:
        return Plist(plist_new_string(value.get_ref<const std::string &>().c_str()));
    case json::value_t::boolean:
        return Plist(plist_new_bool(value.get<bool>()));
    case json::value_t::number_integer:
        // Both JSON integer kinds are stored through plist_new_uint.
        return Plist(plist_new_uint(static_cast<uint64_t>(value.get<int64_t>())));
    case json::value_t::number_unsigned:
        return Plist(plist_new_uint(value.get<uint64_t>()));
    case json::value_t::number_float:
        return Plist(plist_new_real(value.get<double>()));
    default:
        return nullptr;
    }
}

json to_json(plist_t node) {
    switch (plist_get_node_type(node)) {
    case PLIST_DICT: {
        json out = json::object();
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        char *key = nullptr;
        plist_t item = nullptr;
        // plist_dict_next_item leaves item null once the dict is exhausted, which ends the loop;
        // each returned key is freed on every pass.
        for (plist_dict_next_item(node, it, &key, &item); item;
             plist_dict_next_item(node, it, &key, &item)) {
            out[key] = to_json(item);
            free(key);
            key = nullptr;
        }
        free(it);
        return out;
    }
    case PLIST_ARRAY: {
        json out = json::array();
        for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
            out.push_back(to_json(plist_array_get_item(node, i)));
        }
        return out;
    }
    case PLIST_STRING: {
        char *text = nullptr;
        plist_get_string_val(node, &text);
        json out = text ? text : "";
        free(text);
        return out;
    }
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return flag != 0;
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        return static_cast<int64_t>(number);
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return number;
    }
    case PLIST_DATA:
        // Data is summarised by its length only: four bytes give {"data_bytes": 4}, so the log
        // never holds the payload.
        return json{{"data_bytes", data_bytes(node).size()}};
    case PLIST_DATE: {
        int32_t sec = 0;
        int32_t usec = 0;
        plist_get_date_val(node, &sec, &usec);
        return sec;
    }
    default:
        return nullptr;
    }
}

std::string to_xml(plist_t node) {
    char *xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::string out(xml, length);
    free(xml);
    return out;
}

std::string to_binary(plist_t node) {
    char *bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    std::string out(bin, length);
    free(bin);
    return out;
}

Plist parse_plist(const std::string &bytes) {
    plist_t node = nullptr;
    // Empty input skips parsing and yields a null Plist.
    if (!bytes.empty()) {
        plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
    }
    return Plist(node);
}

std::string dict_string(plist_t dict, const char *key) {
    if (plist_get_node_type(dict) != PLIST_DICT) {
        return {};
    }
    plist_t item = plist_dict_get_item(dict, key);
    if (plist_get_node_type(item) != PLIST_STRING) {
        return {};
    }
    char *text = nullptr;
    plist_get_string_val(item, &text);
    std::string out = text ? text : "";
    free(text);
    return out;
}

std::string data_bytes(plist_t node) {
    if (plist_get_node_type(node) != PLIST_DATA) {
        return {};
    }
    char *bytes = nullptr;
    uint64_t length = 0;
    plist_get_data_val(node, &bytes, &length);
    // The explicit length keeps embedded zero bytes that a C-string copy would cut off.
    std::string out(bytes ? bytes : "", length);
    free(bytes);
    return out;
}

} // namespace devsim
