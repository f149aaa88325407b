#pragma once

#include "adapter.h"

#include <QString>

namespace device {

// The member `key` of a dictionary; null when absent or when `value` is no dictionary.
inline Value member(const Value &value, const char *key) {
    if (!value.is_object())
        return nullptr;
    const auto found = value.find(key);
    return found == value.end() ? Value() : *found;
}

// Set in the device's loose sense: present and neither false, zero nor empty.
inline bool truthy(const Value &value) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        return false;
    case Value::value_t::boolean:
        return value.get<bool>();
    case Value::value_t::string:
        return !value.get_ref<const std::string &>().empty();
    case Value::value_t::binary:
        return !value.get_binary().empty();
    case Value::value_t::array:
    case Value::value_t::object:
        return !value.empty();
    default:
        return value.get<double>() != 0;
    }
}

// The text form of a device value: a string itself, a number its decimal text, null empty.
QString text_of(const Value &value);

} // namespace device
