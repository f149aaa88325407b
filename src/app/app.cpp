/*
 * Builds the main window on top of app_legacy::App: a fixed-width sidebar with brand, page
 * buttons, motion setting, device card and login badge, and a main area holding a pages container
 * above a status bar with a progress bar. The constructor's order matters: fonts exist before
 * widgets use them, the main area creates _pages_container before the three page builders fill it,
 * and tables are styled only after those builders have run. Switching pages hides every other
 * scroll frame and slides the chosen one in from the right in timed steps that share
 * _page_after_id with resize handling. One event filter on the root, the pages container and
 * several entries handles close, resize, single-file drops, email typing and Escape in the cloud
 * search, and passes everything else to the base filter.
 */
#include "app.h"

#include "app_search.h"
#include "palette.h"
#include "paths.h"
#include "qt_dialogs.h"
#include "ui_motion.h"
#include "ui_parts.h"
#include "ui_preferences.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>

using namespace Qt::StringLiterals;

namespace app {
namespace {

// The sidebar width is fixed, so only the main area grows when the window is resized.
constexpr int SIDEBAR_WIDTH = 230;
constexpr int STATUS_BAR_HEIGHT = 36;
constexpr int PAGES_MARGIN = 24;
// A slide starts 24 px to the right and takes 14 steps 16 ms apart, so the page reaches its final
// place after about 14 × 16 = 224 ms.
constexpr int SLIDE_OFFSET = 24;
constexpr int SLIDE_STEPS = 14;
constexpr int SLIDE_INTERVAL_MS = 16;

// The label shows every write; once the window is gone, writes go nowhere.
void bind(QLabel *label, app_legacy::StringVar &var) {
    var.on_write([label = QPointer<QLabel>(label)](const QString &text) {
        if (label)
            label->setText(text);
    });
}

// A dialogs object passed in the options takes precedence; otherwise real Qt dialogs are created
// with the root window as their parent.
std::shared_ptr<app_legacy::Dialogs> dialogs_for(QWidget *root, const Options &options) {
    if (options.dialogs)
        return options.dialogs;
    return std::make_shared<QtDialogs>(root);
}

} // namespace

// Keys are the only states _set_login_badge accepts; it looks them up with at(), so any other
// state string throws std::out_of_range.
const std::map<QString, App::BadgeColors> App::_LOGIN_BADGE_COLORS = {
    {u"out"_s, {FIELD, TEXT2, u"Вход в Apple ID не выполнен"_s}},
    {u"in"_s, {ACCENT_DARK, SUCCESS, u"Вход в Apple ID выполнен"_s}},
    {u"pending"_s, {u"#2C2818"_s, WARNING, u"Проверяем Apple ID…"_s}},
};

App::App(QWidget *root_window, Options options)
    : app_legacy::App(root_window, options.store_available, dialogs_for(root_window, options)) {
    // An explicit value in the options overrides the saved preference; only when it is unset is
    // the stored setting read.
    animations_enabled = options.animations_enabled ? *options.animations_enabled
                                                    : ui_preferences::load_animations_enabled();
    _init_motion();
    _auto_refresh_ms = options.auto_refresh_ms;
    saved_account_email_ = std::move(options.saved_account_email);
    launch_installer_ = std::move(options.launch_installer);
    update_close_ms_ = options.update_close_ms;

    root->setObjectName(u"root"_s);
    root->setWindowTitle(u"Halcyrix " HALCYRIX_VERSION u" — iPhone App Installer"_s);
    root->resize(1260, 820);
    root->setMinimumSize(1100, 700);
    // Closing must not delete the root widget, because App keeps using it after the close event
    // has been handled.
    root->setAttribute(Qt::WA_DeleteOnClose, false);
    root->setStyleSheet(ui::window_style_sheet());

    // A missing or unreadable icon file leaves _window_icon empty and the window keeps the default
    // icon.
    const QPixmap icon(paths::resource_path({u"assets"_s, u"Halcyrix.png"_s}));
    if (!icon.isNull()) {
        _window_icon = QIcon(icon);
        QApplication::setWindowIcon(*_window_icon);
        root->setWindowIcon(*_window_icon);
    }

    _create_fonts();
    // Any write to device_var refreshes the sidebar device card, so device state only needs to be
    // stored in that variable.
    device_var.on_write([this](const QString &) { _update_sidebar_device(); });

    auto *layout = ui::hbox(root);
    _build_sidebar(root);
    // _build_sidebar does not return its frame, so the frame is found again by the object name it
    // was given.
    layout->addWidget(root->findChild<QFrame *>(u"sidebar"_s));
    layout->addWidget(_build_main_area(root), 1);

    // The page builders place their pages inside _pages_container, so they must run after
    // _build_main_area has created it.
    _build_install_page(_pages_container);
    _build_cloud_page(_pages_container);
    _build_apple_page(_pages_container);
    _style_treeviews();

    // Without the store module the store controls are disabled and the badge stays in the pending
    // colours, showing the reason instead of the default text.
    if (store_available()) {
        _set_login_badge(u"out"_s);
    } else {
        _disable_store_controls();
        _set_login_badge(u"pending"_s, u"Apple ID: модуль App Store недоступен"_s);
    }
    _apply_initial_sign_in();

    // _current_page is still unset at this point, so this call is not skipped as a repeat and the
    // install page is shown.
    _show_page(u"install"_s);
    // Filters are installed only after the pages exist, because eventFilter compares the watched
    // object against their widgets.
    root->installEventFilter(this);
    _pages_container->installEventFilter(this);
    _start_motion(true);
    _schedule_reflow();
    _schedule_auto_refresh();
}

App::~App() {
    // Marks closing first, so closing() is already true for any slide step or handler that still
    // runs during teardown.
    _mark_closing();
}

void App::_create_fonts() {
    font = ui::make_font(13);
    font_small = ui::make_font(11);
    font_title = ui::make_font(26, true);
    font_btn = ui::make_font(12);
    font_btn_bold = ui::make_font(12, true);
    font_card = ui::make_font(17, true);
    font_badge = ui::make_font(10);
}

void App::_build_sidebar(QWidget *parent) {
    auto *sidebar = new QFrame(parent);
    sidebar->setObjectName(u"sidebar"_s);
    sidebar->setFixedWidth(SIDEBAR_WIDTH);
    auto *column = ui::vbox(sidebar);

    auto *brand = new QWidget(sidebar);
    auto *brand_row = ui::hbox(brand, {16, 24, 16, 24}, 12);
    brand_logo = new QLabel(u"H"_s, brand);
    brand_logo->setFixedSize(38, 38);
    brand_logo->setAlignment(Qt::AlignCenter);
    brand_logo->setFont(ui::make_font(19, true));
    brand_logo->setStyleSheet(
        u"background: %1; color: %2; border-radius: 10px;"_s.arg(ACCENT, ON_ACCENT));
    brand_row->addWidget(brand_logo);
    auto *names = new QWidget(brand);
    auto *names_column = ui::vbox(names, {}, 2);
    names_column->addStretch(1);
    names_column->addWidget(ui::label(names, u"Halcyrix"_s, TEXT, ui::make_font(17, true)));
    names_column->addWidget(
        ui::label(names, u"IPHONE APP INSTALLER"_s, TEXT3, ui::make_font(10, true)));
    names_column->addStretch(1);
    brand_row->addWidget(names, 1);
    column->addWidget(brand);

    auto *caption = ui::label(sidebar, u"РАЗДЕЛЫ"_s, TEXT3, ui::make_font(10, true));
    caption->setContentsMargins(24, 0, 24, 8);
    column->addWidget(caption);

    auto *nav = new QWidget(sidebar);
    auto *nav_column = ui::vbox(nav, {12, 0, 12, 0}, 0);
    // Each key is used both for _nav_buttons and as the argument to _show_page, so it must match a
    // key of _pages or the click does nothing.
    const std::pair<QString, QString> pages[] = {{u"install"_s, u"↗   Установка"_s},
                                                 {u"cloud"_s, u"▦   Медиатека"_s},
                                                 {u"apple"_s, u"●   Apple ID"_s}};
    for (const auto &[key, caption_text] : pages) {
        auto *button = new QPushButton(caption_text, nav);
        button->setFont(font);
        button->setFixedHeight(46);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::NoFocus);
        nav_column->addSpacing(3);
        nav_column->addWidget(button);
        nav_column->addSpacing(3);
        connect(button, &QPushButton::clicked, this, _ui([this, key] { _show_page(key); }));
        _nav_buttons[key] = button;
    }
    column->addWidget(nav);
    column->addStretch(1);

