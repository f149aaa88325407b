#pragma once

#include "error.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

// One blocking HTTPS GET on the calling thread, its body handed over block by block.
namespace updater {

// The network, TLS or time limit failed (Qt's own text, for logs).
class TransportError : public error::Runtime {
public:
    using error::Runtime::Runtime;
};

struct ResponseHead {
    int status = 0;
    QUrl url; // where the request ended, after any redirect
    std::optional<QByteArray> content_length;
};

struct GetRequest {
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    // For connecting and for each read; never for the whole transfer.
    std::chrono::milliseconds idle_timeout{0};
    // Most bytes handed over at once, and the most the client buffers.
    qint64 block_bytes = 1024 * 1024;
    // Called for each redirect with its target; throws to refuse it. Without it a
    // redirect is not followed and its response is the answer.
    std::function<void(const QUrl &)> verify_redirect;
    // Called once with the answer's head, before any body block.
    std::function<void(const ResponseHead &)> on_head;
    // Called per block; returns false when it wants no more (the request ends quietly).
    std::function<bool(const QByteArray &)> on_block;
};

// Throws what a callback throws, or TransportError. Certificate checks are on; the
// endpoint's CA list replaces the system's when a test set one.
void http_get(const GetRequest &request);

} // namespace updater
