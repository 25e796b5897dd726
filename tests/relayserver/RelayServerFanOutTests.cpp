// A listener that stops reading: it loses its oldest frames, the relay's memory stays within
// its queue bound, the others get everything on time, and it is dropped once it has stayed
// behind for the stall time. And what a listener reads on the wire: each frame whole, as sent,
// every one of them in order whichever of the relay's threads its host and listeners are on.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <fstream>

#include "relayserver/RawWebSocketClient.hpp"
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

/// Sends real-time audio (a frame every 20 ms, up to 30 s of it) until the relay has dropped a
/// listener: how many seconds that took, if it did, and how many frames went out.
struct PacedUntilDropped {
    std::optional<double> droppedAfterSeconds;
    std::uint32_t sent = 0;
};
PacedUntilDropped sendPacedUntilAListenerIsDropped(TestHost& host, InProcessRelay& relay) {
    PacedUntilDropped result;
    const auto start = std::chrono::steady_clock::now();
    for (; result.sent < 30 * 50 && !result.droppedAfterSeconds; ++result.sent) {
        if (!host.sendFrame(testFrame(result.sent))) {
            ADD_FAILURE() << "the host could not send frame " << result.sent;
            break;
        }
        std::this_thread::sleep_until(start + result.sent * 20ms);
        if (relay.health()["listenersDropped"] == 1) {
            result.droppedAfterSeconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
    }
    return result;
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

TEST(RelayServerFanOut, AListenerThatStopsReadingIsDroppedWithinSecondsNotWhenTheKernelIsFull) {
    // Real-time stereo audio towards a listener that reads nothing. The socket's own buffers
    // would take many seconds of it before the relay's queue saw a thing; the listener must be
    // let go after about its queue plus the stall time instead.
    auto options = testRelayOptions();
    options.listenerStallMs = 1000;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener stuck(relay.listenerURL());
    ASSERT_TRUE(stuck.join(host.roomCode));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));

    const auto [droppedAfterSeconds, sent] = sendPacedUntilAListenerIsDropped(host, relay);
    ASSERT_TRUE(droppedAfterSeconds) << "still there after 30 s of audio";
    // 32 frames queued (0.64 s) and 1 s behind, plus what the socket may hold: 128 KiB unsent
    // (0.66 s) and the listener's own receive buffer.
    EXPECT_LT(*droppedAfterSeconds, 6.0);
    EXPECT_GT(relay.health()["framesDropped"].get<long>(), 0);
}

/// A listener that reads the relay's WebSocket frames off the socket itself, so that how a
/// message is framed (whole or in pieces, compressed or not) shows.
class WireListener {
public:
    struct Frame {
        std::uint8_t first = 0;  // FIN, RSV1 (compressed), opcode
        std::string payload;
    };