    auto *bottom = new QWidget(sidebar);
    auto *bottom_column = ui::vbox(bottom, {12, 12, 12, 12}, 8);
    bottom_column->addWidget(_build_motion_setting(bottom));
    bottom_column->addSpacing(4);
    auto *device_box = ui::rounded_frame(bottom, CARD, LINE, 14);
    auto *device_row = ui::hbox(device_box, {8, 8, 0, 8}, 4);
    auto *glyph = ui::label(device_box, u"▯"_s, TEXT2, ui::make_font(22));
    glyph->setFixedWidth(30);
    glyph->setAlignment(Qt::AlignCenter);
    device_row->addWidget(glyph);
    auto *texts = new QWidget(device_box);
    auto *texts_column = ui::vbox(texts, {}, 2);
    auto *name_line = ui::label(texts, {}, TEXT, ui::make_font(10, true));
    auto *detail_line = ui::label(texts, {}, TEXT3, ui::make_font(10));
    texts_column->addWidget(name_line);
    texts_column->addWidget(detail_line);
    device_row->addWidget(texts, 1);
    // Binding happens before the first set, so the initial texts reach the labels.
    bind(name_line, sidebar_dev_name_var);
    bind(detail_line, sidebar_dev_detail_var);
    sidebar_dev_name_var.set(u"iPhone не подключён"_s);
    sidebar_dev_detail_var.set(u"Подключите по USB"_s);
    bottom_column->addWidget(device_box);

