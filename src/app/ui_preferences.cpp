#include "ui_preferences.h"

#include "error.h"
#include "paths.h"

#include <QDir>
#include <QFile>
#include <nlohmann/json.hpp>

using namespace Qt::StringLiterals;

namespace ui_preferences {

QString preferences_path() {
    return QDir(paths::data_dir()).filePath(u"ui_preferences.json"_s);
}

bool load_animations_enabled() {
    QFile file(preferences_path());
    if (!file.open(QIODevice::ReadOnly))
        return true;
    // One byte more than allowed tells an oversized file apart without reading it all.
    const QByteArray bytes = file.read(MAX_PREFERENCES_BYTES + 1);
    if (bytes.size() > MAX_PREFERENCES_BYTES)
        return true;
    // The parser rejects malformed UTF-8 as well as malformed JSON.
    const auto document = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!document.is_object())
        return true;
    const auto found = document.find("animations_enabled");
    if (found == document.end() || !found->is_boolean())
        return true;
    return found->get<bool>();
}

void save_animations_enabled(const QVariant &value) {
    if (value.typeId() != QMetaType::Bool)
        throw error::InvalidValue(u"Некорректное значение настройки анимаций"_s);
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["animations_enabled"] = value.toBool();
    paths::atomic_write_text(preferences_path(), QString::fromStdString(document.dump(2)), true);
}

} // namespace ui_preferences
