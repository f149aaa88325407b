#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <vector>

class QFrame;
class QScrollArea;
class QScrollBar;
class QWheelEvent;

// The scrolling container of every page.
namespace ui_scroll {

// Absent or "transparent": no fill of its own; two entries: (light, dark) pair.
using Color = QStringList;

struct Options {
    Color fg_color = {QStringLiteral("transparent")};
    QString bg_color = QStringLiteral("#080A09");
    int corner_radius = 0;
    std::optional<QString> scrollbar_fg_color;
    std::optional<QString> scrollbar_button_color;
    std::optional<QString> scrollbar_button_hover_color;
    int scroll_step = 48;
    int max_content_width = 0; // 0: no cap
};

// The object is the content frame: page controls are created inside it. The page's parent
// lays out `outer()`. Wheel handling is attached to the page's own widgets only while the
// page is active; over a table the wheel scrolls only the table, elsewhere only the page.
class VerticalScrollFrame : public QWidget {
public:
    explicit VerticalScrollFrame(QWidget *parent, const Options &options = {});

    QFrame *outer() const { return _outer; }
    QScrollArea *canvas() const { return _canvas; }
    QScrollBar *scrollbar() const { return _scrollbar; }
    bool scroll_active() const { return _scroll_active; }
    int scroll_step() const { return _scroll_step; }
    std::optional<int> max_content_width() const { return _max_content_width; }
    // Widgets that currently carry a wheel handler, in order of attachment.
    std::vector<QWidget *> wheel_bound_widgets() const;

    void set_scroll_active(bool active);
    // The `configure(fg_color=...)` of the page: outer fill, canvas and content background.
    void set_fg_color(const Color &color);
    QString _resolve_color(const Color &color) const;

    void lift() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Binding {
        QPointer<QWidget> widget;
        QPointer<QWidget> target;
    };

    void _on_canvas_configure();
    void _bind_wheel_recursive();
    void _unbind_wheel();
    QWidget *_wheel_target(QWidget *widget) const;
    static QWidget *_find_sibling_tree(QWidget *scrollbar);
    bool _on_mouse_wheel(QWidget *target, QWheelEvent *event);
    void apply_outer_style(const QString &fill);

    QFrame *_outer;
    QString _bg_color;
    int _corner_radius;
    QScrollArea *_canvas;
    QScrollBar *_scrollbar;
    int _scroll_step;
    std::optional<int> _max_content_width;
    bool _scroll_active = false;
    std::vector<Binding> _wheel_bindings;
};

// Notches of a wheel delta: +120 is one up (-1), -240 two down (+2); a smaller non-zero
// delta is one notch its own way; 0 is one notch down.
int wheel_notches(int delta);

} // namespace ui_scroll
