// Library figures of the real window on the offscreen platform:
// - one keystroke in the library search with 20,000 cloud records, from the key press to the
//   list painted again (the filter, the table and the whole window repaint the user sees);
// - a full list refresh from the in-process device simulator into both tables, from the call
//   to both tables filled, the window idle and the library list painted.
// Usage: workflows_bench [keystroke runs per term, default 60] [refresh runs, default 7]
#include "app.h"
#include "app_search.h"
#include "appearance.h"
#include "device.h"
#include "scripted_dialogs.h"
#include "simulator.h"
#include "temp_data_dir.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

constexpr int CLOUD_RECORDS = 20000;
constexpr int INSTALLED_APPS = 500;
// The device layer refuses a Browse answer above 20,000 records, and the cloud listing's
// answer holds the installed apps too: 500 installed + 19,500 cloud is the largest device.
constexpr std::array<int, 2> REFRESH_CLOUD_RECORDS = {2000, 19500};
const QString UDID = u"00008110-000A1C2E3E90801E"_s;

struct Stats {
    double median;
    double p95;
    double max;
};

Stats stats_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(0.95 * static_cast<double>(values.size())));
    return {values[values.size() / 2], values[std::max<size_t>(rank, 1) - 1], values.back()};
}

double ms_since(const QElapsedTimer &clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// CPU time of this thread or of the whole process, which a loaded machine does not stretch.
double cpu_ms(clockid_t which) {
    timespec now{};
    ::clock_gettime(which, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    std::quick_exit(1);
}

// Words of real store titles, Latin and Cyrillic, so terms hit a realistic share of rows.
const std::array<QString, 32> WORDS = {
    u"Photo"_s,      u"Editor"_s,  u"Mail"_s,    u"Music"_s,   u"Video"_s,    u"Maps"_s,
    u"Notes"_s,      u"Weather"_s, u"Fitness"_s, u"Bank"_s,    u"Chess"_s,    u"Racing"_s,
    u"Camera"_s,     u"Scanner"_s, u"Radio"_s,   u"Budget"_s,  u"Calendar"_s, u"Chat"_s,
    u"Puzzle"_s,     u"Travel"_s,  u"Фото"_s,    u"Почта"_s,   u"Музыка"_s,   u"Карты"_s,
    u"Заметки"_s,    u"Погода"_s,  u"Банк"_s,    u"Шахматы"_s, u"Такси"_s,    u"Книги"_s,
    u"Переводчик"_s, u"Доставка"_s};
const std::array<QString, 6> SUFFIXES = {u""_s,    u" Pro"_s,  u" Lite"_s,
                                         u" HD"_s, u" Plus"_s, u" 2"_s};

struct Record {
    QString name;
    QString bundle_id;
    QString version;
};

// Deterministic, varied records: "<word> <word><suffix>", com.<vendor>.<words><n>, x.y.z.
std::vector<Record> make_records(int count, int first) {
    std::vector<Record> records;
    records.reserve(static_cast<size_t>(count));
    quint32 state = 2463534242u;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int i = first; i < first + count; ++i) {
        const QString &a = WORDS[next() % WORDS.size()];
        const QString &b = WORDS[next() % WORDS.size()];
        const QString &suffix = SUFFIXES[next() % SUFFIXES.size()];
        const quint32 vendor = next() % 900;
        records.push_back({a + u' ' + b + suffix,
                           u"com.vendor%1.%2%3.app%4"_s.arg(vendor).arg(a, b).arg(i).toLower(),
                           u"%1.%2.%3"_s.arg(next() % 20).arg(next() % 10).arg(next() % 40)});
    }
    return records;
}

std::vector<app_legacy::AppRow> as_rows(const std::vector<Record> &records) {
    std::vector<app_legacy::AppRow> rows;
    rows.reserve(records.size());
    for (const Record &record : records)
        rows.push_back({record.name, record.bundle_id, record.version});
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return a.name.compare(b.name) < 0; });
    return rows;
}

