#pragma once

#include <QString>

namespace app_legacy {

// One app in a list: display name, bundle id, version.
struct AppRow {
    QString name;
    QString bundle_id;
    QString version;

    friend bool operator==(const AppRow &, const AppRow &) = default;
};

} // namespace app_legacy
