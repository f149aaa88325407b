#pragma once

#include "internal.h"
#include "layer.h"
#include "temp_data_dir.h"

#include <QStringList>
#include <chrono>
#include <gtest/gtest.h>
#include <vector>

// Each test gets its own data folder, the fake ipatool as the layer's executable with
// its real digest, a scenario file, a record of the fake's calls and a recorded pause.
class StoreTest : public ::testing::Test {
protected:
    StoreTest();

    // Replaces the layer with `changed` (a restart for the integrity flag).
    void install(const store::Layer &changed);
    // The scenario the fake ipatool answers from (see tests/fake_ipatool/README.md).
    void scenario(const store::json &document);
    void scenario(const char *document) { scenario(store::json::parse(document)); }
    // Arguments of every fake ipatool call so far, without the program path.
    std::vector<QStringList> calls() const;

    static QString fake_ipatool();
    static QString sha256_of(const QString &path);
    // A valid .ipa in the scratch folder, for downloads.
    QString valid_ipa(const QString &name = QStringLiteral("good.ipa")) const;

    testsupport::TempDataDir temp;
    store::Layer layer;
    std::vector<std::chrono::seconds> pauses;

private:
    testsupport::ScopedEnv scenario_env_;
    testsupport::ScopedEnv calls_env_;
};
