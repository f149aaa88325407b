/*
 * Declares the main window App, which extends app_legacy::App with the widgets of the install,
 * library and Apple ID pages, the fonts, the device state and the timer slots. The methods are
 * grouped by the section comments below. User actions check `_busy`, call `_set_busy(true, …)`,
 * run their work through `_run_bg`, and get the result back in a matching `_…_done` or `_…_loaded`
 * handler, which clears the busy state and updates lists and status. Each `QTimer *…_after_id`
 * field is the slot of one pending delayed callback, so `_stop_motion` and `_close_now` can cancel
 * them. Options carries start-up choices and test hooks into the constructor.
 */
#pragma once

#include "app_legacy.h"
#include "device.h"
#include "ui_scroll.h"
#include "updater.h"

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The main window: frame, palette, navigation and the three pages.
namespace app {

// Start-up settings taken by value by App's constructor; a default-constructed Options gives the
// program's normal settings, and tests change single fields.
struct Options {
    // Whether the App Store layer loaded at start-up.
    bool store_available = false;
    // The remembered Apple ID e-mail; asked only when the App Store layer is available.
    std::function<QString()> saved_account_email;
    // Null: the real dialogs.
    std::shared_ptr<app_legacy::Dialogs> dialogs;
    // Absent: read from the preferences file, as the program does.
    std::optional<bool> animations_enabled;
    // Period of the background list refresh; tests shorten it.
    int auto_refresh_ms = 15000;
    // Starts a downloaded installer. Absent where no installer can run (anything but
    // Windows): updates are then checked for but never offered.
    std::function<void(const QString &)> launch_installer = default_installer_launcher();
    // From the installer's start to the window's end; tests shorten it.
    int update_close_ms = 250;

    // Serves as the initializer of launch_installer, so any Options that does not set that field
    // gets its result.
    static std::function<void(const QString &)> default_installer_launcher();
};

class App : public app_legacy::App {
public:
    // Colour strings for one badge appearance; _LOGIN_BADGE_COLORS maps a QString key to one of
    // these.
    struct BadgeColors {
        QString fill;
        QString text;
        QString default_text;
    };
    static const std::map<QString, BadgeColors> _LOGIN_BADGE_COLORS;
    static constexpr int _COMPACT_WIDTH = 950;
    static constexpr int MAX_CONTENT_WIDTH = 1240;

    // `root` is the top-level widget the window is built into.
    App(QWidget *root, Options options = {});
    ~App() override;

    // Scaffolding of the pages.
    ui_scroll::VerticalScrollFrame *_scroll_page(QWidget *pages);
    void _page_header(QWidget *parent, const QString &title, const QString &subtitle);
    QWidget *_card(QWidget *parent, const QString &title, const QString &subtitle = {},
                   bool expand = false) override;
    // Called by _stop_motion with the current page right after that page is put back at offset 0,
    // so it must accept any key of _pages.
    void _apply_nav_state(const QString &name);
    void _show_page(const QString &name) override;
    void _style_treeviews() override;

    void _set_busy(bool busy, const QString &status = {}) override;
    void _set_progress(int percent) override;
    void _replace_app_rows(app_legacy::AppTable *tree,
                           const std::vector<app_legacy::AppRow> &rows) override;
    // Returns at once if closing() is already set, so repeated close requests run the close
    // sequence only once; _close_now skips that check.
    void _on_close() override;
    // The close sequence, also when the closing flag is already set.
    void _close_now();
    void _set_login_badge(const QString &state, const QString &text = {}) override;

    void _apply_cloud_filter();
    void _clear_cloud_search();

    // --- Devices and lists (app_devices.cpp) ---------------------------------------------
    static constexpr int AUTO_REFRESH_MS = 15000;
    using Details = std::pair<QString, QString>; // (model, iOS version)
    // What one combined list refresh read from the device.
    struct ListsRecord {
        QString udid;
        std::vector<app_legacy::AppRow> installed;
        std::vector<app_legacy::AppRow> cloud;
        std::optional<Details> details;
        std::optional<QString> email;
    };
    void refresh_devices() override;
    void _devices_loaded(const std::optional<std::vector<device::DeviceInfo>> &found,
                         std::exception_ptr error);
    // Looks up device_var's current text in _label_to_udid. Returns nothing when the text is empty
    // or matches no entry, for example after a failed device search.
    std::optional<QString> _selected_udid() const;
    // With known details for name N and a UDID ending in ABCDEF this gives "N — model · iOS
    // version · ABCDEF". Without details it gives "N (UDID)", or the bare UDID when the device has
    // no usable name.
    QString _device_label(const device::DeviceInfo &info) const;
    void _fetch_devices_details(const std::vector<device::DeviceInfo> &targets);
    void _device_details_loaded(const QString &udid, const std::optional<Details> &details,
                                std::exception_ptr error);
    void _on_device_selected() override;
    void _update_sidebar_device() override;
    void _refresh_all_lists(bool silent = false, bool include_metadata = false);
    void _all_lists_loaded(const std::optional<ListsRecord> &result, std::exception_ptr error,
                           bool silent);
    void _schedule_auto_refresh();
    void _auto_refresh_tick();

