// Relays that share rooms over a real nats-server on loopback: three relays in this process,
// each on a clock of its own (set apart as if on three machines), hosts and listeners as real
// WebSocket connections.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <set>

#include "relay/AudioFrame.hpp"
#include "relayserver/NatsTestServer.hpp"
#include "relayserver/RelayServerHarness.hpp"
#include "relayserver/RoomDirectory.hpp"
#include "relayserver/cluster/ClusterRoomDirectory.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

RelayServerOptions clusterOptions(const NatsTestServer& nats, const std::string& node,
                                  double clockOffsetMs) {
    auto options = testRelayOptions();
    options.clusterURL = nats.url();
    options.nodeName = node;
    options.clockOffsetMs = clockOffsetMs;
    return options;
}

double playAtOf(const std::string& frame) {
    const auto header = readAudioFrameHeader(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    return header ? header->playAtMs : std::nan("");
}

/// The frame with its play-at time cleared: what must arrive unchanged on every relay.
std::string withoutPlayAt(std::string frame) {
    if (frame.size() >= audioFrameHeaderBytes)
        std::fill(frame.begin() + 28, frame.begin() + 36, '\0');
    return frame;
}

/// Three relays of one cluster: A at the true clock, B 250 s ahead, C 120 s behind.
class ThreeRelays : public ::testing::Test {
protected:
    static constexpr double offsetA = 0.0;
    static constexpr double offsetB = 250000.0;
    static constexpr double offsetC = -120000.0;

    NatsTestServer nats;
    InProcessRelay a{clusterOptions(nats, "relay-a", offsetA)};
    InProcessRelay b{clusterOptions(nats, "relay-b", offsetB)};
    InProcessRelay c{clusterOptions(nats, "relay-c", offsetC)};

    std::string listenerId(const json& roomState) {
        return roomState["payload"].value("participantId", "");
    }

    /// The next PARTICIPANT_UPDATE the host gets, as (id, status).
    static std::pair<std::string, std::string> nextUpdate(TestHost& host) {
        auto update = host.next("PARTICIPANT_UPDATE");
        if (!update) return {};
        const auto& participant = (*update)["payload"]["participant"];
        return {participant.value("id", ""), participant.value("connectionStatus", "")};
    }
};

TEST_F(ThreeRelays, ListenersOnEveryRelayHearEveryFrameForTheSameInstant) {
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener onA(a.listenerURL()), onB(b.listenerURL()), onC(c.listenerURL());
    for (auto* listener : {&onA, &onB, &onC}) {
        const auto state = listener->join(host.roomCode);
        ASSERT_TRUE(state);
        ASSERT_EQ((*state)["type"], "ROOM_STATE") << state->dump();
    }

    constexpr std::uint32_t frames = 60;
    std::vector<std::string> sent;
    for (std::uint32_t sequence = 1; sequence <= frames; ++sequence)
        sent.push_back(testFrame(sequence));
    struct Seen {
        TestListener* listener;
        double offsetMs;
        const char* name;
        std::vector<std::string> frames;
    };
    std::vector<Seen> seen = {
        {&onA, offsetA, "A", {}}, {&onB, offsetB, "B", {}}, {&onC, offsetC, "C", {}}};
    // Listeners that keep up: each reads as its frames come.
    std::vector<std::thread> readers;
    for (auto& each : seen) {
        readers.emplace_back([&each] {
            for (std::uint32_t i = 0; i < frames; ++i) {
                auto frame = each.listener->nextFrame();
                if (!frame) return;
                each.frames.push_back(std::move(*frame));
            }
        });
    }
    for (const auto& frame : sent) {
        EXPECT_TRUE(host.sendFrame(frame));
        std::this_thread::sleep_for(1ms);
    }
    for (auto& reader : readers) reader.join();
    for (const auto& each : seen) {
        ASSERT_EQ(each.frames.size(), frames) << "frames lost on " << each.name;
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Everything but the play-at arrives as the host sent it.
            ASSERT_TRUE(withoutPlayAt(each.frames[i]) == withoutPlayAt(sent[i]))
                << "listener on " << each.name << ", frame " << i + 1;
            // Each relay's play-at is on its own clock; on the true clock all name one instant.
            const double instantMs = playAtOf(each.frames[i]) - each.offsetMs;
            const double ownerInstantMs = playAtOf(sent[i]) - offsetA;
            EXPECT_NEAR(instantMs, ownerInstantMs, 1.0)
                << "listener on " << each.name << ", frame " << i + 1;
        }
    }
}

