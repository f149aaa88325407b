/*
 * Puts a widget into a vertical-only scroll area inside an outer rounded frame, and routes mouse
 * wheels itself. The frame is its own scroll content: the constructor places it into _canvas and
 * filters its own events and the viewport's, so a viewport resize or a layout request reruns
 * _on_canvas_configure, which sizes the content to the viewport. set_scroll_active(true) walks the
 * widget tree once, filters each widget found and records for it a wheel target chosen at that
 * moment: the nearest self-scrolling view, a tree beside a scrollbar, or the canvas.
 * _on_mouse_wheel then moves that target's bar by whole notches, so widgets added later are bound
 * only after scrolling is deactivated and activated again.
 */
#include "ui_scroll.h"

#include <QAbstractItemView>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTextEdit>
#include <QTreeView>
#include <QWheelEvent>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace ui_scroll {
namespace {

// Item views and text edits move three single steps per notch, while the canvas moves by
// _scroll_step.
constexpr int TABLE_ROWS_PER_NOTCH = 3;

// The program always runs in the dark appearance mode.
const QString APPEARANCE_MODE = u"Dark"_s;

// Views that scroll their own content keep the wheel for themselves instead of passing it to the
// canvas.
bool is_self_scrolling(const QWidget *widget) {
    return qobject_cast<const QAbstractItemView *>(widget) ||
           qobject_cast<const QTextEdit *>(widget) || qobject_cast<const QPlainTextEdit *>(widget);
}

} // namespace

// One notch is 120 units; a positive delta (wheel away from the user) scrolls toward the top, so
// the sign flips: 240 gives −2 and −120 gives 1. Smaller deltas, such as 40 from a touchpad,
// truncate to 0 and become one notch, −1.
int wheel_notches(int delta) {
    int notches = -(delta / 120);
    if (notches == 0)
        notches = delta > 0 ? -1 : 1;
    return notches;
}

// corner_radius is kept at 0 or more and scroll_step at 1 or more; a max_content_width of 0 or
// less leaves the width uncapped.
VerticalScrollFrame::VerticalScrollFrame(QWidget *parent, const Options &options)
    : _outer(new QFrame(parent)), _bg_color(options.bg_color),
      _corner_radius(std::max(0, options.corner_radius)), _canvas(new QScrollArea(_outer)),
      _scrollbar(_canvas->verticalScrollBar()), _scroll_step(std::max(1, options.scroll_step)) {
    if (options.max_content_width > 0)
        _max_content_width = options.max_content_width;

    _canvas->setFrameShape(QFrame::NoFrame);
    _canvas->setFocusPolicy(Qt::NoFocus);
    _canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With the bar always shown the viewport width stays fixed, so the content width taken from it
    // does not change when the content grows past the viewport.
    _canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Not resizable, because _on_canvas_configure sets the content size itself.
    _canvas->setWidgetResizable(false);
    // When the width is capped, the content stays centred and starts at the top.
    _canvas->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    _canvas->viewport()->setObjectName(u"scrollViewport"_s);

    // The track is transparent unless a colour is given, and the handle rule is added only when a
    // handle colour is given.
    QString bar;
    if (options.scrollbar_fg_color)
        bar +=
            u"QScrollBar:vertical { background: %1; width: 12px; margin: 0; border: none; }"_s.arg(
                *options.scrollbar_fg_color);
    else
        bar +=
            u"QScrollBar:vertical { background: transparent; width: 12px; margin: 0; border: none; }"_s;
    if (options.scrollbar_button_color)
        bar +=
            u"QScrollBar::handle:vertical { background: %1; border-radius: 5px; min-height: 32px;"
            u" margin: 2px; }"_s.arg(*options.scrollbar_button_color);
    if (options.scrollbar_button_hover_color)
        bar += u"QScrollBar::handle:vertical:hover { background: %1; }"_s.arg(
            *options.scrollbar_button_hover_color);
    bar += u"QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
           u"QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"_s;
    _scrollbar->setStyleSheet(bar);

    auto *grid = new QGridLayout(_outer);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->addWidget(_canvas, 0, 0);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);

    // The frame becomes the scroll area's content, so the filter installed below sees its own
    // layout requests.
    _canvas->setWidget(this);
    // Called only after the viewport exists, because set_fg_color paints the viewport as well as
    // the frame.
    set_fg_color(options.fg_color);
    _canvas->viewport()->installEventFilter(this);
    installEventFilter(this);
}

