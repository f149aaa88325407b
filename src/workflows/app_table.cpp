/*
 * A table model over a vector of app rows with three fixed columns, and a tree view set up as a
 * flat, selectable list. The view owns its model as a child object and keeps both row heights
 * equal through `set_row_height`; the height feeds the per-row size hint and the view's size hint.
 * On every resize the view refits its columns: the version column keeps its width, and the name
 * and bundle-id columns split the rest in proportion to their base widths, never below their
 * minimums.
 */
#include "app_table.h"

#include <QHeaderView>
#include <QResizeEvent>
#include <QScrollBar>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace app_legacy {
namespace {

// `width` is the base width used for the size hint and for the proportions; `minimum` is the floor
// `fit_columns` keeps.
struct ColumnLayout {
    int width;
    int minimum;
};
constexpr ColumnLayout NAME_COLUMN{230, 140};
constexpr ColumnLayout BUNDLE_COLUMN{330, 170};
constexpr ColumnLayout VERSION_COLUMN{100, 80};

} // namespace

void AppRowModel::set_rows(const std::vector<AppRow> &rows) {
    // A full reset makes attached views drop their selection and current index.
    beginResetModel();
    rows_ = rows;
    endResetModel();
}

int AppRowModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int AppRowModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant AppRowModel::data(const QModelIndex &index, int role) const {
    // Indexes beyond the rows, which a view may still hold, give an empty value.
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const AppRow &row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case NAME:
            return row.name;
        case BUNDLE:
            return row.bundle_id;
        case VERSION:
            return row.version;
        }
        return {};
    case Qt::TextAlignmentRole:
        if (index.column() == VERSION)
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::SizeHintRole:
        // Only the height matters; column widths come from the header.
        return QSize(0, row_height_);
    }
    return {};
}

QVariant AppRowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // No vertical header text; only the horizontal headings have labels.
    if (orientation != Qt::Horizontal)
        return {};
    if (role == Qt::DisplayRole) {
        switch (section) {
        case NAME:
            return u"ПРИЛОЖЕНИЕ"_s;
        case BUNDLE:
            return u"BUNDLE ID"_s;
        case VERSION:
            return u"ВЕРСИЯ"_s;
        }
    }
    if (role == Qt::TextAlignmentRole)
        return QVariant::fromValue(section == VERSION
                                       ? Qt::Alignment(Qt::AlignCenter)
                                       : Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    return {};
}

// The model is parented to the view, so it is freed with it.
AppTable::AppTable(QWidget *parent) : QTreeView(parent), model_(new AppRowModel(this)) {
    setModel(model_);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setTextElideMode(Qt::ElideRight);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    // One minimum for every section, the smallest of the three, so `fit_columns` can set any of
    // them down to its own floor.
    header()->setMinimumSectionSize(VERSION_COLUMN.minimum);
    // Fixed sections: the user cannot drag them, and only code sets their widths.
    header()->setSectionResizeMode(QHeaderView::Fixed);
    header()->resizeSection(AppRowModel::NAME, NAME_COLUMN.width);
    header()->resizeSection(AppRowModel::BUNDLE, BUNDLE_COLUMN.width);
    header()->resizeSection(AppRowModel::VERSION, VERSION_COLUMN.width);
}

std::vector<int> AppTable::selected_rows() const {
    std::vector<int> result;
    // `selectedRows` gives one index per fully selected row in no promised order, hence the sort.
    for (const QModelIndex &index : selectionModel()->selectedRows())
        result.push_back(index.row());
    std::sort(result.begin(), result.end());
    return result;
}

void AppTable::set_row_height(int height) {
    row_height_ = height;
    model_->set_row_height(height);
    // The size hint depends on the row height, so layouts are told to ask again.
    updateGeometry();
}

QSize AppTable::sizeHint() const {
    const int frame = 2 * frameWidth();
    // With the base widths: 230 + 330 + 100 = 660, plus the scroll bar and both frame edges;
    // height is the header plus 10 × 36 = 360 plus the frame.
    const int width = NAME_COLUMN.width + BUNDLE_COLUMN.width + VERSION_COLUMN.width +
                      verticalScrollBar()->sizeHint().width() + frame;
    return {width, header()->sizeHint().height() + VISIBLE_ROWS * row_height_ + frame};
}

void AppTable::resizeEvent(QResizeEvent *event) {
    QTreeView::resizeEvent(event);
    fit_columns();
}

void AppTable::fit_columns() {
    // Example: viewport 860 gives spare 760 and base 560, so name = 760 × 230 / 560 = 312 and
    // bundle = 448, filling 860 with the version's 100. At viewport 300 the floors win (140 and
    // 170), so the columns run past the right edge.
    const int spare = std::max(0, viewport()->width() - VERSION_COLUMN.width);
    const int base = NAME_COLUMN.width + BUNDLE_COLUMN.width;
    int name = std::max(NAME_COLUMN.minimum, spare * NAME_COLUMN.width / base);
    int bundle = std::max(BUNDLE_COLUMN.minimum, spare - name);
    header()->resizeSection(AppRowModel::NAME, name);
    header()->resizeSection(AppRowModel::BUNDLE, bundle);
    header()->resizeSection(AppRowModel::VERSION, VERSION_COLUMN.width);
}

} // namespace app_legacy