TEST_F(ThreeRelays, TheHostCountsListenersOnEveryRelayAndItsEndReachesThemAll) {
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener onB(b.listenerURL()), onC(c.listenerURL());
    const auto joinedB = onB.join(host.roomCode);
    const auto joinedC = onC.join(host.roomCode);
    ASSERT_TRUE(joinedB && joinedC);

    std::set<std::string> connected;
    for (int i = 0; i < 2; ++i) {
        const auto [id, status] = nextUpdate(host);
        EXPECT_EQ(status, "connected");
        connected.insert(id);
    }
    EXPECT_EQ(connected, (std::set<std::string>{listenerId(*joinedB), listenerId(*joinedC)}));

    ASSERT_TRUE(onB.client().sendJson(clientMessage("LEAVE")));
    const auto [leftId, leftStatus] = nextUpdate(host);
    EXPECT_EQ(leftId, listenerId(*joinedB));
    EXPECT_EQ(leftStatus, "disconnected");

    ASSERT_TRUE(host.sendJson(clientMessage("LEAVE", {{"reason", "user"}})));
    const auto ended = onC.next("SESSION_ENDED");
    ASSERT_TRUE(ended) << "the listener on another relay never heard the room end";
    EXPECT_EQ((*ended)["payload"]["reason"], "host-ended");
    EXPECT_TRUE(waitForEnd(onC.client(), 5s));

    // The code is free again everywhere.
    TestListener late(b.listenerURL());
    const auto refused = late.join(host.roomCode);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["payload"]["code"], "ROOM_NOT_FOUND");
}

TEST_F(ThreeRelays, CodesNoRoomHasAreNotFoundOnEveryRelay) {
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    // Unknown codes, and texts that would be patterns or other keys if they reached the bus.
    for (const std::string& code :
         std::vector<std::string>{"ZZZZZ9", "abc", "A.B*>1", ">", "*", host.roomCode + "X", ""}) {
        if (code == host.roomCode) continue;
        TestListener listener(b.listenerURL());
        const auto answer = listener.join(code);
        ASSERT_TRUE(answer) << code;
        EXPECT_EQ((*answer)["type"], "ERROR") << code;
        EXPECT_TRUE(waitForEnd(listener.client(), 5s)) << code;
    }
    TestListener listener(c.listenerURL());
    const auto joined = listener.join(host.roomCode);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "ROOM_STATE");
}

