// A live link: the ping and report schedules, listener counting and the relay ending the
// session, against the test relay over loopback.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/streamer/StreamerHarness.hpp"
#include "support/TimerLateness.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace streamertest;
using nlohmann::json;
using nlohmann::ordered_json;

// `ordered_json` keeps keys in the order they were parsed, while plain `json` sorts them by name.
// Only the former can show the order in which the fields were sent.
std::vector<std::string> keysInOrder(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// Checks the schedule by the sender's own timestamps, so delay on the way to the relay does not
// count towards a gap. The sample needs 19 pings: sixteen 200 ms gaps and two of 2000 ms, about
// 7.2 s, by which time reports are due at roughly 2, 4 and 6 s. The 12 s limit leaves room for a
// slow machine.
TEST(StreamerLiveLink, PingsGoOutSeventeenTimes200MsApartThenEveryTwoSecondsAndReportsEveryTwo) {
    TimerLateness lateness;
    TestRelay relay;
    relay.setClockOffsetMs(-3000.0);
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(relay.waitFor(
        [](const auto& records) {
            return pings(records[0]).size() >= 19 &&
                   records[0].receivedOfType("CLOCK_SYNC_REPORT").size() >= 3;
        },
        12s));
    const auto link = relay.connections()[0];

    const auto received = pings(link);
    // `pings` walks this same list in order, so index k names the same message in both: `received`
    // has the parsed numbers, `raw` the whole envelope.
    const auto raw = link.receivedOfType("PING");
    double worstLate = 0.0;
    for (std::size_t k = 0; k < received.size(); ++k) {
        SCOPED_TRACE("ping " + std::to_string(k));
        EXPECT_EQ(received[k].seq, static_cast<std::int64_t>(k));
        const json ping = raw[k].json();
        EXPECT_EQ(ping["v"], 1);
        EXPECT_EQ(ping["id"], "mac-ping-" + std::to_string(k));
        EXPECT_EQ(ping["sentAt"], ping["payload"]["t1"]);
        // Pings carry neither sender nor room, unlike the reports checked further down, which must
        // have both.
        EXPECT_FALSE(ping.contains("from"));
        EXPECT_FALSE(ping.contains("room"));
        if (k + 1 < received.size()) {
            // Gaps 0 to 15 follow the quick schedule, which covers pings 0 to 16, seventeen in
            // all. The gap from ping 16 to ping 17 is the first of 2 s.
            const double expected = k < 16 ? 200.0 : 2000.0;
            const double gap = received[k + 1].t1 - received[k].t1;
            // A ping may never be early. It may be late by 60 ms plus the timer lateness measured
            // on this machine between the two arrivals.
            EXPECT_GE(gap, expected);
            EXPECT_LE(gap, expected + 60.0 + lateness.between(raw[k].atMs, raw[k + 1].atMs));
            worstLate = std::max(worstLate, gap - expected);
        }
    }

    const auto reports = link.receivedOfType("CLOCK_SYNC_REPORT");
    for (std::size_t k = 0; k < reports.size(); ++k) {
        SCOPED_TRACE("report " + std::to_string(k));
        const auto report = ordered_json::parse(reports[k].data);
        // The first report is timed from the first ping, and each later one from the report before
        // it, so a late report does not count against the next one.
        const double since = k == 0
                                 ? received[0].t1
                                 : ordered_json::parse(reports[k - 1].data)["sentAt"].get<double>();
        const double gap = report["sentAt"].get<double>() - since;
        EXPECT_GE(gap, 2000.0 - 1.0);
        // The lateness probe is asked about the stretch that ends at the arrival. A report that
        // arrives at 9000 with a gap of 2010 is judged against the lateness seen from 6990 to
        // 9000.
        const double arrivedAt = reports[k].atMs;
        EXPECT_LE(gap, 2000.0 + 60.0 + lateness.between(arrivedAt - gap, arrivedAt));
        worstLate = std::max(worstLate, gap - 2000.0);
        EXPECT_EQ(keysInOrder(report), (std::vector<std::string>{"v", "id", "type", "from", "room",
                                                                 "sentAt", "payload"}));
        EXPECT_EQ(report["from"], "participant-1");
        EXPECT_EQ(report["room"], "room-1");
        const auto& payload = report["payload"];
        EXPECT_EQ(keysInOrder(payload),
                  (std::vector<std::string>{"syncErrorMs", "roundTripTimeMs", "jitterMs",
                                            "bufferMs", "outputMode"}));
        // Locked from about 1 s on: the sync error is the best round trip.
        EXPECT_EQ(payload["syncErrorMs"], payload["roundTripTimeMs"]);
        EXPECT_GE(payload["roundTripTimeMs"].get<double>(), 0.0);
        // Loopback answers at once; what a busy machine adds shows in the probe.
        EXPECT_LT(payload["roundTripTimeMs"].get<double>(),
                  100.0 + lateness.between(arrivedAt - gap, arrivedAt));
        EXPECT_EQ(payload["jitterMs"], 0);
        EXPECT_EQ(payload["bufferMs"], 0);
        EXPECT_EQ(payload["outputMode"], "system-audio");
    }
    std::printf("[ measured ] worst lateness of a ping or report: %.1f ms\n", worstLate);
    // The relay's clock was set 3 s behind, so the sign is tested too: an estimate of +3000 would
    // fail.
    EXPECT_NEAR(harness.streamer().stats().clockOffsetMs, -3000.0, 5.0);
}

TEST(StreamerLiveLink, ListenerCountsFollowRoomStatesAndParticipantUpdates) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    // A timeout of 0 ms only looks at what is already there, so the zero count must have been
    // written by the time the room opening returns.
    ASSERT_TRUE(harness.status.waitFor("VELMORA_LISTENERS count=0", 0ms));

    using Participant = std::optional<std::string>;
    // A role or status of `nullopt` is handed on as missing, which lets the pushes below show that
    // a participant with neither counts as a listener.
    const auto update = [](const std::string& id, Participant role, Participant status,
                           std::optional<std::string> reason = std::nullopt) {
        return TestRelay::participantUpdate(TestRelay::participant(id, role, status), reason);
    };
    // The number beside a push is the listener count after it. A participant update changes one
    // entry, while a ROOM_STATE with participants replaces the whole set: l4 is gone once the
    // state with l7 and l8 arrives. Six of the fourteen pushes change the count; the other eight
    // must write nothing.
    const std::vector<RelayFrame> pushes{
        update("l1", std::nullopt, std::nullopt),              // 1
        update("l2", "listener", "Disconnected"),              // 2: only "disconnected" excludes
        update("l1", "listener", "disconnected"),              // 1
        update("participant-1", std::nullopt, std::nullopt),   // own id: nothing
        update("l3", "host", std::nullopt),                    // a host is no listener: still 1
        update("l2", "listener", "connected", "left"),         // 0
        TestRelay::participantUpdate({{"role", "listener"}}),  // no id: undecodable
        RelayFrame::text("not json"),
        RelayFrame::bytes(std::string("\x01\x02", 2)),
        RelayFrame::json(TestRelay::envelope("SOMETHING_NEW", json::object())),
        TestRelay::roomState(
            {{"participants",
              json::array({TestRelay::participant("participant-1", std::nullopt, std::nullopt),
                           TestRelay::participant("l4", std::nullopt, std::nullopt),
                           TestRelay::participant("l5", "host", "connected"),
                           TestRelay::participant("l6", "listener", "disconnected")})}}),  // 1
        TestRelay::roomState({{"participantId", "someone-else"}}),  // no participants: nothing
        TestRelay::roomState(
            {{"participants", json::array({TestRelay::participant("l7", std::nullopt, std::nullopt),
                                           TestRelay::participant(
                                               "l8", "listener", "disconnected")})}}),  // 1: silent
        update("l8", "listener", "connected"),                                          // 2
    };
    for (const auto& push : pushes) ASSERT_TRUE(relay.sendToLatest(push));

    // The search starts at index 3 because "count=2" already appears at index 2, after the second
    // push. From 3 on, the only match is the line at index 6, written for the last push.
    ASSERT_TRUE(harness.status.waitFor("VELMORA_LISTENERS count=2", 3s, 3));
    // Gives a surplus line time to show up before the full list is compared; without the pause, an
    // extra line written late could go unnoticed.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(harness.status.texts(),
              (std::vector<std::string>{"VELMORA_LISTENERS count=0", "VELMORA_LISTENERS count=1",
                                        "VELMORA_LISTENERS count=2", "VELMORA_LISTENERS count=1",
                                        "VELMORA_LISTENERS count=0", "VELMORA_LISTENERS count=1",
                                        "VELMORA_LISTENERS count=2"}));
    // A live ROOM_STATE changes listeners only: the link stays as it was.
    EXPECT_EQ(relay.connections().size(), 1u);
}

