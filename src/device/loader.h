#pragma once

#include "adapter.h"

namespace device {

// The loaded adapter; raises std::logic_error before load() succeeded.
Adapter &adapter();

} // namespace device
