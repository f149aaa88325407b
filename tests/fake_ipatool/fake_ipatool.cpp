// A stand-in for ipatool 2.3.2 in tests and in the demo: it accepts the command lines the
// program builds and answers from a scenario (see README.md); without one it plays a
// small App Store account.
#include "ipa_builder.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QStringList>
#include <QThread>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <unistd.h>

using namespace Qt::StringLiterals;
using json = nlohmann::ordered_json;

namespace {

// A parsed command line: options stored under their long names, and value-less flags kept as
// given.
struct Call {
    QString command; // "auth info", "auth login", "auth revoke" or "download"
    QMap<QString, QString> options;
    QStringList flags;
};

struct Usage {
    QString why;
};

// Options that take a value whatever command words come before them.
const QStringList GLOBAL_VALUE_OPTIONS{u"--format"_s, u"--keychain-passphrase"_s};
// Value-taking options for each command; its keys are also the only commands that parse accepts.
const QMap<QString, QStringList> VALUE_OPTIONS{
    {u"auth info"_s, {}},
    {u"auth login"_s, {u"-e"_s, u"--email"_s, u"-p"_s, u"--password"_s, u"--auth-code"_s}},
    {u"auth revoke"_s, {}},
    {u"download"_s,
     {u"-o"_s, u"--output"_s, u"-i"_s, u"--app-id"_s, u"-b"_s, u"--bundle-identifier"_s}},
};
const QMap<QString, QString> LONG_NAMES{{u"-e"_s, u"--email"_s},
                                        {u"-p"_s, u"--password"_s},
                                        {u"-o"_s, u"--output"_s},
                                        {u"-i"_s, u"--app-id"_s},
                                        {u"-b"_s, u"--bundle-identifier"_s}};

QString long_name(const QString &option) {
    return LONG_NAMES.value(option, option);
}

// Words that do not start with a dash build the command. Each option is judged against the words
// seen before it, so command options must follow the full command while global ones may come
// anywhere. Valued options are stored by long name, a repeated one keeping its last value, and
// every violation throws Usage.
Call parse(const QStringList &args) {
    Call call;
    QStringList words;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (!arg.startsWith(u'-')) {
            words << arg;
            continue;
        }
        const QString command = words.join(u' ');
        const bool takes_value =
            GLOBAL_VALUE_OPTIONS.contains(arg) || VALUE_OPTIONS.value(command).contains(arg);
        if (takes_value) {
            if (i + 1 >= args.size())
                throw Usage{u"flag needs an argument: "_s + arg};
            // ++i consumes the value, so it is not taken for a command word.
            call.options.insert(long_name(arg), args[++i]);
        } else if (arg == u"--non-interactive"_s ||
                   (command == u"download"_s && arg == u"--purchase"_s)) {
            call.flags << arg;
        } else {
            throw Usage{u"unknown flag: "_s + arg};
        }
    }
    call.command = words.join(u' ');
    if (!VALUE_OPTIONS.contains(call.command))
        throw Usage{u"unknown command: "_s + call.command};
    // Checked only after the whole line is read, so the position of these options does not matter.
    if (!call.flags.contains(u"--non-interactive"_s) ||
        call.options.value(u"--format"_s) != u"json"_s)
        throw Usage{u"the program must run with --non-interactive --format json"_s};
    if (call.options.value(u"--keychain-passphrase"_s).isEmpty())
        throw Usage{u"missing --keychain-passphrase"_s};
    if (call.command == u"auth login"_s &&
        (!call.options.contains(u"--email"_s) || !call.options.contains(u"--password"_s)))
        throw Usage{u"auth login needs --email and --password"_s};
    if (call.command == u"download"_s) {
        if (!call.options.contains(u"--output"_s))
            throw Usage{u"download needs --output"_s};
        // Equal results mean that both were given or neither was.
        if (call.options.contains(u"--app-id"_s) == call.options.contains(u"--bundle-identifier"_s))
            throw Usage{u"download needs exactly one of --app-id and --bundle-identifier"_s};
        bool numeric = true;
        if (call.options.contains(u"--app-id"_s))
            call.options.value(u"--app-id"_s).toLongLong(&numeric);
        // toLongLong clears numeric for text that is not a whole number, for example 12a.
        if (!numeric)
            throw Usage{u"--app-id must be a number"_s};
    }
    return call;
}

// Flushes each write, so a reading process sees the output at once.
void write_all(FILE *stream, const QByteArray &bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}

// Strings are printed as they are, anything else as one line of compact JSON.
void print_line(FILE *stream, const json &item) {
    const QByteArray line = item.is_string() ? QByteArray::fromStdString(item.get<std::string>())
                                             : QByteArray::fromStdString(item.dump());
    write_all(stream, line + '\n');
}