// One way for the relay to end a session: the payload it sends and the reason the streamer must
// report for it. `name` becomes the suffix of the test's name.
struct SessionEnd {
    const char* name;
    json payload;
    std::string reason;

    // googletest finds this by argument lookup and prints the name in failure messages instead of
    // dumping the bytes of the struct.
    friend void PrintTo(const SessionEnd& value, std::ostream* out) { *out << value.name; }
};

class StreamerSessionEnded : public ::testing::TestWithParam<SessionEnd> {};

// Sends the end twice with different reasons. The first must win in the status line, in the single
// interrupt and in the final stats, and the link must stay usable until `finish` says LEAVE.
TEST_P(StreamerSessionEnded, EndsTheSessionOnceWithTheRelaysReason) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    ASSERT_TRUE(relay.sendToLatest(
        RelayFrame::json(TestRelay::envelope("SESSION_ENDED", GetParam().payload))));
    const std::string line = "VELMORA_SESSION_ENDED reason=" + GetParam().reason;
    ASSERT_TRUE(harness.status.waitFor(line, 3s));
    // The interrupt follows the line.
    EXPECT_TRUE(eventually([&] { return harness.interrupts() == 1; }, 1s));

    // A second SESSION_ENDED writes nothing; the listener line after it shows it was read.
    ASSERT_TRUE(relay.sendToLatest(TestRelay::sessionEnded("room-max-lifetime")));
    ASSERT_TRUE(relay.sendToLatest(
        TestRelay::participantUpdate(TestRelay::participant("l1", std::nullopt, std::nullopt))));
    ASSERT_TRUE(harness.status.waitFor("VELMORA_LISTENERS count=1", 3s));
    EXPECT_EQ(harness.status.withPrefix("VELMORA_SESSION_ENDED").size(), 1u);
    EXPECT_EQ(harness.interrupts(), 1);

    // Called here rather than left to the destructor, because the termination reason and the LEAVE
    // message are examined afterwards. The destructor then sees that finishing was started and
    // does not repeat it.
    harness.finish();
    EXPECT_EQ(harness.streamer().stats().terminationReason,
              std::optional<std::string>(GetParam().reason));
    // The live link still hears LEAVE; no reconnection just to leave.
    const auto connections = relay.connections();
    // A second connection would mean that the streamer had dialled again after the session ended.
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].receivedOfType("LEAVE").size(), 1u);
    EXPECT_TRUE(harness.status.withPrefix("VELMORA_LEFT_AFTER_RECONNECT").empty());
}

