#pragma once

#include "device.h"

namespace app_legacy {

// One app in a list, as the device layer reads it: display name, bundle id, version.
using AppRow = device::AppRow;

} // namespace app_legacy
