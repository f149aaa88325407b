// The responsive layout: compact pages below a width, wrap widths that follow their columns.
#include "app.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace app {
namespace {

// Milliseconds between a root size change and the reflow that _schedule_reflow queues under
// _reflow_after_id.
constexpr int REFLOW_DELAY_MS = 120;
// Smallest wrap width _reflow_wraplengths will set. A narrower result leaves the label's current
// maximum in place: a source 150 wide with padding 48 gives 102, which is skipped.
constexpr int MIN_WRAP = 120;
// Width of the guide column in the wide layout. It equals the 270 that _build_install_page and
// _build_install_guide use when they first build the page, so a switch back from compact restores
// the built state.
constexpr int GUIDE_WIDTH = 270;
// Qt's largest widget size. Setting it as a maximum lifts a fixed width so a widget can fill its
// compact cell.
constexpr int NO_LIMIT = QWIDGETSIZE_MAX;
// Name of the dynamic property where each cloud action button keeps the width it had in the wide
// layout.
const char *const WIDE_WIDTH = "wide_width";

// Geometry work still queued is done now, so that widths are current.
void settle() {
    // Only LayoutRequest events are flushed, for every receiver (nullptr), so width() reads after
    // this reflect recomputed layouts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// Moves `widget` within `grid`; an alignment of Qt::AlignTop alone keeps the cell's width.
void place(QGridLayout *grid, QWidget *widget, int row, int column, Qt::Alignment alignment) {
    grid->removeWidget(widget);
    grid->addWidget(widget, row, column, alignment);
}

} // namespace

// The initial maximum width serves as the wrap width until the first reflow. The label, its source
// and the padding are kept so _reflow_wraplengths can recompute the width from the source later.
void App::_register_wrap(QLabel *label, QWidget *source, int padding, int initial) {
    label->setMaximumWidth(initial);
    _wrap_items.push_back({label, source, padding});
}

// The wrap width is the label's maximum width; no separate value is stored.
int App::_wraplength(const QLabel *label) {
    return label->maximumWidth();
}

void App::_on_root_configure(const QSize &size) {
    // Configure events that repeat the last size do nothing, so only real resizes queue a reflow.
    if (size == _last_root_size)
        return;
    _last_root_size = size;
    _schedule_reflow();
}

void App::_schedule_reflow() {
    _after(_reflow_after_id, REFLOW_DELAY_MS, [this] { _reflow(); });
}

void App::_reflow() {
    // _reflow may also be called directly, and cancelling the queued timer first stops it from
    // running a second time right after.
    _cancel_after(_reflow_after_id);
    // _reflow_running blocks a nested reflow while settle() is dispatching queued events.
    if (closing() || _reflow_running)
        return;
    _reflow_running = true;
    // The first settle makes _pages_container's width current for the compact test. The second
    // applies the grid changes from _set_compact_layout, so wrap widths are measured from the new
    // column widths.
    settle();
    _set_compact_layout(_pages_container->width() < _COMPACT_WIDTH);
    settle();
    _reflow_wraplengths();
    _reflow_running = false;
}

void App::_reflow_wraplengths() {
    for (const WrapItem &item : _wrap_items) {
        // Entries whose label or source tests false are skipped, so a gone widget stops taking
        // part without the entry being removed.
        if (!item.label || !item.source)
            continue;
        // Example: the install guide at 270 wide with padding 68 gives a wrap width of 202.
        const int width = item.source->width() - item.padding;
        // setMaximumWidth is called only when the width really changes, so an unchanged reflow
        // does not touch the labels.
        if (width >= MIN_WRAP && width != _wraplength(item.label))
            item.label->setMaximumWidth(width);
    }
}

void App::_set_compact_layout(bool compact) {
    // Nothing is rebuilt when the mode is unchanged, so most reflows skip straight to the wrap
    // widths.
    if (_compact_layout == compact)
        return;
    _compact_layout = compact;

    // Install page. When wide, the left column stretches and the guide sits in column 1, at least
    // GUIDE_WIDTH wide. When compact, the guide moves under the left column into row 1 of column
    // 0.
    auto *install = qobject_cast<QGridLayout *>(_install_workspace->layout());
    install->setColumnStretch(0, 1);
    install->setColumnStretch(1, 0);
    // In compact mode nothing stays in column 1, so its minimum drops to 0 and it takes no room.
    install->setColumnMinimumWidth(1, compact ? 0 : GUIDE_WIDTH);
    install->setRowStretch(0, compact ? 0 : 1);
    install->setHorizontalSpacing(compact ? 0 : 16);
    install->setVerticalSpacing(compact ? 4 : 0);
    install->setContentsMargins(0, 0, 0, compact ? 16 : 0);
    // A default Qt::Alignment() lets the widget fill its cell. AlignTop in compact mode keeps it
    // at the top of its row.
    place(install, _install_left, 0, 0, compact ? Qt::AlignTop : Qt::Alignment());
    if (compact) {
        // The guide loses the fixed width of the wide layout so it can span the single column.
        _install_guide->setMinimumWidth(0);
        _install_guide->setMaximumWidth(NO_LIMIT);
        place(install, _install_guide, 1, 0, Qt::AlignTop);
    } else {
        // setFixedWidth sets both minimum and maximum, restoring the fixed guide width that
        // compact mode lifted.
        _install_guide->setFixedWidth(GUIDE_WIDTH);
        place(install, _install_guide, 0, 1, Qt::Alignment());
    }

    // Apple page. When wide, the login card and the trust card share row 0 at a 3:2 stretch. When
    // compact, the trust card moves under the login card in column 0.
    auto *apple = qobject_cast<QGridLayout *>(_apple_columns->layout());
    apple->setColumnStretch(0, 3);
    apple->setColumnStretch(1, compact ? 0 : 2);
    apple->setRowStretch(0, compact ? 0 : 1);
    apple->setHorizontalSpacing(compact ? 0 : 16);
    apple->setVerticalSpacing(compact ? 12 : 0);
    apple->setContentsMargins(0, 0, 0, compact ? 4 : 0);
    place(apple, _apple_login_card, 0, 0, compact ? Qt::AlignTop : Qt::Alignment());
    place(apple, _apple_trust, compact ? 1 : 0, compact ? 0 : 1,
          compact ? Qt::AlignTop : Qt::Alignment());

    // The cloud action buttons follow the same flag. _arrange_cloud_actions also runs at build
    // time, before any compact switch.
    _arrange_cloud_actions(compact);
}

void App::_arrange_cloud_actions(bool compact) {
    auto *grid = qobject_cast<QGridLayout *>(_cloud_actions->layout());
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(compact ? 8 : 0);
    // Wide: refresh, manual … spare room … download, install. Compact: two by two.
    grid->setColumnStretch(0, compact ? 1 : 0);
    grid->setColumnStretch(1, compact ? 1 : 0);
    // In the wide layout only empty column 2 stretches, pushing download and install to the right
    // edge.
    grid->setColumnStretch(2, compact ? 0 : 1);
    struct Cell {
        QPushButton *button;
        int wide_column, row, column;
    };
    // The wide columns 3 and 4 leave column 2 empty as the spacer. The row and column values give
    // the two-by-two compact grid.
    const Cell cells[] = {{cloud_refresh_btn, 0, 0, 0},
                          {cloud_manual_btn, 1, 0, 1},
                          {cloud_download_btn, 3, 1, 0},
                          {cloud_install_btn, 4, 1, 1}};
    for (const Cell &cell : cells) {
        QPushButton *button = cell.button;
        // The width is recorded only once. The first call comes from _build_cloud_page with
        // compact false, before anything lifts it, so later wide passes restore each button's
        // width at creation.
        if (!button->property(WIDE_WIDTH).isValid())
            button->setProperty(WIDE_WIDTH, button->maximumWidth());
        if (compact) {
            button->setMinimumWidth(0);
            button->setMaximumWidth(NO_LIMIT);
            place(grid, button, cell.row, cell.column, Qt::Alignment());
        } else {
            // The recorded width becomes both minimum and maximum again.
            button->setFixedWidth(button->property(WIDE_WIDTH).toInt());
            place(grid, button, 0, cell.wide_column, Qt::Alignment());
        }
    }
}

} // namespace app
