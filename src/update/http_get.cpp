/*
 * Performs one HTTPS GET on the calling thread by running a local QEventLoop. make_request fixes
 * the encoding, caching, redirect policy and TLS verification. Exchange connects the reply's
 * signals to the request's callbacks, restarts an idle timer on every header or data event, and
 * stores the first exception a callback throws. Once the loop ends, finish settles the outcome:
 * rethrow that exception, return quietly when on_block declined more, or throw TransportError for
 * a timeout or a network failure.
 */
#include "http_get.h"

#include "endpoint.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>
#include <exception>
#include <memory>

using namespace Qt::StringLiterals;

namespace updater {

namespace {

QNetworkRequest make_request(const GetRequest &get) {
    QNetworkRequest request(get.url);
    for (const auto &[name, value] : get.headers)
        request.setRawHeader(name, value);
    // The installer is verified byte for byte against the manifest: no transfer
    // encoding may stand between the wire and the count.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    // Without verify_redirect, a redirect is not followed and the redirect response itself becomes
    // the answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         get.verify_redirect ? QNetworkRequest::UserVerifiedRedirectPolicy
                                             : QNetworkRequest::ManualRedirectPolicy);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // The endpoint's CA list replaces the default roots only when it is non-empty.
    if (const auto cas = _endpoint().ca_certificates; !cas.isEmpty())
        tls.setCaCertificates(cas);
    request.setSslConfiguration(tls);
    return request;
}

// Only with verify_redirect set are these statuses followed; their metadata then belongs to an
// intermediate hop.
bool is_followed_redirect(const GetRequest &get, int status) {
    return get.verify_redirect &&
           (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// The state of one request while its local event loop runs. Callbacks may throw; the
// exception is kept, the request aborted, and the exception rethrown after the loop.
class Exchange {
public:
    Exchange(const GetRequest &get, QNetworkReply *reply, QEventLoop &loop)
        : get_(get), reply_(reply), loop_(loop) {
        idle_.setSingleShot(true);
        // Aborting makes the reply finish, which quits the loop; finish then reports the timeout
        // through timed_out_.
        QObject::connect(&idle_, &QTimer::timeout, &context_, [this] {
            timed_out_ = true;
            reply_->abort();
        });
        QObject::connect(reply_, &QNetworkReply::redirected, &context_, [this](const QUrl &target) {
            guarded([&] {
                // A relative Location is resolved against the current URL; if verification throws,
                // guarded aborts and redirectAllowed is never called.
                get_.verify_redirect(reply_->url().resolved(target));
                reply_->redirectAllowed();
            });
        });
        // metaDataChanged also fires for followed redirect hops; skipping them means on_head sees
        // only the final response.
        QObject::connect(reply_, &QNetworkReply::metaDataChanged, &context_, [this] {
            idle_.start(get_.idle_timeout);
            if (!is_followed_redirect(get_, status()))
                guarded([&] { deliver_head(); });
        });
        QObject::connect(reply_, &QNetworkReply::readyRead, &context_, [this] {
            idle_.start(get_.idle_timeout);
            guarded([&] { drain(); });
        });
        QObject::connect(reply_, &QNetworkReply::finished, &context_, [this] { loop_.quit(); });
        // The first start covers connecting, before any signal arrives.
        idle_.start(get_.idle_timeout);
    }

    void finish() {
        idle_.stop();
        // A callback's exception is checked first, so it wins over the abort error it caused.
        if (failure_)
            std::rethrow_exception(failure_);
        if (stopped_)
            return;
        if (timed_out_)
            throw TransportError(u"no answer within the time limit"_s);
        // An HTTP error status is the head's to judge; other errors are the transport's.
        if (status() != 0)
            deliver_head();
        // Status 0 means no HTTP response arrived at all; with any status, on_head has already
        // judged it above.
        if (reply_->error() != QNetworkReply::NoError && status() == 0)
            throw TransportError(reply_->errorString());
        // Body bytes still buffered when the reply finished are handed over here.
        drain();
        if (stopped_)
            return;
        // An error after a head was received, such as a connection dropped mid-body, is still a
        // transport failure.
        if (reply_->error() != QNetworkReply::NoError)
            throw TransportError(reply_->errorString());
    }

private:
    int status() const {
        return reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    }

    template <class F> void guarded(F &&work) {
        // After the first failure or a stop, later callbacks do nothing, so only the first
        // exception is kept.
        if (failure_ || stopped_)
            return;
        try {
            work();
        } catch (...) {
            failure_ = std::current_exception();
            reply_->abort();
            loop_.quit();
        }
    }

    void deliver_head() {
        // Reached from metaDataChanged, drain and finish; the flag keeps on_head to a single call.
        if (head_delivered_)
            return;
        head_delivered_ = true;
        ResponseHead head;
        head.status = status();
        head.url = reply_->url();
        if (reply_->hasRawHeader("Content-Length"))
            head.content_length = reply_->rawHeader("Content-Length");
        get_.on_head(head);
    }

    void drain() {
        if (!reply_->isOpen())
            return;
        // Guarantees the head goes out before the first block even when the metaDataChanged
        // handler did not deliver it.
        if (reply_->bytesAvailable() > 0)
            deliver_head();
        while (!stopped_ && reply_->bytesAvailable() > 0) {
            const QByteArray block = reply_->read(get_.block_bytes);
            if (!get_.on_block(block)) {
                stopped_ = true;
                reply_->abort();
                loop_.quit();
            }
        }
    }

    const GetRequest &get_;
    QNetworkReply *reply_;
    QEventLoop &loop_;
    // Destroyed with the Exchange, which disconnects every handler before the reply is deleted.
    QObject context_; // ends every connection above when the exchange ends
    QTimer idle_;
    std::exception_ptr failure_;
    bool timed_out_ = false;
    bool stopped_ = false;
    bool head_delivered_ = false;
};

} // namespace

void http_get(const GetRequest &get) {
    // First, so a plain thread has its event dispatcher before any network object needs it.
    QEventLoop loop;
    QNetworkAccessManager manager;
    // Declared after the manager, so the reply is deleted before the manager that created it.
    const std::unique_ptr<QNetworkReply> reply(manager.get(make_request(get)));
    // Capping Qt's read buffer at one block keeps at most about one block in memory at a time.
    reply->setReadBufferSize(get.block_bytes);
    Exchange exchange(get, reply.get(), loop);
    // A reply that finished already emitted finished before the connections existed; running the
    // loop then would never return.
    if (!reply->isFinished())
        loop.exec();
    exchange.finish();
}

} // namespace updater
