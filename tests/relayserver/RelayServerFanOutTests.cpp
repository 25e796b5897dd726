// A listener that stops reading: it loses its oldest frames, the relay's memory stays within
// its queue bound, the others get everything on time, and it is dropped once it has stayed
// behind for the stall time.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "relayserver/RelayServerHarness.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// 8 channels of 20 ms at 48 kHz: 15 KiB a frame, so the socket buffers fill quickly.
std::string bigFrame(std::uint32_t sequence) {
    std::vector<std::uint8_t> pcm(960 * 8 * 2, static_cast<std::uint8_t>(sequence));
    const auto frame = makeAudioFrame(sequence, 48000, 8, sequence * 960ll, sequence * 20.0, pcm);
    return std::string(frame.begin(), frame.end());
}

TEST(RelayServerFanOut, AListenerThatStopsReadingNeitherGrowsMemoryNorDelaysTheOthers) {
    auto options = testRelayOptions();
    // Room for the reading listener's thread to be late on a loaded machine.
    options.listenerQueueFrames = 128;
    options.listenerStallMs = 1500;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener stuck(relay.listenerURL());
    ASSERT_TRUE(stuck.join(host.roomCode));
    const auto stuckId = host.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(stuckId);
    TestListener reader(relay.listenerURL());
    ASSERT_TRUE(reader.join(host.roomCode));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));

    constexpr std::uint32_t frameCount = 2000;  // 31 MB towards the listener that reads nothing
    std::atomic<std::uint32_t> received{0};
    std::atomic<bool> inOrder{true};
    std::thread readerThread([&] {
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            const auto frame = reader.nextFrame(10s);
            if (!frame) return;
            if (*frame != bigFrame(i)) inOrder = false;
            received = i + 1;
        }
    });

    const long baseline = residentKilobytes();
    long peak = baseline;
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        ASSERT_TRUE(host.sendFrame(bigFrame(i)));
        // Eight times real time: paced so that a listener that reads keeps up.
        if (i % 2 == 1) std::this_thread::sleep_for(5ms);
        if (i % 50 == 0) peak = std::max(peak, residentKilobytes());
    }
    readerThread.join();

    // Every frame, in order: the reading listener never fell a whole queue behind.
    EXPECT_EQ(received.load(), frameCount);
    EXPECT_TRUE(inOrder.load());
    // 31 MB went out while the stuck listener read nothing; its queue holds 32 frames.
    EXPECT_LT(peak - baseline, 12 * 1024)
        << "resident memory grew by " << (peak - baseline) << " KB";

    const auto health = relay.health();
    EXPECT_GT(health["framesDropped"].get<long>(), 0);
    EXPECT_EQ(health["listenersDropped"], 1);
    EXPECT_EQ(health["listeners"], 1);
    // The host heard that the stuck one left.
    const auto left = host.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["payload"]["participant"]["id"], (*stuckId)["payload"]["participant"]["id"]);
    EXPECT_EQ((*left)["payload"]["reason"], "left");
    EXPECT_TRUE(waitForEnd(stuck.client(), 20s));
}

}  // namespace
}  // namespace velmora::test