    // This initial text is replaced as soon as the constructor calls _set_login_badge.
    login_badge_side = new QLabel(u"Apple ID: вход не выполнен"_s, bottom);
    login_badge_side->setFont(font_badge);
    login_badge_side->setFixedHeight(28);
    bottom_column->addWidget(login_badge_side);
    column->addWidget(bottom);
}

QWidget *App::_build_main_area(QWidget *parent) {
    auto *main_area = new QWidget(parent);
    main_area->setObjectName(u"mainArea"_s);
    main_area->setAttribute(Qt::WA_StyledBackground);
    auto *column = ui::vbox(main_area);

    // Pages inside the container are positioned by hand in _place_page, which is what lets them
    // slide horizontally.
    _pages_container = new QWidget(main_area);
    auto *pages_holder = new QWidget(main_area);
    ui::vbox(pages_holder, {PAGES_MARGIN, PAGES_MARGIN, PAGES_MARGIN, PAGES_MARGIN})
        ->addWidget(_pages_container);
    column->addWidget(pages_holder, 1);

    auto *status_bar = new QFrame(main_area);
    status_bar->setObjectName(u"statusBar"_s);
    status_bar->setFixedHeight(STATUS_BAR_HEIGHT);
    auto *row = ui::hbox(status_bar, {12, 0, 12, 0});
    status_dot = ui::label(status_bar, u"●"_s, ACCENT, ui::make_font(10));
    status_dot->setFixedWidth(20);
    row->addWidget(status_dot);
    status_label = ui::label(status_bar, {}, TEXT2, ui::make_font(10));
    // A minimum width of 1 lets a long status message be cut off instead of widening the window.
    status_label->setMinimumWidth(1);
    row->addWidget(status_label, 1);
    progress = new QProgressBar(status_bar);
    progress->setObjectName(u"progress"_s);
    progress->setFixedSize(150, 5);
    progress->setTextVisible(false);
    // A range of 0 to 1000 gives the bar per-mille resolution rather than whole percent.
    progress->setRange(0, 1000);
    progress->setValue(0);
    row->addWidget(progress, 0, Qt::AlignVCenter);
    column->addWidget(status_bar);
    bind(status_label, status_var);
    status_var.set(u"Подключите iPhone по USB — Halcyrix найдёт его автоматически."_s);
    return main_area;
}

ui_scroll::VerticalScrollFrame *App::_scroll_page(QWidget *pages) {
    ui_scroll::Options options;
    options.bg_color = BG;
    options.scrollbar_button_color = FIELD_HOVER;
    options.scrollbar_button_hover_color = ACCENT_DARK;
    options.max_content_width = MAX_CONTENT_WIDTH;
    auto *page = new ui_scroll::VerticalScrollFrame(pages, options);
    // Every page starts hidden; _show_page is the only place here that shows one.
    page->outer()->hide();
    return page;
}

