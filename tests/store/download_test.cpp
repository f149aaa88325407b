/*
 * Tests download_ipa against the scripted fake tool. Arguments and the destination are checked
 * before any run. The tool writes to a sibling .part.ipa file, and the result is checked as an IPA
 * and then put in place. Tool errors are turned into user messages. The Download fixture keeps the
 * downloads folder from paths, and message_of reduces a call to its error message or the sentinel
 * "<downloaded>".
 */
#include "ipa_builder.h"
#include "paths.h"
#include "store_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

using namespace Qt::StringLiterals;
using namespace store;
using testsupport::read_file;
using testsupport::write_file;

namespace {

class Download : public StoreTest {
protected:
    Download() : downloads(paths::downloads_dir()) {}

    // The download answer: `ipa` written to the -o path, then a success object.
    static json writes(const QString &ipa) {
        json answer = json::parse(R"({"stdout": [{"level": "info", "success": true}]})");
        // The write_ipa key tells the fake to copy the given file to the path that follows -o.
        answer["write_ipa"] = ipa.toStdString();
        return answer;
    }

    QString message_of(const QString &destination, const std::optional<QString> &bundle_id,
                       const std::optional<qint64> &app_id) {
        try {
            download_ipa(destination, bundle_id, app_id);
        } catch (const StoreError &e) {
            return e.message();
        }
        return u"<downloaded>"_s;
    }

