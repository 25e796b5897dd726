// The relay server over real WebSockets on 127.0.0.1: the host's handshake and room as the
// worker expects them, listeners and their fan-out, resumption, the room clocks, limits, and
// what bad input gets.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "relayserver/RelayServerHarness.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Walks the handshake message by message instead of through createRoom(), so that the fields of
// both answers can be checked.
TEST(RelayServerHost, HandshakeGivesAWelcomeAndARoomWithAFreshCodeAndToken) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.sendJson(clientMessage("HELLO", {{"clientVersion", "macos-host-dev"}})));
    const auto welcome = host.next("WELCOME");
    ASSERT_TRUE(welcome);
    EXPECT_EQ((*welcome)["v"], 1);
    // The type is checked apart from the value because the JSON library compares numbers across
    // types: 1.0 would also equal 1.
    EXPECT_TRUE((*welcome)["payload"]["protocolVersion"].is_number_integer());
    EXPECT_EQ((*welcome)["payload"]["protocolVersion"], 1);
    const std::string participantId = (*welcome)["payload"]["participantId"];
    EXPECT_FALSE(participantId.empty());
    EXPECT_TRUE((*welcome)["payload"]["resumeToken"].is_string());

    ASSERT_TRUE(host.sendJson(clientMessage("CREATE_ROOM", {{"name", "Mac Audio"}})));
    const auto state = host.next("ROOM_STATE");
    ASSERT_TRUE(state);
    const auto& payload = (*state)["payload"];
    // regex_match has to match the whole string, so a code of seven characters fails just as one
    // with a lower-case letter does.
    EXPECT_TRUE(
        std::regex_match(payload["room"]["code"].get<std::string>(), std::regex("[A-Z0-9]{6}")));
    EXPECT_EQ((*state)["room"], payload["room"]["id"]);
    EXPECT_EQ(payload["participantId"], participantId);
    // At least 128 random bits.
    EXPECT_TRUE(
        std::regex_match(payload["resumeToken"].get<std::string>(), std::regex("[0-9a-f]{32,}")));
    // The room brings a token of its own; the one from WELCOME isn't handed out again.
    EXPECT_NE(payload["resumeToken"], (*welcome)["payload"]["resumeToken"]);
    EXPECT_EQ(payload["reconnectGraceMs"], 45000.0);
    ASSERT_EQ(payload["participants"].size(), 1u);
    // The id given in WELCOME carries over into the room, where the host is its first and so far
    // sole participant.
    EXPECT_EQ(payload["participants"][0]["id"], participantId);
    EXPECT_EQ(payload["participants"][0]["role"], "host");
    EXPECT_EQ(relay.health()["rooms"], 1);
}

TEST(RelayServerHost, PongEchoesT1AndStampsTheRelayClock) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    // The relay runs in the test's own process, so its stamps can be set against readings taken
    // here. The two readings bracket the exchange, and the checks below ask for before <= t2 <= t3
    // <= after.
    const double before = monotonicUptimeMs();
    ASSERT_TRUE(host.sendJson({{"v", 1},
                               {"id", "mac-ping-3"},
                               {"type", "PING"},
                               {"sentAt", 12.5},
                               {"payload", {{"t1", 12.5}, {"seq", 3}}}}));
    const auto pong = host.next("PONG");
    ASSERT_TRUE(pong);
    const double after = monotonicUptimeMs();
    const auto& payload = (*pong)["payload"];
    EXPECT_EQ(payload["t1"], 12.5);
    EXPECT_EQ(payload["seq"], 3);
    const double t2 = payload["t2"];
    const double t3 = payload["t3"];
    EXPECT_LE(before, t2);
    EXPECT_LE(t2, t3);
    EXPECT_LE(t3, after);
}

TEST(RelayServerHost, CodesAreUniqueAmongLiveRooms) {
    InProcessRelay relay;
    // The hosts are kept so that all 20 rooms are open at once; uniqueness is asked of live rooms,
    // and a dropped host would weaken the test.
    std::vector<std::unique_ptr<TestHost>> hosts;
    std::set<std::string> codes;
    std::set<std::string> tokens;
    for (int i = 0; i < 20; ++i) {
        hosts.push_back(std::make_unique<TestHost>(relay.hostURL()));
        ASSERT_TRUE(hosts.back()->createRoom());
        codes.insert(hosts.back()->roomCode);
        tokens.insert(hosts.back()->resumeToken);
    }
    // A set swallows repeats, so a single shared code would leave 19 here.
    EXPECT_EQ(codes.size(), 20u);
    EXPECT_EQ(tokens.size(), 20u);
}

