#pragma once

#include <QString>

// Limits and cuts on texts count Unicode code points, not UTF-16 units.
namespace codepoints {

qsizetype count(const QString &text);

// The first `limit` code points of `text`; a surrogate pair is never split.
QString left(const QString &text, qsizetype limit);

} // namespace codepoints
