/*
 * Tests store::setup, which fixes the release layer: executable and legacy files under the base
 * tools folder, passphrase and account hint under the data folder, the built-in digest and
 * timeouts, and the public lookup origin with no extra CA. The second test removes every usable
 * data location and expects OsError.
 */
#include "paths.h"
#include "store_fixture.h"

#include <QDir>
#include <QFileInfo>

using namespace Qt::StringLiterals;
using namespace store;

namespace {

using LayerSetup = StoreTest;

TEST_F(LayerSetup, FixesTheReleaseLocationsAndCreatesTheFolders) {
    // The data folder is deleted first, so setup must create it and its secrets subfolder itself.
    QDir(temp.data()).removeRecursively();
    setup();
    EXPECT_TRUE(available());
    const Layer &fixed = store::layer();
    const QString tools = paths::base_dir() + u"/tools/"_s;
    EXPECT_EQ(fixed.ipatool, paths::ipatool_path());
    EXPECT_EQ(fixed.passphrase_file, temp.data() + u"/secrets/ipatool_passphrase.txt"_s);
    EXPECT_EQ(fixed.legacy_passphrase_file, tools + u"passphrase.txt"_s);
    EXPECT_EQ(fixed.account_hint_file, temp.data() + u"/last_apple_id.json"_s);
    EXPECT_EQ(fixed.legacy_account_hint_file, tools + u"last_apple_id.json"_s);
    EXPECT_TRUE(QFileInfo(temp.data() + u"/secrets"_s).isDir());
    EXPECT_EQ(fixed.expected_ipatool_sha256, QString::fromLatin1(EXPECTED_IPATOOL_SHA256));
    EXPECT_EQ(fixed.auth_timeout, AUTH_TIMEOUT);
    EXPECT_EQ(fixed.download_timeout, DOWNLOAD_TIMEOUT);
    EXPECT_EQ(fixed.lookup_timeout, LOOKUP_TIMEOUT);
    EXPECT_EQ(fixed.lookup_origin, QUrl(u"https://itunes.apple.com"_s));
    EXPECT_TRUE(fixed.lookup_extra_ca.isEmpty());
}

TEST_F(LayerSetup, FailsWhenNoDataFolderCanBeMade) {
    // Folders under /proc cannot be created, so every candidate location fails.
    testsupport::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
    testsupport::ScopedEnv no_home("HOME", u"/proc/no-home"_s);
    testsupport::ScopedEnv no_temp("TMPDIR", u"/proc/no-temp"_s);
    EXPECT_THROW(setup(), error::OsError);
}

} // namespace
