/*
 * Drives the real window against the device simulator to check device scanning and selection. It
 * covers the combo labels built from the name, model, iOS version and UDID tail, what a failed
 * scan clears and what it keeps, how late device details are applied, and how the auto-refresh
 * timer behaves while the window is busy. Each test starts the simulator from a JSON scenario,
 * opens the window and usually scans first. Refreshes finish asynchronously, so the tests poll the
 * window's state or the recorded statuses with QTest::qWaitFor.
 */
#include "workflow_fixture.h"

#include <QLineEdit>

using namespace Qt::StringLiterals;

namespace {

// FIRST and SECOND must match the udids in TWO_DEVICES character for character, because the first
// test keys its expected labels by them and map::at throws on any udid it does not know.
constexpr char FIRST[] = "00008110-000A1C2E3E90801E";
constexpr char SECOND[] = "00008030-001229C93C38802E";

// The first device has one ordinary app and one demoted placeholder, plus an iTunes domain with an
// account name. The tests expect the ordinary app as the only tree row, the placeholder in the
// cloud cache, and the account name in email_var with the source "device". The second device has
// no apps.
const std::string TWO_DEVICES = R"({"devices": [
  {"udid": "00008110-000A1C2E3E90801E", "name": "iPhone Анны", "paired": true,
   "product_type": "iPhone14,2", "product_version": "17.5.1",
   "apps": [
     {"CFBundleIdentifier": "ru.example.maps", "CFBundleDisplayName": "Карты",
      "CFBundleShortVersionString": "2.0"},
     {"CFBundleIdentifier": "com.example.offloaded", "CFBundleName": "Offloaded",
      "CFBundleShortVersionString": "1.1", "IsDemotedApp": true, "IsPlaceholder": true}],
   "domains": {"com.apple.mobile.iTunes": {"iTunesStoreAccountName": "anna@example.ru"}}},
  {"udid": "00008030-001229C93C38802E", "name": "Рабочий", "paired": true,
   "product_type": "iPhone15,2", "product_version": "18.0"}]})";

// Builds the expected long label independently of the window: name, model_name(type), version and
// the last six characters of the udid. For SECOND, right(6) gives "38802E", the same tail as in
// the table test's last case.
QString long_label(const QString &name, const QString &udid, const QString &type,
                   const QString &version) {
    return u"%1 — %2 · iOS %3 · %4"_s.arg(name, device::model_name(type), version, udid.right(6));
}

TEST_F(WorkflowTest, TwoDevicesSelectFirstAndLengthenTheOtherLabelInPlace) {
    start_sim(TWO_DEVICES);
    open_window();
    scan();
    const std::map<QString, QString> long_labels = {
        {QString::fromLatin1(FIRST),
         long_label(u"iPhone Анны"_s, QString::fromLatin1(FIRST), u"iPhone14,2"_s, u"17.5.1"_s)},
        {QString::fromLatin1(SECOND),
         long_label(u"Рабочий"_s, QString::fromLatin1(SECOND), u"iPhone15,2"_s, u"18.0"_s)}};
    // The selector keeps the usbmux service's order; the first listed is selected.
    ASSERT_EQ(window->devices.size(), 2u);
    // The labels are taken by the udids the window stored, in its own order, so the test follows
    // the service's order rather than the JSON order.
    const QString first = long_labels.at(window->devices[0].udid);
    const QString second = long_labels.at(window->devices[1].udid);
    // Labels take their long form only once each device's details are loaded (see the table test),
    // so the wait polls until both items are long. On timeout the message prints the current
    // items.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return combo_items() == QStringList{first, second};
        },
        20000))
        << combo_items().join(u" | "_s).toStdString();
    EXPECT_EQ(window->device_var.get(), first);
    EXPECT_EQ(window->device_combo->currentIndex(), 0);
    EXPECT_EQ(window->sidebar_dev_name_var.get(), u"iPhone Анны"_s);
    EXPECT_EQ(window->sidebar_dev_detail_var.get(),
              u"● Подключён · %1 · iOS 17.5.1"_s.arg(device::model_name(u"iPhone14,2"_s)));
    // Only the ordinary app becomes a tree row; the demoted placeholder ends up in
    // _cloud_apps_cache instead.
    EXPECT_EQ(window->tree->rows().size(), 1u);
    ASSERT_EQ(window->_cloud_apps_cache.size(), 1u);
    EXPECT_EQ(window->_cloud_apps_cache[0].bundle_id, u"com.example.offloaded"_s);
    EXPECT_EQ(window->email_var.get(), u"anna@example.ru"_s);
    EXPECT_EQ(window->_email_source, u"device"_s);
    EXPECT_EQ(statuses.back(), u"Списки приложений обновлены."_s);

    // The user picks the second; a rescan selects the first again, long labels at once.
    window->device_combo->setCurrentIndex(1);
    window->device_var.set(second);
    window->_on_device_selected();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(window->sidebar_dev_name_var.get(), u"Рабочий"_s);
    EXPECT_TRUE(window->tree->rows().empty());

    // Statuses are cleared so that the wait below can only be satisfied by this rescan's device
    // count.
    statuses.clear();
    window->refresh_devices();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return statuses.contains(u"Найдено устройств: 2."_s); }, 20000));
    EXPECT_EQ(combo_items(), (QStringList{first, second}));
    // After the rescan the first device is selected again, even though the user had picked the
    // second.
    EXPECT_EQ(window->device_var.get(), first);
    ASSERT_TRUE(wait_idle());
}