    explicit WireListener(std::uint16_t port) : socket_(io_) {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        // A relay that sends nothing fails the test instead of hanging it.
        const timeval timeout{10, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }

    /// The upgrade, offering compression as browsers do; the relay's answer head.
    std::string upgrade() {
        const std::string request =
            "GET /listen HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n\r\n";
        boost::asio::write(socket_, boost::asio::buffer(request));
        const auto headBytes = boost::asio::read_until(socket_, buffer_, "\r\n\r\n");
        std::string head(headBytes, '\0');
        buffer_.sgetn(head.data(), static_cast<std::streamsize>(headBytes));
        return head;
    }

    /// One masked text message (clients must mask; a zero key leaves the bytes as they are).
    void sendText(const std::string& text) {
        std::string frame = {'\x81'};
        if (text.size() < 126) {
            frame += static_cast<char>(0x80 | text.size());
        } else {
            frame += static_cast<char>(0x80 | 126);
            frame += static_cast<char>(text.size() >> 8);
            frame += static_cast<char>(text.size() & 0xFF);
        }
        frame.append(4, '\0');
        frame += text;
        boost::asio::write(socket_, boost::asio::buffer(frame));
    }

    Frame next() {
        Frame frame;
        const auto header = take(2);
        frame.first = static_cast<std::uint8_t>(header[0]);
        std::uint64_t length = static_cast<std::uint8_t>(header[1]) & 0x7F;
        const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (extended > 0) {
            length = 0;
            for (char byte : take(extended))
                length = (length << 8) | static_cast<std::uint8_t>(byte);
        }
        frame.payload = take(static_cast<std::size_t>(length));
        return frame;
    }

private:
    std::string take(std::size_t count) {
        if (buffer_.size() < count) {
            boost::asio::read(socket_, buffer_,
                              boost::asio::transfer_exactly(count - buffer_.size()));
        }
        std::string bytes(count, '\0');
        buffer_.sgetn(bytes.data(), static_cast<std::streamsize>(count));
        return bytes;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::streambuf buffer_;
};

TEST(RelayServerFanOut, EachFrameReachesTheListenerAsOneWholeUncompressedMessage) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    WireListener listener(relay.port());
    const auto answer = listener.upgrade();
    ASSERT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    // Audio does not compress: deflating every copy for every listener would only cost CPU.
    EXPECT_EQ(answer.find("permessage-deflate"), std::string::npos) << answer;
    listener.sendText(clientMessage("JOIN_ROOM", {{"code", host.roomCode}}).dump());
    const auto joined = listener.next();
    ASSERT_EQ(joined.first, 0x81);
    ASSERT_NE(joined.payload.find("\"ROOM_STATE\""), std::string::npos) << joined.payload;

    // Stereo 20 ms, 8 channels 20 ms, and the largest frame the relay forwards (40 ms of 8
    // channels at 192 kHz, 120 KiB): the larger ones are bigger than the WebSocket layer's
    // write buffer, past which it would split a message into pieces.
    const std::vector<std::uint8_t> largestPcm(7680 * 8 * 2, 7);
    const auto largest = makeAudioFrame(2, 192000, 8, 2 * 7680, 40.0, largestPcm);
    const std::vector<std::string> frames = {testFrame(0), bigFrame(1),
                                             std::string(largest.begin(), largest.end())};
    for (const auto& sent : frames) {
        ASSERT_TRUE(host.sendFrame(sent));
        auto received = listener.next();
        while (received.first == 0x81) received = listener.next();  // a control message
        EXPECT_EQ(received.first, 0x82) << "FIN, not compressed, binary";
        EXPECT_TRUE(received.payload == sent)
            << "a frame of " << sent.size() << " bytes arrived as " << received.payload.size()
            << " different bytes";
    }
}

TEST(RelayServerFanOut, AListenerThatFallsBehindMidFrameAndCatchesUpReadsOnlyWholeFramesInOrder) {
    // A listener with a tiny receive buffer that reads nothing for a while: its socket fills
    // in the middle of a frame, the rest of that frame and everything after it wait at the
    // relay, and a PONG is asked for meanwhile. Once it reads again, every message must be
    // whole: a frame cut short or a message inside another would show as garbage here.
    auto options = testRelayOptions();
    options.listenerStallMs = 60'000;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    RawClient listener("127.0.0.1", relay.port(), 4096);
    ASSERT_TRUE(listener.upgrade("/listen"));
    ASSERT_TRUE(listener.sendText(clientMessage("JOIN_ROOM", {{"code", host.roomCode}})));
    const auto joined = listener.readMessage();
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->first, "ROOM_STATE");
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));

    constexpr std::uint32_t frameCount = 60;  // 0.9 MB, far past what the sockets hold
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        ASSERT_TRUE(host.sendFrame(bigFrame(i)));
        if (i == frameCount / 2) {
            ASSERT_TRUE(listener.sendText(clientMessage("PING", {{"t1", 1.0}, {"seq", 1}})));
        }
        std::this_thread::sleep_for(5ms);
    }

    std::optional<std::uint32_t> last;
    bool ponged = false;
    while (!last || *last + 1 < frameCount) {
        const auto frame = listener.readFrame(5s);
        ASSERT_TRUE(frame) << "the link went quiet after frame "
                           << (last ? std::to_string(*last) : "none");
        if (frame->opcode == 0x1) {
            const auto message = nlohmann::json::parse(frame->payload, nullptr, false);
            ASSERT_FALSE(message.is_discarded()) << "a text message that is not JSON";
            ponged = ponged || message["type"] == "PONG";
            continue;
        }
        ASSERT_EQ(frame->opcode, 0x2);
        ASSERT_GE(frame->payload.size(), 1u);
        // Frames dropped while it was behind are gone; the ones it gets are whole and in order.
        const std::uint32_t sequence = static_cast<std::uint8_t>(frame->payload.back());
        ASSERT_TRUE(frame->payload == bigFrame(sequence))
            << "frame " << (last ? *last + 1 : 0) << " or later arrived as "
            << frame->payload.size() << " different bytes";
        if (last) {
            ASSERT_GT(sequence, *last);
        }
        last = sequence;
    }
    EXPECT_TRUE(ponged);
    // It caught up: the next frame comes straight through.
    ASSERT_TRUE(host.sendFrame(bigFrame(frameCount)));
    std::optional<RawClient::Frame> next;
    do {
        next = listener.readFrame(5s);
    } while (next && next->opcode == 0x1);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->payload == bigFrame(frameCount));
}

