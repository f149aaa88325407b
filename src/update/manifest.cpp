#include "codepoints.h"
#include "endpoint.h"
#include "updater.h"

#include <QRegularExpression>
#include <QUrl>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;
using Json = nlohmann::ordered_json;

namespace updater {

namespace {

const QString BAD_VERSION = u"Сервер вернул некорректную версию."_s;
constexpr qsizetype MAX_NOTES_CHARS = 2000;

const Json *field(const Json &object, const char *key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A manifest field as text. A valid manifest uses strings; anything else is turned
// into text so that the field's own check judges it:
//   missing or null -> empty text;  true/false -> "true"/"false";
//   a number -> its decimal text (an integer as written, a fraction in its shortest
//   round-trip form: 2.2 -> "2.2");  an array or an object -> empty text.
QString text_of(const Json *value) {
    if (!value)
        return {};
    switch (value->type()) {
    case Json::value_t::string:
        return QString::fromStdString(value->get_ref<const std::string &>());
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return QString::fromStdString(value->dump());
    default:
        return {};
    }
}

// Sizes beyond qint64 only need to stay out of range.
qint64 saturate(double value) {
    constexpr double limit = 9.2e18;
    if (value >= limit)
        return std::numeric_limits<qint64>::max();
    if (value <= -limit)
        return std::numeric_limits<qint64>::min();
    return static_cast<qint64>(std::trunc(value));
}

// "size" as an integer: a JSON integer, a fraction cut toward zero, or a decimal
// integer in a string with blanks around it; missing counts as 0. Nothing else is a size.
std::optional<qint64> size_of(const Json *value) {
    if (!value)
        return 0;
    switch (value->type()) {
    case Json::value_t::number_integer:
        return value->get<qint64>();
    case Json::value_t::number_unsigned: {
        const auto number = value->get<quint64>();
        return number > quint64(std::numeric_limits<qint64>::max())
                   ? std::numeric_limits<qint64>::max()
                   : qint64(number);
    }
    case Json::value_t::number_float:
        return saturate(value->get<double>());
    case Json::value_t::string: {
        static const QRegularExpression integer(
            QRegularExpression::anchoredPattern(u"[+-]?[0-9]+"_s));
        const QString text = text_of(value).trimmed();
        if (!integer.match(text).hasMatch())
            return std::nullopt;
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        if (ok)
            return number;
        return text.startsWith(u'-') ? std::numeric_limits<qint64>::min()
                                     : std::numeric_limits<qint64>::max();
    }
    default:
        return std::nullopt;
    }
}

bool schema_is_one(const Json *value) {
    if (!value || !value->is_number())
        return false;
    return value->is_number_float() ? value->get<double>() == 1.0 : value->get<qint64>() == 1;
}

} // namespace

VersionTuple _version_tuple(const QString &version) {
    static const QRegularExpression shape(
        QRegularExpression::anchoredPattern(u"[0-9]+(\\.[0-9]+){1,3}"_s));
    if (!shape.match(version).hasMatch())
        throw UpdateError(BAD_VERSION);
    VersionTuple tuple{0, 0, 0, 0};
    const QStringList groups = version.split(u'.');
    for (qsizetype i = 0; i < groups.size(); ++i) {
        bool ok = false;
        tuple[i] = groups[i].toULongLong(&ok);
        // A group beyond 64 bits is no version anyone publishes.
        if (!ok)
            throw UpdateError(BAD_VERSION);
    }
    return tuple;
}

QString _validate_release_url(const QString &url) {
    const test_seam::Endpoint endpoint = _endpoint();
    const QUrl parsed(url, QUrl::StrictMode);
    const int port = parsed.port();
    const QString path = parsed.path(QUrl::FullyEncoded);
    const bool passes =
        parsed.isValid() && parsed.scheme() == u"https"_s &&
        parsed.host() == endpoint.host.toLower() && parsed.userName().isEmpty() &&
        parsed.password().isEmpty() && (port == -1 || port == 443 || port == endpoint.port) &&
        path.startsWith(u"/releases/"_s) && path.endsWith(u".exe"_s, Qt::CaseInsensitive) &&
        !parsed.hasQuery() && !parsed.hasFragment();
    if (!passes)
        throw UpdateError(u"Ссылка на обновление не прошла проверку безопасности."_s);
    return url;
}

UpdateInfo _parse_manifest(const QByteArray &raw) {
    if (raw.isEmpty() || raw.size() > MAX_MANIFEST_BYTES)
        throw UpdateError(u"Некорректный размер файла обновления."_s);
    Json manifest;
    try {
        // The parser rejects malformed UTF-8 as it rejects malformed JSON.
        manifest = Json::parse(raw.begin(), raw.end());
    } catch (const Json::exception &) {
        std::throw_with_nested(UpdateError(u"Сервер вернул некорректный файл обновления."_s));
    }
    if (!manifest.is_object() || !schema_is_one(field(manifest, "schema")))
        throw UpdateError(u"Версия формата обновления не поддерживается."_s);

    UpdateInfo info;
    info.version = text_of(field(manifest, "version")).trimmed();
    info.url = _validate_release_url(text_of(field(manifest, "url")).trimmed());
    info.sha256 = text_of(field(manifest, "sha256")).trimmed().toLower();
    info.notes = codepoints::left(text_of(field(manifest, "notes")).trimmed(), MAX_NOTES_CHARS);
    const std::optional<qint64> size = size_of(field(manifest, "size"));
    if (!size)
        throw UpdateError(u"Некорректный размер установщика."_s);
    info.size = *size;

    _version_tuple(info.version);
    static const QRegularExpression digest(QRegularExpression::anchoredPattern(u"[0-9a-f]{64}"_s));
    if (!digest.match(info.sha256).hasMatch())
        throw UpdateError(u"Некорректная контрольная сумма обновления."_s);
    if (info.size < 1 || info.size > MAX_INSTALLER_BYTES)
        throw UpdateError(u"Размер обновления выходит за допустимые пределы."_s);
    return info;
}

} // namespace updater
