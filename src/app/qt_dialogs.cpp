#include "qt_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>

namespace app {

namespace {

// A termination signal may destroy the window while a message waits; the box goes with it
// and must not be freed a second time.
QMessageBox::StandardButton
show_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
         QMessageBox::StandardButton default_button = QMessageBox::NoButton) {
    QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    if (default_button != QMessageBox::NoButton)
        box->setDefaultButton(default_button);
    const int result = box->exec();
    delete box.data();
    return static_cast<QMessageBox::StandardButton>(result);
}

} // namespace

void QtDialogs::information(const QString &title, const QString &text) {
    show_box(parent_, QMessageBox::Information, title, text);
}

void QtDialogs::warning(const QString &title, const QString &text) {
    show_box(parent_, QMessageBox::Warning, title, text);
}

void QtDialogs::error(const QString &title, const QString &text) {
    show_box(parent_, QMessageBox::Critical, title, text);
}

bool QtDialogs::ask_yes_no(const QString &title, const QString &text) {
    return show_box(parent_, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::ask_string(const QString &title, const QString &prompt,
                                             bool masked) {
    bool ok = false;
    const QString text = QInputDialog::getText(
        parent_, title, prompt, masked ? QLineEdit::Password : QLineEdit::Normal, QString(), &ok);
    if (!ok)
        return std::nullopt;
    return text;
}

std::optional<qint64> QtDialogs::ask_integer(const QString &title, const QString &prompt,
                                             qint64 minimum, qint64 maximum) {
    // The toolkit's integer prompt stops at int; larger ids are typed as text and checked.
    for (;;) {
        bool ok = false;
        const QString text =
            QInputDialog::getText(parent_, title, prompt, QLineEdit::Normal, QString(), &ok);
        if (!ok)
            return std::nullopt;
        bool number = false;
        const qint64 value = text.trimmed().toLongLong(&number);
        if (number && value >= minimum && value <= maximum)
            return value;
        QMessageBox::warning(
            parent_, title,
            QStringLiteral("Введите целое число от %1 до %2.").arg(minimum).arg(maximum));
    }
}

std::optional<QString> QtDialogs::open_file(const QString &title, const QString &filters) {
    const QString path = QFileDialog::getOpenFileName(parent_, title, QString(), filters);
    if (path.isEmpty())
        return std::nullopt;
    return QDir::toNativeSeparators(path);
}

std::optional<QString> QtDialogs::save_file(const QString &title, const QString &initial_path,
                                            const QString &filters) {
    const QString path = QFileDialog::getSaveFileName(parent_, title, initial_path, filters);
    if (path.isEmpty())
        return std::nullopt;
    return QDir::toNativeSeparators(path);
}

} // namespace app