// ordered_json keeps insertion order, so time comes after the caller's members.
json log_object(json members) {
    members["time"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    return members;
}

// Gives nullopt both for a file that cannot be opened and for text that is not valid JSON, since
// parsing runs without exceptions.
std::optional<json> read_json(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    json document = json::parse(file.readAll().toStdString(), nullptr, false);
    if (document.is_discarded())
        return std::nullopt;
    return document;
}

// A file that cannot be opened is skipped without any error.
void write_json(const QString &path, const json &document) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(QByteArray::fromStdString(document.dump()));
}

// Appends the raw arguments as one JSON array per line, before parsing, so calls rejected as usage
// errors are recorded too.
void record(const QStringList &args) {
    const QString path = qEnvironmentVariable("FAKE_IPATOOL_CALLS");
    if (path.isEmpty())
        return;
    json line = json::array();
    for (const QString &arg : args)
        line.push_back(arg.toStdString());
    QFile file(path);
    if (file.open(QIODevice::Append))
        file.write(QByteArray::fromStdString(line.dump()) + '\n');
}

// The response for this call: candidates are those whose argument conditions hold; each
// covers "times" calls of the command (all remaining calls when it has none).
json pick_response(const json &responses, const QStringList &args, int call_index) {
    // Example: response A with times 2, then B without times; call index 0 or 1 gives A, while
    // index 3 leaves 3-2=1 remaining after A and then gives B. When every matching response has
    // times and all are used up, the last matching one repeats.
    std::optional<json> last;
    int remaining = call_index;
    for (const json &response : responses) {
        const auto with = response.value("with_arg", std::string());
        const auto without = response.value("without_arg", std::string());
        if (!with.empty() && !args.contains(QString::fromStdString(with)))
            continue;
        if (!without.empty() && args.contains(QString::fromStdString(without)))
            continue;
        last = response;
        if (!response.contains("times"))
            return response;
        const int times = response["times"].get<int>();
        if (remaining < times)
            return response;
        remaining -= times;
    }
    if (!last)
        throw Usage{u"the scenario has no response for this call"_s};
    return *last;
}

int answer_from_scenario(const QString &scenario_path, const Call &call, const QStringList &args) {
    const auto scenario = read_json(scenario_path);
    if (!scenario || !scenario->is_object())
        throw Usage{u"unreadable scenario "_s + scenario_path};
    // A per-command call counter kept beside the scenario file; index is the count before this
    // call, so the first call of a command uses index 0.
    const QString counts_path = scenario_path + u".counts"_s;
    json counts = read_json(counts_path).value_or(json::object());
    const std::string key = call.command.toStdString();
    const int index = counts.value(key, 0);
    counts[key] = index + 1;
    write_json(counts_path, counts);

    const json response = pick_response(scenario->value(key, json::array()), args, index);
    // sleep_ms delays the whole answer, before any file is written or any line printed.
    QThread::msleep(response.value("sleep_ms", 0UL));
    const QString output = call.options.value(u"--output"_s);
    if (response.contains("write_ipa")) {
        // Removed first because QFile::copy does not overwrite an existing file.
        QFile::remove(output);
        QFile::copy(QString::fromStdString(response["write_ipa"].get<std::string>()), output);
    }
    if (response.contains("write_text")) {
        QFile file(output);
        if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            file.write(QByteArray::fromStdString(response["write_text"].get<std::string>()));
    }
    // For each stream the listed lines come first, then the decoded <name>_base64 bytes, with no
    // newline added.
    for (const auto &[stream, name] : {std::pair{stdout, "stdout"}, std::pair{stderr, "stderr"}}) {
        for (const json &item : response.value(name, json::array()))
            print_line(stream, item);
        const std::string raw = response.value(std::string(name) + "_base64", std::string());
        write_all(stream, QByteArray::fromBase64(QByteArray::fromStdString(raw)));
    }
    // exit sets the process exit code, which is 0 when absent.
    return response.value("exit", 0);
}

struct Purchase {
    QString bundle_id;
    QString name;
    QString version;
};

// The demo account owns the simulated iPhone's cloud records (tests/devsim/demo.json) under
// their App Store ids, so installing one from the library turns the record into an app.
const QMap<QString, Purchase> DEMO_PURCHASES{
    {u"1094591345"_s, {u"com.nianticlabs.pokemongo"_s, u"Pokémon GO"_s, u"0.323.0"_s}},
    {u"284993459"_s, {u"com.shazam.Shazam"_s, u"Shazam"_s, u"17.12"_s}},
    {u"304878510"_s, {u"com.skype.skype"_s, u"Skype"_s, u"8.129"_s}},
    {u"284882215"_s, {u"com.facebook.Facebook"_s, u"Facebook"_s, u"1.0"_s}},
    {u"398018310"_s, {u"com.aviasales.Aviasales"_s, u"Авиасейлс"_s, u"7.40"_s}},
};

