/*
 * Turns failures from the device layer into user-facing Russian messages and tidies
 * device-supplied text for display. _to_device_error rethrows a captured exception and maps it by
 * type, and an AdapterError also by its failure kind. Install refusals go on to
 * _describe_install_error, which picks a message from keywords in the device's answer. _clean_text
 * and text_of render optional strings or Value nodes as bounded text with a fallback.
 */
#include "codepoints.h"
#include "device.h"
#include "values.h"

#include <QLocale>
#include <algorithm>

using namespace Qt::StringLiterals;

namespace device {

// A DeviceError passes through unchanged, and every other exception, even a non-standard one,
// still yields a DeviceError, so this never throws. failure must hold an exception, since
// rethrowing a null exception_ptr is undefined.
DeviceError _to_device_error(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceError &e) {
        return e;
    } catch (const AdapterError &e) {
        switch (e.kind()) {
        case FailureKind::MuxUnreachable:
            return DeviceError(
                u"Не удалось связаться со службой Apple Mobile Device.\n"
                u"Установите iTunes или приложение «Apple Devices» и убедитесь, что служба запущена."_s);
        case FailureKind::NoDevice:
            return DeviceError(
                u"iPhone не найден. Подключите его USB-кабелем и попробуйте снова."_s);
        case FailureKind::TrustDeclined:
            return DeviceError(u"На iPhone нажали «Не доверять».\n"
                               u"Отключите и снова подключите кабель, затем нажмите «Доверять»."_s);
        case FailureKind::TrustPending:
            return DeviceError(
                u"iPhone не дождался подтверждения доверия.\n"
                u"Разблокируйте iPhone и нажмите «Доверять этому компьютеру», затем повторите."_s);
        case FailureKind::PasscodeLocked:
            return DeviceError(
                u"iPhone заблокирован паролем. Разблокируйте его и повторите попытку."_s);
        case FailureKind::NotPaired:
            return DeviceError(u"Компьютер не сопряжён с iPhone.\n"
                               u"Переподключите кабель и нажмите «Доверять» на iPhone."_s);
        case FailureKind::PairingFatal:
            return DeviceError(
                u"Сбой сопряжения с iPhone. Переподключите устройство и попробуйте снова."_s);
        case FailureKind::PairingOther:
            return DeviceError(u"Ошибка сопряжения с iPhone: "_s + e.text());
        case FailureKind::InstallRefused:
            return DeviceError(_describe_install_error(e.text()));
        case FailureKind::Library:
            // Library failures, and any kind without a case here, fall to the generic message
            // after the switch, which shows the adapter's raw text.
            break;
        }
        return DeviceError(u"Ошибка устройства: "_s + e.text());
    } catch (const std::exception &e) {
        return DeviceError(u"Неожиданная ошибка: "_s + QString::fromUtf8(e.what()));
    } catch (...) {
        return DeviceError(u"Неожиданная ошибка: неизвестный сбой"_s);
    }
}

// Matching ignores case and the first matching group wins, so order decides: an answer holding
// both "signature" and "expired" gets the signature message. The device's own answer is always
// appended.
QString _describe_install_error(const QString &answer) {
    const QString lower = answer.toLower();
    const auto has = [&lower](std::initializer_list<QStringView> words) {
        for (QStringView word : words) {
            if (lower.contains(word))
                return true;
        }
        return false;
    };
    QString message;
    if (has({u"verification", u"signature"}))
        message = u"iPhone отклонил установку: подпись IPA не прошла проверку.\n"
                  u"Программа НЕ переподписывает IPA — файл должен быть заранее подписан валидным "
                  u"сертификатом "
                  u"и provisioning-профилем для этого устройства.\n"_s;
    else if (has({u"provision", u"profile", u"expired"}))
        message = u"iPhone отклонил установку: проблема с provisioning-профилем "
                  u"(отсутствует, просрочен или не подходит этому устройству).\n"_s;
    else if (has({u"developermode", u"developer mode"}))
        message = u"iPhone отклонил установку: не включён Режим разработчика.\n"
                  u"Включите его на iPhone: Настройки → Конфиденциальность и безопасность → Режим "
                  u"разработчика, "
                  u"затем перезагрузите устройство.\n"_s;
    else if (has({u"maximumfreeapps", u"freedeveloper"}))
        message = u"iPhone отклонил установку: достигнут лимит бесплатного Apple ID "
                  u"(не больше 3 сторонних приложений одновременно).\n"_s;
    else
        message = u"iPhone отказал в установке.\n"
                  u"Частые причины: IPA не подписан валидным сертификатом, просрочен профиль, "
                  u"либо на iOS 16+ не включён Режим разработчика.\n"_s;
    return message + u"Ответ устройства: "_s + answer;
}

// Removes characters below 0x20 and DEL, trims, and cuts to limit with codepoints::left; an empty
// result gives fallback. Example: "\t\n" empties to "" and returns fallback uncleaned.
QString _clean_text(const std::optional<QString> &value, const QString &fallback, qsizetype limit) {
    const auto is_control = [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; };
    QString kept = value.value_or(fallback);
    // Most texts are clean already and stay shared, without a copy.
    if (std::any_of(kept.cbegin(), kept.cend(), is_control))
        kept.removeIf(is_control);
    const QString result = codepoints::left(kept.trimmed(), limit);
    return result.isEmpty() ? fallback : result;
}

// Null gives empty text and strings are taken raw. Floats use the shortest form that reads back
// the same, so 0.1 stays "0.1". Anything else is serialized compactly with bad UTF-8 replaced, so
// 42 gives "42".
QString text_of(const Value &value) {
    if (value.is_null())
        return {};
    if (value.is_string())
        return QString::fromStdString(value.get_ref<const std::string &>());
    if (value.is_number_float())
        return QString::number(value.get<double>(), 'g', QLocale::FloatingPointShortest);
    return QString::fromStdString(value.dump(-1, ' ', false, Value::error_handler_t::replace));
}

// A null Value counts as absent and yields the cleaned fallback; any other value is rendered by
// text_of first.
QString _clean_text(const Value &value, const QString &fallback, qsizetype limit) {
    return _clean_text(value.is_null() ? std::nullopt : std::optional(text_of(value)), fallback,
                       limit);
}

} // namespace device
