/*
 * Builds the small widgets and style sheets the pages share. Labels take their colour from a
 * palette, and rounded frames scope their sheet to themselves by object name. window_style_sheet
 * puts palette.h colours into @NAME markers and table_style_sheet fills numbered %N arguments.
 * ChevronComboBox paints its arrow over the normal combo box, in the 34-pixel drop-down that the
 * window sheet gives a background but no arrow image.
 */
#include "ui_parts.h"

#include "palette.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using namespace Qt::StringLiterals;

namespace app::ui {

QFont make_font(int pixel_size, bool bold) {
    QFont font;
    // The families are tried in order, so the second is used only where the first is not
    // installed.
    font.setFamilies({u"Segoe UI"_s, u"DejaVu Sans"_s});
    font.setPixelSize(pixel_size);
    font.setBold(bold);
    return font;
}

QLabel *label(QWidget *parent, const QString &text, const QString &color, const QFont &font,
              bool wrap) {
    auto *result = new QLabel(text, parent);
    result->setFont(font);
    // A palette colour, not a style sheet of its own: dozens of labels, each parsed at start.
    QPalette palette = result->palette();
    palette.setColor(QPalette::WindowText, QColor(color));
    result->setPalette(palette);
    // Left and vertically centred, so a label taller than its text keeps the text in the middle.
    result->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    result->setWordWrap(wrap);
    return result;
}

QFrame *rounded_frame(QWidget *parent, const QString &fill, const QString &border, int radius) {
    auto *frame = new QFrame(parent);
    frame->setObjectName(u"rounded"_s);
    // An empty border gives "none"; a border of LINE gives "1px solid " followed by that colour.
    const QString edge = border.isEmpty() ? u"none"_s : u"1px solid "_s + border;
    // The object-name selector keeps the rule on this frame; a plain QFrame rule would cascade to
    // every frame inside it.
    frame->setStyleSheet(
        u"QFrame#rounded { background: %1; border: %2; border-radius: %3px; }"_s.arg(fill, edge)
            .arg(radius));
    return frame;
}

QBoxLayout *vbox(QWidget *widget, const QMargins &margins, int spacing) {
    auto *layout = new QVBoxLayout(widget);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

QBoxLayout *hbox(QWidget *widget, const QMargins &margins, int spacing) {
    auto *layout = new QHBoxLayout(widget);
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

void ChevronComboBox::paintEvent(QPaintEvent *event) {
    QComboBox::paintEvent(event);
    // BUTTON_WIDTH matches the 34px drop-down width in window_style_sheet, so the chevron sits in
    // the middle of that button; HALF is half the chevron's width.
    constexpr int BUTTON_WIDTH = 34, HALF = 4;
    // For a 200 by 36 box the centre is (183, 19): 200 − 17 across and 18 + 1 down.
    const QPointF centre(width() - BUTTON_WIDTH / 2.0, height() / 2.0 + 1);
    QPainterPath chevron;
    // With that centre the path runs (179, 17), (183, 21), (187, 17), a downward V 8 pixels wide
    // and 4 high.
    chevron.moveTo(centre + QPointF(-HALF, -HALF / 2.0));
    chevron.lineTo(centre + QPointF(0, HALF / 2.0));
    chevron.lineTo(centre + QPointF(HALF, -HALF / 2.0));
    // The painter is opened after the base paint, so the chevron lands on top of the drop-down
    // background.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(
        QPen(QColor(isEnabled() ? TEXT2 : TEXT3), 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPath(chevron);
}

QString window_style_sheet() {
    // Every @ marker in this text has an entry in the table below; a marker without one would stay
    // in the sheet as written.
    QString sheet = uR"(
QWidget#root, QWidget#mainArea { background: @BG; }
QFrame#sidebar, QFrame#statusBar { background: @SIDEBAR; }
QLabel { background: transparent; }
QToolTip { background: @CARD; color: @TEXT; border: 1px solid @LINE; }
QLineEdit {
    background: @FIELD; color: @TEXT; border: 1px solid @LINE; border-radius: 10px;
    padding: 0 12px; selection-background-color: @ACCENT_DARK; selection-color: @ACCENT;
    lineedit-password-character: 8226;
}
QLineEdit:focus { border-color: #315E39; }
QLineEdit:disabled { color: @TEXT3; background: #0E110F; }
QComboBox {
    background: @FIELD; color: @TEXT; border: 1px solid @LINE; border-radius: 10px;
    padding: 0 12px;
}
QComboBox:disabled { color: @TEXT3; }
QComboBox::drop-down {
    subcontrol-origin: padding; subcontrol-position: top right; width: 34px; border: none;
    background: @FIELD_HOVER; border-top-right-radius: 9px; border-bottom-right-radius: 9px;
}
QComboBox::drop-down:hover { background: @ACCENT_DARK; }
QComboBox::down-arrow { image: none; width: 0; height: 0; }
QComboBox QAbstractItemView {
    background: @CARD_ALT; color: @TEXT; border: 1px solid @LINE; outline: 0;
    selection-background-color: @ACCENT_DARK; selection-color: @ACCENT;
}
QPushButton {
    background: @FIELD_HOVER; color: @TEXT; border: none; border-radius: 10px;
    padding: 0 6px;
}
QPushButton:hover { background: #273129; }
QPushButton:disabled { color: #56605A; }
QPushButton[kind="primary"] { background: @ACCENT; color: #071008; }
QPushButton[kind="primary"]:hover { background: @ACCENT_HOVER; }
QPushButton[kind="primary"]:disabled { background: #2B4A2E; color: #0F1A11; }
QPushButton[kind="muted"] { color: @TEXT2; }
QPushButton[kind="danger"] { background: @DELETE; color: #FFFFFF; }
QPushButton[kind="danger"]:hover { background: @DELETE_HOVER; }
QPushButton[kind="danger"]:disabled { background: #4A2323; color: #9A7F7F; }
QPushButton[kind="banner"] { background: @ACCENT; color: #071008; border-radius: 8px; padding: 0; }
QPushButton[kind="banner"]:hover { background: @ACCENT_HOVER; }
QProgressBar#progress { background: @LINE; border: none; border-radius: 3px; }
QProgressBar#progress::chunk { background: @ACCENT; border-radius: 3px; }
QMessageBox, QInputDialog, QFileDialog { background: @CARD; }
QDialogButtonBox QPushButton { min-width: 88px; min-height: 30px; }
QMessageBox QLabel, QInputDialog QLabel { color: @TEXT; }
)"_s;
    // Longer names come before their prefixes (@CARD_ALT before @CARD, @TEXT2 before @TEXT,
    // @ACCENT_HOVER before @ACCENT); replacing @CARD first would leave CARD's value followed by
    // "_ALT".
    const std::pair<const char *, const QString *> names[] = {{"@BG", &BG},
                                                              {"@SIDEBAR", &SIDEBAR},
                                                              {"@CARD_ALT", &CARD_ALT},
                                                              {"@CARD", &CARD},
                                                              {"@FIELD_HOVER", &FIELD_HOVER},
                                                              {"@FIELD", &FIELD},
                                                              {"@LINE", &LINE},
                                                              {"@ACCENT_HOVER", &ACCENT_HOVER},
                                                              {"@ACCENT_DARK", &ACCENT_DARK},
                                                              {"@ACCENT", &ACCENT},
                                                              {"@TEXT2", &TEXT2},
                                                              {"@TEXT3", &TEXT3},
                                                              {"@TEXT", &TEXT},
                                                              {"@DELETE_HOVER", &DELETE_HOVER},
                                                              {"@DELETE", &DELETE}};
    // QString::replace changes every occurrence of each marker, so a colour used in many rules is
    // set in one pass.
    for (const auto &[name, value] : names)
        sheet.replace(QLatin1StringView(name), *value);
    return sheet;
}

QString table_style_sheet() {
    // The multi-argument arg fills each %N with the Nth argument wherever it appears, so %1, %5
    // and %7 repeat across rules; the seven arguments must stay in this order.
    return uR"(
QTreeView { background: %1; color: %2; border: none; outline: 0; }
QTreeView::item { border: none; padding-left: 8px; }
QTreeView::item:selected { background: %3; color: %4; }
QHeaderView { background: %5; border: none; }
QHeaderView::section {
    background: %5; color: %6; border: none; padding: 8px; font-weight: bold; font-size: 10px;
}
QHeaderView::section:hover { background: %7; }
QScrollBar:vertical { background: %1; border: 1px solid %1; width: 14px; margin: 0; }
QScrollBar::handle:vertical, QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed {
    background: %7; border-radius: 4px; min-height: 28px; margin: 2px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }
)"_s.arg(CARD, TEXT, ACCENT_DARK, ACCENT, FIELD, TEXT2, FIELD_HOVER);
}

} // namespace app::ui
