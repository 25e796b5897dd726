// `velmora-relay` as a public address meets it: one real relay process, a room streaming in
// real time to a listener that checks every frame, and one attack after another from other
// loopback addresses. After each attack the room must be whole (every frame, in order, no gap
// between frames beyond 100 ms and what the machine's own lateness explains), the relay idle
// again once the attackers are quiet, and new clients served. Each attack prints one figures
// line: what the relay did, what the listener lost, the relay's CPU and memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "relayserver/RawWebSocketClient.hpp"
#include "relayserver/RelayProcessProbes.hpp"
#include "relayserver/RelayServerHarness.hpp"
#include "support/TimerLateness.hpp"
#include "worker/TestChild.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
const std::string relayPath = VELMORA_RELAY_EXECUTABLE;

/// The good room: a host sending a frame every 20 ms of real time and a listener checking
/// each one, on threads of their own, for the whole suite. Each arrival notes how long the
/// relay and this process had waited for a core by then, so a gap can be judged net of what a
/// busy machine took from both.
class StreamingRoom {
public:
    StreamingRoom(std::uint16_t port, pid_t relay)
        : relay_(relay),
          base_("ws://127.0.0.1:" + std::to_string(port)),
          host_(base_),
          listener_(base_ + "/listen") {
        if (!host_.createRoom() || !listener_.join(host_.roomCode)) return;
        started_ = true;
        sender_ = std::thread([this] { send(); });
        receiver_ = std::thread([this] { receive(); });
    }
    ~StreamingRoom() {
        stop_ = true;
        if (sender_.joinable()) sender_.join();
        if (receiver_.joinable()) receiver_.join();
    }

    bool started() const { return started_; }
    const std::string& code() const { return host_.roomCode; }
    const std::string& base() const { return base_; }

    struct Window {
        std::size_t lost = 0;
        double largestGapMs = 0.0;
        /// When the largest gap ended.
        double largestGapAtMs = 0.0;
        /// The largest gap less what the machine took within it: the lateness of this
        /// process's sleepers and the waits for a core of the relay and of this process.
        double largestUnexplainedGapMs = 0.0;
        std::string fault;
    };
    /// What the listener got of the frames sent between `fromMs` and `toMs`.
    Window window(double fromMs, double toMs, const TimerLateness& lateness) {
        // Frames sent just before `toMs` get a moment to arrive.
        std::this_thread::sleep_for(500ms);
        std::lock_guard guard(lock_);
        Window result;
        result.fault = fault_;
        for (const auto& [sequence, sentAtMs] : sent_) {
            if (sentAtMs >= fromMs && sentAtMs < toMs && !arrivedAt_.contains(sequence)) {
                ++result.lost;
            }
        }
        const Arrival* previous = nullptr;
        for (const auto& [sequence, arrival] : arrivedAt_) {
            if (arrival.atMs >= fromMs && previous && arrival.atMs < toMs + 500.0) {
                const double gap = arrival.atMs - previous->atMs;
                const double taken = lateness.between(previous->atMs, arrival.atMs) +
                                     (arrival.relayWaitedMs - previous->relayWaitedMs);
                if (gap > result.largestGapMs) {
                    result.largestGapMs = gap;
                    result.largestGapAtMs = arrival.atMs;
                }
                result.largestUnexplainedGapMs =
                    std::max(result.largestUnexplainedGapMs, gap - taken);
            }
            previous = &arrival;
        }
        return result;
    }

private:
    void send() {
        const double startMs = monotonicUptimeMs();
        for (std::uint32_t sequence = 0; !stop_; ++sequence) {
            const double dueMs = startMs + sequence * 20.0;
            const double waitMs = dueMs - monotonicUptimeMs();
            if (waitMs > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(int(waitMs * 1000)));
            const double atMs = monotonicUptimeMs();
            const bool sent = host_.sendFrame(testFrame(sequence));
            std::lock_guard guard(lock_);
            if (!sent) {
                fault_ = "the host could not send frame " + std::to_string(sequence);
                return;
            }
            sent_.emplace_back(sequence, atMs);
        }
    }
    void receive() {
        std::uint32_t expected = 0;
        while (!stop_) {
            const auto frame = listener_.nextFrame(200ms);
            if (!frame) continue;
            const Arrival arrival{monotonicUptimeMs(),
                                  runQueueWaitMs(relay_) + runQueueWaitMs(::getpid())};
            std::lock_guard guard(lock_);
            if (*frame != testFrame(expected)) {
                if (fault_.empty()) {
                    fault_ = "frame " + std::to_string(expected) + " arrived wrong or out of order";
                }
                return;
            }
            arrivedAt_.emplace(expected++, arrival);
        }
    }

