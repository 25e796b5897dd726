// Losing and resuming the link: silence detection, the resume series and its numbering, the
// recovery window, refusals, and a congested link, in real time against the test relay.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/streamer/StreamerHarness.hpp"
#include "support/TimerLateness.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace streamertest;
using nlohmann::json;

constexpr std::string_view interrupted = "VELMORA_RELAY_INTERRUPTED";
constexpr std::string_view restored = "VELMORA_RELAY_RESTORED";
constexpr std::string_view reconnecting = "VELMORA_RELAY_RECONNECTING attempt=";

RelayScript withoutPongs() {
    RelayScript script;
    script.replies["PING"] = {};
    return script;
}

RelayScript closingAtOnce() {
    RelayScript script;
    script.admission = RelayAdmission::closeAtOnce;
    return script;
}

// Sends a message of a type the worker does not know (a sign of life only) `offsetMs` after
// ping `seq` left on connection `index`; returns when the relay queued it (local ms).
std::optional<double> pushSignOfLifeAfterPing(TestRelay& relay, std::size_t index, std::int64_t seq,
                                              double offsetMs) {
    std::optional<double> t1;
    relay.waitFor(
        [&](const auto& records) {
            if (index >= records.size()) return false;
            for (const auto& ping : pings(records[index])) {
                if (ping.seq == seq) t1 = ping.t1;
            }
            return t1.has_value();
        },
        10s);
    if (!t1) return std::nullopt;
    sleepUntilUptime(*t1 + offsetMs);
    if (!relay.send(index, RelayFrame::json(TestRelay::envelope("NOTICE", json::object())))) {
        return std::nullopt;
    }
    const auto sent = relay.connections()[index].sentOfType("NOTICE");
    return sent.empty() ? std::nullopt : std::optional<double>(sent.back().atMs);
}

// The silence each ping's check saw after the sign of life at `lastInboundMs`.
std::vector<double> silencesAtPings(const RelayConnectionRecord& link, double lastInboundMs) {
    std::vector<double> silences;
    for (const auto& ping : pings(link)) {
        if (ping.t1 > lastInboundMs) silences.push_back(ping.t1 - lastInboundMs);
    }
    return silences;
}