TEST(RelayServerListeners, TheHostSeesListenersComeAndGo) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());

    // Held by pointer so that the test can destroy it midway, which drops the connection without a
    // LEAVE.
    auto first = std::make_unique<TestListener>(relay.listenerURL());
    const auto state = first->join(host.roomCode);
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["type"], "ROOM_STATE");
    EXPECT_EQ((*state)["payload"]["room"]["code"], host.roomCode);
    // A listener's ROOM_STATE carries no resume token, unlike the one a host gets.
    EXPECT_FALSE((*state)["payload"].contains("resumeToken"));
    const std::string firstId = (*state)["payload"]["participantId"];

    auto joined = host.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["payload"]["participant"]["id"], firstId);
    EXPECT_EQ((*joined)["payload"]["participant"]["role"], "listener");
    EXPECT_EQ((*joined)["payload"]["participant"]["connectionStatus"], "connected");
    // A join comes without a reason; the two departures below carry "left".
    EXPECT_FALSE((*joined)["payload"].contains("reason"));

    TestListener second(relay.listenerURL());
    ASSERT_TRUE(second.join(host.roomCode));
    // Takes the second listener's join off the queue, so that the next update read is the first
    // listener's departure.
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
    EXPECT_EQ(relay.health()["listeners"], 2);

    // One leaves by dropping its connection, the other says LEAVE.
    first.reset();
    auto left = host.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["payload"]["participant"]["id"], firstId);
    EXPECT_EQ((*left)["payload"]["reason"], "left");
    ASSERT_TRUE(second.client().sendJson(clientMessage("LEAVE")));
    left = host.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["payload"]["reason"], "left");
    bool closeFrame = false;
    // A listener that says LEAVE is answered with a proper WebSocket close, not just a cut
    // connection.
    EXPECT_TRUE(waitForEnd(second.client(), 3s, &closeFrame));
    EXPECT_TRUE(closeFrame);
    EXPECT_EQ(relay.health()["listeners"], 0);
}

TEST(RelayServerListeners, EveryListenerGetsEveryFrameByteForByteInOrder) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    std::vector<std::unique_ptr<TestListener>> listeners;
    for (int i = 0; i < 3; ++i) {
        listeners.push_back(std::make_unique<TestListener>(relay.listenerURL()));
        ASSERT_TRUE(listeners.back()->join(host.roomCode));
        // Reading each join's update here means all three listeners are in the room before the
        // first frame is sent.
        ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
    }
    // Frames of several shapes, the last one shorter as a run's last chunk is.
    std::vector<std::string> frames;
    for (std::uint32_t sequence = 0; sequence < 200; ++sequence) {
        // The frames with sequence 0 to 198 are made with 960, and the last one, 199, with 17.
        frames.push_back(testFrame(sequence, sequence == 199 ? 17 : 960));
    }
    // Listeners that keep up: each reads as the frames come (a burst far past the queue would
    // rightly lose the oldest on a busy machine).
    std::vector<std::vector<std::string>> received(listeners.size());
    std::vector<std::thread> readers;
    for (std::size_t n = 0; n < listeners.size(); ++n) {
        readers.emplace_back([&, n] {
            for (std::size_t i = 0; i < frames.size(); ++i) {
                auto frame = listeners[n]->nextFrame();
                // A missing frame ends the reader instead of leaving it to wait for the rest; the
                // size check below then reports the shortfall.
                if (!frame) return;
                received[n].push_back(std::move(*frame));
            }
        });
    }
    for (const auto& frame : frames) {
        // EXPECT and not ASSERT: ASSERT returns from the test at once, and destroying threads that
        // are still joinable would terminate the whole process.
        EXPECT_TRUE(host.sendFrame(frame));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // All readers must be done before their vectors are compared.
    for (auto& reader : readers) reader.join();
    for (std::size_t n = 0; n < listeners.size(); ++n) {
        // The sizes have to match before the loop below may index both vectors.
        ASSERT_EQ(received[n].size(), frames.size()) << "listener " << n;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(received[n][i], frames[i]) << "listener " << n << ", frame " << i;
        }
    }
    const auto health = relay.health();
    EXPECT_EQ(health["framesIn"], 200);
    // 200 frames in, each passed on to 3 listeners, makes 600 out. With no drops counted, the
    // complete lists above weren't a matter of luck.
    EXPECT_EQ(health["framesOut"], 600);
    EXPECT_EQ(health["framesDropped"], 0);
}