    // The last successful device search. It is cleared when a search fails, and entries are
    // matched by UDID through find_device.
    std::vector<device::DeviceInfo> devices;
    // Model and iOS version per UDID, filled by _device_details_loaded. When a device has an entry
    // here, its selector label gets the longer form.
    std::map<QString, Details> _details;
    // Selector entries in order, each with its UDID.
    std::vector<std::pair<QString, QString>> _label_to_udid;
    // Period in milliseconds between background list refreshes, used by _schedule_auto_refresh.
    int _auto_refresh_ms = AUTO_REFRESH_MS;

    // --- Local install and installed apps (app_install.cpp) ------------------------------
    void choose_ipa() override;
    void install() override;
    void _install_done(std::exception_ptr error);
    void refresh_apps() override;
    void _apps_loaded(const std::optional<std::vector<app_legacy::AppRow>> &apps,
                      std::exception_ptr error);
    void uninstall_selected() override;
    void _uninstall_done(const QString &name, std::exception_ptr error);

    // --- App Store sign-in (app_sign_in.cpp) ---------------------------------------------
    void check_store_login() override;
    void _store_login_checked(const std::optional<std::pair<bool, QString>> &result,
                              std::exception_ptr error, int generation);
    void login_store() override;
    void _login_done(const QString &email, const QString &password, std::exception_ptr error,
                     int generation);
    void logout_store() override;
    void _logout_done(std::exception_ptr error, int generation);
    void _set_email_hint(const QString &text);
    void _mark_email_manual() override;
    void _apple_id_email_loaded(const std::optional<QString> &email, std::exception_ptr error);
    void _store_login_status_from_thread(const QString &text);
    void _start_login(const QString &email, const QString &password,
                      const std::optional<QString> &code, int generation);

    // --- Library: cloud list, download and install, save to the PC (app_library.cpp) ----
    void refresh_cloud_apps() override;
    void download_install_selected() override;
    void download_install_by_app_id() override;
    void _download_and_install(const QString &udid, const QString &name,
                               const std::optional<QString> &bundle_id, qint64 app_id);
    void _download_done(const QString &udid, const QString &name,
                        const std::optional<QString> &path, std::exception_ptr error);
    void _cloud_install_done(const QString &name, std::exception_ptr error);
    std::optional<QString> _choose_ipa_export_path(const QString &identifier);
    void download_selected_ipa_to_pc() override;
    void _download_ipa_to_pc_by_app_id();
    void _start_ipa_export(const QString &name, const std::optional<QString> &bundle_id,
                           qint64 app_id, const QString &target);
    void _ipa_export_done(const QString &name, const std::optional<QString> &exported,
                          std::exception_ptr error);

    // --- Self-update (app_update.cpp) ----------------------------------------------------
    void check_for_updates();
    void _offer_update(const updater::UpdateInfo &info);
    void _update_failed(const QString &message);
    void _install_update(const QString &path, const QString &version);
    // The download's share as the bar shows it: nearest whole percent.
    static int _download_percent(qint64 done, qint64 total);

    // Flag for whether an update has been offered in this session.
    bool _update_offered = false;

    // "icloud.png" from the resources at `size` × `size`, or nothing.
    static std::optional<QPixmap> _load_icloud_icon(int size);

    // Named fonts.
    QFont font, font_small, font_title, font_btn, font_btn_bold, font_card, font_badge;

    // Frame.
    std::map<QString, ui_scroll::VerticalScrollFrame *> _pages;
    std::map<QString, QPushButton *> _nav_buttons;
    std::optional<QString> _current_page;
    QWidget *_pages_container = nullptr;
    QLabel *brand_logo = nullptr;
    QLabel *status_dot = nullptr;
    QLabel *status_label = nullptr;
    QProgressBar *progress = nullptr;
    QLabel *login_badge_side = nullptr;
    std::optional<QIcon> _window_icon;
    // Pending page-slide step; cancelled by _stop_motion.
    QTimer *_page_after_id = nullptr;

    // --- Motion (app_motion.cpp) ---------------------------------------------------------
    void _start_motion(bool initial = false);
    void _animate_window_in();
    void _ambient_motion_tick();
    void _stop_motion();
    void _toggle_animations();
    void _on_status_text_changed();

    // Flag for whether the window can change its opacity.
    bool _window_alpha_supported = false;
    QTimer *_window_fade_after_id = nullptr;
    QTimer *_ambient_after_id = nullptr;
    QTimer *_status_flash_after_id = nullptr;
    // Running phase for the ambient motion ticks.
    double _motion_phase = 0.0;
    QCheckBox *animations_switch = nullptr;

