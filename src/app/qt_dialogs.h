#pragma once

#include "dialogs.h"

#include <QPointer>
#include <QWidget>

namespace app {

// The real modal dialogs over the main window. Once the window is gone they show nothing
// and every question counts as cancelled.
class QtDialogs : public app_legacy::Dialogs {
public:
    explicit QtDialogs(QWidget *parent) : parent_(parent) {}

    void information(const QString &title, const QString &text) override;
    void warning(const QString &title, const QString &text) override;
    void error(const QString &title, const QString &text) override;
    bool ask_yes_no(const QString &title, const QString &text) override;
    std::optional<QString> ask_string(const QString &title, const QString &prompt,
                                      bool masked) override;
    std::optional<qint64> ask_integer(const QString &title, const QString &prompt, qint64 minimum,
                                      qint64 maximum) override;
    std::optional<QString> open_file(const QString &title, const QString &filters) override;
    std::optional<QString> save_file(const QString &title, const QString &initial_path,
                                     const QString &filters) override;

private:
    QPointer<QWidget> parent_;
};

} // namespace app