void App::_page_header(QWidget *parent, const QString &title, const QString &subtitle) {
    auto *header = new QWidget(parent);
    auto *row = ui::hbox(header, {0, 0, 0, 16}, 12);
    auto *texts = new QWidget(header);
    auto *column = ui::vbox(texts, {}, 4);
    column->addWidget(ui::label(texts, title, TEXT, font_title));
    column->addWidget(ui::label(texts, subtitle, TEXT2, font_small, true));
    row->addWidget(texts, 1);
    auto *chip = new QLabel(u"●  Система готова"_s, header);
    chip->setFont(ui::make_font(10));
    chip->setStyleSheet(
        u"QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 10px;"
        u" padding: 8px 12px; }"_s.arg(SUCCESS, CARD, LINE));
    row->addWidget(chip, 0, Qt::AlignTop);
    // The parent must already have a layout; the header is appended after anything already in it.
    parent->layout()->addWidget(header);
}

// Returns the card's empty body for the caller to fill. The parent's layout must be a QBoxLayout,
// and expand gives the card stretch 1 so it takes the leftover height.
QWidget *App::_card(QWidget *parent, const QString &title, const QString &subtitle, bool expand) {
    auto *card = ui::rounded_frame(parent, CARD, LINE, 14);
    auto *column = ui::vbox(card);
    auto *heading = new QWidget(card);
    auto *heading_column = ui::vbox(heading, {16, 16, 16, 12}, 3);
    heading_column->addWidget(ui::label(heading, title, TEXT, font_card));
    if (!subtitle.isEmpty())
        heading_column->addWidget(ui::label(heading, subtitle, TEXT3, ui::make_font(10), true));
    column->addWidget(heading);
    auto *body = new QWidget(card);
    body->setObjectName(u"cardBody"_s);
    column->addWidget(body, 1);
    column->setContentsMargins(0, 0, 0, 0);
    body->setContentsMargins(16, 0, 16, 16);

    auto *box = qobject_cast<QBoxLayout *>(parent->layout());
    box->addWidget(card, expand ? 1 : 0);
    // A fixed 12 px gap follows each card, the last one included.
    box->addSpacing(12);
    return body;
}

void App::_apply_nav_state(const QString &name) {
    for (const auto &[key, button] : _nav_buttons) {
        const bool active = key == name;
        // Each call restyles every button: only the active one gets the accent fill, accent text
        // and a 1 px border; the others get a transparent fill and a 0 px border.
        button->setStyleSheet(
            u"QPushButton { text-align: left; padding: 0 14px; border-radius: 10px;"
            u" background: %1; color: %2; border: %3px solid %4; }"
            u"QPushButton:hover { background: %5; }"_s
                .arg(active ? ACCENT_DARK : u"transparent"_s, active ? ACCENT : TEXT2)
                .arg(active ? 1 : 0)
                .arg(active ? NAV_ACTIVE_BORDER : SIDEBAR,
                     active ? NAV_ACTIVE_HOVER : FIELD_HOVER));
    }
}

void App::_place_page(ui_scroll::VerticalScrollFrame *page, int x_offset) {
    // The page always has the container's full size; a positive offset shifts it right and the
    // container clips the overflow.
    page->outer()->setGeometry(x_offset, 0, _pages_container->width(), _pages_container->height());
}

void App::_show_page(const QString &name) {
    const auto found = _pages.find(name);
    // An unknown name, or the page already shown, is ignored, so clicking the active button does
    // not restart its slide.
    if (found == _pages.end() || _current_page == name)
        return;
    // Drops any pending slide step of the previous page before another one starts.
    _cancel_after(_page_after_id);
    for (const auto &[key, page] : _pages) {
        if (key != name) {
            page->outer()->hide();
            page->set_scroll_active(false);
        }
    }
    ui_scroll::VerticalScrollFrame *page = found->second;
    _current_page = name;
    page->set_scroll_active(true);
    _apply_nav_state(name);
    page->outer()->show();
    // A hidden page is not laid out: its wrap widths are measured once it shows.
    _schedule_reflow();
    // Without animation, or while closing, the page goes straight to offset 0 and no timer is
    // started.
    if (!animations_enabled || closing()) {
        _place_page(page, 0);
        return;
    }
    _place_page(page, SLIDE_OFFSET);
    // The page is raised so that during the slide it is drawn above the hidden siblings.
    page->lift();
    _slide_step(name, 0);
}

