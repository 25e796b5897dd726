// Ending the stream: LEAVE on a healthy link, LEAVE through a reconnection when the link is
// down, refusals and an unreachable relay during that reconnection, and a congested link.
#include <gtest/gtest.h>

#include <ostream>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/streamer/StreamerHarness.hpp"
#include "support/TimerLateness.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace streamertest;
using nlohmann::json;

// Stops a stream while its link is healthy, down, resuming or congested, and checks whether and on
// which connection LEAVE reaches the relay. Connection 0 carries the room, and connection 1 is the
// reconnection, made either to resume the stream or only to leave. Tests record the number of
// status lines just before the stop, then compare only the lines written after it. In the tests
// that take the link down, the relay must listen again before the stop, or no leave-only
// connection could reach it.
constexpr std::string_view interrupted = "VELMORA_RELAY_INTERRUPTED";
constexpr std::string_view reconnecting = "VELMORA_RELAY_RECONNECTING attempt=";
constexpr std::string_view leftAfterReconnect = "VELMORA_LEFT_AFTER_RECONNECT";

// The mark is an earlier size of the log, so with 3 lines at the mark and 5 now, the result is the
// last 2. A mark at or past the end gives an empty list, which callers compare against to show
// that nothing was written.
std::vector<std::string> linesFrom(const StatusLog& status, std::size_t mark) {
    const auto texts = status.texts();
    return mark < texts.size() ? std::vector<std::string>(
                                     texts.begin() + static_cast<std::ptrdiff_t>(mark), texts.end())
                               : std::vector<std::string>{};
}

// Takes the link down while the relay refuses new connections, and waits until the
// supervisor's first resume attempt has failed: it then waits 800–960 ms for attempt 2.
void takeTheLinkDown(TestRelay& relay, StreamerHarness& harness) {
    // Listening stops before the link is dropped. In the other order the first resume attempt
    // could get through and restore the link. A failed ASSERT here returns only from this helper,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    relay.stopListening();
    relay.dropConnection(0);
    ASSERT_TRUE(harness.status.waitFor(interrupted, 5s));
    ASSERT_TRUE(harness.status.waitFor(std::string(reconnecting) + "1", 2s));
    // Gives the refused attempt time to fail after its line is written. Of the wait of at least
    // 800 ms, about 650 ms remain for the caller to bring the relay back and stop the stream.
    std::this_thread::sleep_for(150ms);
}

TEST(StreamerShutdown, AStopOnAHealthyLinkSendsTheLastChunkThenOneLeaveAndClosesNormally) {
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(harness.waitUntilLocked(5s));

    // One whole chunk, then 25 frames (100 bytes) handed over right before the stop: the
    // stop still collects them and sends them as a last, shorter chunk.
    harness.feedPaced(2, 70, 10ms);
    // The first chunk must have arrived before the 25 frames are fed, so that they can only form a
    // chunk of their own.
    ASSERT_TRUE(
        relay.waitFor([](const auto& records) { return audioFrames(records[0]).size() == 1; }, 3s));
    const std::size_t mark = harness.status.size();
    harness.feed(25, 77);
    harness.finish();
    // Audio captured after the stop is dropped without being counted as refused.
    for (int i = 0; i < 20; ++i) harness.feed(480, 78);

    const auto closed = relay.waitForClosed(0, 3s);
    ASSERT_TRUE(closed);
    const auto frames = audioFrames(*closed);
    ASSERT_EQ(frames.size(), 2u);
    // 25 frames make 100 bytes, so a frame of audio takes 4 bytes. The other 36 bytes of the
    // message come on top of the audio.
    EXPECT_EQ(frames[1].totalBytes, 36u + 100u) << "the last, shorter chunk";
    EXPECT_EQ(frames[1].firstSample, 77);
    EXPECT_EQ(frames[1].sequence, frames[0].sequence + 1);
    // The position advances by the length of the chunk before it, 960 frames, and not by the 25
    // frames this chunk holds.
    EXPECT_EQ(frames[1].framePosition, frames[0].framePosition + 960);
    EXPECT_EQ(harness.monitor.chunks().back().bytes, 100u);

    const auto leaves = closed->receivedOfType("LEAVE");
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_GT(leaves[0].atMs, frames[1].receivedAtMs) << "LEAVE follows the drained audio";
    const auto leave = leaves[0].json();
    EXPECT_EQ(leave["payload"], json({{"reason", "host-ended"}}));
    EXPECT_EQ(leave["from"], "participant-1");
    EXPECT_EQ(leave["room"], "room-1");
    EXPECT_EQ(closed->clientCloseCode, std::optional<std::uint16_t>(1000));

    EXPECT_EQ(linesFrom(harness.status, mark), std::vector<std::string>{});
    const auto stats = harness.streamer().stats();
    EXPECT_FALSE(stats.terminationReason);
    EXPECT_EQ(stats.sentChunks, 2);
    EXPECT_EQ(stats.droppedCaptureBuffers, 0);
    EXPECT_EQ(harness.streamer().pendingCaptureBytes(), 0u);
    EXPECT_EQ(harness.monitor.size(), 2u);
    EXPECT_EQ(relay.connections().size(), 1u);
    EXPECT_TRUE(harness.streamer().isStopping());
}

