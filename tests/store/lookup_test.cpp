/*
 * Tests find_app_store_id against a local HTTPS server. They cover the order of countries it
 * queries, which trackId values it accepts, the response size cap, how it handles faults,
 * certificate trust, and bundle id bounds and encoding. Each test calls serve(), which starts an
 * HttpsTestServer and installs a copy of the fixture's layer whose lookup origin, extra CA and 1.5
 * s timeout point at that server. by_country routes each request by its country query item, so a
 * test can script per-country answers and then read the server's request log to see which
 * countries were asked and in what order.
 */
#include "https_test_server.h"
#include "store_fixture.h"

#include <QUrlQuery>
#include <map>
#include <thread>

using namespace Qt::StringLiterals;
using namespace store;
using testsupport::HttpsTestServer;
using testsupport::Request;
using testsupport::Response;

namespace {

// Parses the request target as a URL and returns its country query item; a target without one
// yields an empty string, which by_country treats like any unlisted country.
QString country_of(const Request &request) {
    return QUrlQuery(QUrl(QString::fromLatin1(request.target)).query())
        .queryItemValue(u"country"_s);
}

// A 200 response whose body is sent byte for byte, so tests can hand the lookup malformed JSON or
// bytes that are not valid UTF-8.
Response json_answer(const QByteArray &body) {
    return Response::text(200, body, "text/javascript; charset=utf-8");
}

// Answers per country; countries not listed get an empty result list.
testsupport::Handler by_country(std::map<QString, Response> answers) {
    // The map is captured by value, so the handler outlives by_country's argument and can be
    // called on the server's own thread.
    return [answers](const Request &request) {
        const auto found = answers.find(country_of(request));
        return found != answers.end() ? found->second
                                      : json_answer(R"({"resultCount":0,"results":[]})");
    };
}

// Holds one server at a time; a second serve() replaces it, and the old server's destructor closes
// its connections, so each server's request log covers only the calls made after it was served.
class Lookup : public StoreTest {
protected:
    void serve(testsupport::Handler handler, HttpsTestServer::Options options = {}) {
        server = std::make_unique<HttpsTestServer>(std::move(handler), options);
        // Starts from the fixture's current layer so every setting except the lookup ones stays as
        // the fixture installed it.
        Layer changed = layer;
        changed.lookup_origin = server->url(QString()).adjusted(QUrl::RemovePath);
        // Adds the test CA so the lookup accepts the trusted chain's server certificate; the
        // untrusted chain does not lead back to it.
        changed.lookup_extra_ca = {server->ca_certificate()};
        // Short enough that the 5000 ms delay in FaultsSendTheLoopToTheNextCountry runs into the
        // timeout instead of being waited out.
        changed.lookup_timeout = 1500ms;
        install(changed);
    }

    // Country of each recorded request, in the order the server received them.
    QStringList countries_asked() const {
        QStringList asked;
        for (const Request &request : server->requests())
            asked << country_of(request);
        return asked;
    }

    std::unique_ptr<HttpsTestServer> server;
};

// Only us answers, so ru is asked first, gets the empty default, and us comes second. The bundle
// id reaches the query trimmed of its surrounding spaces, with parameters in bundleId, country,
// entity order.
TEST_F(Lookup, SecondCountryAnswersAfterExactlyTwoRequests) {
    serve(by_country({{u"us"_s, json_answer(R"({"results":[{"trackId":389801252}]})")}}));
    EXPECT_EQ(find_app_store_id(u"  com.example.app "_s), 389801252);
    const QList<Request> requests = server->requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/lookup?bundleId=com.example.app&country=ru&entity=software");
    EXPECT_EQ(requests[1].target, "/lookup?bundleId=com.example.app&country=us&entity=software");
    EXPECT_EQ(requests[0].header("user-agent"), "Halcyrix/2.1.0");
}

// The lookup is called from a plain std::thread rather than a QThread and still returns ru's
// answer.
TEST_F(Lookup, RunsOnABackgroundThread) {
    serve(by_country({{u"ru"_s, json_answer(R"({"results":[{"trackId":12}]})")}}));
    std::optional<qint64> found;
    std::thread worker([&found] { found = find_app_store_id(u"com.example.app"_s); });
    worker.join();
    EXPECT_EQ(found, 12);
}

// ru lists only entries that are not positive integer trackIds or not objects at all, us answers
// with a bare array and gb with results as an object, so all three yield nothing. In de, 1e3 comes
// first yet 55 is returned.
TEST_F(Lookup, OnlyPositiveIntegerTrackIdsCount) {
    serve(by_country({
        {u"ru"_s, json_answer(R"({"results":[{"trackId":"123"},{"trackId":true},{"trackId":1.5},
                                 {"trackId":0},{"trackId":-4},{"trackId":null},[7],"x",{}]})")},
        {u"us"_s, json_answer(R"([{"trackId":1}])")},
        {u"gb"_s, json_answer(R"({"results":{"trackId":2}})")},
        {u"de"_s, json_answer(R"({"results":[{"trackId":1e3}, {"bundleId":"x","trackId":55}]})")},
    }));
    EXPECT_EQ(find_app_store_id(u"com.example.app"_s), 55);
    // All four countries were asked, confirming each earlier answer was passed over rather than
    // ending the search.
    EXPECT_EQ(countries_asked(), (QStringList{u"ru"_s, u"us"_s, u"gb"_s, u"de"_s}));
}

