#pragma once

#include "app_row.h"
#include "app_table.h"
#include "dialogs.h"
#include "observable.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

class QTimer;

// The workflows: state, background tasks, posting to the UI thread, progress and the
// presentation hooks the window supplies.
namespace app_legacy {

class App : public QObject {
public:
    // `store_available`: whether the App Store layer loaded at start-up.
    App(QWidget *root, bool store_available, std::shared_ptr<Dialogs> dialogs);
    ~App() override;
    App(const App &) = delete;
    App &operator=(const App &) = delete;

    // --- Background tasks (UI thread) ---------------------------------------------------
    // Runs `work` on a new detached thread; `on_done` gets (result, error) on the UI thread,
    // or just the error when `work` returns nothing.
    template <class Work, class Done> void _run_bg(Work work, Done on_done);

    // Hands `callback` to the UI thread; dropped once closing. Any thread.
    void _post_ui(std::function<void()> callback);
    // Progress from any thread, posted as `_apply_progress`.
    void _progress_from_thread(int percent);
    void _apply_progress(int percent);

    // An exception that escaped a UI callback: logged, shown unless closing.
    void _on_ui_exception(std::exception_ptr error, const QString &stack = {});
    // `callback` with its exceptions routed to `_on_ui_exception`; every UI callback goes
    // through this.
    std::function<void()> _ui(std::function<void()> callback);

    bool closing() const { return shared_->closing.load(); }
    bool busy() const { return _busy; }
    bool store_available() const { return _store_available; }
    Dialogs &dialogs() const { return *dialogs_; }

    // --- Presentation hooks (the window supplies them) ----------------------------------
    virtual QWidget *_card(QWidget *parent, const QString &title, const QString &subtitle = {},
                           bool expand = false);
    virtual void _show_page(const QString &name);
    virtual void _style_treeviews();
    virtual void _set_progress(int percent);
    // Replaces the rows keeping the selected app selected (by bundle id), focused and in view.
    // The window's version routes some lists through a filter first and calls this one.
    virtual void _replace_app_rows(AppTable *tree, const std::vector<AppRow> &rows);
    virtual void _set_busy(bool busy, const QString &status = {});
    // Base close: closing flag, auto-refresh cancelled, window destroyed.
    virtual void _on_close();
    virtual void _update_sidebar_device();
    virtual void _set_login_badge(const QString &state, const QString &text = {});

    // --- User actions the window's controls call ----------------------------------------
    virtual void refresh_devices();
    virtual void _on_device_selected();
    virtual void choose_ipa();
    virtual void install();
    virtual void refresh_apps();
    virtual void uninstall_selected();
    virtual void refresh_cloud_apps();
    virtual void download_install_selected();
    virtual void download_install_by_app_id();
    virtual void download_selected_ipa_to_pc();
    virtual void check_store_login();
    virtual void login_store();
    virtual void logout_store();
    virtual void _mark_email_manual();

    // --- State --------------------------------------------------------------------------
    QPointer<QWidget> root;
    bool _busy = false;
    double _progress_value = 0.0;
    bool _progress_has_value = false;
    QTimer *_progress_after_id = nullptr;
    QTimer *_auto_refresh_after_id = nullptr;
    bool animations_enabled = true;

    StringVar status_var;
    StringVar device_var;
    StringVar ipa_var;
    StringVar sidebar_dev_name_var;
    StringVar sidebar_dev_detail_var;
    StringVar email_var;
    StringVar password_var;
    StringVar apple_id_hint_var;
    StringVar cloud_search_var;
    StringVar cloud_count_var;

    bool _logged_in = false;
    QString _email_source;
    int _auth_generation = 0;
    std::vector<AppRow> _cloud_apps_cache;

protected:
    // Cancels the timer held in `slot` and empties the slot.
    static void _cancel_after(QTimer *&slot);
    // A single-shot timer in `slot` (the previous one cancelled) that runs `callback` guarded.
    void _after(QTimer *&slot, int ms, std::function<void()> callback);
    // Sets the closing flag; posts from every thread are dropped from now on.
    void _mark_closing();

private:
    // What the posting threads share with the window; outlives the window object.
    struct Shared {
        std::atomic<bool> closing{false};
        bool alive = true; // UI thread only
    };

    static void post(const std::shared_ptr<Shared> &shared, std::function<void()> callback);
    void start_task(std::function<std::function<void()>()> work);

    std::shared_ptr<Shared> shared_;
    bool _store_available;
    std::shared_ptr<Dialogs> dialogs_;
};

template <class Work, class Done> void App::_run_bg(Work work, Done on_done) {
    using Result = std::invoke_result_t<Work &>;
    // The task returns the call that hands its outcome to `on_done`.
    start_task(
        [work = std::move(work), on_done = std::move(on_done)]() mutable -> std::function<void()> {
            if constexpr (std::is_void_v<Result>) {
                std::exception_ptr error;
                try {
                    work();
                } catch (...) {
                    error = std::current_exception();
                }
                return [on_done, error] { on_done(error); };
            } else {
                std::optional<Result> result;
                std::exception_ptr error;
                try {
                    result.emplace(work());
                } catch (...) {
                    error = std::current_exception();
                }
                return [on_done, result = std::move(result), error] { on_done(result, error); };
            }
        });
}

} // namespace app_legacy