TEST(StreamerShutdown, AStopWhileTheSupervisorWaitsLeavesThroughALeaveOnlyReconnection) {
    TimerLateness lateness;
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_NO_FATAL_FAILURE(takeTheLinkDown(relay, harness));
    ASSERT_TRUE(relay.startListening());

    const std::size_t mark = harness.status.size();
    const double stopAt = monotonicUptimeMs();
    harness.finish();

    ASSERT_TRUE(relay.waitForClosed(1, 3s));
    const auto connections = relay.connections();
    ASSERT_EQ(connections.size(), 2u);
    const auto& leaveOnly = connections[1];
    // The supervisor stood down at once (no attempt 2), so the leave-only link came quickly.
    std::printf("[ measured ] stop → leave-only connection: %.1f ms\n",
                leaveOnly.openedAtMs - stopAt);
    // The limit is 125 ms plus lateness. A supervisor that sat out its back-off would still have
    // had about 650 ms to wait, so this separates standing down at once from finishing the wait.
    EXPECT_LT(leaveOnly.openedAtMs - stopAt,
              50.0 + 25.0 + 50.0 + lateness.between(stopAt, leaveOnly.openedAtMs));
    std::vector<std::string> types;
    for (const auto& message : leaveOnly.received) types.push_back(message.type());
    // The session has to be resumed before it can be left, and nothing else may travel on this
    // link: no audio and no pings.
    EXPECT_EQ(types, (std::vector<std::string>{"HELLO", "RESUME_SESSION", "LEAVE"}));
    EXPECT_EQ(leaveOnly.clientCloseCode, std::optional<std::uint16_t>(1000));
    EXPECT_EQ(linesFrom(harness.status, mark),
              std::vector<std::string>{std::string(leftAfterReconnect)});
    EXPECT_FALSE(harness.streamer().stats().terminationReason);
}

TEST(StreamerShutdown, AResumeThatSucceedsAfterTheStopSaysLeaveOnTheNewLink) {
    TestRelay relay;
    RelayScript slowResume;
    // An empty reply list keeps the relay silent on RESUME_SESSION, so the resume hangs until the
    // test answers it by hand below.
    slowResume.replies["RESUME_SESSION"] = {};
    relay.scriptConnection(1, slowResume);
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());

    relay.dropConnection(0);
    ASSERT_TRUE(relay.waitForMessage(1, "RESUME_SESSION", 5s));
    const std::size_t mark = harness.status.size();
    // Finishing runs in the background because it has to overlap with the pending resume. The 300
    // ms pause lets the stop take hold before the answer arrives.
    auto finishing = harness.startFinish();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(relay.send(1, TestRelay::roomState({{"participantId", "participant-1"},
                                                    {"resumeToken", "late-token"}})));
    ASSERT_TRUE(readyWithin(finishing, 10s));
    finishing.get();

    const auto connections = relay.connections();
    // The resumed link is used for LEAVE directly. A third connection would mean that the stop had
    // ignored it and reconnected only to leave.
    ASSERT_EQ(connections.size(), 2u) << "no second reconnection to leave";
    EXPECT_EQ(connections[1].receivedOfType("LEAVE").size(), 1u);
    EXPECT_EQ(linesFrom(harness.status, mark), std::vector<std::string>{})
        << "neither RESTORED nor LEFT_AFTER_RECONNECT";
}

TEST(StreamerShutdown, ARefusedLeaveOnlyResumeEndsQuietlyWithoutRetry) {
    TimerLateness lateness;
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_NO_FATAL_FAILURE(takeTheLinkDown(relay, harness));
    // With the room gone, the relay accepts the connection but refuses the resume, so there is no
    // session left to leave.
    relay.forgetRoom();
    ASSERT_TRUE(relay.startListening());

    const std::size_t mark = harness.status.size();
    const double finishAt = monotonicUptimeMs();
    const double took = harness.finish();
    // Well below the 2500 ms that the leave-only attempts may spend on an unreachable relay, so a
    // refusal that was retried until the budget ran out would exceed it.
    EXPECT_LT(took, 1500.0 + lateness.between(finishAt, finishAt + took));
    const auto connections = relay.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].receivedOfType("RESUME_SESSION").size(), 1u);
    EXPECT_TRUE(connections[1].receivedOfType("LEAVE").empty());
    EXPECT_EQ(linesFrom(harness.status, mark), std::vector<std::string>{});
}

struct UnreachableLeave {
    const char* name;
    RelayAdmission admission;

    friend void PrintTo(const UnreachableLeave& value, std::ostream* out) { *out << value.name; }
};

class StreamerUnreachableLeave : public ::testing::TestWithParam<UnreachableLeave> {};