TEST_F(ThreeRelays, AHostResumesOnAnotherRelayAndTheListenersGoOnHearingIt) {
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener onB(b.listenerURL()), onC(c.listenerURL());
    const auto joinedC = onC.join(host.roomCode);
    ASSERT_TRUE(onB.join(host.roomCode) && joinedC);
    ASSERT_TRUE(host.sendFrame(testFrame(1)));
    ASSERT_TRUE(onC.nextFrame());

    // A guessed token moves nothing.
    TestHost guesser(b.hostURL());
    const auto refused = guesser.resume(std::string(64, 'a'), host.roomCode);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["type"], "ERROR");

    TestHost moved(b.hostURL());
    const auto resumed = moved.resume(host.resumeToken, host.roomCode);
    ASSERT_TRUE(resumed);
    ASSERT_EQ((*resumed)["type"], "ROOM_STATE") << resumed->dump();
    EXPECT_EQ(moved.roomCode, host.roomCode);
    EXPECT_EQ(moved.roomId, host.roomId);
    EXPECT_NE(moved.resumeToken, host.resumeToken);
    // Its old link is let go, as when a host resumes on the same relay.
    EXPECT_TRUE(waitForEnd(host.client(), 5s));

    // Frames now come from B, on B's clock; C places them on its own.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (std::uint32_t sequence = 2; sending && sequence < 500; ++sequence) {
            const auto frame =
                makeAudioFrame(sequence, 48000, 2, sequence * 960, 5000.0 + offsetB + sequence,
                               std::vector<std::uint8_t>(3840, 7));
            if (!moved.sendFrame(std::string(frame.begin(), frame.end()))) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    for (auto* listener : {&onB, &onC}) {
        std::optional<AudioFrameHeader> header;
        // Skip the frame that came before the move.
        while (!header || header->sequence < 2) {
            const auto frame = listener->nextFrame();
            if (!frame) break;
            header = readAudioFrameHeader(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
        }
        ASSERT_TRUE(header && header->sequence >= 2)
            << "a listener heard nothing after the host moved";
        if (listener == &onC) {
            EXPECT_NEAR(header->playAtMs - offsetC, 5000.0 + header->sequence, 1.0);
        }
    }
    sending = false;
    sender.join();

    // The new owner counts the listener that leaves on C.
    ASSERT_TRUE(onC.client().sendJson(clientMessage("LEAVE")));
    for (;;) {
        const auto update = moved.next("PARTICIPANT_UPDATE");
        ASSERT_TRUE(update) << "the host never heard the listener on C leave";
        const auto& participant = (*update)["payload"]["participant"];
        if (participant.value("id", "") == listenerId(*joinedC) &&
            participant.value("connectionStatus", "") == "disconnected") {
            break;
        }
    }
}

TEST_F(ThreeRelays, AListenerJoiningElsewhereWhileTheHostIsAwayIsToldSo) {
    auto host = std::make_unique<TestHost>(a.hostURL());
    ASSERT_TRUE(host->createRoom());
    const std::string code = host->roomCode;
    TestListener onC(c.listenerURL());
    ASSERT_TRUE(onC.join(code));
    // The host's link drops without LEAVE: the room waits for it.
    host.reset();
    const auto away = onC.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(away);
    EXPECT_EQ((*away)["payload"]["participant"]["connectionStatus"], "disconnected");
    std::this_thread::sleep_for(300ms);

    TestListener onB(b.listenerURL());
    const auto joined = onB.join(code);
    ASSERT_TRUE(joined);
    ASSERT_EQ((*joined)["type"], "ROOM_STATE");
    const auto& participants = (*joined)["payload"]["participants"];
    const auto hostEntry =
        std::find_if(participants.begin(), participants.end(),
                     [](const json& p) { return p.value("role", "") == "host"; });
    ASSERT_NE(hostEntry, participants.end());
    EXPECT_EQ((*hostEntry)["connectionStatus"], "disconnected");
}

TEST_F(ThreeRelays, ARelayFollowsARoomOnlyWhileItHasListenersInIt) {
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    EXPECT_EQ(b.health()["rooms"], 0);
    EXPECT_EQ(b.health()["node"], "relay-b");
    EXPECT_EQ(b.health()["cluster"], "connected");
    {
        TestListener onB(b.listenerURL());
        ASSERT_TRUE(onB.join(host.roomCode));
        EXPECT_EQ(b.health()["rooms"], 1);
        ASSERT_TRUE(onB.client().sendJson(clientMessage("LEAVE")));
    }
    // A few seconds after its last listener went, B lets the room go (and its audio with it).
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (b.health()["rooms"] != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(b.health()["rooms"], 0);
    // The room is still there for the next listener, who hears the host.
    TestListener again(b.listenerURL());
    const auto joined = again.join(host.roomCode);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "ROOM_STATE");
    ASSERT_TRUE(host.sendFrame(testFrame(1)));
    EXPECT_TRUE(again.nextFrame());
}

