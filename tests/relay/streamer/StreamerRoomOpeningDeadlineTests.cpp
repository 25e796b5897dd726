// The 20-second rule of room opening, in real time: a relay that never answers and a relay
// whose connections fail at once.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/streamer/StreamerHarness.hpp"
#include "support/TimerLateness.hpp"
#include "worker/ProbeError.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace streamertest;

TEST(StreamerRoomOpeningDeadline, ARelayThatNeverAnswersIsUnreachableAfterTwoTenSecondAttempts) {
    TimerLateness lateness;
    TestRelay relay;
    RelayScript silent;
    silent.answerNothing = true;
    relay.setDefaultScript(silent);
    StreamerHarness harness(relay.url());

    const double start = monotonicUptimeMs();
    auto opening = harness.startOpening();
    const auto failure = openingFailure(opening, 30s);
    const double took = monotonicUptimeMs() - start;
    ASSERT_TRUE(failure);
    ASSERT_TRUE(failure->is<ProbeError::RelayUnreachable>()) << failure->errorDescription();
    EXPECT_EQ(failure->errorDescription(),
              "Relay unreachable: The relay did not answer within 10 seconds.");
    std::printf("[ measured ] never-answering relay given up after %.1f ms: %s\n", took,
                failure->errorDescription().c_str());
    EXPECT_GE(took, 20400.0);
    EXPECT_LE(took, 20480.0 + 400.0 + lateness.between(start, start + took));

    const auto connections = relay.connections();
    ASSERT_EQ(connections.size(), 2u);
    // Each attempt ends at its 10 s limit; the second starts 400–480 ms after the first.
    EXPECT_GE(connections[1].openedAtMs - start, 10400.0);
    EXPECT_LE(connections[1].openedAtMs - start,
              10480.0 + 200.0 + lateness.between(start, connections[1].openedAtMs));
    for (const auto& connection : connections) {
        EXPECT_EQ(connection.receivedOfType("HELLO").size(), 1u);
        EXPECT_EQ(connection.received.size(), 1u);
    }
    EXPECT_EQ(harness.status.texts(),
              std::vector<std::string>{"VELMORA_RELAY_CONNECTING attempt=2"});
}

TEST(StreamerRoomOpeningDeadline,
     ConnectionsThatFailAtOnceAreRetriedWithGrowingGapsForTwentySeconds) {
    TestRelay relay;
    relay.stopListening();
    StreamerHarness harness(relay.url());

    const double start = monotonicUptimeMs();
    auto opening = harness.startOpening();
    const auto failure = openingFailure(opening, 40s);
    const double end = monotonicUptimeMs();
    ASSERT_TRUE(failure);
    ASSERT_TRUE(failure->is<ProbeError::RelayUnreachable>()) << failure->errorDescription();
    std::printf("[ measured ] refused connections given up after %.1f ms: %s\n", end - start,
                failure->errorDescription().c_str());

    // Attempt 1 starts at `start` and writes no line; attempts 2… each write one.
    const auto lines = harness.status.lines();
    std::vector<double> attemptStarts{start};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].text, "VELMORA_RELAY_CONNECTING attempt=" + std::to_string(i + 2));
        attemptStarts.push_back(lines[i].atMs);
    }
    const std::size_t attempts = attemptStarts.size();
    EXPECT_TRUE(attempts == 7 || attempts == 8) << attempts << " attempts";
    for (std::size_t n = 1; n < attempts; ++n) {
        const double base = std::min(400.0 * std::pow(2.0, static_cast<double>(n - 1)), 6000.0);
        const double gap = attemptStarts[n] - attemptStarts[n - 1];
        EXPECT_GE(gap, base) << "after attempt " << n;
        EXPECT_LE(gap, base * 1.2 + 60.0) << "after attempt " << n;
    }
    // Given up at the first failure more than 20 s after the start: the attempt before the
    // last one still failed inside the 20 s.
    EXPECT_GT(end - start, 20000.0);
    EXPECT_LE(attemptStarts[attempts - 2] - start, 20000.0);
    EXPECT_LE(end - attemptStarts[attempts - 1], 200.0);
}

}  // namespace
}  // namespace velmora
