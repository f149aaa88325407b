/*
 * Tests check_for_update against the loopback HTTPS server: which manifest versions are offered,
 * the request it sends, and how each failure (redirect, HTTP status, untrusted certificate,
 * refused connection, time limit, size limit, bad manifest) ends in an UpdateError with a fixed
 * message. Each test installs a handler on the fixture's server and reads back server().requests()
 * to see what was asked.
 */
#include "error.h"
#include "loopback.h"
#include "updater.h"

#include <gtest/gtest.h>
#include <thread>

using namespace Qt::StringLiterals;
using namespace updater;
using testsupport::Request;
using testsupport::Response;
using updater_test::bytes;
using updater_test::error_of;
using updater_test::Json;

namespace {

// Shared by transport, HTTP-status and time-limit failures; redirects, size and manifest problems
// have messages of their own.
const QString CHECK_FAILED = u"Не удалось проверить наличие обновлений."_s;

class CheckForUpdate : public updater_test::Loopback {
protected:
    // Serves `body` as the manifest.
    void serve_manifest(const QByteArray &body) {
        server().set_handler(
            [body](const Request &) { return Response::text(200, body, "application/json"); });
    }
    // Each test starts with an empty handler and installs its own answer afterwards.
    void SetUp() override { serve({}); }
    Json manifest(const char *version = "2.2.0") {
        Json m = updater_test::valid_manifest(base());
        m["version"] = version;
        return m;
    }
};

TEST_F(CheckForUpdate, OffersOnlyGreaterVersions) {
    const struct {
        const char *version;
        bool offered;
    } cases[] = {
        {"2.1.0", false}, {"2.1", false},    {"2.0.9", false}, {"1.99.99.99", false},
        {"2.1.1", true},  {"2.1.0.1", true}, {"2.10", true},   {"3.0", true},
    };
    for (const auto &c : cases) {
        const QByteArray body = bytes(manifest(c.version));
        // Each case makes a request of its own, so the handler is swapped before every check.
        server().set_handler([body](const Request &) { return Response::text(200, body); });
        const std::optional<UpdateInfo> info = check_for_update();
        EXPECT_EQ(info.has_value(), c.offered) << c.version;
        if (info) {
            EXPECT_EQ(info->version, QString::fromUtf8(c.version));
        }
    }
}

TEST_F(CheckForUpdate, AsksForTheManifestWithItsHeaders) {
    serve_manifest(bytes(manifest()));
    const std::optional<UpdateInfo> info = check_for_update();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->url, base() + u"/releases/Halcyrix-Setup-2.2.0.exe"_s);
    const QList<Request> requests = server().requests();
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/stable.json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), "Halcyrix/2.1.0 Windows-Updater");
}

// The window runs the check on a thread of its own, without a Qt event loop of its own.
TEST_F(CheckForUpdate, WorksOnAPlainThread) {
    serve_manifest(bytes(manifest()));
    std::optional<UpdateInfo> info;
    std::thread worker([&] { info = check_for_update(); });
    worker.join();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, u"2.2.0"_s);
}

TEST_F(CheckForUpdate, RefusesEveryRedirect) {
    for (const int status : {301, 302, 303, 307, 308}) {
        // The handler reads `status` by reference, so it answers with the current loop value while
        // that check runs.
        server().set_handler([&](const Request &) {
            Response response = Response::text(status, "moved");
            response.headers.append(
                {QByteArray("Location"), server().url(u"/other.json"_s).toEncoded()});
            return response;
        });
        EXPECT_EQ(error_of([] { check_for_update(); }),
                  u"Перенаправление файла обновления запрещено."_s)
            << status;
    }
    // Every recorded request is for the manifest itself, so no Location was followed for any of
    // the five statuses.
    for (const Request &request : server().requests())
        EXPECT_EQ(request.target, "/stable.json");
}

TEST_F(CheckForUpdate, HttpErrorsFailQuietly) {
    // A 304 fails too, even though its body is a valid manifest.
    for (const int status : {404, 500, 503, 304}) {
        server().set_handler(
            [&](const Request &) { return Response::text(status, bytes(manifest())); });
        EXPECT_EQ(error_of([] { check_for_update(); }), CHECK_FAILED) << status;
    }
}

TEST_F(CheckForUpdate, UntrustedCertificateFails) {
    const QByteArray body = bytes(manifest());
    serve([body](const Request &) { return Response::text(200, body); },
          {.untrusted_certificate = true});
    try {
        check_for_update();
        FAIL() << "an untrusted server was accepted";
    } catch (const UpdateError &e) {
        EXPECT_EQ(e.message(), CHECK_FAILED);
        EXPECT_TRUE(error::cause_of(e)) << "the TLS failure stays reachable as the cause";
    }
    // The TLS handshake fails, so no request is ever recorded.
    EXPECT_TRUE(server().requests().isEmpty());
}

TEST_F(CheckForUpdate, RefusedConnectionFails) {
    // Points the updater at the port from closed_port(), so the connection is refused before any
    // HTTP exchange.
    updater::test_seam::set_endpoint({u"127.0.0.1"_s, updater_test::closed_port(), {}});
    EXPECT_EQ(error_of([] { check_for_update(); }), CHECK_FAILED);
}

TEST_F(CheckForUpdate, SilentServerHitsTheTimeLimit) {
    Response late = Response::text(200, bytes(manifest()));
    // The 0.3 limit passed below runs out long before this 3000 ms delay ends, so the failure
    // comes from the limit.
    late.delay = std::chrono::milliseconds(3000);
    server().set_handler([late](const Request &) { return late; });
    EXPECT_EQ(error_of([] { check_for_update(0.3); }), CHECK_FAILED);
}

TEST_F(CheckForUpdate, ManifestSizeLimitHoldsOverTheNetwork) {
    QByteArray exact = bytes(manifest());
    // Padded with spaces to exactly MAX_MANIFEST_BYTES: the limit is inclusive, and one byte more
    // is refused below.
    exact += QByteArray(MAX_MANIFEST_BYTES - exact.size(), ' ');
    serve_manifest(exact);
    EXPECT_TRUE(check_for_update());

    server().set_handler([&](const Request &) { return Response::text(200, exact + ' '); });
    EXPECT_EQ(error_of([] { check_for_update(); }), u"Некорректный размер файла обновления."_s);

    // An endless manifest is cut at the limit, not read to its end.
    server().set_handler([](const Request &) {
        Response response;
        // A chunked body of 2^40 bytes has no declared length, so only a reader that stops at the
        // limit returns the size error in time.
        response.framing = Response::Framing::Chunked;
        response.body_generator = [](qint64, qint64 length) { return QByteArray(length, ' '); };
        response.body_size = qint64(1) << 40;
        return response;
    });
    EXPECT_EQ(error_of([] { check_for_update(); }), u"Некорректный размер файла обновления."_s);
}

TEST_F(CheckForUpdate, ManifestErrorsPassThrough) {
    // A manifest that arrives in full is still parsed, and its own error reaches the caller
    // unchanged.
    serve_manifest("{\"schema\": 2}");
    EXPECT_EQ(error_of([] { check_for_update(); }),
              u"Версия формата обновления не поддерживается."_s);
}

} // namespace
