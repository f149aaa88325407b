// The three pages of the main window.
#include "app.h"
#include "palette.h"
#include "ui_parts.h"

#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

using namespace Qt::StringLiterals;

namespace app {
namespace {

// Field and variable show the same text whichever side changes.
void bind(QLineEdit *entry, app_legacy::StringVar &var) {
    // The field starts with the variable's current text.
    entry->setText(var.get());
    // The QPointer keeps a write after the field is destroyed from touching it. The equality test
    // avoids rewriting the field's own typing, and outside writes move the cursor to the start so
    // long text shows its beginning.
    var.on_write([entry = QPointer<QLineEdit>(entry)](const QString &text) {
        if (entry && entry->text() != text) {
            entry->setText(text);
            entry->setCursorPosition(0);
        }
    });
    // The field is the connection's context, so the connection ends when the field is destroyed.
    // var is captured by reference and must outlive the field. The equality test stops the write
    // from echoing back.
    QObject::connect(entry, &QLineEdit::textChanged, entry, [&var](const QString &text) {
        if (var.get() != text)
            var.set(text);
    });
}

// One-way binding: the label follows the variable and never writes it.
void bind(QLabel *label, app_legacy::StringVar &var) {
    label->setText(var.get());
    var.on_write([label = QPointer<QLabel>(label)](const QString &text) {
        if (label)
            label->setText(text);
    });
}

// A transparent child that stacks its content; added to `parent`'s layout.
QWidget *stack_in(QWidget *parent, const QMargins &margins, int spacing, int stretch = 0) {
    auto *frame = new QWidget(parent);
    ui::vbox(frame, margins, spacing);
    // The parent must already have a QBoxLayout; the cast gives null for any other layout.
    qobject_cast<QBoxLayout *>(parent->layout())->addWidget(frame, stretch);
    return frame;
}

QLineEdit *make_entry(QWidget *parent, const QFont &font, int height, const QString &placeholder) {
    auto *entry = new QLineEdit(parent);
    entry->setFont(font);
    entry->setFixedHeight(height);
    entry->setPlaceholderText(placeholder);
    return entry;
}

} // namespace

void App::_build_install_page(QWidget *pages) {
    ui_scroll::VerticalScrollFrame *page = _scroll_page(pages);
    // The page is stored under the key "install", as the cloud banner's button shows the "apple"
    // page by its key.
    _pages[u"install"_s] = page;
    ui::vbox(page);
    _page_header(page, u"Установка приложений"_s,
                 u"Подключите iPhone, выберите IPA — остальное сделает Halcyrix"_s);

    _install_workspace = new QWidget(page);
    auto *grid = new QGridLayout(_install_workspace);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 0);
    // These match the wide values _set_compact_layout restores, since GUIDE_WIDTH is also 270.
    grid->setColumnMinimumWidth(1, 270);
    grid->setRowStretch(0, 1);
    page->layout()->addWidget(_install_workspace);
    // Stretch 1 gives the workspace the page's spare height.
    qobject_cast<QBoxLayout *>(page->layout())->setStretchFactor(_install_workspace, 1);

    // _install_left and _install_guide are the two widgets _set_compact_layout moves between
    // cells.
    _install_left = new QWidget(_install_workspace);
    ui::vbox(_install_left);
    grid->addWidget(_install_left, 0, 0);

    QWidget *device_body =
        _card(_install_left, u"01   Подключите iPhone"_s,
              u"Разблокируйте устройство и нажмите «Доверять», если появится запрос."_s);
    auto *device_row = ui::hbox(device_body, {}, 12);
    device_combo = new ui::ChevronComboBox(device_body);
    device_combo->setFont(font);
    device_combo->setFixedHeight(40);
    device_combo->setEditable(false);
    device_combo->setCursor(Qt::PointingHandCursor);
    device_row->addWidget(device_combo, 1);
    refresh_btn =
        _button(device_body, u"Обновить"_s, u"secondary"_s, 125, 40, &App::refresh_devices);
    device_row->addWidget(refresh_btn);
    // The combo follows writes to device_var from elsewhere. If the text is not in the list,
    // findText gives -1 and the selection is cleared.
    device_var.on_write([this](const QString &text) {
        if (!closing() && device_combo->currentText() != text)
            device_combo->setCurrentIndex(device_combo->findText(text));
    });
    // activated fires only on a user choice, so device_var and _on_device_selected react to picks,
    // not to the programmatic changes above.
    connect(device_combo, &QComboBox::activated, this, _ui([this] {
                device_var.set(device_combo->currentText());
                _on_device_selected();
            }));

