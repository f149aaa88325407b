// Renders each page of the main window to PNG, wide and narrow, with and without rows, so
// the look can be checked by eye: render_pages [output folder].
#include "app.h"
#include "appearance.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <cstdio>

using namespace Qt::StringLiterals;

namespace {

// Builds count rows by cycling six names; from index 6 on the index is appended to keep names
// distinct. Index 7 gives "Яндекс Карты 7", bundle com.example.app7 and version 8.3.0 (1 + 7 % 9,
// 7 % 4).
std::vector<app_legacy::AppRow> sample_rows(int count) {
    const QString names[] = {u"Telegram"_s, u"Яндекс Карты"_s,    u"Spotify: музыка и подкасты"_s,
                             u"Notion"_s,   u"Сбербанк Онлайн"_s, u"Duolingo"_s};
    std::vector<app_legacy::AppRow> rows;
    for (int i = 0; i < count; ++i) {
        const QString &name = names[i % std::size(names)];
        rows.push_back({name + (i >= 6 ? u" %1"_s.arg(i) : QString()),
                        u"com.example.app%1"_s.arg(i), u"%1.%2.0"_s.arg(1 + i % 9).arg(i % 4)});
    }
    return rows;
}

} // namespace

int main(int argc, char **argv) {
    // The offscreen platform needs no display, so the renderer runs headless; a platform already
    // set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    app::apply_dark_appearance(application);
    // The default folder comes from the build macro HALCYRIX_RENDER_DIR, which must expand to a
    // string literal to join the surrounding literals.
    const QString folder =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : u"" HALCYRIX_RENDER_DIR ""_s;
    // mkpath creates any missing parent folders and succeeds when the folder exists.
    QDir().mkpath(folder);

    const QSize sizes[] = {{1260, 820}, {1100, 700}};
    for (const QSize &size : sizes) {
        // Each size is rendered twice, first with the empty window, then with sample rows, giving
        // four window states.
        for (const bool with_rows : {false, true}) {
            app::Options options;
            // Animations are off so each grab shows the final state rather than a frame
            // mid-transition.
            options.animations_enabled = false;
            options.store_available = with_rows;
            if (with_rows)
                options.saved_account_email = [] { return u"user@example.com"_s; };
            auto *root = new QWidget;
            // A fresh window per state, so rows and busy state from one pass never reach the next.
            app::App window(root, options);
            root->resize(size);
            root->show();
            if (with_rows) {
                window._replace_app_rows(window.tree, sample_rows(24));
                window._replace_app_rows(window.cloud_tree, sample_rows(9));
                // Selecting row 1 puts the selected-row colours into the picture.
                window.tree->selectionModel()->select(window.tree->rows_model()->index(1, 0),
                                                      QItemSelectionModel::ClearAndSelect |
                                                          QItemSelectionModel::Rows);
                window.device_combo->addItem(u"iPhone Анны · iPhone 15 Pro · iOS 17.5"_s);
                window.device_var.set(window.device_combo->itemText(0));
                window.ipa_var.set(u"/home/user/Загрузки/Telegram_10.14.ipa"_s);
                window.status_var.set(u"Установка: 37%"_s);
                // Busy at 37 percent shows the progress bar and busy look alongside the status
                // text set above.
                window._set_busy(true);
                window._set_progress(37);
            }
            for (const QString &page : {u"install"_s, u"cloud"_s, u"apple"_s}) {
                window._show_page(page);
                // The wait lets layout and paint events run before the grab; without it the image
                // may show an unlaid-out window.
                QTest::qWait(50);
                // For example, folder out, page cloud, the wide size and rows give
                // out/cloud-1260x820-rows.png.
                const QString file = u"%1/%2-%3x%4-%5.png"_s.arg(folder, page)
                                         .arg(size.width())
                                         .arg(size.height())
                                         .arg(with_rows ? u"rows"_s : u"empty"_s);
                // Any image that cannot be written stops the run with exit code 1.
                if (!root->grab().save(file)) {
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
                    return 1;
                }
                std::printf("%s\n", qPrintable(file));
            }
            // The dialog picture is taken only once, for the wide size with rows.
            if (!with_rows || size.width() != 1260)
                continue;
            // A dialog the window owns, to check that it fits the dark look.
            QMessageBox box(QMessageBox::Critical, u"Необработанная ошибка"_s,
                            u"Сбой обработчика\n\nОшибка записана в /home/user/.Halcyrix/app.log"_s,
                            QMessageBox::Ok, root);
            box.show();
            QTest::qWait(50);
            const QString file = folder + u"/dialog-error.png"_s;
            if (!box.grab().save(file))
                return 1;
            std::printf("%s\n", qPrintable(file));
        }
    }
    return 0;
}
