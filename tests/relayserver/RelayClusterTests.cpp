// Relays that share rooms over a real nats-server on loopback: three relays in this process,
// each on a clock of its own (set apart as if on three machines), hosts and listeners as real
// WebSocket connections.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <bit>
#include <iostream>
#include <mutex>
#include <set>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioFrame.hpp"
#include "relayserver/NatsTestServer.hpp"
#include "relayserver/OpusEncoding.hpp"
#include "relayserver/RelayServerHarness.hpp"
#include "relayserver/RoomDirectory.hpp"
#include "relayserver/cluster/ClusterRoomDirectory.hpp"
#include "relayserver/cluster/NatsBus.hpp"
#include "relayserver/cluster/RoomRecord.hpp"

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

/// A frame to be heard half a second from now on the clock of a relay `clockOffsetMs` from the
/// true one: relays drop forwarded frames whose time has passed.
std::string liveFrame(std::uint32_t sequence, double clockOffsetMs) {
    const auto frame = testFrame(sequence);
    auto bytes = makeAudioFrame(
        sequence, 48000, 2, static_cast<std::int64_t>(sequence) * 960,
        monotonicUptimeMs() + clockOffsetMs + 500.0,
        std::vector<std::uint8_t>(frame.begin() + audioFrameHeaderBytes, frame.end()));
    return std::string(bytes.begin(), bytes.end());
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
        sent.push_back(liveFrame(sequence, offsetA));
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

TEST_F(ThreeRelays, EachRelayEncodesOpusForItsOwnOpusListenersFromTheSharedPcm) {
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener opusOnA(a.listenerURL()), opusOnB(b.listenerURL()), pcmOnC(c.listenerURL());
    ASSERT_TRUE(opusOnA.join(host.roomCode, json{"opus", "pcm"}));
    ASSERT_TRUE(opusOnB.join(host.roomCode, json{"opus", "pcm"}));
    ASSERT_TRUE(pcmOnC.join(host.roomCode, json{"pcm"}));

    constexpr std::uint32_t frames = 30;
    std::vector<std::string> sent;
    for (std::uint32_t sequence = 1; sequence <= frames; ++sequence)
        sent.push_back(liveFrame(sequence, offsetA));
    struct Seen {
        TestListener* listener;
        double offsetMs;
        const char* name;
        std::vector<std::string> frames;
    };
    std::vector<Seen> seen = {
        {&opusOnA, offsetA, "A", {}}, {&opusOnB, offsetB, "B", {}}, {&pcmOnC, offsetC, "C", {}}};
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
            const auto bytes = std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(each.frames[i].data()),
                each.frames[i].size());
            const auto opus = readOpusFrameHeader(bytes);
            const auto pcm = readAudioFrameHeader(bytes);
            ASSERT_EQ(opus.has_value(), each.offsetMs != offsetC)
                << "listener on " << each.name << ", frame " << i + 1;
            const std::uint32_t sequence = opus ? opus->sequence : pcm->sequence;
            const double playAtMs = opus ? opus->playAtMs : pcm->playAtMs;
            EXPECT_EQ(sequence, i + 1);
            // Encoded where it is sent, from the PCM on that relay's clock: one instant for all.
            EXPECT_NEAR(playAtMs - each.offsetMs, playAtOf(sent[i]) - offsetA, 1.0)
                << "listener on " << each.name << ", frame " << i + 1;
        }
    }
    // Once per room on each relay that has Opus listeners, not at all on the one without.
    EXPECT_EQ(a.health()["opusFramesEncoded"], frames);
    EXPECT_EQ(b.health()["opusFramesEncoded"], frames);
    EXPECT_EQ(c.health()["opusFramesEncoded"], 0);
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
    ASSERT_TRUE(host.sendFrame(liveFrame(1, offsetA)));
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
    // Play-at times on the true clock: each frame 20 ms after the last, the first a second
    // from now.
    const double baseMs = monotonicUptimeMs() + 1000.0;
    std::thread sender([&] {
        for (std::uint32_t sequence = 2; sending && sequence < 500; ++sequence) {
            const auto frame = makeAudioFrame(sequence, 48000, 2, sequence * 960,
                                              baseMs + offsetB + sequence * 20.0,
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
            EXPECT_NEAR(header->playAtMs - offsetC, baseMs + header->sequence * 20.0, 1.0);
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
    ASSERT_TRUE(host.sendFrame(liveFrame(1, offsetA)));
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
            if (!host.sendFrame(liveFrame(sequence, offsetA))) return;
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

// --- The bus away, relays restarted, and what no relay should say ---------------------------

/// Frames a listener received, each with when it arrived.
struct Arrivals {
    std::vector<std::uint32_t> sequences;
    std::vector<std::chrono::steady_clock::time_point> times;

    /// The largest gap between consecutive arrivals within [from, to).
    std::chrono::milliseconds largestGap(std::chrono::steady_clock::time_point from,
                                         std::chrono::steady_clock::time_point to) const {
        std::chrono::steady_clock::duration largest{};
        for (std::size_t i = 1; i < times.size(); ++i) {
            if (times[i] < from || times[i] >= to || times[i - 1] < from) continue;
            largest = std::max(largest, times[i] - times[i - 1]);
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(largest);
    }
};

std::uint32_t sequenceOf(const std::string& frame) {
    const auto header = readAudioFrameHeader(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
    return header ? header->sequence : 0;
}

TEST(RelayClusterBusAway, ALocalRoomKeepsItsPaceWhileEveryThreadsWorthOfRequestsMeetsADeadBus) {
    NatsTestServer nats;
    auto options = clusterOptions(nats, "relay-solo", 0.0);
    const unsigned threads = options.threads;
    ASSERT_GT(threads, 0u);
    InProcessRelay relay(options);
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(relay.listenerURL());
    const auto joined = listener.join(host.roomCode);
    ASSERT_TRUE(joined);
    ASSERT_EQ((*joined)["type"], "ROOM_STATE");

    using SteadyClock = std::chrono::steady_clock;
    std::atomic<bool> sending{true};
    std::atomic<std::uint32_t> sent{0};
    std::thread sender([&] {
        auto due = SteadyClock::now();
        for (std::uint32_t sequence = 1; sending; ++sequence) {
            if (!host.sendFrame(liveFrame(sequence, 0.0))) return;
            sent = sequence;
            due += 20ms;
            std::this_thread::sleep_until(due);
        }
    });
    Arrivals arrivals;
    std::thread reader([&] {
        for (;;) {
            auto frame = listener.nextFrame(2s);
            if (!frame) return;
            arrivals.sequences.push_back(sequenceOf(*frame));
            arrivals.times.push_back(SteadyClock::now());
        }
    });

    const auto upFrom = SteadyClock::now();
    std::this_thread::sleep_for(2s);
    const auto downFrom = SteadyClock::now();
    nats.stop();
    // Rounds of as many CREATE_ROOM and unknown-code JOIN_ROOM as the relay has threads, the
    // first while the relay may not yet know the bus is gone, the others once it does.
    std::mutex answersMutex;
    std::vector<std::string> answers;
    const auto remember = [&](const std::optional<json>& answer, const char* what) {
        std::lock_guard lock(answersMutex);
        answers.push_back(
            std::string(what) + " " +
            (answer ? answer->value("type", "") + " " + (*answer)["payload"].value("code", "")
                    : "no answer"));
    };
    for (int round = 0; round < 6; ++round) {
        std::vector<std::thread> clients;
        for (unsigned i = 0; i < threads; ++i) {
            clients.emplace_back([&] {
                TestHost newcomer(relay.hostURL());
                std::optional<json> answer;
                if (newcomer.sendJson(clientMessage("HELLO")) && newcomer.next("WELCOME") &&
                    newcomer.sendJson(clientMessage("CREATE_ROOM"))) {
                    answer = newcomer.next("ERROR", 10s);
                }
                remember(answer, "CREATE_ROOM");
            });
            clients.emplace_back([&] {
                TestListener joiner(relay.listenerURL());
                remember(joiner.join("ZZ9ZZ9"), "JOIN_ROOM");
            });
        }
        for (auto& client : clients) client.join();
        std::this_thread::sleep_for(300ms);
    }
    std::this_thread::sleep_for(500ms);
    const auto downTo = SteadyClock::now();
    sending = false;
    sender.join();
    reader.join();

    // Every answer is the retryable refusal, whether the bus was known to be gone or not yet.
    ASSERT_EQ(answers.size(), 6u * 2u * threads);
    for (const auto& answer : answers) {
        EXPECT_TRUE(answer.ends_with("ERROR ROOM_UNAVAILABLE")) << answer;
    }
    // The local listener heard every frame, in order.
    ASSERT_EQ(arrivals.sequences.size(), sent.load());
    for (std::size_t i = 0; i < arrivals.sequences.size(); ++i) {
        ASSERT_EQ(arrivals.sequences[i], i + 1) << "frame " << i + 1;
    }
    // And at the pace it had before the bus went. The room's own frames never wait on the bus,
    // so its gaps are the machine's scheduling; the bound leaves room for that, measured here,
    // while a request waiting on the dead bus on an I/O thread stops the room for its whole
    // timeout (2 s).
    const auto gapUp = arrivals.largestGap(upFrom, downFrom);
    const auto gapDown = arrivals.largestGap(downFrom, downTo);
    std::cout << "largest gap between frames: " << gapUp.count() << " ms with the bus up, "
              << gapDown.count() << " ms with it down\n";
    RecordProperty("largestGapBusUpMs", std::to_string(gapUp.count()));
    RecordProperty("largestGapBusDownMs", std::to_string(gapDown.count()));
    EXPECT_LE(gapDown, std::max<std::chrono::milliseconds>(100ms, 3 * gapUp));
}

TEST(RelayClusterRestarts, ARelayThatStopsSaysItsHostIsAwayAndUnderItsOldNameTakesItsRoomBack) {
    NatsTestServer nats;
    auto a = std::make_unique<InProcessRelay>(clusterOptions(nats, "relay-a", 0.0));
    InProcessRelay b(clusterOptions(nats, "relay-b", 0.0));
    TestHost host(a->hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener onB(b.listenerURL());
    ASSERT_TRUE(onB.join(host.roomCode));
    ASSERT_TRUE(host.sendFrame(liveFrame(1, 0.0)));
    ASSERT_TRUE(onB.nextFrame());

    // A stops (as on SIGTERM): its host's link goes, and B's listener hears the host is away
    // rather than waiting in silence for the room's key to expire.
    a.reset();
    EXPECT_TRUE(waitForEnd(host.client(), 5s));
    const auto away = onB.next("PARTICIPANT_UPDATE", 5s);
    ASSERT_TRUE(away) << "the listener on B never heard that the host is away";
    EXPECT_EQ((*away)["payload"]["participant"]["role"], "host");
    EXPECT_EQ((*away)["payload"]["participant"]["connectionStatus"], "disconnected");

    // A starts again under the same name. Until the host is back the room is not A's to
    // show: a listener is told to try again, not that the room is gone.
    a = std::make_unique<InProcessRelay>(clusterOptions(nats, "relay-a", 0.0));
    {
        TestListener early(a->listenerURL());
        const auto answer = early.join(host.roomCode);
        ASSERT_TRUE(answer);
        EXPECT_EQ((*answer)["payload"]["code"], "ROOM_UNAVAILABLE") << answer->dump();
    }
    TestHost back(a->hostURL());
    const auto resumed = back.resume(host.resumeToken, host.roomCode);
    ASSERT_TRUE(resumed);
    ASSERT_EQ((*resumed)["type"], "ROOM_STATE") << resumed->dump();
    EXPECT_EQ(back.roomId, host.roomId);
    const auto again = onB.next("PARTICIPANT_UPDATE", 5s);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["payload"]["participant"]["connectionStatus"], "connected");
    std::optional<std::string> heard;
    for (std::uint32_t sequence = 2; sequence < 200 && !heard; ++sequence) {
        ASSERT_TRUE(back.sendFrame(liveFrame(sequence, 0.0)));
        heard = onB.nextFrame(50ms);
    }
    EXPECT_TRUE(heard) << "the listener on B never heard the host after it came back";
}

TEST(RelayClusterMessages, WhatNoRelayShouldSayReachesNoListenerAndMovesNoHost) {
    NatsTestServer nats;
    InProcessRelay a(clusterOptions(nats, "relay-a", 0.0));
    InProcessRelay b(clusterOptions(nats, "relay-b", 0.0));
    TestHost host(a.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener onA(a.listenerURL()), onB(b.listenerURL());
    ASSERT_TRUE(onA.join(host.roomCode) && onB.join(host.roomCode));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE") && host.next("PARTICIPANT_UPDATE"));
    ASSERT_TRUE(host.sendFrame(liveFrame(1, 0.0)));
    ASSERT_TRUE(onB.nextFrame());
    ASSERT_TRUE(onA.nextFrame());

    BusError error;
    auto stranger = NatsBus::connect({.url = nats.url(), .connectionName = "stranger"}, error);
    ASSERT_TRUE(stranger) << error.message;
    const auto frameWith = [](auto change) {
        auto frame = liveFrame(900, 0.0);
        change(frame);
        return frame;
    };
    const auto setPlayAt = [](std::string& frame, double playAtMs) {
        const auto bits = std::bit_cast<std::uint64_t>(playAtMs);
        for (int i = 0; i < 8; ++i) frame[28 + i] = static_cast<char>(bits >> (8 * i));
    };
    const std::vector<std::pair<const char*, std::string>> frames = {
        {"a header cut short", liveFrame(900, 0.0).substr(0, 20)},
        {"version 3", frameWith([](std::string& f) { f[4] = 3; })},
        {"no channels", frameWith([](std::string& f) { f[16] = 0; })},
        {"no samples", liveFrame(900, 0.0).substr(0, audioFrameHeaderBytes)},
        {"half a sample", liveFrame(900, 0.0).substr(0, audioFrameHeaderBytes + 3)},
        {"a play-at that is no number",
         frameWith([&](std::string& f) { setPlayAt(f, std::nan("")); })},
        {"a play-at 5 s gone",
         frameWith([&](std::string& f) { setPlayAt(f, monotonicUptimeMs() - 5000.0); })},
    };
    for (const auto& [name, frame] : frames) {
        ASSERT_TRUE(stranger->publish(roomAudioSubject(host.roomId),
                                      std::string_view(frame.data(), frame.size())))
            << name;
    }
    const std::vector<std::string> events = {
        // Claims the room for a relay the record does not name: the host stays.
        R"({"type":"owner","node":"relay-z"})",
        R"({"type":"listeners","count":18446744073709551615})",
        R"({"type":"ended","reason":"<b>gone</b>"})",
    };
    for (const auto& event : events) {
        ASSERT_TRUE(stranger->publish(roomEventsSubject(host.roomId), event)) << event;
    }
    std::vector<std::string> manyIds;
    for (int i = 0; i < 5000; ++i) manyIds.push_back("listener-" + std::to_string(i));
    const std::vector<std::string> reports = {
        json{{"type", "present"}, {"node", "relay-y"}, {"participantIds", manyIds}}.dump(),
        R"({"type":"joined","node":"relay-y","participantIds":["listener-1","listener-2"]})",
        R"({"type":"joined","node":"relay-y","participantIds":["<script>"]})",
    };
    for (const auto& report : reports) {
        ASSERT_TRUE(stranger->publish(roomListenersSubject(host.roomId), report)) << report;
    }
    ASSERT_TRUE(stranger->flush());
    std::this_thread::sleep_for(500ms);

    // The host is still the room's, on A: its next frame reaches both listeners, and each
    // heard nothing in between.
    ASSERT_TRUE(host.sendFrame(liveFrame(2, 0.0)));
    for (auto* listener : {&onA, &onB}) {
        const auto frame = listener->nextFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(sequenceOf(*frame), 2u);
    }
    // No listener the reports made up reached the host, and the room is not full on B.
    EXPECT_FALSE(host.next("PARTICIPANT_UPDATE", 300ms));
    TestListener late(b.listenerURL());
    const auto joinedLate = late.join(host.roomCode);
    ASSERT_TRUE(joinedLate);
    EXPECT_EQ((*joinedLate)["type"], "ROOM_STATE") << joinedLate->dump();
    EXPECT_EQ(a.health()["hosts"], 1);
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