TEST_F(ThreeRelays, ARoomOutlivesARestartOfTheBus) {
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener onA(a.listenerURL()), onB(b.listenerURL());
    ASSERT_TRUE(onA.join(host.roomCode) && onB.join(host.roomCode));

    nats.stop();
    // The owner's own listeners go on hearing the host while the bus is away.
    ASSERT_TRUE(host.sendFrame(testFrame(1)));
    ASSERT_TRUE(onA.nextFrame());
    // Operators see it, and a new room is refused in words rather than opened under a code the
    // other relays cannot check.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (b.health()["cluster"] != "unreachable" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(b.health()["cluster"], "unreachable");
    {
        TestHost newcomer(b.hostURL());
        ASSERT_TRUE(newcomer.sendJson(clientMessage("HELLO")));
        ASSERT_TRUE(newcomer.next("WELCOME"));
        ASSERT_TRUE(newcomer.sendJson(clientMessage("CREATE_ROOM")));
        const auto refused = newcomer.next("ERROR");
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["payload"]["message"],
                  "The relay cannot open rooms right now; try again shortly.");
    }

    nats.start();
    ASSERT_TRUE(nats.running());
    // Once every relay is back on the bus, the listener on B hears the host again.
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        for (std::uint32_t sequence = 2; sending && sequence < 2000; ++sequence) {
            if (!host.sendFrame(testFrame(sequence))) return;
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto heard = onB.nextFrame(20s);
    sending = false;
    sender.join();
    EXPECT_TRUE(heard) << "the listener on B never heard the host after the bus came back";
    // And the room is still known to the cluster: a new listener on C gets in.
    std::optional<json> joined;
    for (int attempt = 0; attempt < 50; ++attempt) {
        TestListener onC(c.listenerURL());
        joined = onC.join(host.roomCode);
        if (joined && (*joined)["type"] == "ROOM_STATE") break;
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "ROOM_STATE");
}

TEST(RelayClusterLimits, ARoomIsFullWithItsListenersOnEveryRelayCounted) {
    NatsTestServer nats;
    auto limited = [&](const std::string& node) {
        auto options = clusterOptions(nats, node, 0.0);
        options.maxListenersPerRoom = 2;
        return options;
    };
    InProcessRelay a(limited("relay-a")), b(limited("relay-b")), c(limited("relay-c"));
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener onB(b.listenerURL()), onC(c.listenerURL());
    ASSERT_TRUE(onB.join(host.roomCode) && onC.join(host.roomCode));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
    // The owner's count reaches the other relays a moment after it knows it.
    std::this_thread::sleep_for(300ms);
    for (auto* relay : {&a, &b, &c}) {
        TestListener extra(relay->listenerURL());
        const auto refused = extra.join(host.roomCode);
        ASSERT_TRUE(refused);
        EXPECT_EQ((*refused)["payload"]["code"], "ROOM_FULL") << refused->dump();
    }
    // A place freed on one relay is free on the others.
    ASSERT_TRUE(onC.client().sendJson(clientMessage("LEAVE")));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
    std::this_thread::sleep_for(300ms);
    TestListener late(b.listenerURL());
    const auto joined = late.join(host.roomCode);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "ROOM_STATE") << joined->dump();
}

// --- The directories, in memory and over the bus ---------------------------------------------

/// One directory of each kind on a running io_context; the cluster one on a real nats-server.
struct DirectoryKind {
    const char* name;
    bool cluster;
};

class RoomDirectoryContract : public ::testing::TestWithParam<DirectoryKind> {
protected:
    void SetUp() override {
        thread_ = std::thread([this] { io_.run(); });
        directory_ = make(GetParam().cluster, "relay-one", maxRooms);
        ASSERT_TRUE(directory_);
    }
    void TearDown() override {
        if (directory_) directory_->closeAll();
        directory_.reset();
        work_.reset();
        thread_.join();
    }

    std::unique_ptr<RoomDirectory> make(bool cluster, const std::string& node, std::size_t rooms,
                                        std::function<std::string()> codes = {}) {
        if (!cluster) {
            return std::make_unique<InMemoryRoomDirectory>(io_.get_executor(), RoomSettings{},
                                                           counters_, rooms);
        }
        if (!nats_) nats_ = std::make_unique<NatsTestServer>();
        std::string error;
        ClusterSettings settings{nats_->url(), node, 60000ms, std::move(codes)};
        auto directory = ClusterRoomDirectory::connect(io_.get_executor(), RoomSettings{},
                                                       counters_, rooms, {}, settings, error);
        EXPECT_TRUE(directory) << error;
        return directory;
    }

