/*
 * Runs a local HTTPS server on its own QThread for tests. Certificates are made with openssl once
 * per process, and each accepted socket gets a Connection that parses HTTP/1.1 requests, logs
 * them, asks the current handler for a Response and streams it back. The server and every
 * Connection share one State through shared_ptr, guarded by its mutex, so test threads can swap
 * handlers and read the log while the server thread answers. Construction and destruction cross to
 * that thread with blocking queued calls, so the listener exists before the constructor returns
 * and is gone before the destructor ends.
 */
#include "https_test_server.h"

#include <QFile>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <stdexcept>
#include <utility>

using namespace Qt::StringLiterals;

namespace testsupport {

namespace {

struct Chain {
    QSslCertificate ca;
    QSslCertificate server;
    QSslKey key;
};

// One chain that tests can trust through ca_certificate and one they never do, for refusal tests.
struct Pki {
    Chain trusted;
    Chain untrusted;
};

// Runs openssl in dir with both output streams merged; failing to start, taking over 30 s,
// crashing or exiting nonzero throws with the command line and its output.
void run_openssl(const QString &dir, const QStringList &arguments) {
    QProcess process;
    process.setWorkingDirectory(dir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(u"openssl"_s, arguments);
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw std::runtime_error("openssl failed: " + arguments.join(u' ').toStdString() + "\n" +
                                 process.readAll().toStdString());
}

// Throws instead of returning an empty array, so a missing PEM cannot load as an empty
// certificate.
QByteArray read_all(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

// A CA and a server certificate for 127.0.0.1 and localhost, signed by it. EC keys
// keep generation well under a second.
Chain make_chain(const QString &dir, const QString &name) {
    // -nodes leaves the keys unencrypted, so QSslKey loads them without a passphrase.
    const QStringList ec = {u"-newkey"_s, u"ec"_s, u"-pkeyopt"_s, u"ec_paramgen_curve:prime256v1"_s,
                            u"-nodes"_s};
    // Self-signed CA valid for 2 days, marked critical as a CA allowed to sign certificates.
    run_openssl(dir,
                QStringList{u"req"_s, u"-x509"_s} + ec +
                    QStringList{u"-keyout"_s, name + u"-ca.key"_s, u"-out"_s, name + u"-ca.pem"_s,
                                u"-days"_s, u"2"_s, u"-subj"_s, u"/CN=Halcyrix test CA "_s + name,
                                u"-addext"_s, u"basicConstraints=critical,CA:TRUE"_s, u"-addext"_s,
                                u"keyUsage=critical,keyCertSign,cRLSign"_s});
    // Key and signing request for the server; the clients' host check relies on the subjectAltName
    // added next.
    run_openssl(dir, QStringList{u"req"_s, u"-new"_s} + ec +
                         QStringList{u"-keyout"_s, name + u"-server.key"_s, u"-out"_s,
                                     name + u"-server.csr"_s, u"-subj"_s, u"/CN=127.0.0.1"_s});
    QFile ext(dir + u'/' + name + u"-ext.cnf"_s);
    if (!ext.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the certificate extensions");
    ext.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "basicConstraints=CA:FALSE\n"
              "keyUsage=critical,digitalSignature\n"
              "extendedKeyUsage=serverAuth\n");
    ext.close();
    // Signs with this chain's own CA; -CAcreateserial creates the serial file openssl needs for
    // that CA.
    run_openssl(dir, {u"x509"_s, u"-req"_s, u"-in"_s, name + u"-server.csr"_s, u"-CA"_s,
                      name + u"-ca.pem"_s, u"-CAkey"_s, name + u"-ca.key"_s, u"-CAcreateserial"_s,
                      u"-out"_s, name + u"-server.pem"_s, u"-days"_s, u"2"_s, u"-extfile"_s,
                      name + u"-ext.cnf"_s});

    Chain chain;
    chain.ca = QSslCertificate(read_all(dir + u'/' + name + u"-ca.pem"_s));
    chain.server = QSslCertificate(read_all(dir + u'/' + name + u"-server.pem"_s));
    chain.key = QSslKey(read_all(dir + u'/' + name + u"-server.key"_s), QSsl::Ec);
    // A null result means a PEM did not parse; throwing here reports it at once instead of as a
    // later handshake failure.
    if (chain.ca.isNull() || chain.server.isNull() || chain.key.isNull())
        throw std::runtime_error("the generated test certificates do not load");
    return chain;
}

// Made once per test process.
const Pki &pki() {
    // The local static is built once, on first use, with C++ thread-safe initialisation, and a
    // throw makes the next call try again. The temporary folder and its files are deleted when the
    // lambda returns, since the Chains hold loaded copies.
    static const Pki made = [] {
        QTemporaryDir dir;
        if (!dir.isValid())
            throw std::runtime_error("no temporary folder for the test certificates");
        return Pki{make_chain(dir.path(), u"trusted"_s), make_chain(dir.path(), u"untrusted"_s)};
    }();
    return made;
}

// Text for the status line only; codes not listed, such as 429, get the word Status.
QByteArray reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Bodies go out in writes of at most 64 KiB while the socket holds at most about 256 KiB, so a
// generated body is produced one piece at a time.
constexpr qint64 PIECE_BYTES = 64 * 1024;
constexpr qint64 MAX_QUEUED_BYTES = 256 * 1024;

} // namespace

// Shared by the server and every Connection; each access takes mutex, because tests read the log
// and replace the handler from their own thread.
struct HttpsTestServer::State {
    mutable QMutex mutex;
    Handler handler;
    QList<Request> requests;
    // Counted when a handshake starts, so connections whose handshake then fails are included.
    int connections = 0;

    // Returns a copy so the handler runs without the lock held and a concurrent set_handler cannot
    // change it mid-request.
    Handler current_handler() const {
        const QMutexLocker lock(&mutex);
        return handler;
    }
    void record(const Request &request) {
        const QMutexLocker lock(&mutex);
        requests.append(request);
    }
};

namespace {

// One accepted connection: reads requests one after another (keep-alive) and
// writes each response in pieces as the socket drains.
class Connection : public QObject {
public:
    // Parented to the socket, so it is destroyed with the socket, which deletes itself after
    // disconnecting. The first on_ready_read picks up bytes that arrived before the signals were
    // connected.
    Connection(QSslSocket *socket, std::shared_ptr<HttpsTestServer::State> state)
        : QObject(socket), socket_(socket), state_(std::move(state)) {
        connect(socket_, &QSslSocket::readyRead, this, &Connection::on_ready_read);
        // Both signals resume pump, since plain bytes written are encrypted first and drain from
        // both queues.
        connect(socket_, &QSslSocket::bytesWritten, this, &Connection::pump);
        connect(socket_, &QSslSocket::encryptedBytesWritten, this, &Connection::pump);
        connect(socket_, &QSslSocket::disconnected, socket_, &QObject::deleteLater);
        on_ready_read();
    }

private:
    // During a response, new bytes are only buffered; finish_response parses them afterwards, so
    // pipelined requests are answered in order.
    void on_ready_read() {
        input_ += socket_->readAll();
        if (!responding_)
            next_request();
    }

    void next_request() {
        // Waits for a complete head; splitting on LF leaves a CR on each line, which trimmed()
        // removes.
        const qsizetype head_end = input_.indexOf("\r\n\r\n");
        if (head_end < 0)
            return;
        const QList<QByteArray> lines = input_.left(head_end).split('\n');
        Request request;
        const QList<QByteArray> start = lines.value(0).trimmed().split(' ');
        request.method = start.value(0);
        request.target = start.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                request.headers.append(
                    {lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        // A missing or non-numeric Content-Length gives 0, so a body is read only when declared.
        const qint64 body_length = request.header("Content-Length").toLongLong();
        // Waits for the whole body: head_end 100 and length 10 need 114 buffered bytes, and the
        // next readyRead calls back in here.
        if (input_.size() < head_end + 4 + body_length)
            return;
        request.body = input_.mid(head_end + 4, body_length);
        input_.remove(0, head_end + 4 + body_length);

        // Logged before the handler runs, so a request whose handler throws still appears in the
        // log.
        state_->record(request);
        response_ = answer(request);
        // Set before any write, so bytes arriving meanwhile are only buffered by on_ready_read.
        responding_ = true;
        // A delayed response sends nothing, not even the head, until the timer fires; the timer is
        // bound to this object and is dropped if the connection goes first.
        if (response_.delay.count() > 0)
            QTimer::singleShot(response_.delay, this, &Connection::send_head);
        else
            send_head();
    }

    // No handler gives 404; a std::exception from the handler becomes a 500 carrying what(), so it
    // surfaces as a response instead of reaching the event loop.
    Response answer(const Request &request) const {
        const Handler handler = state_->current_handler();
        if (!handler)
            return Response::text(404, "not found");
        try {
            return handler(request);
        } catch (const std::exception &e) {
            return Response::text(500, e.what());
        }
    }

    // With a generator, the declared body_size is the length, and body is ignored.
    qint64 body_size() const {
        return response_.body_generator ? response_.body_size : response_.body.size();
    }

    // Custom headers come first, then one framing header; a set content_length replaces the real
    // size in the head.
    void send_head() {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response_.status) + ' ' +
                          reason_phrase(response_.status) + "\r\n";
        for (const auto &[name, value] : std::as_const(response_.headers))
            head += name + ": " + value + "\r\n";
        switch (response_.framing) {
        case Response::Framing::ContentLength:
            head += "Content-Length: " +
                    response_.content_length.value_or(QByteArray::number(body_size())) + "\r\n";
            break;
        case Response::Framing::Chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case Response::Framing::CloseDelimited:
            head += "Connection: close\r\n";
            break;
        }
        socket_->write(head + "\r\n");
        // sent_ counts body bytes only, not the head or chunk framing.
        sent_ = 0;
        pump();
    }

    // Writes the next pieces of the body while little is queued on the socket.
    void pump() {
        // Once stalled, this response never writes again; the connection stays open until it is
        // aborted or the peer leaves.
        if (!responding_ || stalled_)
            return;
        const qint64 total = body_size();
        // stall_after caps how much is sent: with stall_after 5 and a 28-byte body, stop is 5.
        const qint64 stop = std::min(total, response_.stall_after.value_or(total));
        // Plain bytes wait for the event loop to be encrypted, so the queue is measured
        // once per call: each call adds at most what the queue lacks.
        qint64 budget =
            MAX_QUEUED_BYTES - socket_->bytesToWrite() - socket_->encryptedBytesToWrite();
        // Stops once the socket leaves the connected state, so a departed peer gets no more
        // writes.
        while (sent_ < stop && budget > 0 && socket_->state() == QAbstractSocket::ConnectedState) {
            // With 200 KiB already queued the budget is 56 KiB, so one 56 KiB piece is written and
            // the loop ends.
            const qint64 length = std::min({PIECE_BYTES, stop - sent_, budget});
            budget -= length;
            const QByteArray piece = response_.body_generator
                                         ? response_.body_generator(sent_, length)
                                         : response_.body.mid(sent_, length);
            // Each chunk carries its size in hex; the terminating zero chunk is written in
            // finish_response.
            if (response_.framing == Response::Framing::Chunked)
                socket_->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            else
                socket_->write(piece);
            sent_ += length;
        }
        // A stall at or past the body's end still leaves the response unfinished.
        if (response_.stall_after && sent_ >= *response_.stall_after) {
            stalled_ = true;
            return;
        }
        // Otherwise the next bytesWritten or encryptedBytesWritten signal runs pump again.
        if (sent_ < total)
            return;
        finish_response();
    }

    // A close-delimited body ends only by disconnecting, so no later request on that socket is
    // read.
    void finish_response() {
        responding_ = false;
        switch (response_.framing) {
        case Response::Framing::Chunked:
            socket_->write("0\r\n\r\n");
            break;
        case Response::Framing::CloseDelimited:
            socket_->disconnectFromHost();
            return;
        case Response::Framing::ContentLength:
            break;
        }
        // The finished response is cleared before a pipelined request already in input_ is parsed.
        response_ = Response{};
        next_request();
    }

    QSslSocket *socket_;
    std::shared_ptr<HttpsTestServer::State> state_;
    QByteArray input_;
    Response response_;
    bool responding_ = false;
    bool stalled_ = false;
    qint64 sent_ = 0;
};

} // namespace

// Names compare case-insensitively, the first match wins, and an absent header gives an empty
// array.
QByteArray Request::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// Headers hold only Content-Type; send_head adds the framing header from the body.
Response Response::text(int status, const QByteArray &body, const QByteArray &content_type) {
    Response response;
    response.status = status;
    response.headers = {{"Content-Type", content_type}};
    response.body = body;
    return response;
}

HttpsTestServer::HttpsTestServer(Handler handler)
    : HttpsTestServer(std::move(handler), Options{}) {}

// The thread starts before the server is moved to it, and setup runs there through a blocking
// queued call. chain is captured by reference: pki() keeps it for the whole process, and the call
// waits until the lambda is done.
HttpsTestServer::HttpsTestServer(Handler handler, Options options)
    : state_(std::make_shared<State>()), thread_(std::make_unique<QThread>()) {
    state_->handler = std::move(handler);
    const Chain &chain = options.untrusted_certificate ? pki().untrusted : pki().trusted;

    thread_->setObjectName(u"https-test-server"_s);
    thread_->start();
    // Created without a parent so it can be moved to thread_; only that thread deletes it.
    auto *server = new QSslServer;
    server->moveToThread(thread_.get());
    listener_ = server;

    QMetaObject::invokeMethod(
        server,
        [this, server, &chain] {
            QSslConfiguration config = QSslConfiguration::defaultConfiguration();
            config.setLocalCertificateChain({chain.server, chain.ca});
            config.setPrivateKey(chain.key);
            // Clients are never asked for a certificate.
            config.setPeerVerifyMode(QSslSocket::VerifyNone);
            server->setSslConfiguration(config);
            QObject::connect(server, &QSslServer::startedEncryptionHandshake, server,
                             [state = state_] {
                                 const QMutexLocker lock(&state->mutex);
                                 ++state->connections;
                             });
            QObject::connect(
                server, &QTcpServer::pendingConnectionAvailable, server, [server, state = state_] {
                    while (server->hasPendingConnections()) {
                        // qobject_cast skips anything that is not an encrypted socket.
                        auto *socket = qobject_cast<QSslSocket *>(server->nextPendingConnection());
                        if (socket)
                            new Connection(socket, state);
                    }
                });
            // Port 0 lets the system pick a free port; on failure port_ stays 0, and the check
            // below deletes the server, stops the thread and throws.
            if (server->listen(QHostAddress::LocalHost, 0))
                port_ = server->serverPort();
        },
        Qt::BlockingQueuedConnection);
    if (port_ == 0) {
        QMetaObject::invokeMethod(
            server, [server] { delete server; }, Qt::BlockingQueuedConnection);
        thread_->quit();
        thread_->wait();
        throw std::runtime_error("the HTTPS test server cannot listen on 127.0.0.1");
    }
}

// The thread is quit and joined after the server's deletion, so no handler runs once the
// destructor has returned.
HttpsTestServer::~HttpsTestServer() {
    // Deleting the server on its own thread closes every connection it still holds,
    // stalled ones included, so clients see the connection end.
    QObject *server = listener_;
    QMetaObject::invokeMethod(
        server,
        [server] {
            for (QObject *child : server->children())
                if (auto *socket = qobject_cast<QSslSocket *>(child))
                    socket->abort();
            delete server;
        },
        Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
}

quint16 HttpsTestServer::port() const {
    return port_;
}

// path_and_query is appended as is after the port, so it must be empty or begin with a slash.
QUrl HttpsTestServer::url(const QString &path_and_query) const {
    return QUrl(u"https://127.0.0.1:"_s + QString::number(port_) + path_and_query);
}

// Always the trusted chain's CA, even for an untrusted_certificate server, so trusting it still
// leaves such a server refused.
QSslCertificate HttpsTestServer::ca_certificate() const {
    return pki().trusted.ca;
}

// Takes effect from the next request that fetches its handler; one already being answered keeps
// the old handler.
void HttpsTestServer::set_handler(Handler handler) {
    const QMutexLocker lock(&state_->mutex);
    state_->handler = std::move(handler);
}

// Returns a copy of the log taken under the lock, so later requests do not change it.
QList<Request> HttpsTestServer::requests() const {
    const QMutexLocker lock(&state_->mutex);
    return state_->requests;
}

int HttpsTestServer::connection_count() const {
    const QMutexLocker lock(&state_->mutex);
    return state_->connections;
}

} // namespace testsupport