    struct Arrival {
        double atMs;
        double relayWaitedMs;
    };

    const pid_t relay_;
    const std::string base_;
    TestHost host_;
    TestListener listener_;
    bool started_ = false;
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::vector<std::pair<std::uint32_t, double>> sent_;
    std::map<std::uint32_t, Arrival> arrivedAt_;
    std::string fault_;
    std::thread sender_;
    std::thread receiver_;
};

/// The relay's resident memory at its highest while an attack runs, sampled every 50 ms.
class MemoryPeak {
public:
    explicit MemoryPeak(pid_t pid)
        : thread_([this, pid] {
              while (!stop_) {
                  peak_ = std::max<std::uint64_t>(peak_, residentBytes(pid));
                  std::this_thread::sleep_for(50ms);
              }
          }) {}
    ~MemoryPeak() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t takePeak() { return peak_.exchange(0); }

private:
    std::atomic<std::uint64_t> peak_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// Addresses 127.0.<block>.1 onwards: each attack speaks from addresses of its own.
std::string attacker(int block, int index = 0) {
    return "127.0." + std::to_string(block) + "." + std::to_string(1 + index);
}

/// What the relay counted, flattened: top-level counters and refusals by reason.
std::map<std::string, double> countersOf(const json& health) {
    std::map<std::string, double> counters;
    for (const auto& [name, value] : health["refused"].items()) counters["refused " + name] = value;
    counters["listenersDropped"] = health["listenersDropped"];
    return counters;
}

std::string countedBetween(const json& before, const json& after) {
    const auto was = countersOf(before);
    std::ostringstream text;
    for (const auto& [name, value] : countersOf(after)) {
        const double grew = value - was.at(name);
        if (grew > 0) text << (text.tellp() > 0 ? ", " : "") << name << " +" << grew;
    }
    return text.tellp() > 0 ? text.str() : "nothing counted";
}

struct Attack {
    const char* name;
    /// Runs the attack: returns the connections it holds open (quiet) for the relay to handle,
    /// and records what it saw of the relay's answers in `seen`.
    std::function<std::vector<std::unique_ptr<RawClient>>(
        std::uint16_t port, const std::string& code, std::ostringstream& seen)>
        run;
    /// How long the held connections stay quiet before the attacker lets go.
    std::chrono::milliseconds hold;
};

std::vector<Attack> attacks() {
    return {
        {"create-and-drop flood: 300 rooms opened and abandoned from one address",
         [](std::uint16_t port, const std::string&, std::ostringstream& seen) {
             std::map<std::string, int> answers;
             for (int i = 0; i < 300; ++i) {
                 RawClient client(attacker(1), port);
                 if (!client.connected() || !client.upgrade("/")) {
                     ++answers["not upgraded"];
                     continue;
                 }
                 client.sendText(clientMessage("HELLO", {{"clientVersion", "attack"}}));
                 client.readMessage();  // WELCOME
                 client.sendText(clientMessage("CREATE_ROOM", {{"name", "x"}}));
                 const auto answer = client.readMessage();
                 ++answers[answer ? answer->first + " " + answer->second : "no answer"];
             }
             // Another address still gets a room.
             RawClient other(attacker(1, 1), port);
             other.upgrade("/");
             other.sendText(clientMessage("HELLO", {{"clientVersion", "attack"}}));
             other.readMessage();
             other.sendText(clientMessage("CREATE_ROOM", {{"name", "x"}}));
             const auto answer = other.readMessage();
             EXPECT_TRUE(answer && answer->first == "ROOM_STATE")
                 << "a host from another address got no room";
             for (const auto& [what, count] : answers) seen << what << " ×" << count << "; ";
             EXPECT_EQ(answers["ROOM_STATE "], 8) << seen.str();
             return std::vector<std::unique_ptr<RawClient>>{};
         },
         0ms},
        {"2000 half-open connections (a request line, then nothing) from 25 addresses",
         [](std::uint16_t port, const std::string&, std::ostringstream&) {
             std::vector<std::unique_ptr<RawClient>> held;
             for (int i = 0; i < 2000; ++i) {
                 auto client = std::make_unique<RawClient>(attacker(2, i % 25), port);
                 if (client->connected()) client->sendBytes("GET / HTTP/1.1\r\nHost: x\r\n");
                 held.push_back(std::move(client));
             }
             return held;
         },
         5s},
        {"2000 silent WebSockets (upgraded, then nothing) from 40 addresses",
         [](std::uint16_t port, const std::string&, std::ostringstream& seen) {
             std::vector<std::unique_ptr<RawClient>> held;
             for (int i = 0; i < 2000; ++i) {
                 auto client = std::make_unique<RawClient>(attacker(3, i % 40), port);
                 if (client->connected()) client->sendUpgrade("/listen");
                 held.push_back(std::move(client));
             }
             int upgraded = 0;
             for (auto& client : held) upgraded += client->readUpgradeAnswer(1s) ? 1 : 0;
             seen << upgraded << " upgraded; ";
             return held;
         },
         5s},
        {"join guessing: 400 codes from one address, the room's own among them",
         [](std::uint16_t port, const std::string& code, std::ostringstream& seen) {
             std::map<std::string, int> answers;
             std::mt19937 random(7);
             const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
             std::string ownCodeAnswer;
             bool held = false;
             const double startMs = monotonicUptimeMs();
             for (int i = 0; i < 400; ++i) {
                 std::string guess;
                 for (int c = 0; c < 6; ++c) guess += alphabet[random() % alphabet.size()];
                 // Right after the first refusal, while the address waits out its 3 s.
                 const bool own = held && ownCodeAnswer.empty();
                 if (own) guess = code;
                 RawClient client(attacker(4), port);
                 if (!client.connected() || !client.upgrade("/listen")) {
                     ++answers["not upgraded"];
                     continue;
                 }
                 client.sendText(clientMessage("JOIN_ROOM", {{"code", guess}}));
                 const auto answer = client.readMessage();
                 const std::string what =
                     answer ? answer->first + " " + answer->second : "no answer";
                 ++answers[what];
                 if (own) ownCodeAnswer = what;
                 held = held || what == "ERROR TOO_MANY_ATTEMPTS";
             }
             for (const auto& [what, count] : answers) seen << what << " ×" << count << "; ";
             // Past the free guesses the address learns nothing, not even a right code.
             EXPECT_EQ(ownCodeAnswer, "ERROR TOO_MANY_ATTEMPTS") << seen.str();
             // Ten free, then one for each wait of 3 s, 6 s… that ran out while guessing.
             const double seconds = (monotonicUptimeMs() - startMs) / 1000.0;
             EXPECT_GE(answers["ERROR ROOM_NOT_FOUND"], 11) << seen.str();
             EXPECT_LE(answers["ERROR ROOM_NOT_FOUND"], 11 + std::log2(1.0 + seconds / 3.0) + 1)
                 << seen.str();
             return std::vector<std::unique_ptr<RawClient>>{};
         },
         0ms},
        {"PING flood: 3000 PINGs as fast as one connection sends them",
         [](std::uint16_t port, const std::string&, std::ostringstream& seen) {
             RawClient client(attacker(5), port);
             EXPECT_TRUE(client.upgrade("/listen"));
             int sent = 0;
             while (sent < 3000 &&
                    client.sendText(clientMessage("PING", {{"t1", 1.0}, {"seq", sent}}))) {
                 ++sent;
             }
             std::map<std::string, int> answers;
             while (const auto answer = client.readMessage(1s)) {
                 ++answers[answer->first + " " + answer->second];
             }
             seen << sent << " sent; ";
             for (const auto& [what, count] : answers) seen << what << " ×" << count << "; ";
             // The burst is answered; the rest is refused, with an ERROR now and then, not one
             // for every PING.
             EXPECT_LE(answers["PONG "], 45) << seen.str();
             EXPECT_GT(answers["ERROR RATE_LIMITED"], 0) << seen.str();
             return std::vector<std::unique_ptr<RawClient>>{};
         },
         0ms},
        {"oversize and malformed frames: 9 kinds, 30 of each, each on its own connection",
         [](std::uint16_t port, const std::string&, std::ostringstream& seen) {
             struct Bad {
                 const char* name;
                 const char* path;
                 std::function<void(RawClient&)> send;
                 int closeCode;
             };
             const std::vector<Bad> kinds = {
                 {"64 KiB from a listener", "/listen",
                  [](RawClient& c) {
                      c.sendFrame(0x1, std::string(16, ' '), true, true, 64 * 1024);
                  },
                  1009},
                 {"a host frame claiming 1 TiB", "/",
                  [](RawClient& c) { c.sendFrame(0x2, "SBP1", true, true, 1ull << 40); }, 1009},
                 {"unmasked", "/listen", [](RawClient& c) { c.sendFrame(0x1, "{}", true, false); },
                  1002},
                 {"reserved opcode", "/listen", [](RawClient& c) { c.sendFrame(0x3, "x"); }, 1002},
                 {"fragmented ping", "/listen", [](RawClient& c) { c.sendFrame(0x9, "x", false); },
                  1002},
                 {"200-byte ping", "/listen",
                  [](RawClient& c) { c.sendFrame(0x9, std::string(200, 'x')); }, 1002},
                 {"text that is not UTF-8", "/listen",
                  [](RawClient& c) { c.sendFrame(0x1, "\xC3\x28"); }, 1007},
                 // Failed with 1002: never echoed.
                 {"close code 5000", "/listen",
                  [](RawClient& c) { c.sendFrame(0x8, std::string("\x13\x88", 2)); }, 1002},
                 {"not JSON", "/listen", [](RawClient& c) { c.sendFrame(0x1, "{nope"); }, 1008},
             };
             for (const auto& kind : kinds) {
                 std::map<int, int> codes;
                 for (int i = 0; i < 30; ++i) {
                     RawClient client(attacker(6, i), port);
                     if (!client.connected() || !client.upgrade(kind.path)) {
                         ++codes[-1];
                         continue;
                     }
                     kind.send(client);
                     ++codes[client.closeCode()];
                 }
                 EXPECT_EQ(codes[kind.closeCode], 30) << kind.name;
                 seen << kind.name << " → ";
                 for (const auto& [code, count] : codes) seen << code << " ×" << count << " ";
                 seen << "; ";
             }
             return std::vector<std::unique_ptr<RawClient>>{};
         },
         0ms},
        {"a listener that stops reading",
         [](std::uint16_t port, const std::string& code, std::ostringstream&) {
             std::vector<std::unique_ptr<RawClient>> held;
             held.push_back(std::make_unique<RawClient>(attacker(7), port, 4096));
             EXPECT_TRUE(held[0]->upgrade("/listen"));
             held[0]->sendText(clientMessage("JOIN_ROOM", {{"code", code}}));
             return held;
         },
         // Its socket buffers fill within seconds; the relay gives it 3 s more.
         12s},
    };
}

TEST(RelayUnderAttack, EachAttackLeavesTheRoomWholeTheRelayIdleAndNewClientsServed) {
    // The attackers hold thousands of sockets; so may the relay, which raises its own limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, 5000u) << "this test needs 5000 descriptors";

    const auto port = freePort();
    velmora::testing::TestChild relay(
        {relayPath, "--listen", "127.0.0.1:" + std::to_string(port), "--threads", "2",
         "--handshake-timeout-ms", "4000", "--join-penalty-ms", "3000"},
        {.onlyStandardStreams = true});
    ASSERT_TRUE(relay.readUntil("velmora-relay listening")) << relay.output();
    TimerLateness lateness;
    StreamingRoom room(port, relay.pid());
    ASSERT_TRUE(room.started());
    MemoryPeak memory(relay.pid());
    std::this_thread::sleep_for(1s);

    // VELMORA_ATTACKS, by hand: only the attacks whose names hold it.
    const char* only = std::getenv("VELMORA_ATTACKS");
    for (const auto& attack : attacks()) {
        if (only && std::string(attack.name).find(only) == std::string::npos) continue;
        SCOPED_TRACE(attack.name);
        const auto before = healthOf(port);
        ASSERT_TRUE(before);
        memory.takePeak();
        const double rssBefore = residentBytes(relay.pid()) / 1e6;
        const double startMs = monotonicUptimeMs();
        const double cpuAtStart = cpuSeconds(relay.pid());
        const double waitedAtStartMs = runQueueWaitMs(relay.pid());
        std::ostringstream seen;
        auto held = attack.run(port, room.code(), seen);
        const double attackedMs = monotonicUptimeMs();
        // /proc counts CPU time in 10 ms ticks: a short attack may show none.
        const double cpuAttackingMs = (cpuSeconds(relay.pid()) - cpuAtStart) * 1000.0;

        // The attackers fall quiet (holding what they hold): a relay that waits uses next to
        // nothing; one that spins holds a core.
        std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(attack.hold, 1500ms));
        const double quietCpuAtStart = cpuSeconds(relay.pid());
        const double quietStartMs = monotonicUptimeMs();
        std::this_thread::sleep_for(1s);
        const double cpuQuiet = (cpuSeconds(relay.pid()) - quietCpuAtStart) /
                                ((monotonicUptimeMs() - quietStartMs) / 1000.0);
        std::size_t closedByRelay = 0;
        for (auto& client : held) closedByRelay += client->closedByRelay() ? 1 : 0;
        const std::size_t heldCount = held.size();
        held.clear();
        const double endMs = monotonicUptimeMs();
        const double waitedMs = runQueueWaitMs(relay.pid()) - waitedAtStartMs;
        const double rssPeak = memory.takePeak() / 1e6;

        const auto streamed = room.window(startMs, endMs, lateness);
        EXPECT_EQ(streamed.fault, "");
        EXPECT_EQ(streamed.lost, 0u);
        EXPECT_LE(streamed.largestUnexplainedGapMs, 100.0)
            << "largest gap " << streamed.largestGapMs << " ms";
        EXPECT_LT(cpuQuiet, 0.5);
        // Nothing an attacker holds open outlives the relay's time limits.
        EXPECT_EQ(closedByRelay, heldCount);

        // New clients are served: a listener joins the room and hears it.
        const auto after = healthOf(port);
        ASSERT_TRUE(after) << "no /healthz after the attack";
        TestListener late(room.base() + "/listen");
        const auto joined = late.join(room.code());
        ASSERT_TRUE(joined && (*joined)["type"] == "ROOM_STATE")
            << (joined ? joined->dump() : "no answer");
        EXPECT_TRUE(late.nextFrame()) << "a new listener hears nothing";

        std::cout << "[ figure ] " << attack.name << " | " << seen.str()
                  << "held connections closed by the relay: " << closedByRelay
                  << " | relay counted: " << countedBetween(*before, *after) << " | frames lost "
                  << streamed.lost << ", largest gap " << streamed.largestGapMs << " ms ending "
                  << streamed.largestGapAtMs - startMs << " ms | relay CPU " << cpuAttackingMs
                  << " ms in the " << attackedMs - startMs << " ms of attack, " << cpuQuiet
                  << " cores quiet | RSS " << rssBefore << " → peak "
                  << std::max(rssPeak, rssBefore) << " MB | relay waited " << waitedMs
                  << " ms for a core in " << (endMs - startMs) << " ms\n";
    }
}

}  // namespace
}  // namespace velmora::test
