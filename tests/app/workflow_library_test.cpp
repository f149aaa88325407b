#include "workflow_fixture.h"

using namespace Qt::StringLiterals;

namespace {

const std::string ONE_DEVICE = R"({"devices": [
  {"udid": "00008110-000A1C2E3E90801E", "name": "iPhone", "paired": true}]})";

app::Options with_store() {
    app::Options options;
    options.store_available = true;
    return options;
}

TEST_F(WorkflowTest, StoreActionsNeedDeviceAndSignInFirst) {
    start_sim(ONE_DEVICE);
    open_window(with_store());
    window->download_install_selected();
    window->download_install_by_app_id();
    scan();
    window->download_install_selected();
    window->download_install_by_app_id();
    window->download_selected_ipa_to_pc();
    const std::vector<std::pair<QString, QString>> expected = {
        {u"Нет устройства"_s,
         u"Сначала подключите iPhone и выберите его в списке (кнопка «Обновить»)."_s},
        {u"Нет устройства"_s, u"Сначала подключите iPhone и выберите его в списке."_s},
        {u"Нет входа в Apple ID"_s,
         u"Сначала войдите в Apple ID на панели «App Store (Apple ID)»."_s},
        {u"Нет входа в Apple ID"_s, u"Сначала войдите в Apple ID на странице «Apple ID»."_s},
        {u"Нет входа в Apple ID"_s, u"Сначала войдите в Apple ID на странице «Apple ID»."_s},
    };
    ASSERT_EQ(dialogs->shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(dialogs->shown[i].kind, u"warning"_s);
        EXPECT_EQ(dialogs->shown[i].title, expected[i].first);
        EXPECT_EQ(dialogs->shown[i].text, expected[i].second);
    }
    EXPECT_FALSE(window->busy());
}

TEST_F(WorkflowTest, SaveWithoutRowAsksForTheIdThenNeedsAnIpaName) {
    start_sim(R"({"devices": []})");
    open_window(with_store());
    window->_logged_in = true;
    QDir(data.home()).mkpath(u"Desktop"_s);

    dialogs->string_answers = {u"no id here"_s, u"https://apps.apple.com/ru/app/x/id42"_s};
    dialogs->file_answers = {u"/tmp/copy.zip"_s};
    window->download_selected_ipa_to_pc();
    window->download_selected_ipa_to_pc();
    ASSERT_EQ(dialogs->shown.size(), 5u);
    EXPECT_EQ(dialogs->shown[0].title, u"Скачать IPA на компьютер"_s);
    EXPECT_TRUE(
        dialogs->shown[0].text.contains(u"https://apps.apple.com/app/example/id123456789"_s));
    EXPECT_EQ(dialogs->shown[1].title, u"Некорректный App ID"_s);
    EXPECT_EQ(dialogs->shown[3].kind, u"save"_s);
    EXPECT_EQ(dialogs->shown[3].text, QDir(data.home()).filePath(u"Desktop/app_42.ipa"_s));
    EXPECT_EQ(dialogs->shown[4].title, u"Нужно расширение IPA"_s);
    EXPECT_EQ(dialogs->shown[4].text, u"Укажите имя файла с расширением .ipa."_s);
    EXPECT_FALSE(window->busy());
}

} // namespace