TEST(StreamerRecovery,
     SilenceEndsTheLinkOnlyPastEightSecondsThenTheFirstResumeFollowsTheFirstBackoff) {
    TimerLateness lateness;
    TestRelay relay;
    relay.scriptConnection(0, withoutPongs());
    relay.scriptConnection(1, withoutPongs());
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    // Link 1: the last sign of life comes 150 ms after ping 6, so the check at ping 19 sees
    // about 7850 ms of silence and must keep the link; the one at ping 20 (about 9850) ends it.
    const auto lifeOnFirst = pushSignOfLifeAfterPing(relay, 0, 6, 150.0);
    ASSERT_TRUE(lifeOnFirst);
    const auto firstDrop = harness.status.waitFor(interrupted, 15s);
    ASSERT_TRUE(firstDrop);
    const auto firstAttempt = harness.status.waitForPrefix(reconnecting, 2s);
    ASSERT_TRUE(firstAttempt);
    EXPECT_EQ(firstAttempt->text, std::string(reconnecting) + "1");
    EXPECT_GE(firstAttempt->atMs - firstDrop->atMs, 400.0);
    EXPECT_LE(firstAttempt->atMs - firstDrop->atMs,
              480.0 + 40.0 + lateness.between(firstDrop->atMs, firstAttempt->atMs));
    std::printf("[ measured ] INTERRUPTED → attempt 1: %.1f ms\n",
                firstAttempt->atMs - firstDrop->atMs);
    const auto firstRestore = harness.status.waitFor(restored, 3s);
    ASSERT_TRUE(firstRestore);

    auto records = relay.connections();
    const auto kept = silencesAtPings(records[0], *lifeOnFirst);
    ASSERT_GE(kept.size(), 2u);
    std::printf("[ measured ] link 1: silence %.1f ms kept, %.1f ms ended\n", kept[kept.size() - 2],
                kept.back());
    EXPECT_GE(kept[kept.size() - 2], 7600.0);
    EXPECT_LT(kept[kept.size() - 2], 8000.0);
    EXPECT_GT(kept.back(), 8000.0);
    ASSERT_TRUE(records[0].closedAtMs);
    EXPECT_EQ(records[0].clientCloseCode, std::optional<std::uint16_t>(1001));
    // Silence checks happen only after pings, and the last ping was the one that ended it.
    EXPECT_LE(*records[0].closedAtMs - pings(records[0]).back().t1,
              1500.0 + lateness.between(pings(records[0]).back().t1, *records[0].closedAtMs));
    // No PONG ever: the reports say so.
    for (const auto& report : records[0].receivedOfType("CLOCK_SYNC_REPORT")) {
        const auto payload = report.json()["payload"];
        EXPECT_EQ(payload["syncErrorMs"], 9999);
        EXPECT_EQ(payload["roundTripTimeMs"], 0);
    }
    // A resumed link's HELLO names the host and the room; RESUME_SESSION carries the token
    // of the last room state and the code.
    const auto hello = records[1].receivedOfType("HELLO").at(0).json();
    EXPECT_EQ(hello["from"], "participant-1");
    EXPECT_EQ(hello["room"], "room-1");
    const auto resume = records[1].receivedOfType("RESUME_SESSION").at(0).json();
    EXPECT_EQ(resume["payload"], json({{"resumeToken", "resume-token-1"}, {"roomCode", "QX7K2M"}}));

    // Link 2: the sign of life 50 ms after ping 5 makes the check at ping 19 see about
    // 8150 ms: just past the limit, it ends the link.
    const std::size_t mark = harness.status.size();
    const auto lifeOnSecond = pushSignOfLifeAfterPing(relay, 1, 5, 50.0);
    ASSERT_TRUE(lifeOnSecond);
    ASSERT_TRUE(harness.status.waitFor(interrupted, 15s, mark));
    ASSERT_TRUE(harness.status.waitFor(restored, 3s, mark));
    records = relay.connections();
    const auto ended = silencesAtPings(records[1], *lifeOnSecond);
    ASSERT_GE(ended.size(), 2u);
    std::printf("[ measured ] link 2: silence %.1f ms kept, %.1f ms ended\n",
                ended[ended.size() - 2], ended.back());
    EXPECT_LE(ended[ended.size() - 2], 8000.0);
    EXPECT_GT(ended.back(), 8000.0);
    EXPECT_LE(ended.back(), 8400.0);

    EXPECT_EQ(harness.interrupts(), 0);
    harness.finish();
    // The links were ended here, by the silence check: their cancelled receives are no failure,
    // and a clean stop after the resumes reports none.
    EXPECT_EQ(harness.streamer().stats().lastError, std::nullopt);
}

TEST(StreamerRecovery, AttemptsCountOnAcrossAShortLinkAndTheWindowRunsFromTheFirstDrop) {
    TimerLateness lateness;
    TestRelay relay;
    relay.scriptConnection(1, closingAtOnce());
    relay.scriptConnection(2, closingAtOnce());
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    // The resumed link's ROOM_STATE shortens the recovery window to 15 s.
    RelayRoomSettings room;
    room.reconnectGraceMs = 15000.0;
    relay.setRoom(room);
    relay.dropConnection(0);
    const auto firstDrop = harness.status.waitFor(interrupted, 5s);
    ASSERT_TRUE(firstDrop);
    const auto back = harness.status.waitFor(restored, 8s);
    ASSERT_TRUE(back);
    relay.setDefaultScript(closingAtOnce());
    EXPECT_EQ(harness.status.withPrefix(reconnecting).size(), 3u);

    // The resumed link lives 10 s, then drops: the series goes on with attempt 4.
    sleepUntilUptime(back->atMs + 10000.0);
    const std::size_t mark = harness.status.size();
    relay.dropConnection(3);
    const auto secondDrop = harness.status.waitFor(interrupted, 5s, mark);
    ASSERT_TRUE(secondDrop);
    const auto next = harness.status.waitForPrefix(reconnecting, 6s, mark);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->text, std::string(reconnecting) + "4");
    EXPECT_GE(next->atMs - secondDrop->atMs, 3200.0);
    EXPECT_LE(next->atMs - secondDrop->atMs,
              3840.0 + 60.0 + lateness.between(secondDrop->atMs, next->atMs));

    // Attempt 4 fails past 15 s after the first drop, though only ~4 s after the second.
    const auto ended =
        harness.status.waitFor("VELMORA_SESSION_ENDED reason=reconnect-timeout", 3s, mark);
    ASSERT_TRUE(ended);
    EXPECT_LT(secondDrop->atMs - firstDrop->atMs, 15000.0);
    EXPECT_GT(ended->atMs - firstDrop->atMs, 15000.0);
    std::this_thread::sleep_for(300ms);
    const auto texts = harness.status.texts();
    EXPECT_EQ(
        std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(mark), texts.end()),
        (std::vector<std::string>{std::string(interrupted), std::string(reconnecting) + "4",
                                  "VELMORA_SESSION_ENDED reason=reconnect-timeout"}));
    EXPECT_EQ(harness.interrupts(), 1);

    const std::size_t connectionsBefore = relay.connections().size();
    harness.finish();
    EXPECT_EQ(relay.connections().size(), connectionsBefore) << "no reconnection just to leave";
    EXPECT_EQ(harness.streamer().stats().terminationReason,
              std::optional<std::string>("reconnect-timeout"));
}

