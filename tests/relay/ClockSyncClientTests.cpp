/*
 * Checks how a clock-offset estimator turns PING/PONG timestamps into one offset. The fixture's
 * add() builds four timestamps that measure a chosen offset and round trip, feeds them to the
 * client, and estimate() reads the result back. The tests pin down which samples are accepted, how
 * many count and with what weight, when the estimate locks, and when old samples leave. The last
 * test reads estimates while another thread adds samples and resets.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "relay/ClockSyncClient.hpp"

namespace {

using namespace velmora;
using Estimate = ClockSyncClient::Estimate;

constexpr double infinity = std::numeric_limits<double>::infinity();

class ClockSync : public testing::Test {
protected:
    ClockSyncClient client;
    double now = 10'000.0;

    // Feeds one PONG measuring exactly `offset` and `rtt`, with the relay holding the PING
    // for 0.5 ms: t2 = t1 + offset + rtt/2, so ((t2 − t1) + (t3 − received)) / 2 = offset.
    void add(double offset, double rtt) {
        // The hold cancels out of the round trip: with rtt 12, the reply arrives at t1 + 12.5 and
        // (12.5 − 0.5) is 12 again.
        const double hold = 0.5;
        const double t1 = now;
        const double t2 = t1 + offset + rtt / 2;
        client.addSample(t1, t2, t2 + hold, t1 + rtt + hold);
        now += 200.0;
    }

    Estimate estimate() const { return client.currentEstimate(); }
};

TEST_F(ClockSync, StartsUnlockedWithoutARoundTrip) {
    EXPECT_EQ(estimate(), (Estimate{0.0, infinity, 0, false}));
}

TEST_F(ClockSync, WorkedExampleUsesTheBestQuarterWeightedByRoundTrip) {
    // With five samples the two lowest round trips count, 8 and 9, each weighted 1 / (1 + rtt).
    // That gives (96/9 + 98/10) / (1/9 + 1/10), about 96.95; the slower three have no influence.
    const double rtts[] = {12, 30, 8, 9, 50};
    const double offsets[] = {100, 140, 96, 98, 160};
    for (int i = 0; i < 5; ++i) add(offsets[i], rtts[i]);

    Estimate e = estimate();
    EXPECT_NEAR(e.offsetMs, (96.0 / 9 + 98.0 / 10) / (1.0 / 9 + 1.0 / 10), 1e-9);
    EXPECT_NEAR(e.offsetMs, 96.9, 0.05);
    EXPECT_EQ(e.minRttMs, 8.0);
    EXPECT_EQ(e.sampleCount, 5);
    EXPECT_FALSE(e.locked);

    add(-5000, 400);  // any sixth sample locks
    EXPECT_TRUE(estimate().locked);
    EXPECT_EQ(estimate().sampleCount, 6);
}

// The round trip is (1030 − 1000) − (1266 − 1264) = 28, and the offset is (264 + 236) / 2 = 250.
TEST_F(ClockSync, ComputesFromTheFourTimestamps) {
    // Sent at local 1000; the relay, 250 ms ahead, holds it 2 ms; back at local 1030.
    client.addSample(1000.0, 1264.0, 1266.0, 1030.0);
    Estimate e = estimate();
    EXPECT_EQ(e.minRttMs, 28.0);
    EXPECT_DOUBLE_EQ(e.offsetMs, 250.0);
}

struct BoundCase {
    const char* name;
    double t1, t2, t3, receivedAtMs;
    bool accepted;
};

class RoundTripBound : public testing::TestWithParam<BoundCase> {};

TEST_P(RoundTripBound, KeepsOnlyRoundTripsFromZeroToBelow500) {
    const auto& c = GetParam();
    ClockSyncClient client;
    client.addSample(c.t1, c.t2, c.t3, c.receivedAtMs);
    Estimate e = client.currentEstimate();
    if (c.accepted) {
        EXPECT_EQ(e.sampleCount, 1);
        EXPECT_EQ(e.minRttMs, (c.receivedAtMs - c.t1) - (c.t3 - c.t2));
    } else {
        EXPECT_EQ(e, (Estimate{0.0, infinity, 0, false}));
    }
}

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A sample needs a round trip in [0, 500) and a finite offset. Holding 40 ms of a 30 ms trip gives
// −10, and infinity − infinity gives NaN. The last row has a valid round trip of 1, but the sum of
// its two differences, 3.4e308, exceeds double.
INSTANTIATE_TEST_SUITE_P(
    Table, RoundTripBound,
    testing::Values(BoundCase{"exactly500", 1000, 5000, 5000, 1500, false},
                    BoundCase{"justBelow500", 1000, 5000, 5000, 1499.999, true},
                    BoundCase{"zero", 1000, 5000, 5010, 1010, true},
                    BoundCase{"relayHeldLongerThanTheRoundTrip", 1000, 5000, 5040, 1030, false},
                    BoundCase{"nanTime", nan, 5000, 5000, 1010, false},
                    BoundCase{"infiniteRelayTimes", 1000, infinity, infinity, 1010, false},
                    BoundCase{"overflowingOffset", 0, 1.7e308, 1.7e308, 1, false}),
    [](const auto& info) { return info.param.name; });

// The weight 1 / (1 + rtt) stays finite at zero. The three slow samples raise the count to five,
// so that two are chosen, without being chosen themselves.
TEST_F(ClockSync, ZeroRoundTripWeighsOneAndOneMsWeighsHalf) {
    add(10, 0);
    add(20, 1);
    add(500, 100);
    add(500, 100);
    add(500, 100);  // n = 5: the best two count
    EXPECT_NEAR(estimate().offsetMs, (10 * 1.0 + 20 * 0.5) / 1.5, 1e-9);
}

TEST_F(ClockSync, LocksOnTheSixthSampleNotTheFifth) {
    for (int i = 1; i <= 8; ++i) {
        add(100, 20);
        EXPECT_EQ(estimate().locked, i >= 6) << "after sample " << i;
        EXPECT_EQ(estimate().sampleCount, i);
    }
}

TEST_F(ClockSync, TheThirtyThirdSampleEvictsTheFirst) {
    add(1000, 1);  // the best sample, and the oldest
    for (int i = 0; i < 31; ++i) add(0, 50);
    EXPECT_EQ(estimate().sampleCount, 32);
    EXPECT_EQ(estimate().minRttMs, 1.0);
    EXPECT_GT(estimate().offsetMs, 0.0);

    add(0, 50);
    EXPECT_EQ(estimate().sampleCount, 32);
    // Had the first sample stayed, the minimum would still be 1.
    EXPECT_EQ(estimate().minRttMs, 50.0);
    EXPECT_EQ(estimate().offsetMs, 0.0);
}

TEST_F(ClockSync, FourSamplesUseOnlyTheLowestRoundTrip) {
    add(300, 40);
    add(200, 25);
    add(123.25, 10);
    add(400, 11);
    EXPECT_DOUBLE_EQ(estimate().offsetMs, 123.25);
}

// Ties go to the older sample, so the result does not depend on how a sort happens to arrange
// equal round trips.
TEST_F(ClockSync, EqualRoundTripsKeepArrivalOrder) {
    add(5, 10);
    add(7, 10);
    EXPECT_DOUBLE_EQ(estimate().offsetMs, 5.0);  // n = 2: one sample, the older

    ClockSyncClient five;
    for (int i = 1; i <= 5; ++i) {
        const double t1 = 1000.0 * i;
        five.addSample(t1, t1 + i + 5, t1 + i + 5, t1 + 10);  // rtt 10, offset i
    }
    // Equal weights make this the plain mean of offsets 1 and 2.
    EXPECT_DOUBLE_EQ(five.currentEstimate().offsetMs, 1.5);  // n = 5: the two oldest
}

TEST_F(ClockSync, MinimumRoundTripIsOverTheWholeWindow) {
    add(0, 30);
    add(0, 7);
    add(0, 12);
    add(0, 9);
    add(0, 40);
    add(0, 8);
    add(0, 90);
    add(0, 60);  // n = 8: two samples chosen, 7 and 8
    EXPECT_EQ(estimate().minRttMs, 7.0);
}

TEST_F(ClockSync, ResetStartsOverAndNeedsSixNewSamples) {
    // A round trip of 5 beats the later 20, so any sample surviving the reset would pull the
    // offset towards 1000.
    for (int i = 0; i < 10; ++i) add(1000, 5);
    ASSERT_TRUE(estimate().locked);

    client.reset();
    EXPECT_EQ(estimate(), (Estimate{0.0, infinity, 0, false}));
    for (int i = 1; i <= 6; ++i) {
        add(-40, 20);
        EXPECT_EQ(estimate().locked, i == 6) << "after sample " << i;
        EXPECT_DOUBLE_EQ(estimate().offsetMs, -40.0);  // nothing left of the old window
    }
}

TEST_F(ClockSync, ReadersNeverSeeAHalfUpdatedEstimate) {
    std::atomic<bool> done = false;
    // Only this thread touches the fixture's now, through add(); the main thread just reads
    // estimates. The regular resets make the count fall back to zero and pass the lock threshold
    // again and again.
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) {
            add(i % 7, i % 50);
            if (i % 97 == 0) client.reset();
        }
        done = true;
    });
    // Every consistent estimate satisfies these together; a torn read would break one.
    auto consistent = [](const Estimate& e) {
        return e.sampleCount >= 0 && e.sampleCount <= 32 && e.locked == (e.sampleCount >= 6) &&
               (e.sampleCount == 0) == std::isinf(e.minRttMs);
    };
    int reads = 0;
    int torn = 0;
    // The cap on reads bounds the loop even if the writer is slow to finish.
    while (!done && reads < 5'000'000) {
        if (!consistent(estimate())) ++torn;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
}

}  // namespace
