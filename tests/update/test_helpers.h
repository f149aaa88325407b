#pragma once

#include "updater.h"

#include <QByteArray>
#include <QString>
#include <nlohmann/json.hpp>
#include <ostream>

// Readable QString values in assertion messages.
inline void PrintTo(const QString &text, std::ostream *out) {
    *out << '"' << text.toStdString() << '"';
}

namespace updater_test {

using Json = nlohmann::ordered_json;

// The message of the UpdateError that `work` raises, or "<no error>".
template <class F> QString error_of(F &&work) {
    try {
        work();
    } catch (const updater::UpdateError &e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

inline QByteArray bytes(const Json &json) {
    return QByteArray::fromStdString(json.dump());
}

// A manifest that passes every check, for `base` (scheme, host and port of the update host).
inline Json valid_manifest(const QString &base) {
    return Json{
        {"schema", 1},
        {"version", "2.2.0"},
        {"url", (base + QStringLiteral("/releases/Halcyrix-Setup-2.2.0.exe")).toStdString()},
        {"sha256", std::string(64, 'a')},
        {"size", 1024},
        {"notes", "Исправления."}};
}

} // namespace updater_test