TEST_P(StreamerUnreachableLeave, TheLeaveOnlyAttemptsGiveUpAfterTheirBudget) {
    TimerLateness lateness;
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_NO_FATAL_FAILURE(takeTheLinkDown(relay, harness));
    RelayScript unreachable;
    unreachable.admission = GetParam().admission;
    // Set after connection 0 has opened its room and before listening resumes, so it applies to
    // the leave-only connections alone.
    relay.setDefaultScript(unreachable);
    ASSERT_TRUE(relay.startListening());

    const std::size_t mark = harness.status.size();
    const double stopAt = monotonicUptimeMs();
    const double took = harness.finish();
    auto connections = relay.connections();
    ASSERT_GE(connections.size(), 2u);
    // The budget is measured from the first leave-only connection and not from the stop, which
    // keeps the supervisor's stand-down time out of the sums.
    const double firstAttempt = connections[1].openedAtMs;
    std::printf("[ measured ] %zu leave-only attempts, finish returned %.1f ms after the first\n",
                connections.size() - 1, stopAt + took - firstAttempt);
    EXPECT_GE(stopAt + took - firstAttempt, 2500.0);
    EXPECT_LE(stopAt + took - firstAttempt,
              2500.0 + 300.0 + 1000.0 + lateness.between(firstAttempt, stopAt + took));
    if (GetParam().admission == RelayAdmission::closeAtOnce) {
        // Failed attempts are repeated after 250 ms pauses within the budget.
        EXPECT_GE(connections.size() - 1, 5u);
        for (std::size_t i = 2; i < connections.size(); ++i) {
            EXPECT_GE(connections[i].openedAtMs - connections[i - 1].openedAtMs, 250.0);
            EXPECT_LT(connections[i].openedAtMs - firstAttempt, 2500.0);
        }
    } else {
        // One attempt whose time limit is the whole budget.
        EXPECT_EQ(connections.size(), 2u);
        const auto closed = relay.waitForClosed(1, 2s);
        ASSERT_TRUE(closed);
        // The relay never completes the upgrade, so the close comes from the streamer's own limit,
        // expected within 150 ms of 2500 ms on either side.
        EXPECT_GE(*closed->closedAtMs - firstAttempt, 2500.0 - 150.0);
        EXPECT_LE(*closed->closedAtMs - firstAttempt,
                  2500.0 + 150.0 + lateness.between(firstAttempt, *closed->closedAtMs));
    }
    EXPECT_EQ(linesFrom(harness.status, mark), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Relays, StreamerUnreachableLeave,
    ::testing::Values(UnreachableLeave{"ClosingAtOnce", RelayAdmission::closeAtOnce},
                      UnreachableLeave{"NeverUpgrading", RelayAdmission::stallUpgrade}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamerShutdown, AStopOnACongestedLinkDrainsLeavesThroughAReconnectionAndIgnoresSessionEnd) {
    TimerLateness lateness;
    TestRelay relay;
    StreamerHarness harness(relay.url());
    ASSERT_TRUE(harness.openRoom());
    ASSERT_TRUE(harness.waitUntilLocked(5s));
    // The relay stops reading but can still send. Outgoing audio therefore backs up, while the
    // messages sent below still reach the streamer.
    relay.pauseReading(0);
    ASSERT_TRUE(harness.feedUntilSendsStall(5s));

    const std::size_t mark = harness.status.size();
    const double stopAt = monotonicUptimeMs();
    auto finishing = harness.startFinish();
    // While the stop drains, the relay ends the session: nothing is recorded or written, and
    // the listener line that follows shows the message was read.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(relay.send(0, TestRelay::sessionEnded("room-idle")));
    ASSERT_TRUE(relay.send(
        0, TestRelay::participantUpdate(TestRelay::participant("l1", std::nullopt, std::nullopt))));
    // Searching from the mark ignores earlier listener lines. This update was sent after the
    // session end on the same connection, so its line shows that the session end had already been
    // received.
    ASSERT_TRUE(harness.status.waitFor("VELMORA_LISTENERS count=1", 2s, mark));

    ASSERT_TRUE(readyWithin(finishing, 15s));
    finishing.get();
    const double took = monotonicUptimeMs() - stopAt;
    std::printf("[ stop→finish ] %.1f ms (congested link)\n", took);
    // About 2 s of draining, 2 s for the stuck LEAVE, then the leave-only reconnection.
    EXPECT_GE(took, 4000.0);
    EXPECT_LE(took, 4000.0 + 1500.0 + lateness.between(stopAt, stopAt + took));

    EXPECT_EQ(
        linesFrom(harness.status, mark),
        (std::vector<std::string>{"VELMORA_LISTENERS count=1", std::string(leftAfterReconnect)}));
    // Outside a stop the end of a session could interrupt the host. Here the stream is already
    // ending, so there must be no interrupt and no termination reason.
    EXPECT_EQ(harness.interrupts(), 0);
    const auto connections = relay.connections();
    ASSERT_EQ(connections.size(), 2u);
    EXPECT_EQ(connections[1].receivedOfType("LEAVE").size(), 1u);
    const auto stats = harness.streamer().stats();
    EXPECT_FALSE(stats.terminationReason);
    // The relay reads nothing more from the old link, so the drain cannot deliver everything, and
    // chunks given up on must appear in the count.
    EXPECT_GT(stats.droppedChunks, 0);
}

}  // namespace
}  // namespace velmora
