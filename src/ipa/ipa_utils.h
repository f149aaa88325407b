#pragma once

#include "error.h"

#include <QString>
#include <optional>

// The rules for .ipa files: validation from the ZIP directory, safe names, atomic export.
namespace ipa_utils {

inline constexpr int MAX_IPA_ENTRIES = 100000;
inline constexpr int MAX_FILENAME_LENGTH = 160;

class IpaValidationError : public error::InvalidValue {
public:
    using error::InvalidValue::InvalidValue;
};

// Returns `path` unchanged when the file is an acceptable .ipa; raises IpaValidationError.
QString validate_ipa(const QString &path);

// A file name ending in ".ipa" that is safe in the downloads folder and in a save dialog.
QString safe_ipa_filename(const std::optional<QString> &identifier);

// Copies a validated .ipa atomically to `destination`; returns the saved file's path.
QString export_ipa(const QString &source, const QString &destination);

} // namespace ipa_utils
