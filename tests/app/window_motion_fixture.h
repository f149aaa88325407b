#pragma once

#include "app.h"
#include "scripted_dialogs.h"
#include "temp_data_dir.h"
#include "ui_preferences.h"

#include <QCoreApplication>
#include <QLabel>
#include <QWidget>
#include <memory>

namespace motiontest {

// A window over its own data folder, so that the preference it saves stays private.
struct Fixture {
    testsupport::TempDataDir data;
    std::shared_ptr<testsupport::ScriptedDialogs> dialogs =
        std::make_shared<testsupport::ScriptedDialogs>();
    std::unique_ptr<app::App> window;

    // `stored`: the preference saved before the window starts.
    explicit Fixture(std::optional<bool> animations, bool process = true,
                     std::optional<bool> stored = std::nullopt) {
        if (stored)
            ui_preferences::save_animations_enabled(*stored);
        app::Options options;
        options.store_available = true;
        options.animations_enabled = animations;
        options.dialogs = dialogs;
        window = std::make_unique<app::App>(new QWidget, std::move(options));
        window->root->show();
        if (process)
            QCoreApplication::processEvents();
    }

    app::App &w() const { return *window; }
};

inline QString text_color(const QLabel *label) {
    return label->palette().color(QPalette::WindowText).name(QColor::HexRgb).toUpper();
}

} // namespace motiontest
