#pragma once

#include "app_row.h"

#include <QAbstractTableModel>
#include <QTreeView>
#include <optional>
#include <vector>

namespace app_legacy {

// The rows of one app list, columns name, bundle id, version.
class AppRowModel : public QAbstractTableModel {
public:
    enum Column { NAME, BUNDLE, VERSION, COLUMN_COUNT };

    using QAbstractTableModel::QAbstractTableModel;

    const std::vector<AppRow> &rows() const { return rows_; }
    // Copies into the storage already held: a list of thousands of rows, replaced on every
    // keystroke of a search, then costs no fresh memory.
    void set_rows(const std::vector<AppRow> &rows);
    void set_row_height(int height) { row_height_ = height; }

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<AppRow> rows_;
    int row_height_ = 36;
};

// An app list: headings only, no tree column, rows selectable, asks for 10 visible rows.
// The two text columns share the width beyond the fixed version column in proportion to
// their base widths, never below their minimums.
class AppTable : public QTreeView {
public:
    static constexpr int VISIBLE_ROWS = 10;

    explicit AppTable(QWidget *parent = nullptr);

    AppRowModel *rows_model() const { return model_; }
    const std::vector<AppRow> &rows() const { return model_->rows(); }
    // Row indexes of the selection, top to bottom.
    std::vector<int> selected_rows() const;
    void set_row_height(int height);
    int row_height() const { return row_height_; }

    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit_columns();

    AppRowModel *model_;
    int row_height_ = 36;
};

} // namespace app_legacy
