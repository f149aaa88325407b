/*
 * Stands in for the app's Dialogs in workflow tests: each call records its kind, title and text in
 * `shown`, then answers with the front of the queue for its kind. Open and save draw from one
 * shared queue, so they take answers in call order. When a queue runs out, yes/no returns false
 * and every other question returns nothing, as a cancel would.
 */
#pragma once

#include "dialogs.h"

#include <QString>
#include <deque>
#include <optional>
#include <vector>

namespace testsupport {

// Answers the workflows' dialogs from a script and records every dialog shown. An
// unscripted question is answered as cancelled ("no", nothing).
class ScriptedDialogs : public app_legacy::Dialogs {
public:
    // One dialog as shown; for string and integer questions `text` holds the prompt, for open the
    // filters, for save the initial path.
    struct Shown {
        QString kind; // information, warning, error, yes_no, string, integer, open, save
        QString title;
        QString text;
    };

    std::vector<Shown> shown;
    // Answers are used front first, one per matching question; a std::nullopt entry scripts an
    // explicit cancel.
    std::deque<bool> yes_no_answers;
    std::deque<std::optional<QString>> string_answers;
    std::deque<std::optional<qint64>> integer_answers;
    std::deque<std::optional<QString>> file_answers;

    void information(const QString &title, const QString &text) override {
        shown.push_back({QStringLiteral("information"), title, text});
    }
    void warning(const QString &title, const QString &text) override {
        shown.push_back({QStringLiteral("warning"), title, text});
    }
    void error(const QString &title, const QString &text) override {
        shown.push_back({QStringLiteral("error"), title, text});
    }
    bool ask_yes_no(const QString &title, const QString &text) override {
        shown.push_back({QStringLiteral("yes_no"), title, text});
        return take(yes_no_answers).value_or(false);
    }
    std::optional<QString> ask_string(const QString &title, const QString &prompt, bool) override {
        shown.push_back({QStringLiteral("string"), title, prompt});
        return take(string_answers).value_or(std::nullopt);
    }
    std::optional<qint64> ask_integer(const QString &title, const QString &prompt, qint64,
                                      qint64) override {
        shown.push_back({QStringLiteral("integer"), title, prompt});
        return take(integer_answers).value_or(std::nullopt);
    }
    std::optional<QString> open_file(const QString &title, const QString &filters) override {
        shown.push_back({QStringLiteral("open"), title, filters});
        return take(file_answers).value_or(std::nullopt);
    }
    std::optional<QString> save_file(const QString &title, const QString &initial_path,
                                     const QString &) override {
        shown.push_back({QStringLiteral("save"), title, initial_path});
        return take(file_answers).value_or(std::nullopt);
    }

private:
    // Gives nothing for an empty queue; for the optional queues this is an optional of an
    // optional, which value_or(std::nullopt) flattens so a used-up queue and a scripted cancel
    // look the same.
    template <class T> static std::optional<T> take(std::deque<T> &queue) {
        if (queue.empty())
            return std::nullopt;
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
};

} // namespace testsupport
