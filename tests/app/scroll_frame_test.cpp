/*
 * Exercises ui_scroll's VerticalScrollFrame and wheel_notches with synthetic wheel events sent to
 * widgets in a shown window. Covers page scrolling per notch, tables scrolling before the page,
 * wheel handler binding on activation, content width capping and centring, fill colour resolution,
 * and the minimum step. Page builds the widget tree that most cases share.
 */
#include "app_table.h"
#include "ui_scroll.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

bool wheel(QWidget *widget, int delta) {
    const QPointF at(widget->width() / 2.0, widget->height() / 2.0);
    // The event sits at the widget's centre with a purely vertical angle delta; the result is true
    // only if the event was delivered and left accepted, which is how the cases tell "consumed".
    QWheelEvent event(at, widget->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    const bool consumed = QApplication::sendEvent(widget, &event);
    return consumed && event.isAccepted();
}

// A page in a window: a tall column of labels, optionally a table with rows, optionally a
// plain scrollbar with no table beside it.
struct Page {
    QWidget window;
    // Parented to window, which owns and deletes it.
    ui_scroll::VerticalScrollFrame *frame;
    QLabel *label = nullptr;
    app_legacy::AppTable *table = nullptr;
    // Sits inside its own holder widget, so no table is its neighbour.
    QScrollBar *lone_bar = nullptr;

    // content_height sets the label's minimum height, making the content taller or shorter than
    // the 600 px window. The table, its rows and the lone bar exist only when table_rows > 0. The
    // frame's outer() goes into the window, and processEvents settles geometry before any case
    // reads sizes.
    explicit Page(int content_height, int table_rows = 0, int max_width = 1240) {
        ui_scroll::Options options;
        options.max_content_width = max_width;
        frame = new ui_scroll::VerticalScrollFrame(&window, options);
        auto *column = new QVBoxLayout(frame);
        label = new QLabel(u"Заголовок"_s, frame);
        label->setMinimumHeight(content_height);
        column->addWidget(label);
        if (table_rows > 0) {
            table = new app_legacy::AppTable(frame);
            std::vector<app_legacy::AppRow> rows;
            for (int i = 0; i < table_rows; ++i)
                rows.push_back({u"App %1"_s.arg(i), u"com.example.%1"_s.arg(i), u"1.0"_s});
            table->rows_model()->set_rows(rows);
            table->setFixedHeight(300);
            column->addWidget(table);
            auto *holder = new QWidget(frame);
            lone_bar = new QScrollBar(Qt::Vertical, holder);
            lone_bar->setFixedHeight(80);
            column->addWidget(holder);
        }
        new QVBoxLayout(&window);
        window.layout()->setContentsMargins(0, 0, 0, 0);
        window.layout()->addWidget(frame->outer());
        window.resize(900, 600);
        window.show();
        QCoreApplication::processEvents();
    }

    QScrollBar *page_bar() const { return frame->scrollbar(); }
};

TEST(WheelNotches, DeltaRules) {
    const struct {
        int delta;
        int notches;
    } cases[] = {{120, -1}, {-240, 2}, {-360, 3}, {60, -1}, {1, -1},
                 {-60, 1},  {-1, 1},   {0, 1},    {250, -2}};
    for (const auto &c : cases)
        EXPECT_EQ(ui_scroll::wheel_notches(c.delta), c.notches) << c.delta;
}

TEST(ScrollFrame, WheelOverThePageScrolls48PixelsPerNotch) {
    const struct {
        int delta;
        int moved;
    } cases[] = {{120, -48}, {-360, 144}, {60, -48}, {1, -48}, {-60, 48}, {0, 48}};
    Page page(3000);
    page.frame->set_scroll_active(true);
    for (const auto &c : cases) {
        page.page_bar()->setValue(1000);
        EXPECT_TRUE(wheel(page.label, c.delta));
        EXPECT_EQ(page.page_bar()->value() - 1000, c.moved) << c.delta;
    }
}

TEST(ScrollFrame, ContentShorterThanTheViewportScrollsNothingButConsumesTheWheel) {
    // A 100 px label in a 600 px window leaves nothing to scroll, yet the wheel is still accepted.
    Page page(100);
    page.frame->set_scroll_active(true);
    EXPECT_TRUE(wheel(page.label, -120));
    EXPECT_EQ(page.page_bar()->value(), 0);
}

TEST(ScrollFrame, ActivationAttachesHandlersOnceAndDeactivationRemovesThem) {
    Page page(3000, 40);
    EXPECT_TRUE(page.frame->wheel_bound_widgets().empty());
    page.frame->set_scroll_active(true);
    const auto bound = page.frame->wheel_bound_widgets();
    // The label and the table's viewport get handlers; the frame's own scrollbar does not.
    EXPECT_NE(std::find(bound.begin(), bound.end(), page.label), bound.end());
    EXPECT_NE(std::find(bound.begin(), bound.end(), page.table->viewport()), bound.end());
    EXPECT_EQ(std::find(bound.begin(), bound.end(), page.page_bar()), bound.end())
        << "the frame's own scrollbar wheels by itself";
    // A second activation leaves the bound list unchanged, and a second deactivation is harmless.
    page.frame->set_scroll_active(true);
    EXPECT_EQ(page.frame->wheel_bound_widgets(), bound);
    page.frame->set_scroll_active(false);
    EXPECT_TRUE(page.frame->wheel_bound_widgets().empty());
    page.frame->set_scroll_active(false);
    EXPECT_FALSE(page.frame->scroll_active());

    page.page_bar()->setValue(500);
    wheel(page.label, -120);
    // An active page would move 500 to 548; that exact result must not appear once handlers are
    // removed.
    EXPECT_NE(page.page_bar()->value(), 500 + 48) << "an inactive page adds no handling of its own";
}

TEST(ScrollFrame, WheelOverATableScrollsOnlyTheTableThreeRowsPerNotch) {
    Page page(3000, 60);
    page.frame->set_scroll_active(true);
    QScrollBar *rows = page.table->verticalScrollBar();
    page.page_bar()->setValue(400);
    rows->setValue(10);
    // -240 is two notches × three rows = 6, so rows move from 10 to 16; 120 then takes them back
    // to 13.
    EXPECT_TRUE(wheel(page.table->viewport(), -240));
    EXPECT_EQ(rows->value(), 16);
    EXPECT_EQ(page.page_bar()->value(), 400);
    EXPECT_TRUE(wheel(page.table->viewport(), 120));
    EXPECT_EQ(rows->value(), 13);

    rows->setValue(rows->maximum());
    // At the table's end the wheel is still consumed, but the page stays at 400.
    EXPECT_TRUE(wheel(page.table->viewport(), -120));
    EXPECT_EQ(rows->value(), rows->maximum());
    EXPECT_EQ(page.page_bar()->value(), 400) << "a table at its end does not move the page";
}

TEST(ScrollFrame, WheelOverATablesScrollbarScrollsTheTable) {
    Page page(3000, 60);
    page.frame->set_scroll_active(true);
    QScrollBar *rows = page.table->verticalScrollBar();
    page.page_bar()->setValue(400);
    rows->setValue(0);
    EXPECT_TRUE(wheel(rows, -120));
    EXPECT_EQ(rows->value(), 3);
    EXPECT_EQ(page.page_bar()->value(), 400);

    EXPECT_TRUE(wheel(page.lone_bar, -120));
    // One notch over the lone bar moves the page by 48, from 400 to 448.
    EXPECT_EQ(page.page_bar()->value(), 448)
        << "a scrollbar with no table beside it scrolls the page";
}

TEST(ScrollFrame, ContentWidthIsCappedAndCentred) {
    const struct {
        int viewport;
        int width;
        int x;
    } cases[] = {
        {1000, 1000, 0}, {1239, 1239, 0}, {1240, 1240, 0}, {1301, 1240, 30}, {1500, 1240, 130}};
    Page page(200);
    for (const auto &c : cases) {
        // The window is widened by the canvas's scrollbar width so the viewport gets exactly
        // c.viewport.
        const int bar = page.frame->canvas()->width() - page.frame->canvas()->viewport()->width();
        page.window.resize(c.viewport + bar, 600);
        QCoreApplication::processEvents();
        ASSERT_EQ(page.frame->canvas()->viewport()->width(), c.viewport);
        EXPECT_EQ(page.frame->width(), c.width) << c.viewport;
        EXPECT_EQ(page.frame->x(), c.x) << c.viewport;
    }
}

TEST(ScrollFrame, FillColourResolution) {
    Page page(200);
    QWidget *viewport = page.frame->canvas()->viewport();
    // With two colours, both the viewport and the frame take the second one; "transparent"
    // resolves to the fixed fill #080A09, and a single colour applies directly.
    page.frame->set_fg_color({u"#EEEEEE"_s, u"#123456"_s});
    EXPECT_EQ(viewport->palette().color(QPalette::Window), QColor(u"#123456"_s));
    EXPECT_EQ(page.frame->palette().color(QPalette::Window), QColor(u"#123456"_s));
    page.frame->set_fg_color({u"transparent"_s});
    EXPECT_EQ(viewport->palette().color(QPalette::Window), QColor(u"#080A09"_s));
    page.frame->set_fg_color({u"#222222"_s});
    EXPECT_EQ(page.frame->palette().color(QPalette::Window), QColor(u"#222222"_s));
}

TEST(ScrollFrame, StepIsAtLeastOnePixel) {
    QWidget parent;
    ui_scroll::Options options;
    // A step of 0 is raised to 1.
    options.scroll_step = 0;
    EXPECT_EQ(ui_scroll::VerticalScrollFrame(&parent, options).scroll_step(), 1);
}

} // namespace
