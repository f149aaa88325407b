/*
 * Table-driven unit tests for the text helpers of the device layer. They cover cleaning device
 * values into display text, mapping install refusals and adapter failures to user messages,
 * reading progress reports as percentages, turning model codes into names, and composing the
 * load-failure text. None of them start the simulator: they call the underscore-prefixed helpers,
 * model_name and load_failure_text directly, and the printers header makes failures readable.
 */
#include "device.h"
#include "printers.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace Qt::StringLiterals;
using device::AdapterError;
using device::FailureKind;
using device::Value;

namespace {

TEST(CleanText, RemovesControlsTrimsCutsAndFallsBack) {
    // 600 characters, longer than the 512 that the fourth case expects MAX_METADATA_LENGTH to cut
    // to.
    const QString six_hundred(600, u'я');
    struct Case {
        std::optional<QString> value;
        QString fallback;
        qsizetype limit;
        QString expected;
    };
    // An absent value gives the fallback, and so does a value made only of whitespace and control
    // characters. Outer whitespace is trimmed. Inner escape and DEL characters are removed rather
    // than replaced, so "iPh\x1bone" becomes "iPhone".
    const Case cases[] = {
        {std::nullopt, u"?"_s, 512, u"?"_s},
        {u"\t\n \x01\x7f "_s, u"fb"_s, 512, u"fb"_s},
        {u" iPhone\t"_s, {}, 512, u"iPhone"_s},
        {six_hundred, {}, device::MAX_METADATA_LENGTH, six_hundred.left(512)},
        {u"iPh\x1bone Анны\x7f"_s, {}, 512, u"iPhone Анны"_s},
        // the cut is not trimmed again, and the fallback is returned as given
        {u"ab cd"_s, {}, 3, u"ab "_s},
        {u"\x02"_s, u"  \x01 "_s, 512, u"  \x01 "_s},
        // a surrogate pair counts as one character and is never split
        {u"😀😀😀"_s, {}, 2, u"😀😀"_s},
    };
    // The input, or <absent>, is streamed so the failing case is named.
    for (const Case &c : cases)
        EXPECT_EQ(device::_clean_text(c.value, c.fallback, c.limit), c.expected)
            << c.value.value_or(u"<absent>"_s).toStdString();
}

TEST(CleanText, DeviceValuesBecomeTheirText) {
    EXPECT_EQ(device::_clean_text(Value(17)), u"17"_s);
    EXPECT_EQ(device::_clean_text(Value(37.5)), u"37.5"_s);
    EXPECT_EQ(device::_clean_text(Value(), u"?"_s), u"?"_s);
    EXPECT_EQ(device::_clean_text(Value(" 17.5.1\n")), u"17.5.1"_s);
}

// Answers in upper case still match. FreeDeveloperProfileLimit lands on the profile message while
// "freedeveloper quota" reaches the free-account limit, so the order of the checks decides the
// outcome.
TEST(DescribeInstallError, FirstMatchWinsAndTheAnswerEndsEveryMessage) {
    struct Case {
        QString answer;
        QString starts_with;
    };
    const Case cases[] = {
        {u"ApplicationVerificationFailed: bad Signature and profile"_s,
         u"iPhone отклонил установку: подпись IPA не прошла проверку.\n"_s},
        {u"Failed VERIFICATION"_s, u"iPhone отклонил установку: подпись IPA"_s},
        {u"MissingProvisioning profile"_s,
         u"iPhone отклонил установку: проблема с provisioning-профилем"_s},
        {u"Certificate EXPIRED"_s,
         u"iPhone отклонил установку: проблема с provisioning-профилем"_s},
        {u"DeveloperModeNotEnabled"_s,
         u"iPhone отклонил установку: не включён Режим разработчика.\n"_s},
        {u"requires Developer Mode"_s,
         u"iPhone отклонил установку: не включён Режим разработчика.\n"_s},
        {u"MaximumFreeAppsReached"_s,
         u"iPhone отклонил установку: достигнут лимит бесплатного Apple ID"_s},
        {u"FreeDeveloperProfileLimit"_s,
         u"iPhone отклонил установку: проблема с provisioning-профилем"_s},
        {u"freedeveloper quota"_s,
         u"iPhone отклонил установку: достигнут лимит бесплатного Apple ID"_s},
        {u"PackageInspectionFailed"_s, u"iPhone отказал в установке.\nЧастые причины:"_s},
    };
    for (const Case &c : cases) {
        const QString message = device::_describe_install_error(c.answer);
        EXPECT_TRUE(message.startsWith(c.starts_with)) << message.toStdString();
        // Every message, matched or not, ends with a newline, the answer label and the answer
        // exactly as given.
        EXPECT_TRUE(message.endsWith(u"\nОтвет устройства: "_s + c.answer))
            << message.toStdString();
    }
    // An answer that matches nothing gets the generic message, checked here word for word.
    EXPECT_EQ(device::_describe_install_error(u"X"_s),
              u"iPhone отказал в установке.\nЧастые причины: IPA не подписан валидным "
              u"сертификатом, просрочен "
              u"профиль, либо на iOS 16+ не включён Режим разработчика.\nОтвет устройства: X"_s);
}

// Turns any exception into a DeviceError through _to_device_error and keeps only its message.
QString translated(std::exception_ptr failure) {
    return device::_to_device_error(failure).message();
}

TEST(ToDeviceError, EveryKindHasItsMessage) {
    struct Case {
        FailureKind kind;
        QString expected;
    };
    // Every kind carries the same text, "the text". PairingOther and Library append it,
    // InstallRefused hands it to _describe_install_error, and the other kinds replace it with
    // fixed wording.
    const Case cases[] = {
        {FailureKind::MuxUnreachable, u"Не удалось связаться со службой Apple Mobile "
                                      u"Device.\nУстановите iTunes или приложение «Apple Devices» "
                                      u"и убедитесь, что служба запущена."_s},
        {FailureKind::NoDevice,
         u"iPhone не найден. Подключите его USB-кабелем и попробуйте снова."_s},
        {FailureKind::TrustDeclined,
         u"На iPhone нажали «Не доверять».\nОтключите и снова подключите кабель, затем нажмите «Доверять»."_s},
        {FailureKind::TrustPending,
         u"iPhone не дождался подтверждения доверия.\nРазблокируйте iPhone и нажмите "
         u"«Доверять этому компьютеру», затем повторите."_s},
        {FailureKind::PasscodeLocked,
         u"iPhone заблокирован паролем. Разблокируйте его и повторите попытку."_s},
        {FailureKind::NotPaired,
         u"Компьютер не сопряжён с iPhone.\nПереподключите кабель и нажмите «Доверять» на iPhone."_s},
        {FailureKind::PairingFatal,
         u"Сбой сопряжения с iPhone. Переподключите устройство и попробуйте снова."_s},
        {FailureKind::PairingOther, u"Ошибка сопряжения с iPhone: the text"_s},
        {FailureKind::InstallRefused, device::_describe_install_error(u"the text"_s)},
        {FailureKind::Library, u"Ошибка устройства: the text"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(translated(std::make_exception_ptr(AdapterError(c.kind, u"the text"_s))),
                  c.expected);
}

// A DeviceError passes through with its message untouched. Any other exception becomes the
// unexpected-error message with its what() text appended.
TEST(ToDeviceError, DeviceErrorStaysAndAnythingElseIsUnexpected) {
    EXPECT_EQ(translated(std::make_exception_ptr(device::DeviceError(u"как есть"_s))),
              u"как есть"_s);
    EXPECT_EQ(translated(std::make_exception_ptr(std::runtime_error("boom"))),
              u"Неожиданная ошибка: boom"_s);
}

TEST(ProgressPercent, NumbersAndNumericTextsAreCutAndClamped) {
    struct Case {
        Value report;
        std::optional<int> expected;
    };
    // Numbers and numeric strings are truncated toward zero, then clamped to 0..100. So 37.9 and
    // "37.9" give 37, -0.5 gives 0, 140 gives 100, and " 42 " is trimmed to 42. NaN as a double or
    // as the text "nan", non-numeric text and an empty Value give no percentage.
    const Case cases[] = {
        {Value(140), 100},
        {Value(-5), 0},
        {Value("abc"), std::nullopt},
        {Value("37.9"), 37},
        {Value(37.9), 37},
        {Value(" 42 "), 42},
        {Value(-0.5), 0},
        {Value(std::nan("")), std::nullopt},
        {Value(), std::nullopt},
        {Value("nan"), std::nullopt},
        {Value(100), 100},
        {Value(0), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(device::_progress_percent(c.report), c.expected) << c.report.dump();
}

// Codes missing from the table, the empty string included, come back unchanged.
TEST(ModelName, KnownCodesAndUnknownOnesUnchanged) {
    EXPECT_EQ(device::model_name(u"iPhone14,2"_s), u"iPhone 13 Pro"_s);
    EXPECT_EQ(device::model_name(u"iPhone18,4"_s), u"iPhone Air"_s);
    EXPECT_EQ(device::model_name(u"iPad16,3"_s), u"iPad Pro 11-inch (M4)"_s);
    EXPECT_EQ(device::model_name(u"iPod9,1"_s), u"iPod touch (7th generation)"_s);
    EXPECT_EQ(device::model_name(u"iPhone99,9"_s), u"iPhone99,9"_s);
    EXPECT_EQ(device::model_name(u""_s), u""_s);
}

TEST(ModelName, TableCoversEveryIphoneGeneration) {
    // Requires at least one _PRODUCT_NAMES key per generation from 1 to 18. The comma in the
    // prefix "iPhone<n>," stops generation 1 from being satisfied by keys for iPhone10 through
    // iPhone18.
    for (int generation = 1; generation <= 18; ++generation) {
        const auto has_one = std::any_of(
            device::_PRODUCT_NAMES.keyBegin(), device::_PRODUCT_NAMES.keyEnd(),
            [&](const QString &code) { return code.startsWith(u"iPhone%1,"_s.arg(generation)); });
        EXPECT_TRUE(has_one) << generation;
    }
}

TEST(LoadFailureText, NamesTheFailureAHintAndTheDetails) {
    const QString text = device::load_failure_text(u"libimobiledevice-1.0.so.6: cannot open"_s);
    const QStringList lines = text.split(u'\n');
    // Exactly four lines: the headline, a hint that mentions usbmuxd, an empty line, and the
    // details as given after the "Детали: " label.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0], u"Не удалось загрузить библиотеку для работы с iPhone."_s);
    EXPECT_TRUE(lines[1].contains(u"usbmuxd"_s)) << lines[1].toStdString();
    EXPECT_EQ(lines[2], QString());
    EXPECT_EQ(lines[3], u"Детали: libimobiledevice-1.0.so.6: cannot open"_s);
}

} // namespace
