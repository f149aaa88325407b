/*
 * Tests download_update against the loopback HTTPS server, which makes the installer bytes piece
 * by piece from installer_bytes. A good download must leave exactly the named installer in the
 * updates folder, report rising progress in blocks of at most 1 MiB and send the expected headers;
 * redirects are followed only to other addresses under /releases that keep the scheme and host.
 * Every failure must end with its own message while the earlier installer stays as it was and no
 * partial file remains.
 */
#include "loopback.h"
#include "updater.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <atomic>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace updater;
using testsupport::Request;
using testsupport::Response;
using updater_test::error_of;

namespace {

// Used for transport failures, HTTP errors, stalls and a Content-Length that is not a number; the
// other constants name the size, digest, length and address checks.
const QString DOWNLOAD_FAILED = u"Не удалось скачать обновление."_s;
const QString TOO_BIG = u"Установщик превышает ожидаемый размер."_s;
const QString TOO_SHORT = u"Установщик загрузился не полностью."_s;
const QString WRONG_DIGEST = u"Контрольная сумма установщика не совпадает."_s;
const QString WRONG_LENGTH = u"Размер установщика не совпадает с манифестом."_s;
const QString BAD_URL = u"Ссылка на обновление не прошла проверку безопасности."_s;
const QString TARGET = u"Halcyrix-Setup-2.2.0.exe"_s;

// Installer bytes, made on demand so large bodies are never held by the server.
QByteArray installer_bytes(qint64 offset, qint64 length) {
    // Each byte depends only on its absolute position, so pieces asked for at any offset join into
    // the same file: position 9 gives 279 % 253 = 26.
    QByteArray piece(length, Qt::Uninitialized);
    for (qint64 i = 0; i < length; ++i)
        piece[i] = char((offset + i) * 31 % 253);
    return piece;
}

// Three full blocks and a bit, so block boundaries are crossed.
constexpr qint64 SIZE = 3 * 1048576 + 5;

QString sha256_of(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The server fills the body from installer_bytes, so the handler's Response never holds the whole
// file.
Response installer(qint64 size, Response::Framing framing = Response::Framing::ContentLength) {
    Response response;
    response.headers = {{"Content-Type", "application/octet-stream"}};
    response.body_generator = installer_bytes;
    response.body_size = size;
    response.framing = framing;
    return response;
}

class DownloadUpdate : public updater_test::Loopback {
protected:
    // The expected installer: its SHA-256 and length come from the first SIZE bytes, so a response
    // of any other size or content fails one of the checks.
    UpdateInfo info() const {
        return {u"2.2.0"_s,
                base() + u"/releases/Halcyrix-Setup-2.2.0.exe"_s,
                sha256_of(installer_bytes(0, SIZE)),
                SIZE,
                {}};
    }
    QString updates() const { return data_.data() + u"/updates"_s; }
    QStringList update_files() const {
        // Hidden and system files are listed too, so any leftover partial file is counted; sorting
        // by name makes the comparison with a one-item list exact.
        return QDir(updates()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }
    // An installer from an earlier download, and a partial file of an interrupted one.
    void leave_earlier_files() {
        QDir().mkpath(updates());
        testsupport::write_file(updates() + u'/' + TARGET, "earlier installer");
        testsupport::write_file(updates() + u'/' + TARGET + u".part"_s, "stale part");
    }
};

TEST_F(DownloadUpdate, GoodDownloadLeavesExactlyTheInstaller) {
    // Both framings must give the same result, one with a declared length and one without.
    for (const auto framing : {Response::Framing::ContentLength, Response::Framing::Chunked}) {
        serve([framing](const Request &) { return installer(SIZE, framing); });
        leave_earlier_files();
        QList<QPair<qint64, qint64>> calls;
        const QString path = download_update(info(), [&](qint64 done, qint64 total) {
            calls.append({done, total});
        });

        EXPECT_EQ(path, updates() + u'/' + TARGET);
        EXPECT_EQ(update_files(), QStringList{TARGET});
        EXPECT_TRUE(testsupport::read_file(path) == installer_bytes(0, SIZE));
        ASSERT_FALSE(calls.isEmpty());
        EXPECT_EQ(calls.last(), (QPair<qint64, qint64>{SIZE, SIZE}));
        // Progress must rise strictly, by at most 1 MiB per call, with the manifest's size as
        // total and (SIZE, SIZE) last; for SIZE that means at least four calls.
        qint64 previous = 0;
        for (const auto &[done, total] : calls) {
            EXPECT_GT(done, previous);
            EXPECT_LE(done - previous, 1048576) << "blocks are at most 1 MiB";
            EXPECT_EQ(total, SIZE);
            previous = done;
        }
        const QList<Request> requests = server().requests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].target, "/releases/Halcyrix-Setup-2.2.0.exe");
        EXPECT_EQ(requests[0].header("Accept"), "application/octet-stream");
        EXPECT_EQ(requests[0].header("User-Agent"), "Halcyrix/2.1.0 Windows-Updater");
    }
}

TEST_F(DownloadUpdate, FollowsARedirectOnlyToAnotherReleaseAddress) {
    // The first address answers with a relative Location into /releases/mirror, which is accepted
    // and fetched.
    serve([this](const Request &request) {
        if (request.target == "/releases/Halcyrix-Setup-2.2.0.exe") {
            Response response = Response::text(302, {});
            response.headers.append(
                {QByteArray("Location"), QByteArray("/releases/mirror/Halcyrix-Setup-2.2.0.exe")});
            return response;
        }
        if (request.target == "/releases/mirror/Halcyrix-Setup-2.2.0.exe")
            return installer(SIZE);
        return Response::text(404, {});
    });
    EXPECT_EQ(download_update(info()), updates() + u'/' + TARGET);

    // Each of these is refused: a path outside /releases, a query string, plain http and a foreign
    // host.
    for (const QByteArray &location :
         {QByteArray("/downloads/Halcyrix-Setup-2.2.0.exe"),
          QByteArray("/releases/Halcyrix-Setup-2.2.0.exe?mirror=1"),
          server().url(u"/releases/x.exe"_s).toEncoded().replace("https", "http"),
          QByteArray("https://example.org/releases/Halcyrix-Setup-2.2.0.exe")}) {
        server().set_handler([location](const Request &request) {
            if (request.target != "/releases/Halcyrix-Setup-2.2.0.exe")
                return installer(SIZE);
            Response response = Response::text(302, {});
            response.headers.append({QByteArray("Location"), location});
            return response;
        });
        // Exactly one more request means the release address was asked and the refused Location
        // never was.
        const qsizetype before = server().requests().size();
        EXPECT_EQ(error_of([&] { download_update(info()); }), BAD_URL) << location.toStdString();
        EXPECT_EQ(server().requests().size(), before + 1) << "the refused address was not asked";
    }
    // The installer from the first, good download survives all four refusals.
    EXPECT_EQ(update_files(), QStringList{TARGET});
}

// Every failure: its message, no partial file, the earlier installer unchanged.
TEST_F(DownloadUpdate, FailuresLeaveNothingBehind) {
    const struct {
        const char *name;
        std::function<Response()> answer;
        QString expected;
        double timeout;
    } cases[] = {
        {"one byte short", [] { return installer(SIZE - 1, Response::Framing::Chunked); },
         TOO_SHORT, 20.0},
        {"connection ends early",
         [] {
             // Without a length, the close after SIZE - 1 bytes is the only sign that the body is
             // short.
             Response r = installer(SIZE - 1, Response::Framing::CloseDelimited);
             return r;
         },
         TOO_SHORT, 20.0},
        {"wrong digest",
         [] {
             Response r = installer(SIZE);
             r.body_generator = [](qint64 offset, qint64 length) {
                 QByteArray piece = installer_bytes(offset, length);
                 // Flipping the lowest bit of the first byte keeps the length right, so only the
                 // digest check can catch it.
                 if (offset == 0)
                     piece[0] = char(piece[0] ^ 1);
                 return piece;
             };
             return r;
         },
         WRONG_DIGEST, 20.0},
        {"declared length one more",
         [] {
             Response r = installer(SIZE);
             // Declares SIZE + 1 and then sends no body byte: only a check of the header against
             // the manifest's size fails within the 20.0 limit, and progress stays 0.
             r.content_length = QByteArray::number(SIZE + 1);
             r.stall_after = 0;
             return r;
         },
         WRONG_LENGTH, 20.0},
        {"declared length one less", [] { return installer(SIZE - 1); }, WRONG_LENGTH, 20.0},
        {"declared length not a number",
         [] {
             Response r = installer(SIZE);
             r.content_length = "about 3 MiB";
             return r;
         },
         DOWNLOAD_FAILED, 20.0},
        {"stalled mid-body",
         [] {
             Response r = installer(SIZE);
             // The stall comes after more than one full block, so progress has started when the
             // 0.3 limit ends the download.
             r.stall_after = 1048576 + 100;
             return r;
         },
         DOWNLOAD_FAILED, 0.3},
        {"silent before the answer",
         [] {
             Response r = installer(SIZE);
             r.delay = std::chrono::milliseconds(3000);
             return r;
         },
         DOWNLOAD_FAILED, 0.3},
        {"not found", [] { return Response::text(404, "no such release"); }, DOWNLOAD_FAILED, 20.0},
        {"server error", [] { return Response::text(500, {}); }, DOWNLOAD_FAILED, 20.0},
    };
    serve({});
    for (const auto &c : cases) {
        // The handler reads `c` by reference, which stays valid while this case's download runs.
        server().set_handler([&](const Request &) { return c.answer(); });
        leave_earlier_files();
        std::atomic<qint64> progressed{0};
        EXPECT_EQ(error_of([&] {
                      download_update(
                          info(), [&](qint64 done, qint64) { progressed = done; }, c.timeout);
                  }),
                  c.expected)
            << c.name;
        EXPECT_EQ(update_files(), QStringList{TARGET}) << c.name;
        EXPECT_EQ(testsupport::read_file(updates() + u'/' + TARGET), "earlier installer") << c.name;
        // A length that disagrees with the manifest is refused before any body byte is reported.
        if (c.expected == WRONG_LENGTH) {
            EXPECT_EQ(progressed, 0) << c.name << ": refused before the body";
        }
    }
}

// The block that crosses the size ends the download at once: the server sends one
// byte too many and then holds the connection open, so only an early stop passes.
TEST_F(DownloadUpdate, OneByteTooManyFailsAsSoonAsItArrives) {
    serve([](const Request &) {
        // SIZE + 1 bytes then a stall: the response never ends, so a client that waited for the
        // end would fail only by its 15.0 limit, with another message.
        Response r = installer(SIZE + 1, Response::Framing::Chunked);
        r.stall_after = SIZE + 1;
        return r;
    });
    leave_earlier_files();
    qint64 last = 0;
    EXPECT_EQ(error_of([&] {
                  download_update(
                      info(), [&](qint64 done, qint64) { last = done; }, 15.0);
              }),
              TOO_BIG);
    // Progress is never reported beyond the manifest's size.
    EXPECT_LE(last, SIZE);
    EXPECT_EQ(update_files(), QStringList{TARGET});
    EXPECT_EQ(testsupport::read_file(updates() + u'/' + TARGET), "earlier installer");
}

TEST_F(DownloadUpdate, FailureWithoutEarlierInstallerCreatesNoFile) {
    // With no earlier files, a short download must leave the updates folder empty, with no partial
    // file.
    serve([](const Request &) { return installer(SIZE - 1, Response::Framing::Chunked); });
    EXPECT_EQ(error_of([&] { download_update(info()); }), TOO_SHORT);
    EXPECT_TRUE(update_files().isEmpty());
}

TEST_F(DownloadUpdate, TransportFailures) {
    // The handshake fails, so no request is recorded and the earlier files stay.
    serve([](const Request &) { return installer(SIZE); }, {.untrusted_certificate = true});
    leave_earlier_files();
    EXPECT_EQ(error_of([&] { download_update(info()); }), DOWNLOAD_FAILED)
        << "untrusted certificate";
    EXPECT_TRUE(server().requests().isEmpty());

    UpdateInfo refused = info();
    const quint16 port = updater_test::closed_port();
    updater::test_seam::set_endpoint({u"127.0.0.1"_s, port, {}});
    // The address is rebuilt on the closed port, so it and the endpoint name the same port.
    refused.url =
        u"https://127.0.0.1:"_s + QString::number(port) + u"/releases/Halcyrix-Setup-2.2.0.exe"_s;
    EXPECT_EQ(error_of([&] { download_update(refused); }), DOWNLOAD_FAILED) << "connection refused";
    EXPECT_EQ(update_files(), QStringList{TARGET});
}

TEST_F(DownloadUpdate, AddressOutsideTheReleasesIsNeverAsked) {
    serve([](const Request &) { return installer(SIZE); });
    UpdateInfo outside = info();
    // Same host but outside /releases: refused before any request.
    outside.url = base() + u"/other/Halcyrix-Setup-2.2.0.exe"_s;
    EXPECT_EQ(error_of([&] { download_update(outside); }), BAD_URL);
    EXPECT_TRUE(server().requests().isEmpty());
}

TEST_F(DownloadUpdate, UnwritableUpdatesFolderFails) {
    serve([](const Request &) { return installer(SIZE); });
    QDir().mkpath(data_.data());
    // A plain file where the updates folder belongs makes the download fail before the server is
    // asked.
    testsupport::write_file(updates(), "a file where the folder belongs");
    EXPECT_EQ(error_of([&] { download_update(info()); }), DOWNLOAD_FAILED);
    EXPECT_TRUE(server().requests().isEmpty());
}

} // namespace
