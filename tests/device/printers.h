/*
 * Gives GoogleTest printers for QString and the device row and info types. Failed expectations
 * then show UTF-8 text and bar-separated fields, with an absent name printed as <absent>.
 */
#pragma once

#include "device.h"

#include <QString>
#include <optional>
#include <ostream>

// Readable failures: texts as UTF-8 instead of byte dumps.
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace device {
inline void PrintTo(const AppRow &row, std::ostream *out) {
    *out << "{" << row.name.toStdString() << " | " << row.bundle_id.toStdString() << " | "
         << row.version.toStdString() << "}";
}
inline void PrintTo(const DeviceInfo &info, std::ostream *out) {
    *out << "{" << info.udid.toStdString() << " | "
         << info.name.value_or(QStringLiteral("<absent>")).toStdString() << "}";
}
} // namespace device