TEST(RelayServerFanOut, AListenerDroppedForStayingBehindIsToldWhyOrCutWithinAGrace) {
    struct Case {
        const char* name;
        /// Reads again once dropped, or never.
        bool readsAgain;
    };
    for (const Case c :
         {Case{"reads again once dropped", true}, Case{"never reads again", false}}) {
        SCOPED_TRACE(c.name);
        auto options = testRelayOptions();
        options.listenerStallMs = 1000;
        InProcessRelay relay(options);
        TestHost host(relay.hostURL());
        ASSERT_TRUE(host.createRoom());
        WireListener listener(relay.port());
        ASSERT_EQ(listener.upgrade().rfind("HTTP/1.1 101", 0), 0u);
        listener.sendText(clientMessage("JOIN_ROOM", {{"code", host.roomCode}}).dump());
        ASSERT_NE(listener.next().payload.find("\"ROOM_STATE\""), std::string::npos);

        // Four times real time of 8-channel audio towards a listener that reads nothing.
        bool dropped = false;
        for (std::uint32_t i = 0; i < 3000 && !dropped; ++i) {
            ASSERT_TRUE(host.sendFrame(bigFrame(i)));
            std::this_thread::sleep_for(5ms);
            dropped = relay.health()["listenersDropped"] == 1;
        }
        ASSERT_TRUE(dropped) << "never dropped";

        if (c.readsAgain) {
            // What is on its way, then the close frame with the relay's code and words.
            WireListener::Frame frame;
            do {
                frame = listener.next();
            } while ((frame.first & 0x0F) != 0x8);
            ASSERT_GE(frame.payload.size(), 2u);
            const int code = (static_cast<std::uint8_t>(frame.payload[0]) << 8) |
                             static_cast<std::uint8_t>(frame.payload[1]);
            EXPECT_EQ(code, 4013);
            EXPECT_EQ(frame.payload.substr(2), "Your connection is too slow for this room.");
        } else {
            // The relay does not wait on it for ever: only the host's connection is left.
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (relay.health()["connections"] != 1 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
            EXPECT_EQ(relay.health()["connections"], 1);
        }
        // The room streams on for the host.
        ASSERT_TRUE(host.sendJson(clientMessage("PING", {{"t1", 1.0}})));
        EXPECT_TRUE(host.next("PONG"));
    }
}

TEST(RelayServerFanOut,
     EveryListenerGetsEveryFrameInOrderWhicheverThreadsItsHostAndListenersAreOn) {
    // Connections are spread over the relay's threads in turn and a room runs on its opening
    // host's: listeners sit on every thread, and of two resumes in a row at least one brings
    // the host in on another thread than its room's, whose frames then cross over.
    auto options = testRelayOptions();
    options.threads = 3;
    InProcessRelay relay(options);
    auto host = std::make_unique<TestHost>(relay.hostURL());
    ASSERT_TRUE(host->createRoom());
    const std::string code = host->roomCode;
    std::vector<std::unique_ptr<TestListener>> listeners;
    for (int i = 0; i < 6; ++i) {
        listeners.push_back(std::make_unique<TestListener>(relay.listenerURL()));
        ASSERT_TRUE(listeners.back()->join(code));
        ASSERT_TRUE(host->next("PARTICIPANT_UPDATE"));
    }
    constexpr std::uint32_t framesPerLink = 40;
    constexpr int links = 3;
    std::vector<std::string> frames;
    for (std::uint32_t sequence = 0; sequence < framesPerLink * links; ++sequence) {
        frames.push_back(testFrame(sequence, 960 - sequence % 7));
    }
    std::vector<std::vector<std::string>> received(listeners.size());
    // Joined however the test ends: a failed assertion below must not leave them running.
    std::vector<std::jthread> readers;
    for (std::size_t n = 0; n < listeners.size(); ++n) {
        readers.emplace_back([&, n] {
            while (received[n].size() < frames.size()) {
                auto frame = listeners[n]->nextFrame();
                if (!frame) return;
                received[n].push_back(std::move(*frame));
            }
        });
    }
    for (int link = 0; link < links; ++link) {
        if (link > 0) {
            const std::string token = host->resumeToken;
            host.reset();
            host = std::make_unique<TestHost>(relay.hostURL());
            const auto state = host->resume(token, code);
            ASSERT_TRUE(state);
            ASSERT_EQ((*state)["type"], "ROOM_STATE") << "resume " << link;
        }
        for (std::uint32_t i = 0; i < framesPerLink; ++i) {
            ASSERT_TRUE(host->sendFrame(frames[link * framesPerLink + i]));
            std::this_thread::sleep_for(1ms);
        }
    }
    for (auto& reader : readers) reader.join();
    for (std::size_t n = 0; n < listeners.size(); ++n) {
        ASSERT_EQ(received[n].size(), frames.size()) << "listener " << n;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(received[n][i] == frames[i]) << "listener " << n << ", frame " << i;
        }
    }
    const auto health = relay.health();
    EXPECT_EQ(health["framesIn"], frames.size());
    EXPECT_EQ(health["framesOut"], frames.size() * listeners.size());
    EXPECT_EQ(health["framesDropped"], 0);
}

