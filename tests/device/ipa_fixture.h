#pragma once

#include <QByteArray>
#include <QString>

// Writes a minimal signed-looking .ipa (Payload/<name>.app with Info.plist and an executable
// of `executable_bytes` bytes, stored uncompressed) and returns its path.
QString make_ipa(const QString &path, const QString &bundle_id, qint64 executable_bytes = 4096);

// SHA-256 of a file, lower-case hex.
QByteArray sha256_of(const QString &path);