TEST(RelayServerListeners, TwoRoomsNeverSeeEachOthersAudio) {
    InProcessRelay relay;
    TestHost hostA(relay.hostURL());
    TestHost hostB(relay.hostURL());
    ASSERT_TRUE(hostA.createRoom());
    ASSERT_TRUE(hostB.createRoom());
    TestListener listenerA(relay.listenerURL());
    TestListener listenerB(relay.listenerURL());
    ASSERT_TRUE(listenerA.join(hostA.roomCode));
    ASSERT_TRUE(listenerB.join(hostB.roomCode));
    ASSERT_TRUE(hostA.next("PARTICIPANT_UPDATE"));
    ASSERT_TRUE(hostB.next("PARTICIPANT_UPDATE"));

    for (std::uint32_t sequence = 0; sequence < 20; ++sequence) {
        ASSERT_TRUE(hostA.sendFrame(testFrame(sequence)));
        // Room A's frames run from 0 to 19 and room B's from 1000 to 1019, so a frame that strayed
        // into the other room couldn't pass for the expected one.
        ASSERT_TRUE(hostB.sendFrame(testFrame(1000 + sequence)));
    }
    for (std::uint32_t sequence = 0; sequence < 20; ++sequence) {
        EXPECT_EQ(listenerA.nextFrame(), testFrame(sequence));
        EXPECT_EQ(listenerB.nextFrame(), testFrame(1000 + sequence));
    }
    // Room A ends; B goes on.
    ASSERT_TRUE(hostA.sendJson(clientMessage("LEAVE", {{"reason", "host-ended"}})));
    const auto ended = listenerA.next("SESSION_ENDED");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["reason"], "host-ended");
    ASSERT_TRUE(hostB.sendFrame(testFrame(5000)));
    EXPECT_EQ(listenerB.nextFrame(), testFrame(5000));
    // Absence can only be shown by waiting a while: B's host gets 300 ms in which a stray
    // SESSION_ENDED could arrive.
    EXPECT_FALSE(hostB.next("SESSION_ENDED", 300ms));
}

TEST(RelayServerResume, ATokenResumesTheSameRoomOnceAndIsReplaced) {
    InProcessRelay relay;
    auto host = std::make_unique<TestHost>(relay.hostURL());
    const auto created = host->createRoom();
    ASSERT_TRUE(created);
    // The code, id and token are copied out because the host object that holds them is destroyed
    // before they are used again.
    const std::string code = host->roomCode;
    const std::string roomId = host->roomId;
    const std::string firstToken = host->resumeToken;
    const std::string hostId = (*created)["participantId"];
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(code));

    // The host's link drops; the listener hears of it.
    host.reset();
    // Waiting for this update makes sure the relay has noticed the lost link before the resume is
    // tried, and leaves the host's return as the listener's next update.
    const auto lost = listener.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(lost);
    EXPECT_EQ((*lost)["payload"]["participant"]["role"], "host");
    EXPECT_EQ((*lost)["payload"]["participant"]["connectionStatus"], "disconnected");

    TestHost resumed(relay.hostURL());
    const auto state = resumed.resume(firstToken, code);
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["type"], "ROOM_STATE");
    EXPECT_EQ((*state)["payload"]["room"]["id"], roomId);
    // The host returns as the same participant, not as a new one in its old room.
    EXPECT_EQ((*state)["payload"]["participantId"], hostId);
    EXPECT_NE(resumed.resumeToken, firstToken);
    // The listener is still there, and hears the host back.
    EXPECT_EQ((*state)["payload"]["participants"].size(), 2u);
    const auto back = listener.next("PARTICIPANT_UPDATE");
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["payload"]["participant"]["connectionStatus"], "connected");
    ASSERT_TRUE(resumed.sendFrame(testFrame(7)));
    EXPECT_EQ(listener.nextFrame(), testFrame(7));

    // The old token is spent; a guessed one and a wrong code get the same answer.
    struct Case {
        std::string token;
        std::string code;
    };
    // Besides the spent token, the rows try the live token cut to 63 characters, which would get
    // through a check that compared prefixes, and the live token with another room's code, as a
    // token has to fit the room it is used for.
    const Case refused[] = {{firstToken, code},
                            {std::string(64, '0'), code},
                            {resumed.resumeToken.substr(0, 63), code},
                            {resumed.resumeToken, "ZZZZZZ"},
                            {"", code}};
    for (const auto& c : refused) {
        // Each row needs a fresh connection, because the relay ends the one it has refused.
        TestHost other(relay.hostURL());
        const auto answer = other.resume(c.token, c.code);
        ASSERT_TRUE(answer) << c.token << " " << c.code;
        EXPECT_EQ((*answer)["type"], "ERROR");
        EXPECT_EQ((*answer)["payload"]["code"], "ROOM_NOT_FOUND");
        EXPECT_TRUE(waitForEnd(other.client(), 3s));
    }
    // None of that disturbed the room.
    ASSERT_TRUE(resumed.sendFrame(testFrame(8)));
    // The resumed host still reaches its listener, so the refused attempts, two of them made with
    // all or part of its live token, neither replaced its link nor used up its session.
    EXPECT_EQ(listener.nextFrame(), testFrame(8));
}