// The last two cases cover a payload with no reason and one whose reason is the number 7. Both
// must be reported as "unknown" without the end itself being lost.
INSTANTIATE_TEST_SUITE_P(
    Reasons, StreamerSessionEnded,
    ::testing::Values(SessionEnd{"RoomIdle", {{"reason", "room-idle"}}, "room-idle"},
                      SessionEnd{"EmptyPayload", json::object(), "unknown"},
                      SessionEnd{"ReasonNotAString", {{"reason", 7}}, "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal handler receives no context pointer and may run on any thread, so the count has to be a
// global atomic.
std::atomic<int> interruptsSeen{0};

extern "C" void countInterrupt(int) { interruptsSeen.fetch_add(1); }

// The other tests count interrupts through the harness; this one lets the streamer raise the real
// signal and catches it with a handler that only counts.
TEST(StreamerLiveLink, ARemoteEndRaisesSigintOnTheWorkerProcessOnce) {
    struct sigaction counting {};
    counting.sa_handler = countInterrupt;
    sigemptyset(&counting.sa_mask);
    struct sigaction previous {};
    // The handler must be in place before a harness exists, since the default action of SIGINT
    // would end the whole test process.
    ASSERT_EQ(sigaction(SIGINT, &counting, &previous), 0);

    {
        TestRelay relay;
        HarnessOptions options;
        options.recordInterrupts = false;
        StreamerHarness harness(relay.url(), options);
        ASSERT_TRUE(harness.openRoom());
        ASSERT_TRUE(relay.sendToLatest(TestRelay::sessionEnded("room-idle")));
        ASSERT_TRUE(harness.status.waitFor("VELMORA_SESSION_ENDED reason=room-idle", 3s));
        EXPECT_TRUE(eventually([] { return interruptsSeen.load() == 1; }, 1s));
        ASSERT_TRUE(relay.sendToLatest(TestRelay::sessionEnded("room-idle")));
        // A second signal has no event to wait for, so the test allows it 200 ms to appear and
        // then checks that the count is still 1.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(interruptsSeen.load(), 1);
        harness.finish();
    }
    // The previous handler returns only after the block above has destroyed the harness, so a
    // SIGINT raised while it shuts down still reaches the counter.
    sigaction(SIGINT, &previous, nullptr);
}

}  // namespace
}  // namespace velmora