// With the simulator stopped, the refresh must show one error dialog, empty the combo and reset
// the sidebar. The app tree and the cloud cache from the earlier scan stay as they were.
TEST_F(WorkflowTest, FailedScanEmptiesSelectorButKeepsTheLists) {
    start_sim(TWO_DEVICES);
    open_window();
    scan();
    ASSERT_EQ(window->tree->rows().size(), 1u);

    sim->stop();
    window->refresh_devices();
    // The error dialog arrives asynchronously, so the test waits for it and then for the window to
    // become idle before checking.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->shown.empty(); }, 20000));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(kinds_and_titles(), QStringList{u"error:Ошибка"_s});
    EXPECT_FALSE(dialogs->shown.back().text.isEmpty());
    EXPECT_EQ(statuses.back(), u"Ошибка поиска устройств."_s);
    EXPECT_EQ(window->device_combo->count(), 0);
    EXPECT_EQ(window->sidebar_dev_name_var.get(), u"iPhone не подключён"_s);
    EXPECT_EQ(window->sidebar_dev_detail_var.get(), u"Подключите по USB"_s);
    EXPECT_EQ(window->tree->rows().size(), 1u);
    EXPECT_EQ(window->_cloud_apps_cache.size(), 1u);
}

// The scenario has no devices, so _device_label is called directly with hand-seeded details. A
// name that differs from the udid gives "name (udid)". A name equal to the udid, or no name, gives
// the udid alone. Known details give the long form, and an empty name falls back to the udid.
TEST_F(WorkflowTest, LabelsByNameAndDetailsTable) {
    start_sim(R"({"devices": []})");
    open_window();
    struct Case {
        QString udid;
        std::optional<QString> name;
        QString label;
    };
    // "ABC" is shorter than six characters, so its tail in the long label is the whole "ABC".
    window->_details[u"ABC"_s] = {u"iPhone 13"_s, u"17.0"_s};
    window->_details[u"00008030-001229C93C38802E"_s] = {u"iPhone 14"_s, u"18.0"_s};
    const std::vector<Case> cases = {
        {u"XYZ"_s, u"Телефон"_s, u"Телефон (XYZ)"_s},
        {u"XYZ"_s, u"XYZ"_s, u"XYZ"_s},
        {u"XYZ"_s, std::nullopt, u"XYZ"_s},
        {u"ABC"_s, std::nullopt, u"ABC — iPhone 13 · iOS 17.0 · ABC"_s},
        {u"00008030-001229C93C38802E"_s, u""_s,
         u"00008030-001229C93C38802E — iPhone 14 · iOS 18.0 · 38802E"_s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(window->_device_label({c.udid, c.name}), c.label) << c.udid.toStdString();
}

// Details that arrive for a udid no longer listed must change neither the combo nor _details.
TEST_F(WorkflowTest, DetailsOfADroppedDeviceAreIgnored) {
    start_sim(TWO_DEVICES);
    open_window();
    scan();
    const QStringList before = combo_items();
    window->_device_details_loaded(u"gone"_s, app::App::Details{u"iPhone 13"_s, u"17.0"_s},
                                   nullptr);
    EXPECT_EQ(combo_items(), before);
    EXPECT_EQ(window->_details.count(u"gone"_s), 0u);
}

// With a refresh every 150 ms, ticks that fire while the window is busy still re-arm the timer but
// start no refresh. Once the window is no longer busy, the next tick does refresh.
TEST_F(WorkflowTest, TickWhileBusyDoesNothingAndTheNextStillComes) {
    start_sim(TWO_DEVICES);
    app::Options options;
    options.auto_refresh_ms = 150;
    open_window(std::move(options));
    scan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return combo_items().size() == 2; }, 20000));

    window->_set_busy(true, u"Занят"_s);
    // Only requests made from this point on are recorded, so browsed() sees nothing from the
    // initial scan.
    sim->clear_records();
    int ticks = 0;
    // Each tick replaces _auto_refresh_after_id, so a change of pointer counts as one tick. Two
    // ticks show that the timer keeps running while the window is busy.
    QTimer *seen = window->_auto_refresh_after_id;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            if (window->_auto_refresh_after_id != seen) {
                seen = window->_auto_refresh_after_id;
                ++ticks;
            }
            return ticks >= 2;
        },
        5000));
    // The other device's details fetch may still talk to the simulator; lists mean a refresh.
    const auto browsed = [&] {
        for (const devsim::Request &r : sim->requests())
            if (r.name == "Browse")
                return true;
        return false;
    };
    EXPECT_FALSE(browsed());

    window->_set_busy(false);
    // Once the busy flag is cleared, a later tick has to reach the simulator with a Browse
    // request.
    ASSERT_TRUE(QTest::qWaitFor(browsed, 20000));
    ASSERT_TRUE(wait_idle());

    // Closing stops the ticks for good.
    window->_on_close();
    // _on_close drops the timer pointer, and a null pointer is what the test takes as "no further
    // ticks".
    EXPECT_EQ(window->_auto_refresh_after_id, nullptr);
}

} // namespace