    QString downloads;
};

TEST_F(Download, NumericIdWinsAndTheFileIsPutInPlace) {
    scenario({{"download", json::array({writes(valid_ipa())})}});
    std::vector<int> progress;
    const QString target = downloads + u"/com.example.app.IPA"_s;
    // When both a bundle id and an app id are given, only -i with the numeric id is passed.
    // Progress reports just 0 and 100. The partial file replaces the .IPA extension with .part.ipa
    // in the same folder and is gone afterwards.
    EXPECT_EQ(download_ipa(target, u"com.example.app"_s, 389801252,
                           [&progress](int percent) { progress.push_back(percent); }),
              target);
    EXPECT_EQ(progress, (std::vector<int>{0, 100}));
    EXPECT_EQ(read_file(target), read_file(temp.root() + u"/good.ipa"_s));
    EXPECT_FALSE(QFileInfo::exists(downloads + u"/com.example.app.part.ipa"_s));
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_EQ(calls()[0].mid(5),
              (QStringList{u"download"_s, u"-o"_s, downloads + u"/com.example.app.part.ipa"_s,
                           u"-i"_s, u"389801252"_s}));

    download_ipa(downloads + u"/only-bundle.ipa"_s, u"com.example.only"_s, std::nullopt);
    // mid(8) also skips download, -o and the partial path, leaving -b and the bundle id.
    EXPECT_EQ(calls()[1].mid(8), (QStringList{u"-b"_s, u"com.example.only"_s}));
}

TEST_F(Download, ArgumentsAndDestinationRefusedBeforeAnyRun) {
    const QString outside = temp.root() + u"/elsewhere"_s;
    QDir().mkpath(outside);
    ASSERT_TRUE(QFile::link(outside, downloads + u"/escape"_s));
    const QString unsafe = u"Небезопасный путь загрузки IPA."_s;
    const struct {
        QString destination;
        std::optional<QString> bundle_id;
        std::optional<qint64> app_id;
        // Without an id, or with only an empty bundle id, nothing is chosen. The app id must be
        // positive, and a 256-character bundle id is refused even when an app id is given. The
        // destination must be absolute, resolve inside downloads without .. or a symlink escape,
        // and end in .ipa with a non-empty base name.
        QString message;
    } cases[] = {
        {downloads + u"/a.ipa"_s, std::nullopt, std::nullopt,
         u"Не указано, что скачивать: нужен bundle_id или app_id."_s},
        {downloads + u"/a.ipa"_s, u""_s, std::nullopt,
         u"Не указано, что скачивать: нужен bundle_id или app_id."_s},
        {downloads + u"/a.ipa"_s, std::nullopt, 0, u"Некорректный числовой App ID."_s},
        {downloads + u"/a.ipa"_s, std::nullopt, -5, u"Некорректный числовой App ID."_s},
        {downloads + u"/a.ipa"_s, QString(256, u'b'), 42, u"Некорректный Bundle ID."_s},
        {outside + u"/a.ipa"_s, u"x"_s, std::nullopt, unsafe},
        {downloads + u"/../a.ipa"_s, u"x"_s, std::nullopt, unsafe},
        {downloads + u"/escape/a.ipa"_s, u"x"_s, std::nullopt, unsafe},
        {u"relative.ipa"_s, u"x"_s, std::nullopt, unsafe},
        {downloads + u"/a.zip"_s, u"x"_s, std::nullopt,
         u"Файл загрузки должен иметь расширение .ipa."_s},
        {downloads + u"/.ipa"_s, u"x"_s, std::nullopt,
         u"Файл загрузки должен иметь расширение .ipa."_s},
    };
    for (const auto &c : cases)
        EXPECT_EQ(message_of(c.destination, c.bundle_id, c.app_id), c.message)
            << c.destination.toStdString();
    EXPECT_TRUE(calls().empty());
    // The outside folder stays empty, so nothing was written through the escape link.
    EXPECT_TRUE(QDir(outside).isEmpty());
}

TEST_F(Download, NestedFolderIsCreatedAndPartialLinkRemoved) {
    scenario({{"download", json::array({writes(valid_ipa())})}});
    const QString victim = temp.root() + u"/victim.txt"_s;
    write_file(victim, "keep me");
    QDir().mkpath(downloads + u"/sub"_s);
    // A symlink already sits at the partial path and points at a file outside downloads. It must
    // be removed, not written through, and the victim's contents must stay the same.
    ASSERT_TRUE(QFile::link(victim, downloads + u"/sub/app.part.ipa"_s));
    // The dot segments are resolved, so the returned path is downloads/sub/app.ipa.
    const QString target = downloads + u"/sub/./deeper/../app.ipa"_s;
    EXPECT_EQ(download_ipa(target, u"com.example.app"_s, std::nullopt),
              downloads + u"/sub/app.ipa"_s);
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(QFileInfo(downloads + u"/sub/app.ipa"_s).isSymLink());
}

TEST_F(Download, LicenceIsObtainedOnceWithPurchase) {
    // The first run, without --purchase, fails with a licence error. The second run must be the
    // same command with --purchase appended, which then succeeds.
    scenario({{"download", json::array({json::parse(R"({"without_arg": "--purchase",
                                "stdout": [{"error": "license is required", "success": false}]})"),
                                        [&] {
                                            json answer = writes(valid_ipa());
                                            answer["with_arg"] = "--purchase";
                                            return answer;
                                        }()})}});
    const QString target = downloads + u"/free.ipa"_s;
    EXPECT_EQ(message_of(target, std::nullopt, 42), u"<downloaded>"_s);
    ASSERT_EQ(calls().size(), 2u);
    EXPECT_EQ(calls()[1].mid(5), calls()[0].mid(5) + QStringList{u"--purchase"_s});

    // When the second run fails too, its own error is translated.
    scenario(R"({"download": [{"without_arg": "--purchase", "stderr": ["License is required"]},
                              {"with_arg": "--purchase", "stderr": ["http 404 from store"]}]})");
    // When the purchase run fails as well, its own 404 becomes the not-found message rather than
    // the licence one.
    EXPECT_EQ(message_of(target, std::nullopt, 42),
              u"Приложение не найдено в App Store (возможно, снято с продажи)."_s);
    EXPECT_EQ(calls().size(), 4u);
    scenario(R"({"download": [{"stderr": ["license is required"]}]})");
    // Here the purchase retry still runs once, bringing the total to 6 calls, and the result is
    // the licence message.
    EXPECT_EQ(
        message_of(target, std::nullopt, 42),
        u"Для приложения требуется лицензия: сначала «купите» его (бесплатно) в App Store."_s);
    EXPECT_EQ(calls().size(), 6u);
}