// Notes each paint of one widget.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget *widget) { widget->installEventFilter(this); }
    bool painted = false;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Runs the event loop until the watched widget has been painted and the paint is done.
void wait_painted(PaintWatch &watch) {
    QElapsedTimer limit;
    limit.start();
    while (!watch.painted) {
        if (limit.elapsed() > 10000)
            fail("the list was never painted");
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// One key: a typed character, or Backspace when `typed` is empty. `fresh`: the records are
// replaced by newly read ones before each key, as a list refresh does.
struct Keystroke {
    const char *label;
    const char *name;
    QString before;
    QString typed;
    QString after;
    bool fresh = false;
};

struct KeystrokeFigures {
    Stats search;   // the search alone over the records, without the window
    Stats filtered; // key press handled: search run and rows in the table
    Stats painted;  // and the window repainted
    Stats cpu;      // CPU time of the UI thread for all of it
    size_t shown;
};

KeystrokeFigures measure_keystroke(app::App &window, PaintWatch &watch, const Keystroke &stroke,
                                   int runs) {
    QLineEdit *entry = window.cloud_search_entry;
    const size_t expected =
        app_search::matching_rows(window._cloud_apps_cache, stroke.after).size();
    std::vector<double> search, filtered, painted, cpu;
    for (int run = 0; run < runs; ++run) {
        const std::vector<app_legacy::AppRow> fresh = stroke.fresh
                                                          ? as_rows(make_records(CLOUD_RECORDS, 0))
                                                          : std::vector<app_legacy::AppRow>();
        const std::vector<app_legacy::AppRow> &searched =
            stroke.fresh ? fresh : window._cloud_apps_cache;
        QElapsedTimer alone;
        alone.start();
        const size_t found = app_search::matching_rows(searched, stroke.after).size();
        search.push_back(ms_since(alone));
        if (found != expected)
            fail("the search gave another count");
        if (entry->text() != stroke.before) {
            watch.painted = false;
            entry->setText(stroke.before);
            wait_painted(watch);
        }
        if (stroke.fresh) {
            watch.painted = false;
            window._replace_app_rows(window.cloud_tree, as_rows(make_records(CLOUD_RECORDS, 0)));
            wait_painted(watch);
        }
        QCoreApplication::processEvents();
        watch.painted = false;
        QElapsedTimer clock;
        const double cpu_start = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
        clock.start();
        if (stroke.typed.isEmpty())
            QTest::keyClick(entry, Qt::Key_Backspace);
        else
            QTest::sendKeyEvent(QTest::Click, entry,
                                static_cast<Qt::Key>(stroke.typed.toUpper().at(0).unicode()),
                                stroke.typed, Qt::NoModifier);
        filtered.push_back(ms_since(clock));
        wait_painted(watch);
        painted.push_back(ms_since(clock));
        cpu.push_back(cpu_ms(CLOCK_THREAD_CPUTIME_ID) - cpu_start);
        if (entry->text() != stroke.after ||
            static_cast<size_t>(window.cloud_tree->rows_model()->rowCount()) != expected)
            fail("the keystroke did not filter the list as expected");
    }
    return {stats_of(search), stats_of(filtered), stats_of(painted), stats_of(cpu), expected};
}

std::string scenario(int cloud_records) {
    devsim::json apps = devsim::json::array();
    for (const Record &record : make_records(cloud_records, 0))
        apps.push_back({{"CFBundleIdentifier", record.bundle_id.toStdString()},
                        {"ApplicationType", "User"},
                        {"CFBundleDisplayName", record.name.toStdString()},
                        {"CFBundleShortVersionString", record.version.toStdString()},
                        {"IsPlaceholder", true},
                        {"IsDemotedApp", true}});
    for (const Record &record : make_records(INSTALLED_APPS, CLOUD_RECORDS))
        apps.push_back({{"CFBundleIdentifier", record.bundle_id.toStdString()},
                        {"ApplicationType", "User"},
                        {"CFBundleDisplayName", record.name.toStdString()},
                        {"CFBundleShortVersionString", record.version.toStdString()},
                        {"CFBundleVersion", "1"}});
    devsim::json device = {
        {"udid", UDID.toStdString()}, {"name", "iPhone"}, {"paired", true}, {"apps", apps}};
    return devsim::json{{"devices", devsim::json::array({device})}}.dump();
}

// Runs the event loop until the window is idle again; the result arrives as a posted event.
// Sleeps while waiting (the timer only bounds each sleep), leaving the cores to the threads
// that read the device.
void wait_idle(const app::App &window) {
    QTimer wake;
    wake.start(1000);
    QElapsedTimer limit;
    limit.start();
    while (window.busy()) {
        if (limit.elapsed() > 60000)
            fail("the window stayed busy");
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

struct RefreshFigures {
    Stats total;  // call to both tables filled, idle and painted
    Stats cpu;    // CPU time of every thread meanwhile, the simulated iPhone's included
    Stats device; // the same reads on this thread, without the window
    Stats apply;  // both tables given the rows read, on the UI thread
};

RefreshFigures measure_refresh(app::App &window, PaintWatch &watch, int cloud_records, int runs) {
    std::vector<double> totals, cpus, reads, applies;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock;
        const double cpu_start = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
        clock.start();
        window._refresh_all_lists(false, false);
        if (!window.busy())
            fail("the refresh did not start");
        wait_idle(window);
        wait_painted(watch);
        totals.push_back(ms_since(clock));
        cpus.push_back(cpu_ms(CLOCK_PROCESS_CPUTIME_ID) - cpu_start);
        if (window.tree->rows_model()->rowCount() != INSTALLED_APPS ||
            window.cloud_tree->rows_model()->rowCount() != cloud_records)
            fail("the refresh did not fill both tables");

        clock.restart();
        {
            const auto connection = device::connect(UDID);
            const auto installed = device::list_user_apps(*connection);
            const auto cloud = device::list_cloud_apps(*connection);
            if (installed.size() != INSTALLED_APPS || cloud.size() != size_t(cloud_records))
                fail("the device read returned other counts");
        }
        reads.push_back(ms_since(clock));

        const std::vector<app_legacy::AppRow> installed = window.tree->rows();
        const std::vector<app_legacy::AppRow> cloud = window._cloud_apps_cache;
        clock.restart();
        window._replace_app_rows(window.tree, installed);
        window._replace_app_rows(window.cloud_tree, cloud);
        applies.push_back(ms_since(clock));
    }
    return {stats_of(totals), stats_of(cpus), stats_of(reads), stats_of(applies)};
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    const int keystroke_runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const int refresh_runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    testsupport::TempDataDir data;
    QApplication application(argc, argv);
    app::apply_dark_appearance(application);
    device::load(QStringLiteral(HALCYRIX_DEVICE_ADAPTER));
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    app::Options options;
    options.animations_enabled = false;
    options.auto_refresh_ms = 24 * 3600 * 1000;
    options.dialogs = std::make_shared<testsupport::ScriptedDialogs>();
    auto *root = new QWidget;
    app::App window(root, options);
    root->resize(1280, 820);
    root->show();
    window._show_page(u"cloud"_s);
    QCoreApplication::processEvents();
    PaintWatch watch(window.cloud_tree->viewport());

    window._replace_app_rows(window.cloud_tree, as_rows(make_records(CLOUD_RECORDS, 0)));
    wait_painted(watch);
    window.cloud_search_entry->setFocus();
    const std::array<Keystroke, 6> strokes = {{
        {"one letter", "one_letter", u""_s, u"к"_s, u"к"_s},
        {"every row", "every_row", u""_s, u"m"_s, u"m"_s}, // "com." is in each bundle id
        {"two words", "two_words", u"photo edi"_s, u"t"_s, u"photo edit"_s},
        {"no match", "no_match", u"qwz"_s, u"y"_s, u"qwzy"_s},
        {"erase to all", "erase_to_all", u"к"_s, {}, u""_s},
        {"after refresh", "after_refresh", u""_s, u"к"_s, u"к"_s, true},
    }};
    std::printf("keystroke in the library search, %d cloud records, %d runs per term "
                "(key press to the list painted; ms):\n",
                CLOUD_RECORDS, keystroke_runs);
    std::vector<KeystrokeFigures> keystrokes;
    for (const Keystroke &stroke : strokes) {
        const KeystrokeFigures figures = measure_keystroke(window, watch, stroke, keystroke_runs);
        keystrokes.push_back(figures);
        std::printf("  %-13s \"%s\" -> \"%s\" (%zu rows shown): search alone median %.2f; "
                    "key handled median %.2f p95 %.2f; painted median %.2f p95 %.2f max %.2f; "
                    "UI thread CPU median %.2f\n",
                    stroke.label, qPrintable(stroke.before), qPrintable(stroke.after),
                    figures.shown, figures.search.median, figures.filtered.median,
                    figures.filtered.p95, figures.painted.median, figures.painted.p95,
                    figures.painted.max, figures.cpu.median);
    }
    window.cloud_search_var.set({});

    // The last step of a refresh writes this status: only paints after it show the new rows.
    window.status_var.on_write([&watch](const QString &text) {
        if (text == u"Списки приложений обновлены."_s)
            watch.painted = false;
    });
    QTemporaryDir dir;
    const std::string socket = QDir(dir.path()).filePath(u"usbmuxd.sock"_s).toStdString();
    std::vector<RefreshFigures> refreshes;
    std::printf("list refresh from the simulator, %d installed apps, %d runs "
                "(call to both tables filled, idle and painted; ms):\n",
                INSTALLED_APPS, refresh_runs);
    for (const int cloud_records : REFRESH_CLOUD_RECORDS) {
        devsim::Simulator sim(devsim::json::parse(scenario(cloud_records)));
        sim.start(socket);
        testsupport::ScopedEnv env("USBMUXD_SOCKET_ADDRESS",
                                   QString::fromStdString(sim.usbmux_address()));
        window.refresh_devices();
        wait_idle(window);
        if (!window._selected_udid())
            fail("the simulated iPhone was not found");
        wait_idle(window);
        const RefreshFigures figures = measure_refresh(window, watch, cloud_records, refresh_runs);
        refreshes.push_back(figures);
        std::printf("  %5d cloud records: total median %.1f max %.1f (CPU of all threads, the "
                    "simulator's included, median %.1f); device read alone median %.1f; both "
                    "tables given the rows median %.1f\n",
                    cloud_records, figures.total.median, figures.total.max, figures.cpu.median,
                    figures.device.median, figures.apply.median);
        sim.stop();
    }

    for (size_t i = 0; i < keystrokes.size(); ++i)
        std::printf("keystroke_%s_median_ms=%.2f keystroke_%s_p95_ms=%.2f "
                    "keystroke_%s_cpu_median_ms=%.2f ",
                    strokes[i].name, keystrokes[i].painted.median, strokes[i].name,
                    keystrokes[i].painted.p95, strokes[i].name, keystrokes[i].cpu.median);
    for (size_t i = 0; i < refreshes.size(); ++i)
        std::printf("refresh_%d_cloud_median_ms=%.1f refresh_%d_cloud_max_ms=%.1f "
                    "refresh_%d_cloud_cpu_median_ms=%.1f ",
                    REFRESH_CLOUD_RECORDS[i], refreshes[i].total.median, REFRESH_CLOUD_RECORDS[i],
                    refreshes[i].total.max, REFRESH_CLOUD_RECORDS[i], refreshes[i].cpu.median);
    std::printf("\n");
    std::fflush(stdout);
    std::quick_exit(0);
}
