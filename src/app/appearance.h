#pragma once

class QApplication;

namespace app {

// The toolkit's dark appearance: Fusion with a dark palette, before any window exists.
void apply_dark_appearance(QApplication &application);

} // namespace app