struct RefusedResume {
    const char* name;
    std::optional<std::string> code;
    std::string reason;

    friend void PrintTo(const RefusedResume& value, std::ostream* out) { *out << value.name; }
};

class StreamerRefusedResume : public ::testing::TestWithParam<RefusedResume> {};

TEST_P(StreamerRefusedResume, EndsTheSessionWithoutAnotherAttempt) {
    TestRelay relay;
    RelayScript refusing;
    refusing.replies["RESUME_SESSION"] = {TestRelay::error(GetParam().code, "No.")};
    relay.scriptConnection(1, refusing);
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    relay.dropConnection(0);
    const std::string line = "VELMORA_SESSION_ENDED reason=" + GetParam().reason;
    const auto ended = harness.status.waitFor(line, 5s);
    ASSERT_TRUE(ended);
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(harness.status.texts(),
              (std::vector<std::string>{"VELMORA_LISTENERS count=0", std::string(interrupted),
                                        std::string(reconnecting) + "1", line}));
    EXPECT_EQ(relay.connections().size(), 2u);
    EXPECT_EQ(harness.interrupts(), 1);

    harness.finish();
    EXPECT_EQ(relay.connections().size(), 2u);
    EXPECT_EQ(harness.streamer().stats().terminationReason,
              std::optional<std::string>(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StreamerRefusedResume,
    ::testing::Values(RefusedResume{"RoomNotFound", "ROOM_NOT_FOUND", "recovery-expired"},
                      RefusedResume{"OtherCode", "HOST_BANNED", "relay-refused"},
                      RefusedResume{"NoCode", std::nullopt, "relay-refused"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamerUnavailableResume, IsTriedAgainAndTheSessionGoesOn) {
    TestRelay relay;
    RelayScript unavailable;
    unavailable.replies["RESUME_SESSION"] = {TestRelay::error("ROOM_UNAVAILABLE", "Not now.")};
    relay.scriptConnection(1, unavailable);
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    // The relay reached first cannot look the room up just now; the next attempt resumes it.
    relay.dropConnection(0);
    ASSERT_TRUE(harness.status.waitFor(restored, 10s));
    EXPECT_EQ(harness.status.withPrefix(reconnecting).size(), 2u);
    EXPECT_EQ(relay.connections().size(), 3u);
    EXPECT_TRUE(harness.status.withPrefix("VELMORA_SESSION_ENDED").empty());
    harness.finish();
}

struct Grace {
    const char* name;
    std::optional<double> reconnectGraceMs;
    bool replacesWindow;

    friend void PrintTo(const Grace& value, std::ostream* out) { *out << value.name; }
};

class StreamerReconnectGrace : public ::testing::TestWithParam<Grace> {};

TEST_P(StreamerReconnectGrace, ReplacesTheRecoveryWindowOnlyWhenPositive) {
    TestRelay relay;
    RelayRoomSettings room;
    room.reconnectGraceMs = GetParam().reconnectGraceMs;
    relay.setRoom(room);
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    relay.stopListening();
    relay.dropConnection(0);
    ASSERT_TRUE(harness.status.waitFor(std::string(reconnecting) + "1", 3s));
    if (GetParam().replacesWindow) {
        // A 300 ms window is spent once attempt 1 has failed.
        ASSERT_TRUE(harness.status.waitFor("VELMORA_SESSION_ENDED reason=reconnect-timeout", 2s));
        std::this_thread::sleep_for(1200ms);
        EXPECT_FALSE(harness.status.waitFor(std::string(reconnecting) + "2", 0ms));
    } else {
        ASSERT_TRUE(harness.status.waitFor(std::string(reconnecting) + "2", 2s));
        EXPECT_TRUE(harness.status.withPrefix("VELMORA_SESSION_ENDED").empty());
    }
    relay.startListening();
    harness.finish();
}

INSTANTIATE_TEST_SUITE_P(Values, StreamerReconnectGrace,
                         ::testing::Values(Grace{"Absent", std::nullopt, false},
                                           Grace{"Zero", 0.0, false},
                                           Grace{"Negative", -5.0, false},
                                           Grace{"Positive", 300.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// When the link's ping loop checks the silence: right after ping `n`, on the schedule of a
// link whose first ping left at `firstPingMs` (200 ms apart up to ping 16, then 2 s).
double silenceCheckAt(double firstPingMs, int n) {
    return n <= 16 ? firstPingMs + 200.0 * n : firstPingMs + 3200.0 + 2000.0 * (n - 16);
}

TEST(StreamerRecovery, ACongestedLinkIsStillFoundDeadAtTheFirstCheckPastTheSilenceLimit) {
    TimerLateness lateness;
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    const double firstPing = pings(relay.connections()[0]).at(0).t1;

    // The relay stops reading: audio fills the socket buffers and every write stalls (pings
    // and sync reports behind the audio), while the relay can still write.
    relay.pauseReading(0);
    const double congestStart = monotonicUptimeMs();
    ASSERT_TRUE(harness.feedUntilSendsStall(6s));
    std::printf("[ measured ] link congested after %.1f ms\n", monotonicUptimeMs() - congestStart);

    // A last sign of life placed 9 s before a check, so that the check before it sees about
    // 7 s of silence and this one about 9 s: it must end the link.
    int endingCheck = 17;
    while (silenceCheckAt(firstPing, endingCheck) - 9000.0 < monotonicUptimeMs() + 100.0) {
        ++endingCheck;
    }
    sleepUntilUptime(silenceCheckAt(firstPing, endingCheck) - 9000.0);
    ASSERT_TRUE(relay.send(0, RelayFrame::json(TestRelay::envelope("NOTICE", json::object()))));
    const double lastFromRelay = relay.connections()[0].sent.back().atMs;

    const auto dropped = harness.status.waitFor(interrupted, 14s);
    ASSERT_TRUE(dropped) << "the link was never declared dead";
    const double afterCheck = dropped->atMs - silenceCheckAt(firstPing, endingCheck);
    std::printf(
        "[ measured ] congested link: INTERRUPTED %.1f ms after the relay's last message, "
        "%.1f ms after the check that ended it\n",
        dropped->atMs - lastFromRelay, afterCheck);
    EXPECT_GE(dropped->atMs - lastFromRelay, 8000.0);
    EXPECT_GE(afterCheck, -20.0);
    EXPECT_LE(afterCheck, 300.0 + lateness.between(dropped->atMs - afterCheck, dropped->atMs))
        << "the link's loops took too long to wind down";

    // The resumed link carries audio again once its own clock estimate has locked.
    ASSERT_TRUE(harness.status.waitFor(restored, 3s));
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    harness.feedPaced(6, 500, 10ms);
    ASSERT_TRUE(relay.waitFor(
        [](const auto& records) { return records.size() >= 2 && !audioFrames(records[1]).empty(); },
        3s));
    harness.finish();
}

}  // namespace
}  // namespace velmora
