/*
 * Drives device::connect against the simulator that the SimTest fixture starts, with one JSON
 * scenario per case, and checks how pairing ends. Each scenario describes one device whose trust
 * prompt is accepted, declined, left pending, answered late or blocked by a lock. The tests then
 * read the simulator's pair record and pair attempts, the details the connection reports, the
 * DeviceError message and how long connect waited. start must run before sim() or connect, because
 * it builds the simulator and points the mux socket setting at it.
 */
#include "sim_fixture.h"

using namespace Qt::StringLiterals;

namespace {

const QString UDID = u"00008110-000A1C2E3E90801E"_s;

// Builds a one-device scenario with paired set to false. extra must be one or more JSON members
// with no trailing comma, because it is spliced in just before the closing braces: "trust":
// "accept" yields {"devices": [{"udid": ..., "paired": false, "trust": "accept"}]}.
std::string unpaired(const std::string &extra) {
    return R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": false, )" + extra +
           "}]}";
}

using Pairing = SimTest;

TEST_F(Pairing, AcceptedTrustPromptPairsAndSavesTheRecord) {
    start(unpaired(R"("trust": "accept")"));
    auto connection = device::connect(UDID, 5);
    EXPECT_TRUE(sim().has_pair_record(UDID.toStdString()));
    EXPECT_EQ(device::get_device_details(*connection), std::pair(u"iPhone 13 Pro"_s, u"17.5.1"_s));
}

TEST_F(Pairing, WaitsForAnAnswerGivenWithinThePairingWait) {
    // The prompt turns to accept after 1.5 seconds. With a 20-second wait, connect must ask at
    // least twice, and the last attempt recorded is the accepted one.
    start(unpaired(R"("trust": "pending", "trust_after": 1.5)"));
    auto connection = device::connect(UDID, 20);
    EXPECT_GE(sim().pair_attempts().size(), 2u);
    EXPECT_EQ(sim().pair_attempts().back().answer, "accept");
}

TEST_F(Pairing, EachRefusalHasItsMessage) {
    struct Case {
        std::string scenario;
        double pair_timeout;
        QString expected;
    };
    // Each case restarts the simulator. The 0.5-second waits make the pending and locked prompts
    // run out fast. The last two cases reach the locked and not-paired messages from a device
    // marked paired but locked, and from one whose pair record is stale.
    const Case cases[] = {
        {unpaired(R"("trust": "decline")"), 5,
         u"На iPhone нажали «Не доверять».\nОтключите и снова подключите кабель, затем нажмите «Доверять»."_s},
        {unpaired(R"("trust": "pending")"), 0.5,
         u"iPhone не дождался подтверждения доверия.\nРазблокируйте iPhone и нажмите «Доверять "
         u"этому компьютеру», "
         u"затем повторите."_s},
        {unpaired(R"("trust": "locked")"), 0.5,
         u"iPhone заблокирован паролем. Разблокируйте его и повторите попытку."_s},
        {R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "paired": true, "hostile": {"locked": true}}]})",
         0.5, u"iPhone заблокирован паролем. Разблокируйте его и повторите попытку."_s},
        {R"({"devices": [{"udid": "00008110-000A1C2E3E90801E", "hostile": {"stale_pair_record": true}}]})",
         5,
         u"Компьютер не сопряжён с iPhone.\nПереподключите кабель и нажмите «Доверять» на iPhone."_s},
    };
    for (const Case &c : cases) {
        start(c.scenario);
        // The scenario text is streamed on failure, so the failing case can be told apart.
        EXPECT_EQ(device_error_of([&] { device::connect(UDID, c.pair_timeout); }), c.expected)
            << c.scenario;
    }
}

TEST_F(Pairing, AnUnansweredPromptIsAskedAgainUntilTheWaitIsOver) {
    start(unpaired(R"("trust": "pending")"));
    const auto began = std::chrono::steady_clock::now();
    // The prompt is never answered, so connect keeps asking until the 2.5-second wait is over. The
    // 2400 ms bound leaves 100 ms of slack, and no pair record may be saved.
    device_error_of([&] { device::connect(UDID, 2.5); });
    const auto waited = std::chrono::steady_clock::now() - began;
    EXPECT_GE(sim().pair_attempts().size(), 2u);
    EXPECT_GE(waited, std::chrono::milliseconds(2400));
    EXPECT_FALSE(sim().has_pair_record(UDID.toStdString()));
}

} // namespace