// Builds a response of exactly size bytes without holding it in memory: each requested range gets
// the 28-byte JSON head where it overlaps and spaces elsewhere, so offset 0, length 65536 yields
// the head followed by 65508 spaces.
Response padded_answer(qint64 size) {
    const QByteArray head = R"({"results":[{"trackId":77}]})";
    Response response;
    response.body_size = size;
    response.body_generator = [head](qint64 offset, qint64 length) {
        QByteArray piece(length, ' ');
        // The loop stops at the head's end, so any piece starting past byte 28 is all spaces.
        for (qint64 i = offset; i < std::min<qint64>(offset + length, head.size()); ++i)
            piece[i - offset] = head[i];
        return piece;
    };
    return response;
}

// One byte over MAX_LOOKUP_RESPONSE_BYTES makes ru's answer unusable and the lookup falls through
// to us; a body of exactly the limit is still read, and the trailing spaces parse as JSON
// whitespace.
TEST_F(Lookup, BodyOfOneMebibytePlusOneIsSkipped) {
    serve(by_country({{u"ru"_s, padded_answer(MAX_LOOKUP_RESPONSE_BYTES + 1)},
                      {u"us"_s, json_answer(R"({"results":[{"trackId":88}]})")}}));
    EXPECT_EQ(find_app_store_id(u"com.example.app"_s), 88);

    // A fresh server, so this part's request log starts empty.
    serve(by_country({{u"ru"_s, padded_answer(MAX_LOOKUP_RESPONSE_BYTES)}}));
    EXPECT_EQ(find_app_store_id(u"com.example.app"_s), 77);
}

// ru and us send error statuses with otherwise valid bodies, gb is delayed past the timeout, de
// stops mid-body, tr, kz and by send bodies that do not parse or have the wrong shape; each counts
// as no answer and am's id is returned.
TEST_F(Lookup, FaultsSendTheLoopToTheNextCountry) {
    Response slow = json_answer(R"({"results":[{"trackId":1}]})");
    slow.delay = 5000ms;
    Response stalled = json_answer(R"({"results":[{"trackId":2}]})");
    // The server sends only the first 5 body bytes and then holds the connection open, so the
    // client gets an unfinished response and waits until its timeout.
    stalled.stall_after = 5;
    serve(by_country({
        {u"ru"_s, Response::text(500, R"({"results":[{"trackId":3}]})")},
        {u"us"_s, Response::text(404, R"({"results":[{"trackId":4}]})")},
        {u"gb"_s, slow},
        {u"de"_s, stalled},
        {u"tr"_s, json_answer("not json")},
        {u"kz"_s, json_answer("\xff\xfe{")},
        {u"by"_s, json_answer("[]")},
        {u"am"_s, json_answer(R"({"results":[{"trackId":5}]})")},
    }));
    EXPECT_EQ(find_app_store_id(u"com.example.app"_s), 5);
    // Eight requests show that none of the faults ended the loop early.
    EXPECT_EQ(countries_asked().size(), 8);
}

// With no country answering, all nine are asked in this fixed order and the result is nullopt.
TEST_F(Lookup, NineCountriesInOrderThenAbsent) {
    serve(by_country({}));
    EXPECT_EQ(find_app_store_id(u"com.example.none"_s), std::nullopt);
    EXPECT_EQ(countries_asked(), (QStringList{u"ru"_s, u"us"_s, u"gb"_s, u"de"_s, u"tr"_s, u"kz"_s,
                                              u"by"_s, u"am"_s, u"az"_s}));
}

// The server presents a chain from a second CA that the layer never trusts, so the handshake fails
// before a request line arrives, leaving the log empty.
TEST_F(Lookup, UntrustedCertificateIsRefused) {
    HttpsTestServer::Options untrusted;
    untrusted.untrusted_certificate = true;
    serve([](const Request &) { return json_answer(R"({"results":[{"trackId":9}]})"); }, untrusted);
    EXPECT_EQ(find_app_store_id(u"com.example.app"_s), std::nullopt);
    EXPECT_TRUE(server->requests().isEmpty());
}

// 256 characters, whitespace only and a null string are refused before any request is made; 255
// characters is within bounds and runs through all nine countries.
TEST_F(Lookup, BundleIdBoundsAndFormEncoding) {
    serve(by_country({}));
    for (const QString &refused : {QString(256, u'a'), u"   "_s, QString()})
        EXPECT_EQ(find_app_store_id(refused), std::nullopt);
    EXPECT_TRUE(server->requests().isEmpty());

    serve([](const Request &) { return json_answer(R"({"results":[{"trackId":6}]})"); });
    // The id is form-encoded in the query: space becomes +, the characters &, =, / and + are
    // percent-escaped, é is sent as its UTF-8 bytes escaped, and ~ stays as is.
    EXPECT_EQ(find_app_store_id(u"a b&c=d/é+~"_s), 6);
    ASSERT_EQ(server->requests().size(), 1);
    EXPECT_EQ(server->requests()[0].target,
              "/lookup?bundleId=a+b%26c%3Dd%2F%C3%A9%2B~&country=ru&entity=software");

    serve(by_country({}));
    // The result is ignored; only the nine requests matter, proving 255 characters is accepted.
    find_app_store_id(QString(255, u'a'));
    EXPECT_EQ(server->requests().size(), 9);
}

} // namespace