void App::_slide_step(const QString &name, int step) {
    // A step scheduled for a page that is no longer current stops here, so an interrupted slide
    // never moves the new page.
    if (_current_page != name)
        return;
    if (closing() || !animations_enabled) {
        _cancel_after(_page_after_id);
        return;
    }
    ui_scroll::VerticalScrollFrame *page = _pages.at(name);
    // The final step places the page at exactly 0, without going through the easing and rounding.
    if (step >= SLIDE_STEPS) {
        _place_page(page, 0);
        return;
    }
    const double eased = ui_motion::ease_out_cubic(static_cast<double>(step) / SLIDE_STEPS);
    _place_page(page, static_cast<int>(std::nearbyint(SLIDE_OFFSET * (1.0 - eased))));
    // Rescheduling through the same _page_after_id keeps at most one step pending, and lets
    // _show_page and the resize filter detect a running slide.
    _after(_page_after_id, SLIDE_INTERVAL_MS, [this, name, step] { _slide_step(name, step + 1); });
}

void App::_style_treeviews() {
    const QString sheet = ui::table_style_sheet();
    for (app_legacy::AppTable *table : {tree, cloud_tree}) {
        table->setStyleSheet(sheet);
        table->setFont(ui::make_font(12));
        table->header()->setFont(ui::make_font(10, true));
        table->setFrameShape(QFrame::NoFrame);
        table->set_row_height(36);
    }
}

void App::_set_login_badge(const QString &state, const QString &text) {
    const BadgeColors &colors = _LOGIN_BADGE_COLORS.at(state);
    const QString shown = text.isEmpty() ? colors.default_text : text;
    const QString sheet =
        u"QLabel { background: %1; color: %2; border-radius: 10px; padding: 0 8px; }"_s.arg(
            colors.fill, colors.text);
    login_badge->setText(shown);
    login_badge->setStyleSheet(sheet);
    // The side badge always begins with "Apple ID". For example, "Вход в Apple ID выполнен" is
    // shown there as "Apple ID: Вход в Apple ID выполнен", while "Apple ID: модуль App Store
    // недоступен" is shown unchanged.
    login_badge_side->setText(shown.startsWith(u"Apple ID"_s) ? shown : u"Apple ID: "_s + shown);
    login_badge_side->setStyleSheet(sheet);
}

void App::_replace_app_rows(app_legacy::AppTable *table,
                            const std::vector<app_legacy::AppRow> &rows) {
    // Cloud rows are kept whole in a cache and always reach the table through the filter; rows for
    // other tables go straight to the base class.
    if (table == cloud_tree) {
        _cloud_apps_cache = rows;
        // Folded within the refresh, not on the first key typed after it.
        app_search::prepare(_cloud_apps_cache);
        _apply_cloud_filter();
        return;
    }
    app_legacy::App::_replace_app_rows(table, rows);
}

void App::_apply_cloud_filter() {
    if (!cloud_tree)
        return;
    const std::vector<size_t> hits =
        app_search::matching_rows(_cloud_apps_cache, cloud_search_var.get());
    // With every row kept the cache goes in as it is: no copy of thousands of rows per key.
    if (hits.size() == _cloud_apps_cache.size())
        app_legacy::App::_replace_app_rows(cloud_tree, _cloud_apps_cache);
    else
        app_legacy::App::_replace_app_rows(cloud_tree,
                                           app_search::rows_at(_cloud_apps_cache, hits));
    // For example, 3 matches out of a cache of 120 rows shows "Показано: 3 из 120".
    cloud_count_var.set(u"Показано: %1 из %2"_s.arg(hits.size()).arg(_cloud_apps_cache.size()));
}

void App::_clear_cloud_search() {
    cloud_search_var.set({});
    // Focus returns to the search entry so the user can type a new query at once.
    cloud_search_entry->setFocus();
}