    // --- Responsive layout (app_layout.cpp) ----------------------------------------------
    // `initial` is the wrap width the label starts with, before the first reflow.
    void _register_wrap(QLabel *label, QWidget *source, int padding, int initial);
    // Receives the root's new size; _last_root_size keeps the last value seen.
    void _on_root_configure(const QSize &size);
    void _schedule_reflow();
    void _reflow();
    void _reflow_wraplengths();
    void _set_compact_layout(bool compact);
    // The label's current wrap width: the width it may take at most.
    static int _wraplength(const QLabel *label);

    // The pointers are QPointer, so a label or source widget that has been destroyed reads as null
    // instead of dangling.
    struct WrapItem {
        QPointer<QLabel> label;
        QPointer<QWidget> source;
        int padding;
    };
    std::vector<WrapItem> _wrap_items;
    QSize _last_root_size{0, 0};
    // Unset until the first layout decision; afterwards it holds the last compact choice.
    std::optional<bool> _compact_layout;
    QTimer *_reflow_after_id = nullptr;
    // Marks a reflow in progress.
    bool _reflow_running = false;

    // Install page.
    QWidget *_install_workspace = nullptr;
    QWidget *_install_left = nullptr;
    QFrame *_install_guide = nullptr;
    QComboBox *device_combo = nullptr;
    QPushButton *refresh_btn = nullptr;
    QLineEdit *ipa_entry = nullptr;
    QWidget *_ipa_card = nullptr;
    QPushButton *choose_btn = nullptr;
    QPushButton *install_btn = nullptr;
    // The installed-apps table. _apps_loaded and _all_lists_loaded refill it through
    // _replace_app_rows, and uninstall_selected reads the first selected row from it.
    app_legacy::AppTable *tree = nullptr;
    QPushButton *apps_refresh_btn = nullptr;
    QPushButton *delete_btn = nullptr;

    // Library page.
    QLineEdit *cloud_search_entry = nullptr;
    QLabel *cloud_count_label = nullptr;
    QPushButton *cloud_clear_btn = nullptr;
    QPushButton *open_apple_btn = nullptr;
    // The library table, refilled from the cloud list by _all_lists_loaded.
    app_legacy::AppTable *cloud_tree = nullptr;
    QWidget *_cloud_actions = nullptr;
    QPushButton *cloud_refresh_btn = nullptr;
    QPushButton *cloud_manual_btn = nullptr;
    QPushButton *cloud_install_btn = nullptr;
    QPushButton *cloud_download_btn = nullptr;

    // Apple ID page.
    QWidget *_apple_columns = nullptr;
    QFrame *_apple_login_card = nullptr;
    QFrame *_apple_trust = nullptr;
    QLabel *apple_icon = nullptr;
    std::optional<QPixmap> _icloud_image;
    QLineEdit *email_entry = nullptr;
    QLineEdit *password_entry = nullptr;
    QPushButton *login_btn = nullptr;
    QPushButton *logout_btn = nullptr;
    QLabel *login_badge = nullptr;

protected:
    // Qt event hook of the window; it overrides QObject::eventFilter.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _create_fonts();
    void _build_sidebar(QWidget *parent);
    QWidget *_build_main_area(QWidget *parent);
    void _build_install_page(QWidget *pages);
    void _build_install_guide(QWidget *workspace);
    void _build_cloud_page(QWidget *pages);
    void _build_apple_page(QWidget *pages);
    QFrame *_build_notes_card(QWidget *parent);
    void _apply_initial_sign_in();
    void _disable_store_controls();

    // `action` is a member of App taking no arguments; _connect uses the same signature.
    QPushButton *_button(QWidget *parent, const QString &text, const QString &kind, int width,
                         int height, void (App::*action)());
    void _connect(QPushButton *button, void (App::*action)());
    void _place_page(ui_scroll::VerticalScrollFrame *page, int x_offset);
    void _slide_step(const QString &name, int step);
    // One step of the progress glide. It reschedules itself through _progress_after_id every
    // GLIDE_INTERVAL_MS until step reaches GLIDE_STEPS.
    void _glide_step(double start, double target, int step);
    // Puts the bar into a determinate 0..BAR_RANGE range and shows `fraction` of it.
    void _show_bar_fraction(double fraction);
    // Switches the bar to its indeterminate (0, 0) range.
    void _show_bar_working();
    void _init_motion();
    QWidget *_build_motion_setting(QWidget *parent);
    void _fade_step(int step);
    void _flash_step(int step);
    void _rest_motion_colors();
    void _arrange_cloud_actions(bool compact);
    // On acceptance, the path is returned through the `path` out-parameter.
    bool _accepts_drop(const QEvent *event, QString *path) const;

    // Copies kept from Options for use after construction.
    std::function<QString()> saved_account_email_;
    std::function<void(const QString &)> launch_installer_;
    int update_close_ms_;
};

} // namespace app
