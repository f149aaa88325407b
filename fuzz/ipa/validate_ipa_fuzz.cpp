// libFuzzer target: validate_ipa over arbitrary file bytes. Every input must end in success
// or one of the validation messages; anything else (another exception, a crash, a sanitizer
// report, a hang, runaway memory) is a finding.
#include "ipa_utils.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdlib>

using namespace Qt::StringLiterals;

namespace {

bool is_known(const QString &message) {
    static const QStringList known{
        u"IPA-файл пуст."_s,
        u"IPA повреждён: это не корректный ZIP-архив."_s,
        u"IPA-архив пуст."_s,
        u"В IPA слишком много файлов; пакет выглядит повреждённым."_s,
        u"IPA содержит небезопасные пути внутри архива."_s,
        u"В IPA не найдено приложение Payload/*.app/Info.plist."_s,
    };
    return known.contains(message) || message.startsWith(u"Не удалось прочитать IPA: "_s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static QTemporaryDir dir;
    static const QString path = dir.filePath(u"input.ipa"_s);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size)) !=
            static_cast<qint64>(size))
        std::abort();
    file.close();
    try {
        ipa_utils::validate_ipa(path);
    } catch (const ipa_utils::IpaValidationError &e) {
        if (!is_known(e.message()))
            std::abort();
    }
    return 0;
}
