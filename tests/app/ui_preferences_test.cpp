/*
 * Runs ui_preferences against a temporary data folder. Covers the preferences path, loading the
 * animations flag with a fallback to true for any unusable file, the exact saved bytes and
 * owner-only permissions, the refusal of non-boolean values, and a failed write surfacing as
 * error::OsError.
 */
#include "error.h"
#include "temp_data_dir.h"
#include "ui_preferences.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace ui_preferences;

TEST(UiPreferences, PathIsInTheDataFolder) {
    testsupport::TempDataDir data;
    EXPECT_EQ(preferences_path(), QDir(data.data()).filePath(u"ui_preferences.json"_s));
}

TEST(UiPreferences, UnusableFilesMeanMotionOn) {
    // Only a JSON boolean under animations_enabled counts. Strings, numbers, null, arrays, a
    // missing key, broken JSON, invalid UTF-8, an empty file and a file over 16384 bytes all give
    // true. The 29-byte body is padded with spaces to 16385 bytes.
    const std::pair<const char *, QByteArray> cases[] = {
        {"string false", R"({"animations_enabled": "false"})"},
        {"number", R"({"animations_enabled": 0})"},
        {"null", R"({"animations_enabled": null})"},
        {"array", R"([false])"},
        {"missing key", R"({"version": 1})"},
        {"invalid json", R"({"animations_enabled": false)"},
        {"invalid utf-8", "{\"x\": \"\xff\", \"animations_enabled\": false}"},
        {"empty", ""},
        {"16385 bytes", R"({"animations_enabled": false})" + QByteArray(16385 - 29, ' ')},
    };
    for (const auto &[name, bytes] : cases) {
        // A fresh folder per case, so no file is left over from the previous case.
        testsupport::TempDataDir data;
        testsupport::write_file(preferences_path(), bytes);
        EXPECT_TRUE(load_animations_enabled()) << name;
    }
    testsupport::TempDataDir data;
    EXPECT_TRUE(load_animations_enabled()) << "no file";
}

TEST(UiPreferences, AStoredBooleanIsRead) {
    testsupport::TempDataDir data;
    const QByteArray body = R"({"version": 7, "other": [1], "animations_enabled": false})";
    // Padding the body to exactly 16384 bytes shows that this size is still read, and the extra
    // keys are ignored.
    testsupport::write_file(preferences_path(), body + QByteArray(16384 - body.size(), ' '));
    ASSERT_EQ(QFileInfo(preferences_path()).size(), 16384);
    EXPECT_FALSE(load_animations_enabled());
    testsupport::write_file(preferences_path(), R"({"animations_enabled": true})");
    EXPECT_TRUE(load_animations_enabled());
}

TEST(UiPreferences, SaveWritesTheExactFourLinesOwnerOnly) {
    testsupport::TempDataDir data;
    save_animations_enabled(false);
    // Two-space indentation and no trailing newline; the file is readable and writable by its
    // owner only.
    EXPECT_EQ(testsupport::read_file(preferences_path()),
              QByteArray("{\n  \"version\": 1,\n  \"animations_enabled\": false\n}"));
    EXPECT_EQ(QFileInfo(preferences_path()).permissions(),
              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    EXPECT_FALSE(load_animations_enabled());
    save_animations_enabled(true);
    EXPECT_EQ(testsupport::read_file(preferences_path()),
              QByteArray("{\n  \"version\": 1,\n  \"animations_enabled\": true\n}"));
    EXPECT_TRUE(load_animations_enabled());
}

TEST(UiPreferences, SaveRefusesAnythingButABoolean) {
    testsupport::TempDataDir data;
    // Integers, the string "false", an invalid variant and a double are all refused, and nothing
    // is written, as the final existence check shows.
    const QVariant values[] = {QVariant(0), QVariant(1), QVariant(u"false"_s), QVariant(),
                               QVariant(0.0)};
    for (const QVariant &value : values) {
        try {
            save_animations_enabled(value);
            ADD_FAILURE() << "accepted " << value.typeName();
        } catch (const error::InvalidValue &e) {
            EXPECT_EQ(e.message(), u"Некорректное значение настройки анимаций"_s);
        }
    }
    EXPECT_FALSE(QFileInfo::exists(preferences_path()));
}

TEST(UiPreferences, AFailedWriteReachesTheCaller) {
    testsupport::TempDataDir data;
    // A folder in the file's place: no user, root included, can replace it with a file.
    ASSERT_TRUE(QDir().mkpath(preferences_path()));
    EXPECT_THROW(save_animations_enabled(false), error::OsError);
    // Loading still falls back to true because a folder occupies the file's path.
    EXPECT_TRUE(load_animations_enabled());
}