// Any other id or bundle id gets a generic app.
QList<fake_ipa::Entry> demo_app(const Call &call) {
    // parse guarantees exactly one of --app-id and --bundle-identifier, so an empty app id means a
    // bundle id was given.
    const QString app_id = call.options.value(u"--app-id"_s);
    if (app_id.isEmpty()) {
        const QString bundle_id = call.options.value(u"--bundle-identifier"_s);
        return fake_ipa::app_entries(u"Demo"_s + bundle_id, bundle_id);
    }
    const auto bought = DEMO_PURCHASES.constFind(app_id);
    // An unknown numeric id gets a generated bundle id that ends in that id.
    if (bought == DEMO_PURCHASES.cend())
        return fake_ipa::app_entries(u"Demo"_s + app_id, u"com.halcyrix.demo.app"_s + app_id);
    return fake_ipa::app_entries(u"App"_s, bought->bundle_id, bought->name, bought->version);
}

// The demo account: any e-mail and password; one request for the code "123456".
int answer_as_demo(const Call &call) {
    // Login state persists between runs in a temporary-folder file named after the user id; a
    // stored email means logged in.
    const QString state_path =
        QDir::temp().filePath(u"halcyrix-fake-ipatool-demo-%1.json"_s.arg(::getuid()));
    json state = read_json(state_path).value_or(json::object());
    // Failures print a JSON error line on standard output, not standard error, and exit 1.
    const auto fail = [](const std::string &error) {
        print_line(stdout, log_object({{"error", error}, {"level", "error"}, {"success", false}}));
        return 1;
    };
    const std::string email = state.value("email", std::string());

    if (call.command == u"auth info"_s) {
        if (email.empty())
            return fail("failed to get account: item could not be found in the keyring");
        print_line(
            stdout,
            log_object(
                {{"email", email}, {"level", "info"}, {"name", "Demo User"}, {"success", true}}));
        return 0;
    }
    if (call.command == u"auth login"_s) {
        // Without a code the login only prints the prompt and exits 0, storing nothing, so the
        // caller must run it again with --auth-code.
        if (!call.options.contains(u"--auth-code"_s)) {
            print_line(stdout,
                       log_object({{"level", "info"},
                                   {"message", "2FA code is required; run the command again "
                                               "and supply a code using the `--auth-code` flag"}}));
            return 0;
        }
        if (call.options.value(u"--auth-code"_s) != u"123456"_s)
            return fail("authentication failed: the verification code is wrong (demo: 123456)");
        state["email"] = call.options.value(u"--email"_s).toStdString();
        write_json(state_path, state);
        print_line(stdout, log_object({{"email", state["email"]},
                                       {"level", "info"},
                                       {"name", "Demo User"},
                                       {"success", true}}));
        return 0;
    }
    if (call.command == u"auth revoke"_s) {
        // Revoking deletes the state file, so the next auth info or download fails as logged out.
        QFile::remove(state_path);
        print_line(stdout, log_object({{"level", "info"}, {"success", true}}));
        return 0;
    }
    // Only download reaches here, since parse accepts four commands; it needs an earlier
    // successful login.
    if (email.empty())
        return fail("failed to get account: item could not be found in the keyring");
    const QString output = call.options.value(u"--output"_s);
    if (!fake_ipa::write_zip(output, demo_app(call)))
        return fail("failed to write " + output.toStdString());
    print_line(
        stdout,
        log_object({{"level", "info"}, {"output", output.toStdString()}, {"success", true}}));
    return 0;
}

} // namespace

// Every usage error, from parsing or from a scenario, ends with exit code 2 and a JSON error line
// on standard error.
int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments().mid(1);
    record(args);
    try {
        const Call call = parse(args);
        const QString scenario = qEnvironmentVariable("FAKE_IPATOOL_SCENARIO");
        // FAKE_IPATOOL_SCENARIO chooses between the file-driven answers and the built-in demo
        // account.
        return scenario.isEmpty() ? answer_as_demo(call)
                                  : answer_from_scenario(scenario, call, args);
    } catch (const Usage &usage) {
        print_line(stderr, log_object({{"error", "fake ipatool: " + usage.why.toStdString()},
                                       {"level", "error"},
                                       {"success", false}}));
        return 2;
    }
}
