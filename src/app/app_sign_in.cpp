// The App Store sign-in: start-up session check, sign-in with the two-factor code, sign-out,
// and where the e-mail field's address comes from.
#include "app.h"
#include "store.h"
#include "workflow_text.h"

#include <QRegularExpression>

using namespace Qt::StringLiterals;

namespace app {
namespace {

const QString SESSION_HINT = u"Логин подставлен из активной сессии Apple ID."_s;

} // namespace

void App::_set_email_hint(const QString &text) {
    apple_id_hint_var.set(text);
}

void App::_mark_email_manual() {
    _email_source = u"manual"_s;
    _set_email_hint(
        u"Логин введён вручную. Halcyrix сохранит только email после подтверждения входа."_s);
}

// Fills the field from the connected device only if the address is non-empty and nothing manual or
// session-based is there yet. A saved or empty field is replaced: with source "saved" and a device
// address, the field takes the device address and the source becomes "device".
void App::_apple_id_email_loaded(const std::optional<QString> &email, std::exception_ptr error) {
    if (error || !email || email->isEmpty() || _email_source == u"manual"_s ||
        _email_source == u"session"_s)
        return;
    email_var.set(*email);
    _email_source = u"device"_s;
    _set_email_hint(u"Логин Apple ID подставлен с подключённого iPhone."_s);
}

void App::check_store_login() {
    // Runs only while _auth_generation is still 0, so it is a one-time start-up check; any earlier
    // sign-in or sign-out has already bumped the counter and blocks it.
    if (!store_available() || _auth_generation != 0)
        return;
    const int generation = ++_auth_generation;
    _set_login_badge(u"pending"_s, u"Проверка…"_s);
    _run_bg([] { return store::is_logged_in(); },
            [this, generation](const std::optional<std::pair<bool, QString>> &result,
                               std::exception_ptr error) {
                _store_login_checked(result, error, generation);
            });
}

void App::_store_login_checked(const std::optional<std::pair<bool, QString>> &result,
                               std::exception_ptr error, int generation) {
    // Each sign-in and sign-out increments _auth_generation, so a slower result from an older
    // request is dropped instead of overwriting newer state.
    if (generation != _auth_generation || closing())
        return;
    // A failed or empty check counts as signed out with no account name.
    const auto [signed_in, who] = error || !result ? std::pair<bool, QString>{false, {}} : *result;
    _logged_in = signed_in;
    // The session name fills the field only when it contains '@' and the user has not typed an
    // address.
    if (signed_in && who.contains(u'@') && _email_source != u"manual"_s) {
        email_var.set(who);
        _email_source = u"session"_s;
        _set_email_hint(SESSION_HINT);
    } else if (_email_source.isEmpty() || _email_source == u"saved"_s) {
        if (const QString saved = store::saved_account_email(); !saved.isEmpty()) {
            email_var.set(saved);
            _email_source = u"saved"_s;
            _set_email_hint(u"Последний подтверждённый логин подставлен автоматически."_s);
        }
    }
    if (signed_in)
        _set_login_badge(u"in"_s, who.isEmpty() ? u"Выполнен вход"_s : u"Выполнен вход: "_s + who);
    else
        _set_login_badge(u"out"_s);
}

void App::login_store() {
    if (_busy || !store_available())
        return;
    const QString typed = email_var.get().trimmed();
    const QString password = password_var.get();
    if (typed.isEmpty() || password.isEmpty()) {
        dialogs().warning(u"Вход в Apple ID"_s, u"Введите email и пароль Apple ID."_s);
        return;
    }
    // An empty result means the typed login was rejected.
    const QString email = store::normalize_account_email(typed);
    if (email.isEmpty()) {
        dialogs().warning(u"Вход в Apple ID"_s, u"Проверьте логин Apple ID."_s);
        return;
    }
    // The normalised address replaces the typed text. Source "manual" keeps late device or session
    // results from replacing it. The generation bump voids any pending check. The field is
    // cleared, so the password lives only in the copies passed to the background work.
    email_var.set(email);
    _email_source = u"manual"_s;
    const int generation = ++_auth_generation;
    password_var.set({});
    _set_login_badge(u"pending"_s, u"Вход…"_s);
    _set_busy(true, u"Вход в Apple ID…"_s);
    _start_login(email, password, std::nullopt, generation);
}

// The completion handler gets the email and password back, so a two-factor round can rerun the
// login with a code. The generation passes through unchanged.
void App::_start_login(const QString &email, const QString &password,
                       const std::optional<QString> &code, int generation) {
    _run_bg(
        [this, email, password, code] {
            store::login(email, password, code,
                         [this](const QString &text) { _store_login_status_from_thread(text); });
        },
        [this, email, password, generation](std::exception_ptr error) {
            _login_done(email, password, error, generation);
        });
}

// Called on the worker thread, so the status update is posted to the UI thread.
void App::_store_login_status_from_thread(const QString &text) {
    _post_ui([this, text] { status_var.set(text); });
}

void App::_login_done(const QString &email, const QString &password, std::exception_ptr error,
                      int generation) {
    if (generation != _auth_generation || closing())
        return;
    if (!error) {
        _logged_in = true;
        email_var.set(email);
        _email_source = u"session"_s;
        _set_email_hint(SESSION_HINT);
        _set_login_badge(u"in"_s, u"Выполнен вход: "_s + email);
        _set_busy(false, u"Вход в Apple ID выполнен."_s);
        return;
    }
    // Rethrowing sorts the failure. A missing two-factor code leads to the prompt loop; every
    // other exception falls through to the generic failure path below.
    try {
        std::rethrow_exception(error);
    } catch (const store::NeedAuthCode &) {
        _set_busy(false);
        static const QRegularExpression six_digits(u"^[0-9]{6}$"_s);
        // Repeats until cancel, shutdown or a six-digit code. "12345" shows a warning and asks
        // again; " 123456 " is trimmed, matches, and starts a new login.
        for (;;) {
            const std::optional<QString> answer =
                dialogs().ask_string(u"Двухфакторная аутентификация"_s,
                                     u"Введите 6-значный код из SMS/уведомления:"_s, true);
            // A termination signal may have destroyed the window under the prompt.
            if (closing())
                return;
            if (!answer || answer->trimmed().isEmpty()) {
                _set_login_badge(u"out"_s);
                status_var.set(u"Вход отменён: код подтверждения не введён."_s);
                return;
            }
            const QString code = answer->trimmed();
            if (six_digits.match(code).hasMatch()) {
                _set_login_badge(u"pending"_s, u"Проверка…"_s);
                _set_busy(true, u"Проверка кода подтверждения…"_s);
                // The retry reuses this generation, so its result still counts unless a sign-out
                // or another sign-in happens meanwhile.
                _start_login(email, password, code, generation);
                return;
            }
            dialogs().warning(u"Проверьте код"_s, u"Код должен состоять ровно из 6 цифр."_s);
        }
    } catch (...) {
    }
    _logged_in = false;
    const QString saved = store::saved_account_email();
    const QString field = email_var.get().trimmed();
    const bool same =
        !saved.isEmpty() && !field.isEmpty() && saved.toCaseFolded() == field.toCaseFolded();
    if (same) {
        _email_source = u"saved"_s;
        _set_email_hint(u"Логин сохранён локально; пароль и код 2FA не сохраняются."_s);
    } else {
        _email_source = field.isEmpty() ? QString() : u"manual"_s;
    }
    _set_login_badge(u"out"_s);
    _set_busy(false, u"Не удалось войти в Apple ID."_s);
    dialogs().error(u"Ошибка входа в Apple ID"_s, error_text(error));
}

void App::logout_store() {
    if (_busy || !store_available())
        return;
    // The bump voids any pending check or sign-in result.
    const int generation = ++_auth_generation;
    _set_busy(true, u"Выход из Apple ID…"_s);
    _run_bg([] { store::logout(); },
            [this, generation](std::exception_ptr error) { _logout_done(error, generation); });
}

void App::_logout_done(std::exception_ptr error, int generation) {
    if (generation != _auth_generation || closing())
        return;
    // On failure only the busy state changes; _logged_in keeps its value.
    if (error) {
        _set_busy(false, u"Не удалось выйти из Apple ID."_s);
        dialogs().error(u"Ошибка выхода"_s, error_text(error));
        return;
    }
    _logged_in = false;
    // A non-empty field becomes "saved", so a later device or stored address may replace it.
    if (!email_var.get().trimmed().isEmpty()) {
        _email_source = u"saved"_s;
        _set_email_hint(u"Логин сохранён для следующего входа; пароль удалён из поля."_s);
    }
    _set_login_badge(u"out"_s);
    _set_busy(false, u"Выход из Apple ID выполнен."_s);
}

} // namespace app
