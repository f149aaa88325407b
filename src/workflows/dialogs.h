#pragma once

#include <QString>
#include <optional>

namespace app_legacy {

// Every modal dialog the workflows open goes through this interface: the window shows
// real dialogs, tests answer them from a script.
class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void information(const QString &title, const QString &text) = 0;
    virtual void warning(const QString &title, const QString &text) = 0;
    virtual void error(const QString &title, const QString &text) = 0;
    virtual bool ask_yes_no(const QString &title, const QString &text) = 0;
    // Absent when cancelled. `masked` shows every character as a bullet.
    virtual std::optional<QString> ask_string(const QString &title, const QString &prompt,
                                              bool masked = false) = 0;
    virtual std::optional<qint64> ask_integer(const QString &title, const QString &prompt,
                                              qint64 minimum, qint64 maximum) = 0;
    // `filters` in the toolkit's form: "Имя (*.ipa);;Все файлы (*)".
    virtual std::optional<QString> open_file(const QString &title, const QString &filters) = 0;
    virtual std::optional<QString> save_file(const QString &title, const QString &initial_path,
                                             const QString &filters) = 0;
};

} // namespace app_legacy
