/*
 * Switches the whole application to the Fusion style and installs a dark palette built from three
 * base colours and one green accent. Highlighted text takes the window colour, so it stays dark on
 * the bright accent.
 */
#include "appearance.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace app {

void apply_dark_appearance(QApplication &application) {
    application.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette;
    const QColor window(0x08, 0x0A, 0x09), base(0x11, 0x15, 0x12), text(0xF3, 0xF7, 0xF4);
    const QColor accent(0x7C, 0xFF, 0x77);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, base);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, accent);
    palette.setColor(QPalette::HighlightedText, window);
    // Placeholder and disabled text are darker shades of the text colour; a factor of 170 divides
    // brightness by about 1.7, and 220 by 2.2, so disabled text is the dimmest.
    palette.setColor(QPalette::PlaceholderText, text.darker(170));
    palette.setColor(QPalette::Disabled, QPalette::Text, text.darker(220));
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, text.darker(220));
    application.setPalette(palette);
}

} // namespace app
