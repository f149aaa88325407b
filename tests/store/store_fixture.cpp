/*
 * Builds each StoreTest from the release layer, pointed at the fixture's executable with its
 * actual SHA-256 and at legacy files inside the temporary root, with a pause that records delays
 * instead of sleeping. Two environment variables point the executable at a scenario file and a
 * call log in the same root; scenario() rewrites the script and calls() parses the log.
 */
#include "store_fixture.h"

#include "ipa_builder.h"
#include "store_seam.h"

#include <QCryptographicHash>
#include <QFile>

using namespace Qt::StringLiterals;

StoreTest::StoreTest()
    : scenario_env_("FAKE_IPATOOL_SCENARIO", temp.root() + u"/scenario.json"_s),
      calls_env_("FAKE_IPATOOL_CALLS", temp.root() + u"/calls.jsonl"_s) {
    layer = store::seam::release_layer();
    layer.ipatool = fake_ipatool();
    // Hashing the real file makes the integrity check pass until a test changes the path or
    // digest.
    layer.expected_ipatool_sha256 = sha256_of(layer.ipatool);
    layer.legacy_passphrase_file = temp.root() + u"/exe/tools/passphrase.txt"_s;
    layer.legacy_account_hint_file = temp.root() + u"/exe/tools/last_apple_id.json"_s;
    // Delays are recorded without waiting, so retry tests finish at once and can assert the waits.
    layer.pause = [this](std::chrono::seconds delay) { pauses.push_back(delay); };
    install(layer);
    scenario(store::json::object());
}

void StoreTest::install(const store::Layer &changed) {
    layer = changed;
    store::seam::install(layer);
}

void StoreTest::scenario(const store::json &document) {
    testsupport::write_file(temp.root() + u"/scenario.json"_s,
                            QByteArray::fromStdString(document.dump()));
    // Removes the counts file so the new scenario starts without counts left from the previous
    // one.
    QFile::remove(temp.root() + u"/scenario.json.counts"_s);
}

std::vector<QStringList> StoreTest::calls() const {
    std::vector<QStringList> result;
    const QByteArray log = testsupport::read_file(temp.root() + u"/calls.jsonl"_s);
    for (const QByteArray &line : log.split('\n')) {
        if (line.isEmpty())
            continue;
        QStringList args;
        // Each log line must be a JSON array of strings; json::parse or get throws otherwise and
        // fails the test.
        for (const auto &arg : store::json::parse(line.toStdString()))
            args << QString::fromStdString(arg.get<std::string>());
        result.push_back(args);
    }
    return result;
}

QString StoreTest::fake_ipatool() {
    return QStringLiteral(FAKE_IPATOOL);
}

QString StoreTest::sha256_of(const QString &path) {
    QFile file(path);
    // An unreadable file gives an empty digest, which matches no real file.
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(
        QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex());
}

QString StoreTest::valid_ipa(const QString &name) const {
    const QString path = temp.root() + u'/' + name;
    if (!fake_ipa::write_zip(path, fake_ipa::app_entries(u"Good"_s, u"com.example.good"_s)))
        ADD_FAILURE() << "cannot build " << path.toStdString();
    return path;
}
