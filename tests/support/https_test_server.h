#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// A loopback HTTPS/1.1 server for tests of code that talks to the network.
// It runs on a thread of its own, so a client that blocks the test thread is
// served. Its certificate chains to a CA made at test time that no system
// trusts: a client trusts it only where a test hands it ca_certificate().
namespace testsupport {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct Request {
    QByteArray method;
    QByteArray target; // path and query, as sent
    HeaderList headers;
    QByteArray body;

    // The first value of the header `name` (any letter case); empty when absent.
    QByteArray header(const QByteArray &name) const;
};

struct Response {
    enum class Framing {
        ContentLength,  // "Content-Length" with the body's size (or `content_length`)
        Chunked,        // "Transfer-Encoding: chunked", no length given
        CloseDelimited, // no length given; the connection closes after the body
    };

    int status = 200;
    HeaderList headers;
    QByteArray body;
    // For large bodies: `body_size` bytes made piece by piece, so the whole body is
    // never held in memory. Called on the server's thread with the offset and length
    // of the piece wanted; must return exactly that many bytes. Replaces `body` when set.
    std::function<QByteArray(qint64 offset, qint64 length)> body_generator;
    qint64 body_size = 0;
    Framing framing = Framing::ContentLength;
    // Sent as the "Content-Length" value instead of the real size; any text, even a
    // non-number. Only with Framing::ContentLength.
    std::optional<QByteArray> content_length;
    // Wait this long before sending anything.
    std::chrono::milliseconds delay{0};
    // After this many body bytes, send nothing more but keep the connection open; at or
    // past the body's size the whole body goes out but the response never ends.
    std::optional<qint64> stall_after;

    static Response text(int status, const QByteArray &body,
                         const QByteArray &content_type = "text/plain");
};

// Called on the server's thread, once per request.
using Handler = std::function<Response(const Request &)>;

class HttpsTestServer {
public:
    struct Options {
        // Present a certificate from another CA than ca_certificate(): clients that
        // trust only ca_certificate() must refuse the connection.
        bool untrusted_certificate = false;
    };

    // Listens on 127.0.0.1, on a free port. Without a handler every request gets 404.
    explicit HttpsTestServer(Handler handler = {});
    HttpsTestServer(Handler handler, Options options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer &) = delete;
    HttpsTestServer &operator=(const HttpsTestServer &) = delete;

    quint16 port() const;
    // "https://127.0.0.1:<port>" + `path_and_query`.
    QUrl url(const QString &path_and_query = QStringLiteral("/")) const;
    // The CA that signs the server's certificate (unless untrusted_certificate).
    QSslCertificate ca_certificate() const;

    // Replaces the handler; requests already being answered keep the old one.
    void set_handler(Handler handler);
    // Every complete request received so far, oldest first.
    QList<Request> requests() const;
    // Connections accepted so far (including ones whose TLS handshake failed).
    int connection_count() const;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<class QThread> thread_;
    class QObject *listener_ = nullptr;
    quint16 port_ = 0;
};

} // namespace testsupport