    QWidget *file_body =
        _card(_install_left, u"02   Выберите IPA-файл"_s,
              u"Файл обрабатывается локально и не загружается на сторонние серверы."_s);
    // The card frame around the body is kept so it can take drops as well as the field.
    _ipa_card = file_body->parentWidget();
    auto *file_row = ui::hbox(file_body, {}, 12);
    ipa_entry = make_entry(file_body, font, 44, u"Перетащите IPA сюда или выберите файл"_s);
    // Read-only: the path changes only through the chooser, a drop or ipa_var.
    ipa_entry->setReadOnly(true);
    bind(ipa_entry, ipa_var);
    file_row->addWidget(ipa_entry, 1);
    choose_btn = _button(file_body, u"Выбрать IPA"_s, u"secondary"_s, 140, 44, &App::choose_ipa);
    install_btn =
        _button(file_body, u"Установить на iPhone  →"_s, u"primary"_s, 190, 44, &App::install);
    file_row->addWidget(choose_btn);
    file_row->addWidget(install_btn);
    // Both the field and its card accept drops, and their events go to App's event filter.
    for (QWidget *target : {static_cast<QWidget *>(ipa_entry), _ipa_card}) {
        target->setAcceptDrops(true);
        target->installEventFilter(this);
    }

    QWidget *apps_body =
        _card(_install_left, u"Установленные приложения"_s,
              u"Приложения, которые сейчас находятся на выбранном iPhone."_s, true);
    auto *apps_column = ui::vbox(apps_body, {}, 12);
    tree = new app_legacy::AppTable(apps_body);
    apps_column->addWidget(tree, 1);
    auto *buttons = new QWidget(apps_body);
    auto *buttons_row = ui::hbox(buttons);
    apps_refresh_btn =
        _button(buttons, u"Обновить список"_s, u"secondary"_s, 150, 36, &App::refresh_apps);
    delete_btn =
        _button(buttons, u"Удалить выбранное"_s, u"danger"_s, 165, 36, &App::uninstall_selected);
    buttons_row->addWidget(apps_refresh_btn);
    buttons_row->addStretch(1);
    buttons_row->addWidget(delete_btn);
    apps_column->addWidget(buttons);

    // The guide is built last and placed in column 1 of the workspace grid.
    _build_install_guide(_install_workspace);
}

