#pragma once

#include <QString>
#include <QVariant>

// The user's window preferences, kept in a small JSON file in the data folder.
namespace ui_preferences {

// Larger files are ignored when reading.
inline constexpr qint64 MAX_PREFERENCES_BYTES = 16384;

// "ui_preferences.json" in the program's data folder.
QString preferences_path();

// The stored choice, or true (motion on) when the file is missing or unusable in any way.
bool load_animations_enabled();

// Writes the file whole and owner-only. `value` must hold a bool (a number, text or
// anything else throws error::InvalidValue); file-system errors reach the caller.
void save_animations_enabled(const QVariant &value);

} // namespace ui_preferences
