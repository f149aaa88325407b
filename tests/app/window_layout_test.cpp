/*
 * Drives app::App through motiontest::Fixture and checks its responsive layout. The first reflow
 * is deferred and then decides between compact and wide, with a 950 px page container as the
 * threshold. Grid cells swap between beside and below, and label wrap widths follow their source
 * widgets. Resizing keeps state and widget counts, and nothing reflows after shutdown.
 */
#include "window_motion_fixture.h"

#include <QFrame>
#include <QGridLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using motiontest::Fixture;

namespace {

// The root width that gives the page container `width` (sidebar and margins aside).
void resize_container(app::App &w, int width) {
    // extra is everything besides the container, such as the sidebar and margins, measured from
    // the current sizes.
    const int extra = w.root->width() - w._pages_container->width();
    // Clearing the minimum size lets the root shrink to narrow widths.
    w.root->setMinimumSize(0, 0);
    w.root->resize(width + extra, w.root->height());
    QTRY_COMPARE(w._pages_container->width(), width);
    // Waits until the deferred reflow has run and its pending id is cleared.
    QTRY_COMPARE(w._reflow_after_id, nullptr);
}

QGridLayout *grid_of(QWidget *widget) {
    return qobject_cast<QGridLayout *>(widget->layout());
}

std::pair<int, int> cell(QWidget *parent, QWidget *child) {
    int row = -1, column = -1, rows = 0, columns = 0;
    QGridLayout *grid = grid_of(parent);
    grid->getItemPosition(grid->indexOf(child), &row, &column, &rows, &columns);
    return {row, column};
}

} // namespace

TEST(WindowLayout, TheFirstReflowFixesTheLayout) {
    Fixture f(false);
    EXPECT_FALSE(f.w()._compact_layout.has_value());
    // Right after construction no layout has been decided yet, and a reflow is pending.
    EXPECT_NE(f.w()._reflow_after_id, nullptr);
    QTRY_VERIFY(f.w()._compact_layout.has_value());
    EXPECT_FALSE(*f.w()._compact_layout) << "1260 px window";
}

TEST(WindowLayout, TheContainerWidthDecides) {
    Fixture f(false);
    app::App &w = f.w();
    QTRY_VERIFY(w._compact_layout.has_value());
    const struct {
        int width;
        bool compact;
    } cases[] = {{949, true}, {950, false}, {700, true}, {1200, false}};
    for (const auto &c : cases) {
        resize_container(w, c.width);
        EXPECT_EQ(*w._compact_layout, c.compact) << c.width;
        const auto guide = cell(w._install_workspace, w._install_guide);
        EXPECT_EQ(guide, c.compact ? std::pair(1, 0) : std::pair(0, 1)) << c.width;
        const auto trust = cell(w._apple_columns, w._apple_trust);
        EXPECT_EQ(trust, c.compact ? std::pair(1, 0) : std::pair(0, 1)) << c.width;
        EXPECT_EQ(cell(w._cloud_actions, w.cloud_install_btn),
                  c.compact ? std::pair(1, 1) : std::pair(0, 4))
            << c.width;
        EXPECT_EQ(cell(w._cloud_actions, w.cloud_download_btn),
                  c.compact ? std::pair(1, 0) : std::pair(0, 3))
            << c.width;
    }
}

TEST(WindowLayout, TheCompactInstallPageStacksTheGuideAcrossTheWidth) {
    Fixture f(false);
    app::App &w = f.w();
    resize_container(w, 800);
    ASSERT_TRUE(*w._compact_layout);
    QTRY_VERIFY(w._install_guide->y() >= w._install_left->y() + w._install_left->height());
    EXPECT_EQ(w._install_guide->width(), w._install_workspace->width());
    const QList<QLabel *> labels = w._install_guide->findChildren<QLabel *>();
    const auto step = std::find_if(labels.begin(), labels.end(), [](QLabel *label) {
        return label->text() == u"Используйте USB-кабель и разблокируйте экран."_s;
    });
    ASSERT_NE(step, labels.end());
    // The step label wraps at the guide's width minus 68; in the wide layout the guide is a fixed
    // 270 px, giving 202.
    EXPECT_EQ((*step)->maximumWidth(), w._install_guide->width() - 68);

    resize_container(w, 1100);
    ASSERT_FALSE(*w._compact_layout);
    EXPECT_EQ(w._install_guide->width(), 270);
    EXPECT_EQ((*step)->maximumWidth(), 270 - 68);
}

TEST(WindowLayout, APageShownLaterGetsWrapWidthsFromItsOwnColumns) {
    Fixture f(false);
    app::App &w = f.w();
    QTRY_COMPARE(w._reflow_after_id, nullptr);
    w._show_page(u"cloud"_s);
    const QList<QLabel *> labels = w._pages.at(u"cloud"_s)->findChildren<QLabel *>();
    const auto info = std::find_if(labels.begin(), labels.end(), [](QLabel *label) {
        return label->text().startsWith(u"iPhone показывает только"_s);
    });
    ASSERT_NE(info, labels.end());
    QTRY_COMPARE(w._reflow_after_id, nullptr);
    // The cloud page was hidden during the first reflow, so its wrap width must come from its own
    // parent once shown: parent width minus 4, above 570 px.
    EXPECT_EQ((*info)->maximumWidth(), (*info)->parentWidget()->width() - 4);
    EXPECT_GT((*info)->maximumWidth(), 570);
}