void App::_build_install_guide(QWidget *workspace) {
    // The fixed 270 width is the wide state; _set_compact_layout lifts it in compact mode and
    // restores it from GUIDE_WIDTH.
    _install_guide = ui::rounded_frame(workspace, CARD, LINE, 14);
    _install_guide->setFixedWidth(270);
    qobject_cast<QGridLayout *>(workspace->layout())->addWidget(_install_guide, 0, 1);
    auto *column = ui::vbox(_install_guide);

    // Each widget is wrapped in a holder whose layout margins set its padding inside the guide.
    auto add = [column](QWidget *widget, const QMargins &margins) {
        auto *holder = new QWidget(widget->parentWidget());
        ui::vbox(holder, margins)->addWidget(widget);
        column->addWidget(holder);
    };
    add(ui::label(_install_guide, u"КАК УСТАНОВИТЬ"_s, ACCENT, ui::make_font(10, true)),
        {16, 16, 16, 4});
    add(ui::label(_install_guide, u"Четыре простых шага"_s, TEXT, ui::make_font(16, true)),
        {16, 0, 16, 12});

    // Rows of number, title and text drawn as step rows below.
    const std::array<std::array<QString, 3>, 4> steps = {{
        {u"1"_s, u"Подключите iPhone"_s, u"Используйте USB-кабель и разблокируйте экран."_s},
        {u"2"_s, u"Подтвердите доверие"_s, u"Нажмите «Доверять этому компьютеру» на iPhone."_s},
        {u"3"_s, u"Выберите IPA"_s, u"Укажите файл приложения и нажмите «Установить»."_s},
        {u"4"_s, u"Дождитесь 100%"_s,
         u"Не отключайте кабель до сообщения об успешной установке."_s},
    }};
    for (const auto &[number, title, text] : steps) {
        auto *row = new QWidget(_install_guide);
        auto *row_layout = ui::hbox(row, {16, 8, 16, 8}, 8);
        auto *badge = new QLabel(number, row);
        badge->setFixedSize(28, 28);
        badge->setAlignment(Qt::AlignCenter);
        badge->setFont(ui::make_font(10, true));
        badge->setStyleSheet(
            u"background: %1; color: %2; border-radius: 14px;"_s.arg(ACCENT_DARK, ACCENT));
        row_layout->addWidget(badge, 0, Qt::AlignTop);
        auto *texts = new QWidget(row);
        auto *texts_column = ui::vbox(texts, {}, 2);
        texts_column->addWidget(ui::label(texts, title, TEXT, ui::make_font(12, true)));
        auto *step_text = ui::label(texts, text, TEXT3, ui::make_font(10), true);
        texts_column->addWidget(step_text);
        // Padding 68 = row margins 16 + 16, badge 28 and spacing 8. With the guide at 270 the
        // reflowed wrap width is 202.
        _register_wrap(step_text, _install_guide, 68, 190);
        row_layout->addWidget(texts, 1);
        column->addWidget(row);
    }

    auto *warning = ui::rounded_frame(_install_guide, u"#202817"_s, u"#4A5B2A"_s, 14);
    auto *warning_column = ui::vbox(warning, {12, 12, 12, 12}, 8);
    warning_column->addWidget(
        ui::label(warning, u"ВАЖНО · ДРУГОЙ APPLE ID"_s, WARNING, ui::make_font(10, true)));
    auto *instruction = ui::label(
        warning,
        u"Если удалённое приложение раньше было установлено с другого Apple ID:\n\n"
        u"1. На этом iPhone войдите в App Store под тем Apple ID.\n"
        u"2. Один раз установите любое бесплатное приложение из App Store.\n"
        u"3. Вернитесь в Halcyrix и установите нужное приложение — после этого оно должно открыться."_s,
        TEXT2, ui::make_font(10), true);
    warning_column->addWidget(instruction);
    // Padding 48 = holder margins 12 + 12 plus warning padding 12 + 12.
    _register_wrap(instruction, _install_guide, 48, 215);
    warning_column->addSpacing(0);
    auto *account_note = ui::label(
        warning,
        u"Основной iCloud менять не нужно: достаточно учётной записи App Store / «Медиаматериалы и покупки»."_s,
        WARNING, ui::make_font(10, true), true);
    warning_column->addWidget(account_note);
    _register_wrap(account_note, _install_guide, 48, 215);
    add(warning, {12, 12, 12, 8});

    auto *developer_note = ui::label(
        _install_guide,
        u"Если iOS попросит, включите «Режим разработчика» в настройках конфиденциальности и безопасности."_s,
        TEXT3, ui::make_font(10), true);
    // Padding 32 = the holder's left and right margins of 16.
    _register_wrap(developer_note, _install_guide, 32, 225);
    add(developer_note, {16, 0, 16, 16});
    column->addStretch(1);
}

