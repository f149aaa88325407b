// The loopback server is a test peer shared by several layers; these cases pin the
// behaviours those tests rely on.
#include "https_test_server.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using testsupport::HttpsTestServer;
using testsupport::Request;
using testsupport::Response;

namespace {

// Outcome of one fetch: the reply's error and HTTP status, every body byte read, the raw
// Content-Length header (empty when absent), and whether the idle timer cut the reply short.
struct Fetched {
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray content_length;
    // Only the idle timer sets this. Its abort also turns error into a cancellation, so stall
    // tests check this flag.
    bool timed_out = false;
};

// One GET on this thread, trusting only `ca`; gives up after `idle_ms` without data.
Fetched fetch(const QUrl &url, const QSslCertificate &ca, int idle_ms = 5000) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    // Replacing the CA list, not adding to it, means only the server's own CA is trusted. A
    // certificate it did not sign then fails the handshake.
    tls.setCaCertificates({ca});
    request.setSslConfiguration(tls);
    // The server records this header. The first test reads it back under different letter case.
    request.setRawHeader("X-Test", "yes");
    QNetworkReply *reply = manager.get(request);
    Fetched result;
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    // The timer measures silence, not total time, because each readyRead restarts it. A steady
    // body never trips it, while a stall or a delay longer than idle_ms does. Aborting emits
    // finished, which ends the loop.
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        result.timed_out = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        // Draining on every readyRead keeps bytes that arrived before a later abort.
        result.body += reply->readAll();
        idle.start(idle_ms);
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    idle.start(idle_ms);
    loop.exec();
    // Bytes may still be buffered after finished. They are read only while the reply is open,
    // since abort closes it.
    if (reply->isOpen())
        result.body += reply->readAll();
    result.error = reply->error();
    // The status stays 0 when no HTTP response arrived, as after a failed handshake.
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.content_length = reply->rawHeader("Content-Length");
    delete reply;
    return result;
}

// Gives the same bytes for any slice of a body: the byte at absolute position p is p*7 mod 251.
// For offset 1000 and length 2 that is 223 and 230. The period of 251 does not divide power-of-two
// sizes, so a chunk that is misplaced or repeated changes the compared data.
QByteArray pattern(qint64 offset, qint64 length) {
    QByteArray piece(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        piece[i] = char((offset + i) * 7 % 251);
    return piece;
}

TEST(HttpsTestServer, AnswersAndRecordsTheRequest) {
    HttpsTestServer server([](const Request &request) {
        return Response::text(200, "hello " + request.target, "application/json");
    });
    const Fetched got = fetch(server.url(u"/a/b?x=1"_s), server.ca_certificate());
    EXPECT_EQ(got.error, QNetworkReply::NoError);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "hello /a/b?x=1");
    const QList<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/a/b?x=1");
    // The client sent X-Test, so this lookup finds it regardless of case.
    EXPECT_EQ(requests[0].header("x-TEST"), "yes");
}

TEST(HttpsTestServer, WithoutHandlerAnswers404) {
    // With no handler, every request gets a 404.
    HttpsTestServer server;
    EXPECT_EQ(fetch(server.url(), server.ca_certificate()).status, 404);
}

TEST(HttpsTestServer, UntrustedCertificateIsRefusedByTheClient) {
    // The server presents a certificate not signed by ca_certificate(), so the client refuses it.
    // No body arrives and no request is recorded, but the connection still counts.
    HttpsTestServer server([](const Request &) { return Response::text(200, "secret"); },
                           HttpsTestServer::Options{.untrusted_certificate = true});
    const Fetched got = fetch(server.url(), server.ca_certificate());
    EXPECT_EQ(got.error, QNetworkReply::SslHandshakeFailedError);
    EXPECT_TRUE(got.body.isEmpty());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_GE(server.connection_count(), 1);
}

TEST(HttpsTestServer, GeneratedBodiesArriveWhole) {
    // 3 MiB plus 17 bytes: big enough to arrive in many reads, with a partial last piece at any
    // power-of-two buffer size.
    constexpr qint64 size = 3 * 1024 * 1024 + 17;
    for (const auto framing : {Response::Framing::ContentLength, Response::Framing::Chunked,
                               Response::Framing::CloseDelimited}) {
        // Each framing gets a fresh server. Only ContentLength framing should send a
        // Content-Length header.
        HttpsTestServer server([&](const Request &) {
            Response response;
            // The expected body below is pattern over the whole range, so any slice the server
            // asks for at a wrong offset fails the comparison.
            response.body_generator = pattern;
            response.body_size = size;
            response.framing = framing;
            return response;
        });
        const Fetched got = fetch(server.url(), server.ca_certificate());
        EXPECT_EQ(got.error, QNetworkReply::NoError) << int(framing);
        EXPECT_EQ(got.body, pattern(0, size)) << int(framing);
        EXPECT_EQ(got.content_length.isEmpty(), framing != Response::Framing::ContentLength);
    }
}

TEST(HttpsTestServer, ContentLengthOverrideIsSentVerbatim) {
    HttpsTestServer server([](const Request &) {
        Response response = Response::text(200, "abc");
        // The override replaces the computed length as given, even when it is not a number.
        response.content_length = "not-a-number";
        response.framing = Response::Framing::ContentLength;
        return response;
    });
    // Without a usable length the client reads until the connection ends; the header is what
    // counts.
    EXPECT_EQ(fetch(server.url(), server.ca_certificate(), 300).content_length, "not-a-number");
}

TEST(HttpsTestServer, StallKeepsTheConnectionOpenAfterThePrefix) {
    // stall_after = 10 sends the headers and the first 10 body bytes, then holds the connection
    // open. The 300 ms idle timer ends the fetch, and the 10 bytes survive because readyRead
    // drained them.
    HttpsTestServer server([](const Request &) {
        Response response = Response::text(200, QByteArray(1000, 'x'));
        response.stall_after = 10;
        return response;
    });
    const Fetched got = fetch(server.url(), server.ca_certificate(), 300);
    EXPECT_TRUE(got.timed_out);
    EXPECT_EQ(got.body, QByteArray(10, 'x'));
}

TEST(HttpsTestServer, DelayHoldsTheAnswerBack) {
    // A 700 ms delay outlasts a 150 ms idle window, so the first fetch times out. The second,
    // allowed 5000 ms, gets the body, which shows the server still answers after a client gave up.
    HttpsTestServer server([](const Request &) {
        Response response = Response::text(200, "late");
        response.delay = std::chrono::milliseconds(700);
        return response;
    });
    EXPECT_TRUE(fetch(server.url(), server.ca_certificate(), 150).timed_out);
    EXPECT_EQ(fetch(server.url(), server.ca_certificate(), 5000).body, "late");
}

TEST(HttpsTestServer, KeepAliveServesSeveralRequestsOnOneConnection) {
    // The handler echoes the path, so each reply matching its own path shows answers are not mixed
    // up. One manager lets the client reuse its connection, and a count of 1 shows the server kept
    // it open.
    HttpsTestServer server(
        [](const Request &request) { return Response::text(200, request.target); });
    QNetworkAccessManager manager;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setCaCertificates({server.ca_certificate()});
    for (const QString &path : {u"/one"_s, u"/two"_s, u"/three"_s}) {
        QNetworkRequest request(server.url(path));
        request.setSslConfiguration(tls);
        QNetworkReply *reply = manager.get(request);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        EXPECT_EQ(reply->readAll(), path.toUtf8());
        delete reply;
    }
    EXPECT_EQ(server.requests().size(), 3);
    EXPECT_EQ(server.connection_count(), 1);
}

} // namespace
