// The ring between the capture thread and the streamer's queue: the byte bound, order across
// the ring's end, capture-time marks, and a real producer thread racing the consumer.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "relay/CaptureBacklog.hpp"

namespace velmora {
namespace {

// Pushes `bytes` bytes counting up from `first` (mod 256).
bool pushCounting(CaptureBacklog& backlog, std::size_t bytes, std::uint8_t first,
                  std::uint64_t capturedAtNs = 1) {
    return backlog.push(bytes, capturedAtNs, [&](std::span<std::uint8_t> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<std::uint8_t>(first + i);
        }
    });
}

std::vector<std::uint8_t> counting(std::size_t bytes, std::uint8_t first) {
    std::vector<std::uint8_t> values(bytes);
    for (std::size_t i = 0; i < bytes; ++i) values[i] = static_cast<std::uint8_t>(first + i);
    return values;
}

TEST(CaptureBacklog, TheBoundIsExactToTheByteAndARefusedBufferWritesNothing) {
    struct Case {
        const char* name;
        std::vector<std::size_t> accepted;  // pushed in order, all taken in
        std::size_t refused;                // then this one, refused
    };
    const std::vector<Case> cases = {
        {"one buffer filling the ring", {100}, 1},
        {"several buffers up to the bound", {30, 30, 40}, 1},
        {"a buffer larger than the whole ring", {}, 101},
        {"the last free byte taken", {99, 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBacklog backlog(100);
        bool called = false;
        std::size_t total = 0;
        for (std::size_t bytes : c.accepted) {
            ASSERT_TRUE(pushCounting(backlog, bytes, static_cast<std::uint8_t>(total)));
            total += bytes;
        }
        EXPECT_EQ(backlog.pendingBytes(), total);
        EXPECT_FALSE(backlog.push(c.refused, 1, [&](std::span<std::uint8_t>) { called = true; }));
        EXPECT_FALSE(called) << "a refused buffer must not be written";
        EXPECT_EQ(backlog.pendingBytes(), total);

        std::vector<std::uint8_t> out;
        std::deque<CaptureBacklog::Mark> marks;
        EXPECT_EQ(backlog.takeInto(out, marks), total);
        EXPECT_EQ(out, counting(total, 0));
        EXPECT_EQ(marks.size(), c.accepted.size());
        EXPECT_EQ(backlog.pendingBytes(), 0u);
        EXPECT_TRUE(pushCounting(backlog, 100, 0)) << "taking frees the whole ring";
    }
}

TEST(CaptureBacklog, ABufferLongerThanTheBoundGoesInWholeOnlyWhileNothingWaits) {
    // Bound 100, ring room for one buffer of up to 250 (a sound server on long cycles).
    struct Case {
        const char* name;
        std::size_t waiting;  // pushed first
        std::size_t bytes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"a 250-byte buffer alone", 0, 250, true},
        {"a 101-byte buffer alone", 0, 101, true},
        {"past the ring even alone", 0, 251, false},
        {"over the bound behind a waiting byte", 1, 100, false},
        {"exactly to the bound behind waiting bytes", 40, 60, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureBacklog backlog(100, 64, 250);
        EXPECT_EQ(backlog.capacityBytes(), 250u);
        if (c.waiting > 0) {
            ASSERT_TRUE(pushCounting(backlog, c.waiting, 0));
        }
        EXPECT_EQ(pushCounting(backlog, c.bytes, static_cast<std::uint8_t>(c.waiting)), c.accepted);
        const std::size_t total = c.waiting + (c.accepted ? c.bytes : 0);
        std::vector<std::uint8_t> out;
        std::deque<CaptureBacklog::Mark> marks;
        EXPECT_EQ(backlog.takeInto(out, marks), total);
        EXPECT_EQ(out, counting(total, 0));
    }
    // While a long buffer waits, nothing more goes in; once taken, the next one does, across
    // the ring's end.
    CaptureBacklog backlog(100, 64, 250);
    ASSERT_TRUE(pushCounting(backlog, 200, 0));
    EXPECT_FALSE(pushCounting(backlog, 1, 200));
    std::vector<std::uint8_t> out;
    std::deque<CaptureBacklog::Mark> marks;
    backlog.takeInto(out, marks);
    ASSERT_TRUE(pushCounting(backlog, 200, 200));
    EXPECT_EQ(backlog.takeInto(out, marks), 200u);
    EXPECT_EQ(out, counting(400, 0));
}

TEST(CaptureBacklog, BuffersCrossingTheRingsEndComeOutWholeAndInOrderWithTheirMarks) {
    CaptureBacklog backlog(64);
    std::vector<std::uint8_t> out;
    std::deque<CaptureBacklog::Mark> marks;
    // 40 in, 40 out: the next buffers straddle the end of the 64-byte ring.
    ASSERT_TRUE(pushCounting(backlog, 40, 0, 1000));
    backlog.takeInto(out, marks);
    ASSERT_TRUE(pushCounting(backlog, 30, 40, 2000));
    ASSERT_TRUE(pushCounting(backlog, 34, 70, 3000));
    EXPECT_FALSE(pushCounting(backlog, 1, 104, 4000)) << "64 bytes wait: the ring is full";
    EXPECT_EQ(backlog.takeInto(out, marks), 64u);
    EXPECT_EQ(out, counting(104, 0));
    EXPECT_EQ(backlog.takenPosition(), 104u);

    ASSERT_EQ(marks.size(), 3u);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {
        {0, 1000}, {40, 2000}, {70, 3000}};
    for (std::size_t i = 0; i < marks.size(); ++i) {
        EXPECT_EQ(marks[i].position, expected[i].first);
        EXPECT_EQ(marks[i].capturedAtNs, expected[i].second);
    }
}

TEST(CaptureBacklog, WithoutRoomForItsMarkABufferStillGoesInAndDiscardEmptiesBoth) {
    CaptureBacklog backlog(1000, 2);
    ASSERT_TRUE(pushCounting(backlog, 10, 0, 100));
    ASSERT_TRUE(pushCounting(backlog, 10, 10, 200));
    ASSERT_TRUE(pushCounting(backlog, 10, 20, 300)) << "the mark ring is full, the audio is not";
    std::vector<std::uint8_t> out;
    std::deque<CaptureBacklog::Mark> marks;
    EXPECT_EQ(backlog.takeInto(out, marks), 30u);
    EXPECT_EQ(out, counting(30, 0));
    ASSERT_EQ(marks.size(), 2u);
    EXPECT_EQ(marks.back().position, 10u);

    // Marks have room again once taken.
    ASSERT_TRUE(pushCounting(backlog, 10, 30, 400));
    ASSERT_TRUE(pushCounting(backlog, 10, 40, 500));
    backlog.discard();
    EXPECT_EQ(backlog.pendingBytes(), 0u);
    EXPECT_EQ(backlog.takenPosition(), 50u);
    out.clear();
    marks.clear();
    EXPECT_EQ(backlog.takeInto(out, marks), 0u);
    EXPECT_TRUE(marks.empty());
    ASSERT_TRUE(pushCounting(backlog, 10, 50, 600));
    EXPECT_EQ(backlog.takeInto(out, marks), 10u);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks.front().position, 50u);
    EXPECT_EQ(marks.front().capturedAtNs, 600u);
}

// A real producer thread against a real consumer thread: every buffer arrives intact, in
// order, with a mark where it began. The producer retries a refused buffer, so the ring is
// full and wrapping most of the time.
TEST(CaptureBacklog, AProducerAndAConsumerRacingNeverCorruptOrLoseAudio) {
    constexpr int buffers = 100000;
    constexpr unsigned seed = 7;
    CaptureBacklog backlog(4096, 16);
    std::atomic<bool> done{false};
    std::int64_t refusals = 0;

    std::thread producer([&] {
        std::mt19937 random(seed);
        std::uniform_int_distribution<std::size_t> size(1, 700);
        for (int id = 1; id <= buffers; ++id) {
            const std::size_t bytes = size(random);
            // Each buffer is filled with its id's low byte, so a torn or misplaced copy shows.
            while (!backlog.push(bytes, static_cast<std::uint64_t>(id),
                                 [&](std::span<std::uint8_t> out) {
                                     std::memset(out.data(), id & 0xFF, out.size());
                                 })) {
                ++refusals;
                std::this_thread::yield();
            }
        }
        done.store(true);
    });

    // The consumer replays the producer's sizes and checks the stream as it comes.
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> size(1, 700);
    int id = 0;
    std::size_t left = 0;
    std::uint64_t position = 0;
    std::vector<std::uint64_t> starts;
    std::size_t marksSeen = 0;
    std::string fault;
    std::vector<std::uint8_t> taken;
    std::deque<CaptureBacklog::Mark> marks;
    for (bool last = false; !last && fault.empty();) {
        last = done.load();
        taken.clear();
        backlog.takeInto(taken, marks);
        for (const std::uint8_t byte : taken) {
            if (left == 0) {
                ++id;
                left = size(random);
                starts.push_back(position);
            }
            if (byte != static_cast<std::uint8_t>(id & 0xFF)) {
                fault = "buffer " + std::to_string(id) + " is corrupt";
                break;
            }
            --left;
            ++position;
        }
        for (; !marks.empty() && fault.empty(); marks.pop_front()) {
            const auto& mark = marks.front();
            const auto index = static_cast<std::size_t>(mark.capturedAtNs - 1);
            if (index >= starts.size() || starts[index] != mark.position) {
                // A mark may come before its bytes; it waits for them.
                if (index >= starts.size()) break;
                fault = "mark of buffer " + std::to_string(mark.capturedAtNs) + " is misplaced";
            }
            ++marksSeen;
        }
    }
    producer.join();
    EXPECT_EQ(fault, "");
    EXPECT_EQ(id, buffers);
    EXPECT_EQ(left, 0u);
    EXPECT_GT(marksSeen, 0u);
    std::printf("[ backlog race ] %d buffers, %lld refusals retried, %zu marks\n", buffers,
                static_cast<long long>(refusals), marksSeen);
}

}  // namespace
}  // namespace velmora