// An empty colour or ["transparent"] falls back to _bg_color; a pair picks by mode, and since the
// mode is fixed to Dark it always takes the second entry; a single entry is used as is.
QString VerticalScrollFrame::_resolve_color(const Color &color) const {
    if (color.isEmpty() || (color.size() == 1 && color.front() == u"transparent"_s))
        return _bg_color;
    if (color.size() >= 2)
        return APPEARANCE_MODE.compare(u"dark"_s, Qt::CaseInsensitive) == 0 ? color[1] : color[0];
    return color.front();
}

void VerticalScrollFrame::apply_outer_style(const QString &fill) {
    _outer->setObjectName(u"scrollOuter"_s);
    _outer->setStyleSheet(
        u"QFrame#scrollOuter { background: %1; border: none; border-radius: %2px; }"_s.arg(fill)
            .arg(_corner_radius));
}

void VerticalScrollFrame::set_fg_color(const Color &color) {
    const bool transparent =
        color.isEmpty() || (color.size() == 1 && color.front() == u"transparent"_s);
    // With a transparent colour the outer frame shows nothing while the viewport and frame are
    // filled with _bg_color, so only the rounded corners let the parent show through.
    apply_outer_style(transparent ? u"transparent"_s : _resolve_color(color));
    const QColor resolved(_resolve_color(color));
    for (QWidget *widget :
         {static_cast<QWidget *>(_canvas->viewport()), static_cast<QWidget *>(this)}) {
        QPalette palette = widget->palette();
        palette.setColor(QPalette::Window, resolved);
        widget->setPalette(palette);
        widget->setAutoFillBackground(true);
    }
}

void VerticalScrollFrame::lift() const {
    _outer->raise();
}

void VerticalScrollFrame::_on_canvas_configure() {
    const QWidget *viewport = _canvas->viewport();
    const int available = viewport->width();
    // With a viewport of 1000 by 600 and a cap of 760 the width is 760; a natural height of 400
    // becomes 600, so short content still fills the viewport.
    const int width =
        _max_content_width && available > *_max_content_width ? *_max_content_width : available;
    // With height-for-width, wrapped text gets the height it needs at the chosen width.
    const int natural = hasHeightForWidth() ? heightForWidth(width) : sizeHint().height();
    const int height = std::max({natural, minimumSizeHint().height(), viewport->height()});
    if (size() != QSize(width, height))
        resize(width, height);
}

bool VerticalScrollFrame::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Wheel) {
        // The first binding for the watched widget decides the target; a wheel from a widget with
        // no binding, or one whose target has been deleted, passes on.
        for (const Binding &binding : _wheel_bindings) {
            if (binding.widget == watched && binding.target)
                return _on_mouse_wheel(binding.target, static_cast<QWheelEvent *>(event));
        }
        return false;
    }
    // Viewport resizes and the frame's own layout requests are the two events that can change the
    // content size.
    if ((watched == _canvas->viewport() && event->type() == QEvent::Resize) ||
        (watched == this && event->type() == QEvent::LayoutRequest))
        _on_canvas_configure();
    // QWidget::eventFilter returns false, so these events still reach the viewport and the frame.
    return QWidget::eventFilter(watched, event);
}

void VerticalScrollFrame::set_scroll_active(bool active) {
    // Repeated calls with the same state return early, so bindings are never added twice.
    if (active == _scroll_active)
        return;
    _scroll_active = active;
    if (active)
        _bind_wheel_recursive();
    else
        _unbind_wheel();
}

