#pragma once

#include "ipa_utils.h"
#include "zip_builder.h"

#include <QString>
#include <functional>
#include <optional>
#include <ostream>

// Readable QString values in test failures.
inline void PrintTo(const QString &text, std::ostream *os) {
    *os << '"' << text.toStdString() << '"';
}

namespace ipatest {

inline const QString NOT_IPA = QStringLiteral("Файл должен иметь расширение .ipa.");
inline const QString NOT_FOUND =
    QStringLiteral("IPA-файл не найден или является небезопасной ссылкой.");
inline const QString EMPTY_FILE = QStringLiteral("IPA-файл пуст.");
inline const QString NOT_ZIP = QStringLiteral("IPA повреждён: это не корректный ZIP-архив.");
inline const QString EMPTY_ARCHIVE = QStringLiteral("IPA-архив пуст.");
inline const QString TOO_MANY =
    QStringLiteral("В IPA слишком много файлов; пакет выглядит повреждённым.");
inline const QString UNSAFE_PATH = QStringLiteral("IPA содержит небезопасные пути внутри архива.");
inline const QString NO_APP =
    QStringLiteral("В IPA не найдено приложение Payload/*.app/Info.plist.");
inline const QString READ_FAILED = QStringLiteral("Не удалось прочитать IPA: ");

// The message of the IpaValidationError that `action` raises; nothing when it succeeds.
// Any other exception fails the test.
std::optional<QString> validation_message(const std::function<void()> &action);

// Runs `check` in a child process as an unprivileged user, so that permission bits
// apply as they do for a user (also when the tests run as root).
bool passes_unprivileged(const std::function<bool()> &check);

} // namespace ipatest
