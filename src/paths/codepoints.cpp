/*
 * Counts and cuts text by code points, taking a well-formed surrogate pair as one and any unpaired
 * surrogate as one on its own.
 */
#include "codepoints.h"

namespace codepoints {

qsizetype count(const QString &text) {
    qsizetype points = 0;
    for (qsizetype i = 0; i < text.size(); ++i, ++points) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    return points;
}

QString left(const QString &text, qsizetype limit) {
    if (limit <= 0)
        return {};
    qsizetype i = 0;
    // For "a", a surrogate pair, then "b" with limit 2, the loop stops at i = 3 and keeps three
    // UTF-16 units.
    for (qsizetype points = 0; i < text.size() && points < limit; ++i, ++points) {
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    return text.left(i);
}

} // namespace codepoints
