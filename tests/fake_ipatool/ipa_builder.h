#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <utility>

// Small .ipa archives for the fake ipatool's demo and for tests.
namespace fake_ipa {

// One archive entry: a name (ending in "/" for a folder) and its content.
using Entry = std::pair<QString, QByteArray>;

QByteArray info_plist(const QString &bundle_id, const QString &name, const QString &version);

// The entries of a minimal installable app "Payload/<app>.app/", shown as `display_name`
// (`app` when empty).
QList<Entry> app_entries(const QString &app, const QString &bundle_id,
                         const QString &display_name = {},
                         const QString &version = QStringLiteral("1.0"));

// Writes a ZIP archive with `entries` to `path`; false on failure.
bool write_zip(const QString &path, const QList<Entry> &entries);

} // namespace fake_ipa
