/*
 * Implements the modal dialogs of the Dialogs interface over the main window. Each public method
 * first checks the watched parent, so once the window is gone messages show nothing and questions
 * return false or nothing. Every dialog is created on the heap and run through exec_watched, which
 * reports Rejected if the dialog was destroyed during exec; it is then deleted through a QPointer
 * that is already null in that case. accepted_value reads a result only from an accepted,
 * still-living dialog, and the file pickers add an empty-choice check and native separators on top
 * of it.
 */
#include "qt_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <type_traits>

namespace app {

namespace {

// A termination signal may destroy the window while a dialog waits; the dialog goes with it
// and must not be freed a second time. So every dialog lives on the heap, watched.
template <class Dialog> int exec_watched(const QPointer<Dialog> &dialog) {
    const int result = dialog->exec();
    // A null QPointer after exec means the dialog died while it waited; reporting Rejected keeps
    // callers from reading a value out of a destroyed object.
    return dialog ? result : QDialog::Rejected;
}

QMessageBox::StandardButton
show_box(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text,
         QMessageBox::StandardButtons buttons = QMessageBox::Ok,
         QMessageBox::StandardButton default_button = QMessageBox::NoButton) {
    // The QPointer is taken at creation, so destruction by the parent during exec is seen.
    const QPointer<QMessageBox> box = new QMessageBox(icon, title, text, buttons, parent);
    if (default_button != QMessageBox::NoButton)
        box->setDefaultButton(default_button);
    const int result = exec_watched(box);
    // Deleting through data() does nothing when the pointer was nulled, so the box is never freed
    // twice.
    delete box.data();
    // A destroyed box yields Rejected, which is 0 and casts to NoButton, so ask_yes_no then
    // answers false.
    return static_cast<QMessageBox::StandardButton>(result);
}

// What `read` takes from the accepted dialog; nothing when cancelled or destroyed.
template <class Dialog, class Read>
auto accepted_value(Dialog *created, Read read)
    -> std::optional<std::invoke_result_t<Read, Dialog &>> {
    const QPointer<Dialog> dialog = created;
    std::optional<std::invoke_result_t<Read, Dialog &>> value;
    if (exec_watched(dialog) == QDialog::Accepted)
        value = read(*dialog);
    delete dialog.data();
    return value;
}

std::optional<QString> chosen_file(QFileDialog *dialog) {
    const std::optional<QString> path =
        accepted_value(dialog, [](QFileDialog &d) { return d.selectedFiles().value(0); });
    if (!path || path->isEmpty())
        return std::nullopt;
    // On Windows C:/x/a.ipa becomes C:\x\a.ipa; elsewhere the path is unchanged.
    return QDir::toNativeSeparators(*path);
}

} // namespace

void QtDialogs::information(const QString &title, const QString &text) {
    if (parent_)
        show_box(parent_, QMessageBox::Information, title, text);
}

void QtDialogs::warning(const QString &title, const QString &text) {
    if (parent_)
        show_box(parent_, QMessageBox::Warning, title, text);
}

void QtDialogs::error(const QString &title, const QString &text) {
    if (parent_)
        show_box(parent_, QMessageBox::Critical, title, text);
}

bool QtDialogs::ask_yes_no(const QString &title, const QString &text) {
    // Without a parent this short-circuits to false; No is the default button, so pressing Enter
    // answers no.
    return parent_ &&
           show_box(parent_, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::No) == QMessageBox::Yes;
}

std::optional<QString> QtDialogs::ask_string(const QString &title, const QString &prompt,
                                             bool masked) {
    if (!parent_)
        return std::nullopt;
    auto *dialog = new QInputDialog(parent_);
    dialog->setWindowTitle(title);
    dialog->setLabelText(prompt);
    dialog->setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    return accepted_value(dialog, [](QInputDialog &d) { return d.textValue(); });
}

std::optional<qint64> QtDialogs::ask_integer(const QString &title, const QString &prompt,
                                             qint64 minimum, qint64 maximum) {
    // The toolkit's integer prompt stops at int; larger ids are typed as text and checked.
    for (;;) {
        const std::optional<QString> text = ask_string(title, prompt, false);
        if (!text)
            return std::nullopt;
        bool number = false;
        // toLongLong clears the flag on text that is not a number and on values beyond qint64, so
        // both get the warning.
        const qint64 value = text->trimmed().toLongLong(&number);
        if (number && value >= minimum && value <= maximum)
            return value;
        warning(title,
                QStringLiteral("Введите целое число от %1 до %2.").arg(minimum).arg(maximum));
    }
}

std::optional<QString> QtDialogs::open_file(const QString &title, const QString &filters) {
    if (!parent_)
        return std::nullopt;
    auto *dialog = new QFileDialog(parent_, title, QString(), filters);
    dialog->setFileMode(QFileDialog::ExistingFile);
    return chosen_file(dialog);
}

std::optional<QString> QtDialogs::save_file(const QString &title, const QString &initial_path,
                                            const QString &filters) {
    if (!parent_)
        return std::nullopt;
    auto *dialog = new QFileDialog(parent_, title, initial_path, filters);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The suffix comes from the initial path: backup.json gives json, so a name typed without
    // extension is saved as .json; an initial path without a suffix sets none.
    dialog->setDefaultSuffix(QFileInfo(initial_path).suffix());
    return chosen_file(dialog);
}

} // namespace app