void App::_build_cloud_page(QWidget *pages) {
    ui_scroll::VerticalScrollFrame *page = _scroll_page(pages);
    _pages[u"cloud"_s] = page;
    ui::vbox(page);
    _page_header(page, u"Медиатека"_s,
                 u"Облачные записи с iPhone и установка отсутствующих приложений по App ID"_s);

    // Banner: icon, wrapped text and a button that opens the Apple ID page.
    auto *banner = ui::rounded_frame(page, ACCENT_DARK, u"#2C5735"_s, 14);
    auto *banner_row = ui::hbox(banner, {12, 0, 12, 0}, 0);
    auto *cloud_icon = ui::label(banner, u"☁"_s, ACCENT, ui::make_font(22));
    cloud_icon->setFixedWidth(46);
    cloud_icon->setAlignment(Qt::AlignCenter);
    banner_row->addWidget(cloud_icon);
    auto *texts = new QWidget(banner);
    auto *texts_column = ui::vbox(texts, {0, 12, 0, 12}, 3);
    texts_column->addWidget(
        ui::label(texts, u"Облачные приложения"_s, TEXT, ui::make_font(16, true)));
    auto *info =
        ui::label(texts,
                  u"iPhone показывает только сохранённые на нём облачные записи — это не полная "
                  u"история покупок. "
                  u"Если приложения нет ниже, установите его по ссылке или App ID."_s,
                  TEXT2, ui::make_font(10), true);
    texts_column->addWidget(info);
    // The source is the text column itself, so the width only needs a small padding of 4.
    _register_wrap(info, texts, 4, 570);
    banner_row->addWidget(texts, 1);
    banner_row->addSpacing(12);
    open_apple_btn = _button(banner, u"Открыть Apple ID"_s, u"banner"_s, 135, 34, nullptr);
    connect(open_apple_btn, &QPushButton::clicked, this, _ui([this] { _show_page(u"apple"_s); }));
    banner_row->addWidget(open_apple_btn);
    page->layout()->addWidget(banner);
    qobject_cast<QBoxLayout *>(page->layout())->addSpacing(12);

    QWidget *body = _card(page, u"Сохранено на этом iPhone"_s,
                          u"Halcyrix ищет все placeholder-записи iOS. Полностью удалённые записи "
                          u"добавляются по App ID."_s,
                          true);
    auto *column = ui::vbox(body, {}, 12);

    auto *search = new QWidget(body);
    auto *search_row = ui::hbox(search, {}, 8);
    cloud_search_entry =
        make_entry(search, font, 38, u"Поиск по названию, Bundle ID или версии…"_s);
    bind(cloud_search_entry, cloud_search_var);
    // The filter is reapplied on every write to the search variable, typed or set, except while
    // closing.
    cloud_search_var.on_write([this](const QString &) {
        if (!closing())
            _ui([this] { _apply_cloud_filter(); })();
    });
    cloud_search_entry->installEventFilter(this);
    search_row->addWidget(cloud_search_entry, 1);
    cloud_count_label = ui::label(search, {}, TEXT3, ui::make_font(10));
    cloud_count_label->setFixedWidth(115);
    bind(cloud_count_label, cloud_count_var);
    // The count starts at zero until the first listing fills the table.
    cloud_count_var.set(u"Показано: 0"_s);
    search_row->addWidget(cloud_count_label);
    cloud_clear_btn = _button(search, u"Очистить"_s, u"muted"_s, 82, 38, &App::_clear_cloud_search);
    search_row->addWidget(cloud_clear_btn);
    column->addWidget(search);

    cloud_tree = new app_legacy::AppTable(body);
    column->addWidget(cloud_tree, 1);

    // The buttons are created without positions. _arrange_cloud_actions(false) places them and
    // records their wide widths, and it must run before any compact pass.
    _cloud_actions = new QWidget(body);
    auto *actions = new QGridLayout(_cloud_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    cloud_refresh_btn = _button(_cloud_actions, u"Обновить медиатеку"_s, u"secondary"_s, 170, 38,
                                &App::refresh_cloud_apps);
    cloud_manual_btn = _button(_cloud_actions, u"Нет в списке? По App ID"_s, u"secondary"_s, 190,
                               38, &App::download_install_by_app_id);
    cloud_download_btn = _button(_cloud_actions, u"Скачать IPA на ПК"_s, u"secondary"_s, 180, 38,
                                 &App::download_selected_ipa_to_pc);
    cloud_download_btn->setFont(font_btn_bold);
    cloud_install_btn = _button(_cloud_actions, u"Скачать и установить  →"_s, u"primary"_s, 210, 38,
                                &App::download_install_selected);
    _arrange_cloud_actions(false);
    column->addWidget(_cloud_actions);
}

void App::_build_apple_page(QWidget *pages) {
    ui_scroll::VerticalScrollFrame *page = _scroll_page(pages);
    _pages[u"apple"_s] = page;
    ui::vbox(page);
    _page_header(page, u"Apple ID"_s,
                 u"Войдите, чтобы загружать ранее полученные приложения из App Store"_s);

    _apple_columns = new QWidget(page);
    auto *grid = new QGridLayout(_apple_columns);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    // Same 3:2 split that _set_compact_layout restores for the wide layout.
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(1, 2);
    grid->setRowStretch(0, 1);
    qobject_cast<QBoxLayout *>(page->layout())->addWidget(_apple_columns, 1);

    _apple_login_card = ui::rounded_frame(_apple_columns, CARD, LINE, 14);
    grid->addWidget(_apple_login_card, 0, 0);
    auto *card = ui::vbox(_apple_login_card, {24, 0, 24, 0});
    auto add = [card](QWidget *widget, int above, int below) {
        card->addSpacing(above);
        card->addWidget(widget);
        card->addSpacing(below);
    };

    // With an icon loaded it is shown at 64 px; otherwise a 44 px styled text badge takes its
    // place.
    _icloud_image = _load_icloud_icon(64);
    if (_icloud_image) {
        apple_icon = new QLabel(_apple_login_card);
        apple_icon->setPixmap(*_icloud_image);
        apple_icon->setFixedSize(64, 64);
    } else {
        apple_icon = new QLabel(u"●"_s, _apple_login_card);
        apple_icon->setFixedSize(44, 44);
        apple_icon->setAlignment(Qt::AlignCenter);
        apple_icon->setFont(ui::make_font(19));
        apple_icon->setStyleSheet(
            u"background: %1; color: %2; border-radius: 12px;"_s.arg(ACCENT, ON_ACCENT));
    }
    add(apple_icon, 24, 16);
    add(ui::label(_apple_login_card, u"Вход в Apple ID"_s, TEXT, ui::make_font(20, true)), 0, 8);
    auto *subtitle =
        ui::label(_apple_login_card,
                  u"Пароль используется только во время входа и не сохраняется Halcyrix."_s, TEXT2,
                  font_small, true);
    // Padding 48 = the card's left and right margins of 24.
    _register_wrap(subtitle, _apple_login_card, 48, 500);
    add(subtitle, 0, 24);
    add(ui::label(_apple_login_card, u"EMAIL APPLE ID"_s, TEXT3, ui::make_font(10, true)), 0, 8);
    email_entry = make_entry(_apple_login_card, font, 42, u"name@example.com"_s);
    bind(email_entry, email_var);
    email_entry->installEventFilter(this);
    add(email_entry, 0, 8);
    auto *hint = ui::label(_apple_login_card, {}, TEXT3, ui::make_font(10), true);
    // The hint follows apple_id_hint_var, which _apply_initial_sign_in sets.
    bind(hint, apple_id_hint_var);
    _register_wrap(hint, _apple_login_card, 48, 510);
    add(hint, 0, 16);
    add(ui::label(_apple_login_card, u"ПАРОЛЬ"_s, TEXT3, ui::make_font(10, true)), 0, 8);
    password_entry = make_entry(_apple_login_card, font, 42, {});
    password_entry->setEchoMode(QLineEdit::Password);
    bind(password_entry, password_var);
    // Enter in the password field starts the same login as the button.
    connect(password_entry, &QLineEdit::returnPressed, this, _ui([this] { login_store(); }));
    add(password_entry, 0, 24);

    auto *actions = new QWidget(_apple_login_card);
    auto *actions_row = ui::hbox(actions, {}, 12);
    login_btn = _button(actions, u"Продолжить  →"_s, u"primary"_s, 0, 42, &App::login_store);
    logout_btn = _button(actions, u"Выйти"_s, u"secondary"_s, 90, 42, &App::logout_store);
    // The login button gets stretch 1 and takes the width the logout button leaves.
    actions_row->addWidget(login_btn, 1);
    actions_row->addWidget(logout_btn);
    add(actions, 0, 16);
    login_badge = new QLabel(_apple_login_card);
    login_badge->setFont(font_badge);
    login_badge->setFixedHeight(30);
    add(login_badge, 0, 24);
    card->addStretch(1);

    // The returned card becomes _apple_trust, which _set_compact_layout moves under the login
    // card.
    _apple_trust = _build_notes_card(_apple_columns);
    grid->addWidget(_apple_trust, 0, 1);
}

QFrame *App::_build_notes_card(QWidget *parent) {
    QFrame *notes = ui::rounded_frame(parent, CARD, LINE, 14);
    auto *column = ui::vbox(notes, {24, 24, 24, 24});
    column->addWidget(
        ui::label(notes, u"Ваши данные в безопасности"_s, TEXT, ui::make_font(16, true)));
    column->addSpacing(16);

    const std::array<std::array<QString, 3>, 3> rows = {{
        {u"01"_s, u"Пароль не сохраняется"_s, u"Используется только во время входа"_s},
        {u"02"_s, u"Поддержка 2FA"_s, u"Код запрашивается отдельным окном"_s},
        {u"03"_s, u"Всё остаётся на ПК"_s, u"Нет передачи на серверы Halcyrix"_s},
    }};
    // The list column stretches inside the notes card, and the rows are appended to it.
    auto *list = stack_in(notes, {}, 12, 1);
    for (const auto &[number, title, text] : rows) {
        auto *row = new QWidget(list);
        auto *row_layout = ui::hbox(row);
        auto *number_label = ui::label(row, number, ACCENT, ui::make_font(10, true));
        number_label->setFixedWidth(28);
        number_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        row_layout->addWidget(number_label);
        auto *texts = new QWidget(row);
        auto *texts_column = ui::vbox(texts, {}, 2);
        texts_column->addWidget(ui::label(texts, title, TEXT, ui::make_font(12)));
        texts_column->addWidget(ui::label(texts, text, TEXT3, ui::make_font(10), true));
        row_layout->addWidget(texts, 1);
        list->layout()->addWidget(row);
    }
    qobject_cast<QBoxLayout *>(list->layout())->addStretch(1);

    column->addSpacing(16);
    auto *box = ui::rounded_frame(notes, FIELD, LINE, 10);
    auto *bottom_note =
        ui::label(box,
                  u"Halcyrix запоминает только адрес почты последнего входа: он хранится "
                  u"локально на этом ПК и подставляется в форму автоматически."_s,
                  TEXT2, ui::make_font(10), true);
    ui::vbox(box, {12, 12, 12, 12})->addWidget(bottom_note);
    // The card becomes _apple_trust; it is the note's source.
    _register_wrap(bottom_note, notes, 72, 260);
    column->addWidget(box);
    return notes;
}

void App::_apply_initial_sign_in() {
    QString saved;
    // The saved email is read only when the store is available and the callable is set. Otherwise
    // saved stays empty and only the hint is written.
    if (store_available() && saved_account_email_)
        saved = saved_account_email_();
    if (!saved.isEmpty()) {
        email_var.set(saved);
        // _email_source records that the email came from saved data.
        _email_source = u"saved"_s;
        apple_id_hint_var.set(u"Последний подтверждённый логин подставлен автоматически."_s);
    } else {
        apple_id_hint_var.set(u"Логин подставится из активной сессии или подключённого iPhone."_s);
    }
}

void App::_disable_store_controls() {
    // Only controls that need the store are disabled. cloud_refresh_btn stays enabled because its
    // listing talks to the device, not the store.
    for (QWidget *control :
         std::initializer_list<QWidget *>{email_entry, password_entry, login_btn, logout_btn,
                                          cloud_install_btn, cloud_manual_btn, cloud_download_btn})
        control->setEnabled(false);
}

} // namespace app