TEST(RelayServerResume, AResumeCutBeforeItsRoomStateLeavesTheHostsTokenGood) {
    InProcessRelay relay;
    auto host = std::make_unique<TestHost>(relay.hostURL());
    ASSERT_TRUE(host->createRoom());
    const std::string code = host->roomCode;
    const std::string heldToken = host->resumeToken;
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(code));
    host.reset();
    ASSERT_TRUE(listener.next("PARTICIPANT_UPDATE"));

    // Twice over: a link resumes with the token the host holds, the relay gives that link a
    // new one (the listener hears the host back), and the link is lost before the host reads
    // its ROOM_STATE. The host still holds only the token it used.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // A plain client is used here so that the test can send the handshake itself and walk away
        // without reading the ROOM_STATE.
        auto cut = std::make_unique<BlockingWebSocketClient>(relay.hostURL());
        ASSERT_EQ(cut->sendJson(clientMessage("HELLO")), boost::system::error_code{});
        ASSERT_TRUE(cut->receiveJsonOfType("WELCOME"));
        ASSERT_EQ(cut->sendJson(clientMessage("RESUME_SESSION",
                                              {{"resumeToken", heldToken}, {"roomCode", code}})),
                  boost::system::error_code{});
        // The listener's news is the proof that the relay accepted the resume and gave out a new
        // token. Cutting the link sooner might drop it before the request was handled, and the
        // test would then show nothing.
        const auto back = listener.next("PARTICIPANT_UPDATE");
        ASSERT_TRUE(back);
        ASSERT_EQ((*back)["payload"]["participant"]["connectionStatus"], "connected");
        cut.reset();
        // The relay must have seen this link go before the next attempt, so that each resume
        // starts with the host away.
        const auto away = listener.next("PARTICIPANT_UPDATE");
        ASSERT_TRUE(away);
        ASSERT_EQ((*away)["payload"]["participant"]["connectionStatus"], "disconnected");
    }

    TestHost resumed(relay.hostURL());
    // The third use of the same token: both earlier resumes were accepted, yet neither spent it.
    const auto state = resumed.resume(heldToken, code);
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["type"], "ROOM_STATE") << state->dump();
    EXPECT_NE(resumed.resumeToken, heldToken);
    ASSERT_TRUE(resumed.sendFrame(testFrame(1)));
    // Reading the frame at the listener shows that the relay has handled it, so the old token is
    // already spent when the late host tries it below.
    EXPECT_EQ(listener.nextFrame(), testFrame(1));

    // Audio on the link shows the host read its new token: the old one is spent now.
    TestHost late(relay.hostURL());
    const auto refused = late.resume(heldToken, code);
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["payload"]["code"], "ROOM_NOT_FOUND");
    ASSERT_TRUE(resumed.sendFrame(testFrame(2)));
    // The refused attempt leaves the resumed host's link in place.
    EXPECT_EQ(listener.nextFrame(), testFrame(2));
}

TEST(RelayServerResume, ARoomWhoseHostStaysAwayEndsAfterTheGrace) {
    auto options = testRelayOptions();
    // Short enough for the grace to run out well within the 3 seconds the listener waits below.
    options.reconnectGraceMs = 400;
    InProcessRelay relay(options);
    auto host = std::make_unique<TestHost>(relay.hostURL());
    const auto created = host->createRoom();
    ASSERT_TRUE(created);
    // The host is told the grace from the relay's options, not a fixed figure.
    EXPECT_EQ((*created)["reconnectGraceMs"], 400.0);
    const std::string code = host->roomCode;
    const std::string token = host->resumeToken;
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(code));
    host.reset();
    const auto ended = listener.next("SESSION_ENDED", 3s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["reason"], "host-lost");
    TestHost late(relay.hostURL());
    // Token and code are the right ones, but the room is gone, and the answer is the same as for a
    // wrong token.
    const auto answer = late.resume(token, code);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["payload"]["code"], "ROOM_NOT_FOUND");
}

