#include "app_search.h"

#include <QRegularExpression>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace app_search {
namespace {

QString fold(const QString &text) {
    // Qt folds one code point to one; the sharp s is the common letter that folds to two.
    return text.toCaseFolded().replace(u"ß"_s, u"ss"_s);
}

// A zero or "false" read from a loose record counts as no value.
QString value_text(const QString &value) {
    return value == u"0"_s || value == u"false"_s ? QString() : value;
}

} // namespace

std::vector<app_legacy::AppRow> normalise_rows(const std::vector<QStringList> &rows) {
    std::vector<app_legacy::AppRow> result;
    result.reserve(rows.size());
    for (const QStringList &row : rows) {
        if (row.size() < 3)
            continue;
        result.push_back({value_text(row[0]), value_text(row[1]), value_text(row[2])});
    }
    return result;
}

std::vector<app_legacy::AppRow> filter_rows(const std::vector<app_legacy::AppRow> &rows,
                                            const std::optional<QString> &query) {
    static const QRegularExpression blanks(u"\\s+"_s);
    const QStringList terms = fold(query.value_or(QString())).split(blanks, Qt::SkipEmptyParts);
    if (terms.isEmpty())
        return rows;
    std::vector<app_legacy::AppRow> kept;
    for (const app_legacy::AppRow &row : rows) {
        const QString haystack = fold(row.name + u' ' + row.bundle_id + u' ' + row.version);
        if (std::all_of(terms.begin(), terms.end(),
                        [&](const QString &term) { return haystack.contains(term); }))
            kept.push_back(row);
    }
    return kept;
}

} // namespace app_search