TEST(RelayServerFanOut, ListenersThatOtherLoopsWriteGetEveryFrameInOrderAndNothingAfterTheEnd) {
    // Two listeners a loop: the eight are written by all four loops, three of them not the
    // room's, each share from a post of its own per frame.
    auto options = testRelayOptions();
    options.threads = 4;
    options.listenersPerFanOutLoop = 2;
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    std::vector<std::unique_ptr<TestListener>> listeners;
    for (int i = 0; i < 8; ++i) {
        listeners.push_back(std::make_unique<TestListener>(relay.listenerURL()));
        ASSERT_TRUE(listeners.back()->join(host.roomCode));
        ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
    }
    std::vector<std::string> frames;
    for (std::uint32_t sequence = 0; sequence < 120; ++sequence) {
        frames.push_back(testFrame(sequence, 960 - sequence % 7));
    }
    struct Heard {
        std::vector<std::string> frames;
        bool ended = false;
        std::size_t framesAfterEnd = 0;
    };
    std::vector<Heard> heard(listeners.size());
    std::vector<std::jthread> readers;
    for (std::size_t n = 0; n < listeners.size(); ++n) {
        readers.emplace_back([&, n] {
            for (;;) {
                auto received = listeners[n]->client().receive(10s);
                if (!received || received->first) return;
                auto& message = received->second;
                if (message.kind == WebSocketMessageKind::binary) {
                    if (heard[n].ended) ++heard[n].framesAfterEnd;
                    heard[n].frames.push_back(std::move(message.data));
                } else if (message.data.find("\"SESSION_ENDED\"") != std::string::npos) {
                    heard[n].ended = true;
                }
            }
        });
    }
    for (const auto& frame : frames) {
        ASSERT_TRUE(host.sendFrame(frame));
        std::this_thread::sleep_for(1ms);
    }
    // At once after the last frame, while the other loops may still be writing it.
    ASSERT_TRUE(host.sendJson(clientMessage("LEAVE")));
    for (auto& reader : readers) reader.join();
    for (std::size_t n = 0; n < listeners.size(); ++n) {
        EXPECT_TRUE(heard[n].ended) << "listener " << n;
        EXPECT_EQ(heard[n].framesAfterEnd, 0u) << "listener " << n;
        ASSERT_EQ(heard[n].frames.size(), frames.size()) << "listener " << n;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_TRUE(heard[n].frames[i] == frames[i]) << "listener " << n << ", frame " << i;
        }
    }
    const auto health = relay.health();
    EXPECT_EQ(health["framesOut"], frames.size() * listeners.size());
    EXPECT_EQ(health["framesDropped"], 0);
}

TEST(RelayServerFanOut, AListenerThatStopsReadingIsDroppedWithinSecondsWhicheverLoopWritesIt) {
    // One listener a loop: the first to join is written by the room's loop, the second by
    // another. Either one stops reading; it goes, and the other keeps every frame.
    for (const bool stuckOnRoomsLoop : {true, false}) {
        SCOPED_TRACE(stuckOnRoomsLoop ? "stuck on the room's loop" : "stuck on another loop");
        auto options = testRelayOptions();
        options.threads = 3;
        options.listenersPerFanOutLoop = 1;
        options.listenerStallMs = 1000;
        InProcessRelay relay(options);
        TestHost host(relay.hostURL());
        ASSERT_TRUE(host.createRoom());
        TestListener first(relay.listenerURL());
        ASSERT_TRUE(first.join(host.roomCode));
        ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
        TestListener second(relay.listenerURL());
        ASSERT_TRUE(second.join(host.roomCode));
        ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
        TestListener& reader = stuckOnRoomsLoop ? second : first;
        std::atomic<std::uint32_t> read{0};
        std::jthread readerThread([&] {
            while (auto frame = reader.nextFrame(5s)) {
                if (*frame != testFrame(read.load())) return;
                ++read;
            }
        });

        const auto [droppedAfterSeconds, sent] = sendPacedUntilAListenerIsDropped(host, relay);
        ASSERT_TRUE(droppedAfterSeconds) << "still there after 30 s of audio";
        // As for a listener alone on the room's loop: its queue, the stall time and what its
        // socket holds.
        EXPECT_LT(*droppedAfterSeconds, 6.0);
        EXPECT_EQ(relay.health()["listeners"], 1);
        // The reader has the frames that were sent, in order, none lost.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (read.load() < sent && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(read.load(), sent);
    }
}

}  // namespace
}  // namespace velmora::test