void VerticalScrollFrame::_bind_wheel_recursive() {
    // The frame's own scrollbar (and the container holding it) wheels on its own.
    const QWidget *own_bar_holder = _scrollbar->parentWidget();
    std::vector<QWidget *> found;
    QSet<QWidget *> seen;
    // The frame is reached both directly and through the canvas viewport; the seen set makes each
    // widget bound once.
    std::vector<QWidget *> stack = {_canvas, this};
    while (!stack.empty()) {
        QWidget *widget = stack.back();
        stack.pop_back();
        if (!widget || seen.contains(widget))
            continue;
        seen.insert(widget);
        if (widget == _scrollbar || (widget == own_bar_holder && widget != _canvas))
            continue;
        found.push_back(widget);
        for (QObject *child : widget->children()) {
            // Top-level windows parented here, such as dialogs, are not walked.
            if (auto *child_widget = qobject_cast<QWidget *>(child);
                child_widget && !child_widget->isWindow())
                stack.push_back(child_widget);
        }
    }
    for (QWidget *widget : found) {
        widget->installEventFilter(this);
        _wheel_bindings.push_back({widget, _wheel_target(widget)});
    }
}

void VerticalScrollFrame::_unbind_wheel() {
    for (const Binding &binding : _wheel_bindings) {
        // The viewport and the frame keep their filters, because they still carry resize and
        // layout events to _on_canvas_configure.
        if (binding.widget && binding.widget != _canvas->viewport() && binding.widget != this)
            binding.widget->removeEventFilter(this);
    }
    _wheel_bindings.clear();
}

std::vector<QWidget *> VerticalScrollFrame::wheel_bound_widgets() const {
    std::vector<QWidget *> result;
    for (const Binding &binding : _wheel_bindings) {
        if (binding.widget)
            result.push_back(binding.widget);
    }
    return result;
}

QWidget *VerticalScrollFrame::_wheel_target(QWidget *widget) const {
    // The climb stops before the frame and the canvas, since the canvas is itself a scroll area
    // and would otherwise catch every widget.
    for (QWidget *up = widget; up && up != this && up != _canvas; up = up->parentWidget()) {
        if (is_self_scrolling(up))
            return up;
    }
    // A scrollbar outside any view goes to a tree beside it, so wheeling over that bar scrolls the
    // tree.
    if (qobject_cast<QScrollBar *>(widget)) {
        if (QWidget *tree = _find_sibling_tree(widget))
            return tree;
    }
    // Everything else scrolls the whole frame.
    return _canvas;
}

// Returns the first QTreeView among the scrollbar's siblings in child order, or null when there is
// no parent or no tree.
QWidget *VerticalScrollFrame::_find_sibling_tree(QWidget *scrollbar) {
    const QWidget *parent = scrollbar->parentWidget();
    if (!parent)
        return nullptr;
    for (QObject *child : parent->children()) {
        if (auto *tree = qobject_cast<QTreeView *>(child))
            return tree;
    }
    return nullptr;
}

bool VerticalScrollFrame::_on_mouse_wheel(QWidget *target, QWheelEvent *event) {
    if (!_scroll_active)
        return false;
    const int notches = wheel_notches(event->angleDelta().y());
    if (target == _canvas) {
        // Only a bar with a range moves; setValue clamps, so with a step of 20, two notches up
        // move the content 40 pixels or up to the top.
        if (_scrollbar->maximum() > _scrollbar->minimum())
            _scrollbar->setValue(_scrollbar->value() + notches * _scroll_step);
    } else if (auto *area = qobject_cast<QAbstractScrollArea *>(target)) {
        QScrollBar *bar = area->verticalScrollBar();
        // One notch down moves 3 × singleStep; the view's own bar clamps to its range.
        bar->setValue(bar->value() + notches * TABLE_ROWS_PER_NOTCH * bar->singleStep());
    } else {
        return false;
    }
    // Accepting and returning true stops the event, so neither the watched widget nor its parents
    // handle it again.
    event->accept();
    return true;
}

} // namespace ui_scroll
