/*
 * Builds small IPA archives for the fake ipatool. info_plist renders a fixed property list,
 * app_entries lays out the folder and file entries of one app bundle, and write_zip stores any
 * such entry list with libzip. The executable named in the plist is always "App", which matches
 * the file entry that app_entries adds.
 */
#include "ipa_builder.h"

#include <QFile>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <zip.h>

using namespace Qt::StringLiterals;

namespace fake_ipa {

QByteArray info_plist(const QString &bundle_id, const QString &name, const QString &version) {
    const QString xml = uR"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>%1</string>
	<key>CFBundleDisplayName</key>
	<string>%2</string>
	<key>CFBundleShortVersionString</key>
	<string>%3</string>
	<key>CFBundleExecutable</key>
	<string>App</string>
</dict>
</plist>
)"_s;
    // Each value is HTML-escaped before it goes between tags, so a name such as "A&B" becomes
    // "A&amp;B" and the XML stays well formed.
    return xml.arg(bundle_id.toHtmlEscaped(), name.toHtmlEscaped(), version.toHtmlEscaped())
        .toUtf8();
}

QList<Entry> app_entries(const QString &app, const QString &bundle_id, const QString &display_name,
                         const QString &version) {
    const QString folder = u"Payload/"_s + app + u".app/"_s;
    // An empty display name falls back to the folder name, so app_entries("Demo", id) shows
    // "Demo".
    const QString shown = display_name.isEmpty() ? app : display_name;
    return {
        {u"Payload/"_s, {}},
        {folder, {}},
        {folder + u"Info.plist"_s, info_plist(bundle_id, shown, version)},
        {folder + u"App"_s, QByteArray("\xCF\xFA\xED\xFE demo executable\n")},
    };
}

bool write_zip(const QString &path, const QList<Entry> &entries) {
    int error = 0;
    zip_t *archive =
        zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive)
        return false;
    for (const auto &[name, content] : entries) {
        const QByteArray utf8 = name.toUtf8();
        // A trailing "/" marks a folder entry, and its content is ignored.
        if (name.endsWith(u'/')) {
            if (zip_dir_add(archive, utf8.constData(), ZIP_FL_ENC_UTF_8) < 0) {
                zip_discard(archive);
                return false;
            }
            continue;
        }
        // libzip reads the buffer at zip_close, so it must own a copy.
        void *copy = std::malloc(size_t(std::max<qsizetype>(content.size(), 1)));
        std::memcpy(copy, content.constData(), size_t(content.size()));
        zip_source_t *source = zip_source_buffer(archive, copy, zip_uint64_t(content.size()), 1);
        // With its last argument 1, the source takes ownership of copy, so copy is freed here only
        // when no source was made.
        if (!source) {
            std::free(copy);
            zip_discard(archive);
            return false;
        }
        // After a failed add, freeing the source also releases copy. Every failure discards the
        // archive, so zip_close never writes a partial file.
        if (zip_file_add(archive, utf8.constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            zip_source_free(source);
            zip_discard(archive);
            return false;
        }
    }
    return zip_close(archive) == 0;
}

} // namespace fake_ipa
