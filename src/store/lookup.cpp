/*
 * Finds a numeric App Store id for a bundle id through the public lookup service.
 * find_app_store_id tries each country in LOOKUP_COUNTRIES in order. For each one it fetches a
 * capped response with fetch and returns the first usable trackId found by first_track_id. fetch
 * runs a local event loop over one reply from a shared QNetworkAccessManager, bounded by the
 * layer's time limit and a byte cap. A network, size, status or parse failure only moves on to the
 * next country.
 */
#include "codepoints.h"
#include "internal.h"
#include "layer.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

using namespace Qt::StringLiterals;

namespace store {
namespace {

constexpr qsizetype MAX_BUNDLE_ID_CHARS = 255;

QUrl lookup_url(const QString &bundle_id, const char *country) {
    QUrl url = layer().lookup_origin;
    url.setPath(u"/lookup"_s);
    // Form encoding: UTF-8, reserved characters percent-encoded, blanks as "+".
    const auto form = [](const QString &value) {
        // Percent-encodes everything but spaces, then turns spaces into plus signs; e.g. "a b&c"
        // becomes "a+b%26c".
        return QString::fromLatin1(QUrl::toPercentEncoding(value, " ")).replace(u' ', u'+');
    };
    url.setQuery(u"bundleId="_s + form(bundle_id) + u"&country="_s + QLatin1StringView(country) +
                     u"&entity=software"_s,
                 QUrl::StrictMode);
    return url;
}

QNetworkRequest lookup_request(const QUrl &url) {
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray("Halcyrix/" HALCYRIX_VERSION));
    // Extra certificates are added on top of the default set only when some are given; otherwise
    // the request keeps its default configuration.
    if (!layer().lookup_extra_ca.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(layer().lookup_extra_ca);
        request.setSslConfiguration(tls);
    }
    return request;
}

// The body of a successful answer, read with a hard cap of `limit` + 1 bytes; nothing on
// any fault, on the time limit, or when the body is larger than `limit`.
std::optional<QByteArray> fetch(QNetworkAccessManager &network, const QUrl &url, qint64 limit) {
    QNetworkReply *reply = network.get(lookup_request(url));
    // Bounds Qt's internal buffer, so an oversized body is noticed in 64 KiB steps instead of
    // being held whole.
    reply->setReadBufferSize(64 * 1024);
    QByteArray body;
    bool too_large = false;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    // When the deadline fires, the reply is aborted, which finishes it with an error and ends the
    // loop.
    QObject::connect(&deadline, &QTimer::timeout, reply, &QNetworkReply::abort);
    const auto take = [&] {
        // Reads only what keeps the body at most limit+1 bytes; with limit 100 and 90 held it
        // reads up to 11, and reaching 101 marks it too large and aborts.
        body += reply->read(limit + 1 - body.size());
        if (body.size() > limit) {
            too_large = true;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    deadline.start(layer().lookup_timeout);
    // The loop is skipped when the reply finished before the connections could see it.
    if (!reply->isFinished())
        loop.exec();
    // This final read collects bytes that arrived without a later readyRead.
    if (!too_large && reply->error() == QNetworkReply::NoError)
        take();
    // A missing status reads as 0, which fails the 2xx test.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok =
        !too_large && reply->error() == QNetworkReply::NoError && status >= 200 && status < 300;
    reply->deleteLater();
    if (!ok)
        return std::nullopt;
    return body;
}

// Parsed without exceptions. Entries that are not objects or lack a trackId are skipped, and the
// first positive trackId in range wins.
std::optional<qint64> first_track_id(const QByteArray &body) {
    const json document = json::parse(QString::fromUtf8(body).toStdString(), nullptr, false);
    if (!document.is_object())
        return std::nullopt;
    const auto results = document.find("results");
    if (results == document.end() || !results->is_array())
        return std::nullopt;
    for (const json &entry : *results) {
        if (!entry.is_object())
            continue;
        const auto track = entry.find("trackId");
        if (track == entry.end())
            continue;
        if (track->is_number_unsigned() && track->get<json::number_unsigned_t>() > 0 &&
            track->get<json::number_unsigned_t>() <= quint64(MAX_APP_STORE_ID))
            return qint64(track->get<json::number_unsigned_t>());
        if (track->is_number_integer() && track->get<json::number_integer_t>() > 0)
            return qint64(track->get<json::number_integer_t>());
    }
    return std::nullopt;
}

} // namespace

std::optional<qint64> find_app_store_id(const QString &bundle_id) {
    if (bundle_id.trimmed().isEmpty() || codepoints::count(bundle_id) > MAX_BUNDLE_ID_CHARS)
        return std::nullopt;
    const QString wanted = bundle_id.trimmed();
    QNetworkAccessManager network;
    // Countries are queried in order, and the search stops at the first body that yields an id.
    for (const char *country : LOOKUP_COUNTRIES) {
        const auto body = fetch(network, lookup_url(wanted, country), MAX_LOOKUP_RESPONSE_BYTES);
        if (!body)
            continue;
        if (const auto id = first_track_id(*body))
            return id;
    }
    return std::nullopt;
}

} // namespace store