TEST(RelayServerRooms, LeaveEndsTheRoomForItsListeners) {
    InProcessRelay relay;
    TestHost host(relay.hostURL());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(host.roomCode));
    ASSERT_TRUE(host.sendJson(clientMessage("LEAVE", {{"reason", "host-ended"}})));
    const auto ended = listener.next("SESSION_ENDED");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["reason"], "host-ended");
    bool closeFrame = false;
    // Both sides are let go after the room ends; for the listener the test also asks for a proper
    // close frame.
    EXPECT_TRUE(waitForEnd(listener.client(), 3s, &closeFrame));
    EXPECT_TRUE(closeFrame);
    EXPECT_TRUE(waitForEnd(host.client(), 3s));
    TestListener late(relay.listenerURL());
    // The code stops working with the room: a late listener is told ROOM_NOT_FOUND.
    const auto answer = late.join(host.roomCode);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["payload"]["code"], "ROOM_NOT_FOUND");
    EXPECT_EQ(relay.health()["rooms"], 0);
}

TEST(RelayServerRooms, IdleAndMaxLifetimeEndRoomsWithTheirReasons) {
    struct Case {
        const char* name;
        double idleMs;
        double lifetimeMs;
        bool withListener;
        const char* reason;
    };
    // Each row makes one limit short and sets the other to a minute, far beyond the 5 seconds the
    // test waits, so the reason received can only come from the short one. The listener in the
    // second row also keeps that room from counting as idle.
    const Case cases[] = {
        {"no audio, no listener", 500, 60000, false, "room-idle"},
        {"old room with a listener", 60000, 800, true, "room-max-lifetime"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = testRelayOptions();
        options.roomIdleMs = c.idleMs;
        options.roomMaxLifetimeMs = c.lifetimeMs;
        InProcessRelay relay(options);
        TestHost host(relay.hostURL());
        ASSERT_TRUE(host.createRoom());
        // Declared outside the if so that the listener stays connected until the end of the round;
        // in the first row it remains empty.
        std::optional<TestListener> listener;
        if (c.withListener) {
            listener.emplace(relay.listenerURL());
            ASSERT_TRUE(listener->join(host.roomCode));
        }
        // The clock starts after the room was made, and after the join if there is one, so part of
        // the limit has already passed. That is why the check below asks for just 70 percent of
        // the shorter limit: 350 ms of 500, and 560 ms of 800.
        const double start = monotonicUptimeMs();
        const auto ended = host.next("SESSION_ENDED", 5s);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["payload"]["reason"], c.reason);
        EXPECT_GE(monotonicUptimeMs() - start, std::min(c.idleMs, c.lifetimeMs) * 0.7);
        EXPECT_TRUE(waitForEnd(host.client(), 3s));
        if (listener) {
            const auto listenerEnded = listener->next("SESSION_ENDED", 3s);
            ASSERT_TRUE(listenerEnded);
            // The listener is given the same reason as the host.
            EXPECT_EQ((*listenerEnded)["payload"]["reason"], c.reason);
        }
    }
}

// Two rooms each have one thing to keep them alive: the first has audio but no listener, the
// second a listener but no audio.
TEST(RelayServerRooms, AudioOrAListenerKeepsARoomFromIdling) {
    auto options = testRelayOptions();
    options.roomIdleMs = 400;
    InProcessRelay relay(options);
    TestHost streaming(relay.hostURL());
    TestHost listened(relay.hostURL());
    ASSERT_TRUE(streaming.createRoom());
    ASSERT_TRUE(listened.createRoom());
    TestListener listener(relay.listenerURL());
    ASSERT_TRUE(listener.join(listened.roomCode));
    const double start = monotonicUptimeMs();
    std::uint32_t sequence = 0;
    // 1500 ms is more than three idle limits of 400 ms, and a frame about every 20 ms stays far
    // below one. A room whose idle clock wasn't held back would have ended during the loop.
    while (monotonicUptimeMs() - start < 1500) {
        ASSERT_TRUE(streaming.sendFrame(testFrame(sequence++)));
        std::this_thread::sleep_for(20ms);
    }
    // A short wait is enough, since a room that idled out during the loop would have sent its
    // message well before this point.
    EXPECT_FALSE(streaming.next("SESSION_ENDED", 10ms));
    EXPECT_FALSE(listened.next("SESSION_ENDED", 10ms));
    EXPECT_EQ(relay.health()["rooms"], 2);
}

}  // namespace
}  // namespace velmora::test