    static constexpr std::size_t maxRooms = 20;
    boost::asio::io_context io_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
        io_.get_executor()};
    std::thread thread_;
    RelayCounters counters_;
    std::unique_ptr<NatsTestServer> nats_;
    std::unique_ptr<RoomDirectory> directory_;
};

TEST_P(RoomDirectoryContract, RoomsAreFoundByTheirCodeUntilRemovedAndNoMoreThanTheLimit) {
    std::vector<std::shared_ptr<Room>> rooms;
    std::set<std::string> codes;
    for (std::size_t i = 0; i < maxRooms; ++i) {
        auto room = directory_->createRoom();
        ASSERT_TRUE(room) << "room " << i;
        EXPECT_TRUE(codes.insert(room->code()).second) << "code given twice: " << room->code();
        rooms.push_back(room);
    }
    EXPECT_EQ(directory_->roomCount(), maxRooms);
    EXPECT_FALSE(directory_->createRoom()) << "a room past the limit";
    for (const auto& room : rooms) EXPECT_EQ(directory_->findRoom(room->code()), room);
    for (const std::string unknown : {"ZZZZZZ", "", "abcdef", "A*"}) {
        if (!codes.contains(unknown)) {
            EXPECT_FALSE(directory_->findRoom(unknown)) << unknown;
        }
    }

    // As a room that ends does: its clocks stop, then the directory forgets it.
    rooms.front()->shutDown();
    directory_->removeRoom(*rooms.front());
    EXPECT_FALSE(directory_->findRoom(rooms.front()->code()));
    EXPECT_EQ(directory_->roomCount(), maxRooms - 1);
    EXPECT_TRUE(directory_->createRoom()) << "a removed room frees its place";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RoomDirectoryContract,
                         ::testing::Values(DirectoryKind{"InMemory", false},
                                           DirectoryKind{"Cluster", true}),
                         [](const auto& info) { return std::string(info.param.name); });

class ClusterRoomCodes : public RoomDirectoryContract {};

TEST_P(ClusterRoomCodes, TwoRelaysCreatingRoomsAtOnceNeverShareACode) {
    // 48 rooms from only 64 possible codes: the relays collide all the time, and the bucket's
    // create-if-absent must settle every collision.
    std::atomic<int> next{0};
    auto narrowCodes = [&next] {
        const int n = next.fetch_add(7) % 64;
        return std::string("CODE") + static_cast<char>('A' + n / 26 % 26) +
               static_cast<char>('A' + n % 26);
    };
    auto first = make(true, "relay-x", 100, narrowCodes);
    auto second = make(true, "relay-y", 100, narrowCodes);
    ASSERT_TRUE(first && second);
    std::vector<std::string> codesFirst, codesSecond;
    auto createMany = [](RoomDirectory& directory, std::vector<std::string>& codes) {
        for (int i = 0; i < 24; ++i) {
            if (auto room = directory.createRoom()) codes.push_back(room->code());
        }
    };
    std::thread racer([&] { createMany(*first, codesFirst); });
    createMany(*second, codesSecond);
    racer.join();

    std::set<std::string> all(codesFirst.begin(), codesFirst.end());
    for (const auto& code : codesSecond) {
        EXPECT_TRUE(all.insert(code).second) << code << " was given by both relays";
    }
    EXPECT_GE(all.size(), 40u) << "too few rooms were created to show anything";
    // Each relay finds the other's rooms as the other's (a mirror, not a room of its own).
    for (const auto& code : codesFirst) {
        const auto found = second->findRoom(code);
        ASSERT_TRUE(found) << code;
    }
    first->closeAll();
    second->closeAll();
}

INSTANTIATE_TEST_SUITE_P(OverTheBus, ClusterRoomCodes,
                         ::testing::Values(DirectoryKind{"Cluster", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora::test
