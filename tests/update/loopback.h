#pragma once

#include "https_test_server.h"
#include "temp_data_dir.h"
#include "test_helpers.h"
#include "updater_test_seam.h"

#include <gtest/gtest.h>
#include <memory>

namespace updater_test {

// A private data folder and, once serve() ran, the updater pointed at a loopback
// HTTPS server whose CA it alone trusts.
class Loopback : public ::testing::Test {
protected:
    void serve(testsupport::Handler handler, testsupport::HttpsTestServer::Options options = {}) {
        server_ = std::make_unique<testsupport::HttpsTestServer>(std::move(handler), options);
        updater::test_seam::set_endpoint(
            {QStringLiteral("127.0.0.1"), server_->port(), {server_->ca_certificate()}});
    }
    void TearDown() override { updater::test_seam::reset_endpoint(); }

    testsupport::HttpsTestServer &server() { return *server_; }
    // "https://127.0.0.1:<port>", the update host as the tests see it.
    QString base() const { return server_->url(QString()).toString(); }

    testsupport::TempDataDir data_;
    std::unique_ptr<testsupport::HttpsTestServer> server_;
};

// A port on 127.0.0.1 where nothing listens (it did a moment ago).
inline quint16 closed_port() {
    testsupport::HttpsTestServer gone;
    return gone.port();
}

} // namespace updater_test
