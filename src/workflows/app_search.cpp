#include "app_search.h"

#include <QRegularExpression>
#include <algorithm>
#include <numeric>
#include <string>

using namespace Qt::StringLiterals;

namespace app_search {
namespace {

QString fold(const QString &text) {
    // Qt folds one code point to one; the sharp s is the common letter that folds to two.
    return text.toCaseFolded().replace(u"ß"_s, u"ss"_s);
}

// Writes fold(text) at `out` code point by code point and returns the end, so a search over
// thousands of rows allocates nothing per row; twice the text's length is room enough. Null at
// a broken surrogate pair: Qt's folding has rules of its own there, left to fold().
char16_t *write_folded(QStringView text, char16_t *out) {
    const char16_t *in = text.utf16();
    const char16_t *const end = in + text.size();
    while (in != end) {
        const char16_t unit = *in++;
        if (unit < 0x80) {
            *out++ = unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + 32) : unit;
            continue;
        }
        char32_t code = unit;
        if (QChar::isSurrogate(unit)) {
            if (!QChar::isHighSurrogate(unit) || in == end || !QChar::isLowSurrogate(*in))
                return nullptr;
            code = QChar::surrogateToUcs4(unit, *in++);
        }
        const char32_t folded = QChar::toCaseFolded(code);
        if (folded == U'ß') {
            *out++ = u's';
            *out++ = u's';
        } else if (QChar::requiresSurrogates(folded)) {
            *out++ = QChar::highSurrogate(folded);
            *out++ = QChar::lowSurrogate(folded);
        } else {
            *out++ = static_cast<char16_t>(folded);
        }
    }
    return out;
}

// The row's fields folded, blank-separated, in `buffer`; empty where fold() has to do it.
std::optional<QStringView> fold_row(const app_legacy::AppRow &row, std::u16string &buffer) {
    const size_t room = 2 * size_t(row.name.size() + row.bundle_id.size() + row.version.size()) + 2;
    if (buffer.size() < room)
        buffer.resize(room);
    char16_t *const start = buffer.data();
    char16_t *out = write_folded(row.name, start);
    if (out) {
        *out++ = u' ';
        out = write_folded(row.bundle_id, out);
    }
    if (out) {
        *out++ = u' ';
        out = write_folded(row.version, out);
    }
    if (!out)
        return std::nullopt;
    return QStringView(start, out - start);
}

// Whether two strings hold one text for sure: both empty, or one shared block of data, which
// copy-on-write keeps unchanged while shared. Literals and raw data never count.
bool same_text(const QString &a, const QString &b) {
    if (a.isEmpty())
        return b.isEmpty();
    return a.isSharedWith(b) && a.constData() == b.constData() && a.size() == b.size();
}

// The folded texts of the rows searched last, back to back. Typing in a search goes over the
// same rows on every key: each row is folded once while they stay the same shared strings.
class FoldedRows {
public:
    void update(const std::vector<app_legacy::AppRow> &rows) {
        if (same_rows(rows))
            return;
        rows_ = rows;
        text_.clear();
        ends_.clear();
        ends_.reserve(rows.size());
        std::u16string buffer;
        for (const app_legacy::AppRow &row : rows) {
            if (const std::optional<QStringView> plain = fold_row(row, buffer)) {
                text_.append(plain->utf16(), size_t(plain->size()));
            } else {
                const QString folded = fold(row.name + u' ' + row.bundle_id + u' ' + row.version);
                text_.append(reinterpret_cast<const char16_t *>(folded.utf16()),
                             size_t(folded.size()));
            }
            ends_.push_back(text_.size());
        }
    }

    QStringView row(size_t index) const {
        const size_t begin = index == 0 ? 0 : ends_[index - 1];
        return QStringView(text_.data() + begin, qsizetype(ends_[index] - begin));
    }

private:
    bool same_rows(const std::vector<app_legacy::AppRow> &rows) const {
        return rows.size() == rows_.size() &&
               std::equal(
                   rows.begin(), rows.end(), rows_.begin(), [](const auto &a, const auto &b) {
                       return same_text(a.name, b.name) && same_text(a.bundle_id, b.bundle_id) &&
                              same_text(a.version, b.version);
                   });
    }

    std::vector<app_legacy::AppRow> rows_; // holds the strings, so their data stays as folded
    std::u16string text_;
    std::vector<size_t> ends_;
};

// The rows this thread searched or prepared last.
FoldedRows &folded_rows() {
    thread_local FoldedRows folded;
    return folded;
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

std::vector<size_t> matching_rows(const std::vector<app_legacy::AppRow> &rows,
                                  const std::optional<QString> &query) {
    static const QRegularExpression blanks(u"\\s+"_s);
    const QStringList terms = fold(query.value_or(QString())).split(blanks, Qt::SkipEmptyParts);
    std::vector<size_t> hits;
    if (terms.isEmpty()) {
        hits.resize(rows.size());
        std::iota(hits.begin(), hits.end(), size_t{0});
        return hits;
    }
    // Terms hold no blanks, so one searched text per row keeps each match within one field.
    FoldedRows &folded = folded_rows();
    folded.update(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        const QStringView haystack = folded.row(i);
        if (std::all_of(terms.begin(), terms.end(),
                        [&](const QString &term) { return haystack.contains(term); }))
            hits.push_back(i);
    }
    return hits;
}

void prepare(const std::vector<app_legacy::AppRow> &rows) {
    folded_rows().update(rows);
}

std::vector<app_legacy::AppRow> rows_at(const std::vector<app_legacy::AppRow> &rows,
                                        const std::vector<size_t> &indexes) {
    std::vector<app_legacy::AppRow> picked;
    picked.reserve(indexes.size());
    for (const size_t index : indexes)
        picked.push_back(rows[index]);
    return picked;
}

std::vector<app_legacy::AppRow> filter_rows(const std::vector<app_legacy::AppRow> &rows,
                                            const std::optional<QString> &query) {
    return rows_at(rows, matching_rows(rows, query));
}

} // namespace app_search
