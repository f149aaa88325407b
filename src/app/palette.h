/*
 * Holds the window's colours as "#RRGGBB" strings in namespace app, read by style sheets, label
 * palettes and painting code; window_style_sheet in ui_parts.cpp puts fifteen of them in place of
 * its @NAME markers.
 */
#pragma once

#include <QString>

// The window's colours, by name.
namespace app {

// Being inline, each constant is a single object shared by every file that includes this header,
// so the addresses window_style_sheet takes of them all name the same string.
inline const QString BG = QStringLiteral("#080A09");
inline const QString SIDEBAR = QStringLiteral("#0D100E");
inline const QString CARD = QStringLiteral("#111512");
inline const QString CARD_ALT = QStringLiteral("#151A16");
inline const QString FIELD = QStringLiteral("#0B0E0C");
inline const QString FIELD_HOVER = QStringLiteral("#1C231E");
inline const QString LINE = QStringLiteral("#252C27");
inline const QString ACCENT = QStringLiteral("#7CFF77");
inline const QString ACCENT_HOVER = QStringLiteral("#5EEB6B");
inline const QString ACCENT_DARK = QStringLiteral("#19351F");
inline const QString TEXT = QStringLiteral("#F3F7F4");
inline const QString TEXT2 = QStringLiteral("#97A29B");
inline const QString TEXT3 = QStringLiteral("#85908A");
inline const QString SUCCESS = QStringLiteral("#56D86C");
inline const QString WARNING = QStringLiteral("#F4C45B");
inline const QString DELETE = QStringLiteral("#D94A4A");
inline const QString DELETE_HOVER = QStringLiteral("#B83A3A");

// Literal colours of the frame.
inline const QString ON_ACCENT = QStringLiteral("#071008"); // dark text on ACCENT fills
// The window style sheet writes these values, and ON_ACCENT's, as literal colours rather than @
// markers, so changing one here leaves the sheet's copy as it was.
inline const QString NAV_ACTIVE_HOVER = QStringLiteral("#214129");
inline const QString NAV_ACTIVE_BORDER = QStringLiteral("#315E39");
inline const QString SECONDARY_HOVER = QStringLiteral("#273129");

} // namespace app
