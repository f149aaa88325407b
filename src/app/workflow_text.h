#pragma once

#include "app_row.h"

#include <QString>
#include <exception>
#include <vector>

namespace app {

// The user-facing text of a task's error: the layers' messages are shown unchanged.
QString error_text(std::exception_ptr error);

// Converts the device layer's rows to the lists' rows.
template <class Rows> std::vector<app_legacy::AppRow> to_app_rows(const Rows &rows) {
    std::vector<app_legacy::AppRow> result;
    result.reserve(rows.size());
    for (const auto &row : rows)
        result.push_back({row.name, row.bundle_id, row.version});
    return result;
}

} // namespace app