TEST_F(Download, FailuresAfterTheRun) {
    const QString target = downloads + u"/app.ipa"_s;
    const QString partial = downloads + u"/app.part.ipa"_s;
    const QString no_app = temp.root() + u"/no-app.ipa"_s;
    ASSERT_TRUE(fake_ipa::write_zip(no_app, {{u"Payload/"_s, {}}, {u"readme.txt"_s, "x"}}));
    write_file(target, "previous download");

    // A success answer with no file written gives the error that the file did not appear.
    scenario(R"({"download": [{"stdout": [{"success": true}]}]})");
    EXPECT_EQ(message_of(target, std::nullopt, 7),
              u"ipatool отрапортовал об успехе, но файл не появился на диске."_s);

    // A ZIP without an app fails the IPA check. The partial file is removed and the earlier file
    // at the target is left as it was.
    scenario({{"download", json::array({writes(no_app)})}});
    EXPECT_TRUE(message_of(target, std::nullopt, 7)
                    .startsWith(u"Скачанный IPA повреждён или небезопасен: "_s));
    EXPECT_FALSE(QFileInfo::exists(partial));
    EXPECT_EQ(read_file(target), "previous download");

    scenario(
        R"({"download": [{"stdout": [{"error": "item could not be found in the keyring"}]}]})");
    EXPECT_EQ(message_of(target, std::nullopt, 7),
              u"Вход в Apple ID не выполнен — сначала войдите в аккаунт."_s);

    // With download_timeout at 300 ms, a 20-second answer gives the timeout message, and the
    // existing target is still untouched.
    Layer changed = layer;
    changed.download_timeout = 300ms;
    install(changed);
    scenario(R"({"download": [{"sleep_ms": 20000}]})");
    EXPECT_EQ(message_of(target, std::nullopt, 7),
              u"ipatool не ответил вовремя. Проверьте сеть и попробуйте снова."_s);
    EXPECT_EQ(read_file(target), "previous download");
}

TEST_F(Download, DemoAccountOfTheFake) {
    // With FAKE_IPATOOL_SCENARIO unset the fake follows its own demo flow, keeping its state under
    // TMPDIR. Before sign-in, a download fails and a login without a code asks for one.
    testsupport::ScopedEnv demo("FAKE_IPATOOL_SCENARIO", std::nullopt);
    testsupport::ScopedEnv demo_state("TMPDIR", temp.root());
    EXPECT_EQ(is_logged_in(), std::pair(false, QString()));
    EXPECT_THROW(download_ipa(downloads + u"/early.ipa"_s, std::nullopt, 42), StoreError);
    EXPECT_THROW(login(u"demo@example.com"_s, u"any"_s), NeedAuthCode);
    try {
        // A wrong code must fail as wrong credentials, not as a second code request. Only 123456
        // signs in.
        login(u"demo@example.com"_s, u"any"_s, u"000000"_s);
        ADD_FAILURE() << "a wrong code was accepted";
    } catch (const NeedAuthCode &) {
        ADD_FAILURE() << "asked for the code twice";
    } catch (const StoreError &e) {
        EXPECT_TRUE(e.message().startsWith(u"Неверный логин или пароль Apple ID."_s));
    }
    login(u"demo@example.com"_s, u"any"_s, u"123456"_s);
    EXPECT_EQ(is_logged_in(), std::pair(true, u"demo@example.com"_s));

    const QString saved = download_ipa(downloads + u"/demo.ipa"_s, std::nullopt, 42);
    EXPECT_GT(QFileInfo(saved).size(), 0);
    // After logout the demo session is reported as signed out again.
    logout();
    EXPECT_EQ(is_logged_in(), std::pair(false, QString()));
}

} // namespace
