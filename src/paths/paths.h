#pragma once

#include <QString>
#include <QStringList>

// The one place that decides the program's folders, plus the one atomic text writer.
// Folder functions raise error::OsError.
namespace paths {

// The folder of the running executable, links resolved.
QString base_dir();

// The resource folder joined with `components`; the file need not exist.
QString resource_path(const QStringList &components);

// True when running from an installed tree (assets/ beside the executable).
bool is_packaged();

// Selects, creates (mode 700) and returns the per-user data folder.
QString data_dir();

QString log_path();
QString downloads_dir();
QString secrets_dir();

// Replaces `target` as a whole: temporary file beside it, forced to disk, one rename.
// With `private_` the result is owner-only (mode 600).
void atomic_write_text(const QString &target, const QString &text, bool private_ = false);

// File name of the App Store tool on this platform.
QString ipatool_file_name();

// The packaged copy wins when it exists; otherwise tools/ beside the executable.
QString ipatool_path();

} // namespace paths
