#pragma once

#include <QComboBox>
#include <QFont>
#include <QMargins>
#include <QString>

class QBoxLayout;
class QFrame;
class QLabel;
class QWidget;

// Small builders shared by the page files.
namespace app::ui {

// "Segoe UI" where installed, otherwise a sans face with Cyrillic; sizes are pixels.
QFont make_font(int pixel_size, bool bold = false);

QLabel *label(QWidget *parent, const QString &text, const QString &color, const QFont &font,
              bool wrap = false);

// A frame with its own fill, 1 px border and rounded corners; children keep no frame.
QFrame *rounded_frame(QWidget *parent, const QString &fill, const QString &border, int radius);

// A transparent frame with a box layout of the given direction and margins.
QBoxLayout *vbox(QWidget *widget, const QMargins &margins = {}, int spacing = 0);
QBoxLayout *hbox(QWidget *widget, const QMargins &margins = {}, int spacing = 0);

// A read-only drop-down whose arrow button shows a chevron (style sheets give the button
// colours but draw no arrow without an image file).
class ChevronComboBox : public QComboBox {
public:
    using QComboBox::QComboBox;

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The style sheet of the whole window (and the dialogs it owns).
QString window_style_sheet();

// The style sheet of the app lists.
QString table_style_sheet();

} // namespace app::ui