TEST(WindowLayout, MovingOrAnEqualSizeSchedulesNothing) {
    Fixture f(false);
    app::App &w = f.w();
    QTRY_COMPARE(w._reflow_after_id, nullptr);
    // Neither a move nor a resize to the same size schedules a reflow; a direct call with the same
    // size does not either, and 1 px wider does.
    w.root->move(w.root->x() + 40, w.root->y() + 30);
    w.root->resize(w.root->size());
    QCoreApplication::processEvents();
    EXPECT_EQ(w._reflow_after_id, nullptr);
    w._on_root_configure(w.root->size());
    EXPECT_EQ(w._reflow_after_id, nullptr);
    w._on_root_configure(w.root->size() + QSize(1, 0));
    EXPECT_NE(w._reflow_after_id, nullptr);
}

TEST(WindowLayout, SwitchingBackAndForthKeepsStateAndCreatesNothing) {
    Fixture f(false);
    app::App &w = f.w();
    QTRY_VERIFY(w._compact_layout.has_value());
    w.ipa_var.set(u"/tmp/app.ipa"_s);
    w.email_var.set(u"user@example.com"_s);
    w._replace_app_rows(w.cloud_tree, {{u"A"_s, u"a.one"_s, u"1"_s}, {u"B"_s, u"b.two"_s, u"2"_s}});
    w.cloud_tree->selectionModel()->select(w.cloud_tree->rows_model()->index(1, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    w.cloud_download_btn->setEnabled(false);
    // Counts taken before switching must hold after each width, so the layout change creates and
    // destroys no widgets.
    const auto widgets = w.root->findChildren<QWidget *>().size();
    const auto buttons = w.root->findChildren<QPushButton *>().size();

    // Going compact, wide and compact again keeps the entries, the selection and the button
    // states.
    for (const int width : {900, 1100, 900}) {
        resize_container(w, width);
        EXPECT_EQ(w.ipa_entry->text(), u"/tmp/app.ipa"_s);
        EXPECT_EQ(w.email_entry->text(), u"user@example.com"_s);
        EXPECT_EQ(w.cloud_tree->selected_rows(), std::vector<int>{1});
        EXPECT_FALSE(w.cloud_download_btn->isEnabled());
        EXPECT_TRUE(w.cloud_install_btn->isEnabled());
        EXPECT_EQ(w.root->findChildren<QWidget *>().size(), widgets);
        EXPECT_EQ(w.root->findChildren<QPushButton *>().size(), buttons);
    }
    EXPECT_TRUE(*w._compact_layout);
}

TEST(WindowLayout, CompactLibraryButtonsShareTheWidthTwoByTwo) {
    Fixture f(false);
    app::App &w = f.w();
    resize_container(w, 800);
    w._show_page(u"cloud"_s);
    // Compact: a 2 × 2 grid of buttons of about equal width, with refresh above download.
    QTRY_VERIFY(w.cloud_refresh_btn->width() > 200);
    EXPECT_EQ(w.cloud_refresh_btn->x(), w.cloud_download_btn->x());
    EXPECT_EQ(w.cloud_manual_btn->x(), w.cloud_install_btn->x());
    EXPECT_GT(w.cloud_download_btn->y(), w.cloud_refresh_btn->y());
    EXPECT_NEAR(w.cloud_refresh_btn->width(), w.cloud_manual_btn->width(), 1);

    resize_container(w, 1100);
    QTRY_COMPARE(w.cloud_install_btn->width(), 210);
    EXPECT_EQ(w.cloud_refresh_btn->y(), w.cloud_install_btn->y());
    EXPECT_EQ(w.cloud_install_btn->geometry().right(), w._cloud_actions->width() - 1);
    // In the wide layout, install is 210 px and flush with the right edge; right() + 1 is
    // download's exclusive end, and 8 px of spacing separate it from install.
    EXPECT_EQ(w.cloud_download_btn->geometry().right() + 8 + 1, w.cloud_install_btn->x());
}

TEST(WindowLayout, WrapWidthsFollowTheirSources) {
    Fixture f(false);
    app::App &w = f.w();
    QTRY_VERIFY(w._compact_layout.has_value());
    QWidget source;
    auto *label = new QLabel(u"текст"_s, &source);
    // Registers the label with a margin of 30 and a fallback of 77.
    w._register_wrap(label, &source, 30, 77);
    const struct {
        int source_width;
        int expected;
    } cases[] = {{149, 77}, {150, 120}, {400, 370}, {100, 370}};
    for (const auto &c : cases) {
        source.resize(c.source_width, 50);
        w._reflow_wraplengths();
        EXPECT_EQ(label->maximumWidth(), c.expected) << c.source_width;
    }
    delete label;
    // Reflowing after the label is deleted must not touch it.
    w._reflow_wraplengths(); // a destroyed label is skipped
}

TEST(WindowLayout, AResizeDuringShutdownTouchesNothing) {
    Fixture f(false);
    app::App &w = f.w();
    QTRY_VERIFY(w._compact_layout.has_value());
    QPointer<QWidget> root = w.root.data();
    // The +50 resize schedules a reflow, and closing the root clears it before it runs.
    root->resize(root->width() + 50, root->height());
    QCoreApplication::processEvents();
    root->close();
    EXPECT_EQ(w._reflow_after_id, nullptr);
    QTRY_VERIFY(root.isNull());
    // Once the root is destroyed, configure calls, waiting and a direct reflow do nothing, and
    // _reflow_running stays false.
    w._on_root_configure(QSize(900, 700));
    QTest::qWait(200);
    w._reflow();
    EXPECT_FALSE(w._reflow_running);
}
