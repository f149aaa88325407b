#pragma once

#include "layer.h"

// Only tests include this header: it replaces what setup() fixes in the release build.
namespace store::seam {

// The values setup() would use, resolved from the current data folder.
Layer release_layer();

// Replaces the whole layer and forgets an earlier integrity check, as a restart would.
void install(Layer replacement);

} // namespace store::seam
