#pragma once

#include "app_row.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

// The library search: rows as they arrive, reduced to triples, filtered by search terms.
namespace app_search {

// Rows of at least three values become (name, bundle id, version); shorter rows are dropped.
std::vector<app_legacy::AppRow> normalise_rows(const std::vector<QStringList> &rows);

// Indexes of the rows, in order, that hold every blank-separated term of `query`, compared
// case-folded; a term must lie within one field, different terms may match different fields.
std::vector<size_t> matching_rows(const std::vector<app_legacy::AppRow> &rows,
                                  const std::optional<QString> &query);

// Folds the rows for searching now rather than on the first search over them; the folded
// texts of the rows searched or prepared last are kept while they stay the same strings.
void prepare(const std::vector<app_legacy::AppRow> &rows);

// The rows at these indexes.
std::vector<app_legacy::AppRow> rows_at(const std::vector<app_legacy::AppRow> &rows,
                                        const std::vector<size_t> &indexes);

// The rows matching_rows() names.
std::vector<app_legacy::AppRow> filter_rows(const std::vector<app_legacy::AppRow> &rows,
                                            const std::optional<QString> &query);

} // namespace app_search