void App::_connect(QPushButton *button, void (App::*action)()) {
    // The member action is called through _ui, like the page buttons and the event-filter
    // handlers.
    connect(button, &QPushButton::clicked, this, _ui([this, action] { (this->*action)(); }));
}

QPushButton *App::_button(QWidget *parent, const QString &text, const QString &kind, int width,
                          int height, void (App::*action)()) {
    auto *button = new QPushButton(text, parent);
    button->setProperty("kind", kind);
    // Only the "primary" and "banner" kinds get the bold button font; a width of 0 or less leaves
    // the width free; a null action leaves the button unconnected.
    button->setFont(kind == u"primary"_s || kind == u"banner"_s ? font_btn_bold : font_btn);
    button->setFixedHeight(height);
    if (width > 0)
        button->setFixedWidth(width);
    button->setCursor(Qt::PointingHandCursor);
    if (action)
        _connect(button, action);
    return button;
}

std::optional<QPixmap> App::_load_icloud_icon(int size) {
    const QPixmap image(paths::resource_path({u"assets"_s, u"icloud.png"_s}));
    // Returns nullopt when the image cannot be loaded; otherwise the image is scaled to fit a size
    // × size square, keeping its aspect ratio.
    if (image.isNull())
        return std::nullopt;
    return image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

bool App::_accepts_drop(const QEvent *event, QString *path) const {
    // No drop is offered while an operation is busy.
    if (_busy)
        return false;
    // Drag-enter, drag-move and drop events all derive from QDropEvent, so this cast holds for the
    // three event types eventFilter passes in.
    const QMimeData *mime = static_cast<const QDropEvent *>(event)->mimeData();
    // Accepts exactly one URL, and it must be a local file; several files or a remote URL are
    // refused.
    if (!mime || !mime->hasUrls() || mime->urls().size() != 1 ||
        !mime->urls().front().isLocalFile())
        return false;
    const QString local = mime->urls().front().toLocalFile();
    // Directories and missing paths are refused, because only regular files pass isFile().
    if (!QFileInfo(local).isFile())
        return false;
    // Callers that only test the drag pass null; for a drop the absolute path is returned with
    // native separators.
    if (path)
        *path = QDir::toNativeSeparators(QFileInfo(local).absoluteFilePath());
    return true;
}

bool App::eventFilter(QObject *watched, QEvent *event) {
    if (watched == root && event->type() == QEvent::Close) {
        // _on_close runs only once, because once closing() is set later close events skip it;
        // returning false lets the close proceed.
        if (!closing())
            _ui([this] { _on_close(); })();
        return false;
    }
    if (watched == root && event->type() == QEvent::Resize)
        _on_root_configure(static_cast<QResizeEvent *>(event)->size());
    // While a slide step is pending the page is left alone so the slide can finish; otherwise the
    // current page is stretched again to the new container size at offset 0.
    if (watched == _pages_container && event->type() == QEvent::Resize && _current_page) {
        if (!_page_after_id)
            _place_page(_pages.at(*_current_page), 0);
        return false;
    }
    if (watched == ipa_entry || watched == _ipa_card) {
        // Drag and drop events are consumed even when refused, so the entry's own drop handling
        // never runs and only a single regular file can reach ipa_var.
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto *drag = static_cast<QDropEvent *>(event);
            if (_accepts_drop(event, nullptr))
                drag->acceptProposedAction();
            else
                drag->ignore();
            return true;
        }
        case QEvent::Drop: {
            QString path;
            if (_accepts_drop(event, &path)) {
                static_cast<QDropEvent *>(event)->acceptProposedAction();
                _ui([this, path] { ipa_var.set(path); })();
            }
            return true;
        }
        default:
            break;
        }
    }
    // Any key release in the email entry counts as a manual edit, including keys that do not
    // change the text.
    if (watched == email_entry && event->type() == QEvent::KeyRelease)
        _ui([this] { _mark_email_manual(); })();
    // Escape in the cloud search is consumed after clearing, so it does not reach any other
    // handler.
    if (watched == cloud_search_entry && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
        _ui([this] { _clear_cloud_search(); })();
        return true;
    }
    // Events not handled above go to the base class filter.
    return app_legacy::App::eventFilter(watched, event);
}

} // namespace app
