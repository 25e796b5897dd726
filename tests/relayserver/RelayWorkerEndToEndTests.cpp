// The real worker (the build that streams to ws://127.0.0.1:<e2e port>) against the real
// `velmora-relay` executable, with real listener connections, under the test PipeWire session.
// A TCP forwarder on the worker's port stands for the network between them, so a test can cut
// the worker's link without the relay knowing in advance.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <future>
#include <list>
#include <regex>

#include "PipeWireTestSupport.hpp"
#include "relayserver/NatsTestServer.hpp"
#include "relayserver/RelayServerHarness.hpp"
#include "worker/TestChild.hpp"
#include "worker/capture/WorkerChild.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

const std::string workerPath = VELMORA_E2E_WORKER;
const std::string relayPath = VELMORA_RELAY_EXECUTABLE;
// The worker's target is fixed at build time, so a test puts either a relay or a LinkForwarder on
// this port before it starts the worker.
constexpr std::uint16_t workerPort = VELMORA_E2E_RELAY_PORT;

/// `velmora-relay` as a child process.
class RelayProcess {
public:
    // Blocks until the relay prints its listening line, for at most 10 s. A failed start does not
    // throw: it leaves listening() false, so a test asserts that before it goes on. `extra` is
    // appended after the fixed arguments.
    RelayProcess(std::uint16_t port, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {relayPath, "--listen",
                                              "127.0.0.1:" + std::to_string(port), "--web-root",
                                              "/nonexistent"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        child_ = std::make_unique<velmora::testing::TestChild>(
            arguments, velmora::testing::TestChildOptions{.onlyStandardStreams = true});
        listening_ = child_->readUntil("velmora-relay listening", 10s);
    }
    bool listening() const { return listening_; }
    /// SIGINT (SIGTERM would drain, waiting for the worker), then its exit status.
    std::optional<int> stop() {
        child_->signal(SIGINT);
        // An empty optional never equals 0, so a caller's EXPECT_EQ(stop(), 0) fails for a missing
        // exit status as well as for a nonzero one.
        return child_->exitCode(10s);
    }
    std::string output() const { return child_->output(); }
    /// SIGKILL: the relay dies with no word to anyone.
    void kill() {
        child_->signal(SIGKILL);
        child_->waitExit();
    }

private:
    std::unique_ptr<velmora::testing::TestChild> child_;
    bool listening_ = false;
};

/// Forwards every TCP connection on 127.0.0.1:`from` to 127.0.0.1:`to` until `dropAll` cuts
/// them (both sides, without a WebSocket close).
class LinkForwarder {
public:
    // The acceptor is already bound and listening once the initializer list is done, so a client
    // may connect as soon as the constructor returns. The accept loop is spawned before the thread
    // starts because io_.run() would return at once if it found no work.
    LinkForwarder(std::uint16_t from, std::uint16_t to)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), from}), to_(to) {
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The join has to come before the members are destroyed: coroutines on that thread use
    // acceptor_ and sockets_, and destroying a std::thread that is still joinable terminates the
    // program.
    ~LinkForwarder() {
        io_.stop();
        thread_.join();
    }
    // Closes the sockets on the io_ thread, the one that also runs the pumps, and returns only
    // when that is done. The wait also keeps `done` alive for the handler, which holds it by
    // reference. Call it from another thread: on the io_ thread it would wait for itself. The
    // acceptor stays open, so the worker can connect again through the same forwarder.
    void dropAll() {
        std::promise<void> done;
        asio::post(io_, [&] {
            for (auto& socket : sockets_) {
                boost::system::error_code ignored;
                socket->close(ignored);
            }
            sockets_.clear();
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    // Takes one client at a time: the next accept starts only after the upstream connect has
    // succeeded or failed. as_tuple hands errors back as values, so a failed connect can be
    // skipped without an exception ending the loop.
    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, client] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            auto upstream = std::make_shared<tcp::socket>(io_);
            auto [connectError] = co_await upstream->async_connect(
                {asio::ip::make_address("127.0.0.1"), to_}, asio::as_tuple(asio::use_awaitable));
            // Leaving this iteration destroys `client`, which closes the accepted socket. With no
            // relay behind the forwarder, the worker therefore gets a connection that opens and
            // then ends, not a refused one.
            if (connectError) continue;
            // Shared ownership, because two pumps and sockets_ all hold the same socket, and
            // either pump may finish first.
            auto downstream = std::make_shared<tcp::socket>(std::move(client));
            sockets_.push_back(downstream);
            sockets_.push_back(upstream);
            asio::co_spawn(io_, pump(downstream, upstream), asio::detached);
            asio::co_spawn(io_, pump(upstream, downstream), asio::detached);
        }
    }
    // Copies one direction until a read or a write fails. The pointers are taken by value so that
    // the coroutine frame keeps both sockets alive while it is suspended.
    static asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from,
                                      std::shared_ptr<tcp::socket> to) {
        std::array<char, 16384> buffer;
        for (;;) {
            auto [readError, n] = co_await from->async_read_some(
                asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            if (readError) break;
            // async_write completes only when all n bytes are written or an error occurs, so the
            // buffer can be reused for the next read and the bytes keep their order.
            auto [writeError, written] = co_await asio::async_write(
                *to, asio::buffer(buffer.data(), n), asio::as_tuple(asio::use_awaitable));
            if (writeError) break;
        }
        boost::system::error_code ignored;
        // sockets_ may still own `to`, so the end of this pump does not close it; the shutdown is
        // what passes the end of the stream on, while the other direction can go on. After dropAll
        // the socket is already closed and the error from this call means nothing.
        to->shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Declared first so that it is built before the acceptor that needs it and destroyed after
    // everything that refers to it.
    asio::io_context io_;
    tcp::acceptor acceptor_;
    const std::uint16_t to_;
    // Touched only on the io_ thread while that runs, so it needs no lock. Entries stay after
    // their pumps have ended, until dropAll or destruction.
    std::list<std::shared_ptr<tcp::socket>> sockets_;
    std::thread thread_;
};

// Binding port 0 makes the kernel choose a free port. The acceptor closes on return, so nothing
// reserves the number: bind it soon.
std::uint16_t freePort() {
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

class RelayWorkerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // A missing PipeWire server is a failure only if the test session was meant to provide
        // one; elsewhere the test is skipped. Either way googletest does not run the test body.
        if (!test::connectToPipeWire(why)) {
            if (test::pipewireSessionProvided())
                FAIL() << "the test PipeWire session does not answer: " << why;
            GTEST_SKIP() << "no PipeWire server in this session (scripts/test starts one): " << why;
        }
    }

    std::unique_ptr<WorkerChild> startWorker() {
        auto worker = std::make_unique<WorkerChild>(
            std::vector<std::string>{workerPath, "--velmora-capture-worker"});
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that
        // returns void. Callers find a failed start when they wait for the worker's first line.
        EXPECT_TRUE(worker->started());
        return worker;
    }

    // The whole line has to match. "VELMORA_STREAM_ROOM code=AB12CD room=x" gives "AB12CD"; a code
    // of five characters or a line with no room gives an empty string.
    static std::string roomCodeOf(const WorkerLine& line) {
        static const std::regex pattern(R"(^VELMORA_STREAM_ROOM code=([A-Z0-9]{6}) room=\S+$)");
        std::smatch match;
        return std::regex_match(line.text, match, pattern) ? match[1].str() : std::string();
    }

    /// Waits for the listener-count line that says `count`, after line `from`.
    static bool countReaches(WorkerChild& worker, int count) {
        const std::string line = "VELMORA_LISTENERS count=" + std::to_string(count);
        // Lines present at the time of the call are skipped, since a count can occur twice: when a
        // listener leaves and the count falls from 2 to 1, the earlier "count=1" is still in the
        // transcript and would match at once. This relies on waitForLine offering each line once,
        // from the first; index++ stands before the && so that lines with other text are counted
        // too.
        const std::size_t seen = worker.lines().size();
        std::size_t index = 0;
        return worker
            .waitForLine([&](const std::string& text) { return index++ >= seen && text == line; },
                         15s)
            .has_value();
    }
};

TEST_F(RelayWorkerEndToEnd, ARoomCountsRealListenersResumesAfterADroppedLinkAndEndsWithLeave) {
    const std::uint16_t relayPort = freePort();
    RelayProcess relay(relayPort);
    ASSERT_TRUE(relay.listening()) << relay.output();
    // Only the worker goes through the forwarder. Listeners connect to relayPort directly, so
    // dropAll cuts the worker's link and leaves theirs alone.
    LinkForwarder network(workerPort, relayPort);
    const std::string listenerURL = "ws://127.0.0.1:" + std::to_string(relayPort) + "/listen";

    auto worker = startWorker();
    const auto room = worker->waitForLineStarting("VELMORA_STREAM_ROOM code=", 30s);
    ASSERT_TRUE(room) << worker->transcript();
    const std::string code = roomCodeOf(*room);
    ASSERT_FALSE(code.empty()) << room->text;
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_LISTENERS count=0", 10s))
        << worker->transcript();

    // Held by pointer so that the reset below can disconnect this listener in the middle of the
    // test.
    auto first = std::make_unique<TestListener>(listenerURL);
    ASSERT_TRUE(first->join(code));
    EXPECT_TRUE(countReaches(*worker, 1)) << worker->transcript();
    TestListener second(listenerURL);
    ASSERT_TRUE(second.join(code));
    EXPECT_TRUE(countReaches(*worker, 2)) << worker->transcript();
    first.reset();
    EXPECT_TRUE(countReaches(*worker, 1)) << worker->transcript();

    // The worker's frames reach the listener once its clock has locked.
    const auto frame = second.nextFrame(15s);
    ASSERT_TRUE(frame) << worker->transcript();
    const auto header = readAudioFrameHeader(
        std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 2u);

    // The network drops the link: the worker resumes into the same room, the listener stays.
    network.dropAll();
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_RELAY_INTERRUPTED", 15s))
        << worker->transcript();
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_RELAY_RESTORED", 20s)) << worker->transcript();
    const auto back = second.next("PARTICIPANT_UPDATE", 5s);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["payload"]["participant"]["role"], "host");
    // A join with the old code shows that the room itself survived. The count of 2 is this
    // listener plus `second`, which never left, and it reaches the worker over the resumed link.
    TestListener third(listenerURL);
    const auto joined = third.join(code);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "ROOM_STATE");
    EXPECT_TRUE(countReaches(*worker, 2)) << worker->transcript();
    EXPECT_TRUE(third.nextFrame(10s));

    // Stop: LEAVE ends the room for the listeners.
    worker->signal(SIGINT);
    const auto ended = third.next("SESSION_ENDED", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["reason"], "host-ended");
    EXPECT_EQ(worker->exitCode(15s), 0) << worker->transcript();
    EXPECT_EQ(relay.stop(), 0) << relay.output();
}

TEST_F(RelayWorkerEndToEnd, AStoppedRelayInterruptsAndARestartedOneNoLongerHasTheRoom) {
    auto relay = std::make_unique<RelayProcess>(workerPort);
    ASSERT_TRUE(relay->listening()) << relay->output();
    auto worker = startWorker();
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_STREAM_ROOM code=", 30s))
        << worker->transcript();
    EXPECT_EQ(relay->stop(), 0) << relay->output();
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_RELAY_INTERRUPTED", 15s))
        << worker->transcript();
    // The new process starts before the assignment destroys the old object, so the port has to be
    // free by then; the stop() above sees to that. Without --cluster the new relay shares nothing
    // with the old one, and the worker's attempts to resume end in recovery-expired.
    relay = std::make_unique<RelayProcess>(workerPort);
    ASSERT_TRUE(relay->listening()) << relay->output();
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_SESSION_ENDED reason=recovery-expired", 30s))
        << worker->transcript();
    // Any exit status will do here; only the tests that stop the worker themselves ask for 0.
    EXPECT_TRUE(worker->exitCode(15s)) << worker->transcript();
    EXPECT_EQ(relay->stop(), 0);
}

TEST_F(RelayWorkerEndToEnd, TheRelaysRoomClocksEndTheWorkersSession) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool mute;
        const char* reason;
    };
    // The lifetime case keeps the worker unmuted and a listener in the room, so its end cannot be
    // put down to idleness. The idle case has neither audio nor listener.
    const Case cases[] = {
        {"lifetime", {"--room-max-lifetime-ms", "4000"}, false, "room-max-lifetime"},
        // Muted, the worker sends no audio; with no listener the room is idle.
        {"idle", {"--room-idle-ms", "2000"}, true, "room-idle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess relay(workerPort, c.options);
        ASSERT_TRUE(relay.listening()) << relay.output();
        auto worker = startWorker();
        const auto room = worker->waitForLineStarting("VELMORA_STREAM_ROOM code=", 30s);
        ASSERT_TRUE(room) << worker->transcript();
        std::optional<TestListener> listener;
        if (c.mute) {
            worker->signal(SIGUSR1);
            // Waiting for this line makes sure the mute has taken effect before the test waits for
            // the room to go idle.
            ASSERT_TRUE(worker->waitForLineStarting("VELMORA_STREAM_MUTED muted=true", 5s));
        } else {
            listener.emplace("ws://127.0.0.1:" + std::to_string(workerPort) + "/listen");
            ASSERT_TRUE(listener->join(roomCodeOf(*room)));
        }
        const std::string expected = std::string("VELMORA_SESSION_ENDED reason=") + c.reason;
        ASSERT_TRUE(worker->waitForLineStarting(expected, 20s)) << worker->transcript();
        // The listener must be given the same reason as the worker. In the idle case there is
        // nobody to tell.
        if (listener) {
            const auto ended = listener->next("SESSION_ENDED", 5s);
            ASSERT_TRUE(ended);
            EXPECT_EQ((*ended)["payload"]["reason"], c.reason);
        }
        EXPECT_TRUE(worker->exitCode(15s)) << worker->transcript();
        EXPECT_EQ(relay.stop(), 0);
    }
}

TEST_F(RelayWorkerEndToEnd, AWorkerWhoseRelayIsKilledResumesOnAnotherRelayOfTheCluster) {
    // Declared before the relays so that it is destroyed after them.
    NatsTestServer nats;
    ASSERT_TRUE(nats.running());
    // On Linux a port can be shared only if each socket that binds it asks for that, so A gets
    // --reuse-port too, although it starts alone.
    auto clusterOptions = [&](const std::string& node, bool sharePort) {
        std::vector<std::string> options = {"--cluster", nats.url(), "--node-name", node};
        if (sharePort) options.push_back("--reuse-port");
        return options;
    };
    auto relayA = std::make_unique<RelayProcess>(workerPort, clusterOptions("relay-a", true));
    ASSERT_TRUE(relayA->listening()) << relayA->output();
    // Started while A is the only relay on the port, so the worker's link is certain to be on A,
    // and killing A is certain to cut it.
    auto worker = startWorker();
    const auto room = worker->waitForLineStarting("VELMORA_STREAM_ROOM code=", 30s);
    ASSERT_TRUE(room) << worker->transcript();
    const std::string code = roomCodeOf(*room);

    // B shares the worker's port with A, as a load balancer in front of both would; C has a
    // port of its own.
    RelayProcess relayB(workerPort, clusterOptions("relay-b", true));
    ASSERT_TRUE(relayB.listening()) << relayB.output();
    const std::uint16_t portC = freePort();
    RelayProcess relayC(portC, clusterOptions("relay-c", false));
    ASSERT_TRUE(relayC.listening()) << relayC.output();

    // Never connected to A, so this listener has to survive the kill. Its join already needs the
    // cluster, since the worker is on A.
    TestListener onC("ws://127.0.0.1:" + std::to_string(portC) + "/listen");
    ASSERT_TRUE(onC.join(code));
    // Listeners through the shared port land on A or B; those on B must outlive A.
    std::vector<std::unique_ptr<TestListener>> shared;
    for (int i = 0; i < 10; ++i) {
        shared.push_back(std::make_unique<TestListener>(
            "ws://127.0.0.1:" + std::to_string(workerPort) + "/listen"));
        const auto joined = shared.back()->join(code);
        ASSERT_TRUE(joined && (*joined)["type"] == "ROOM_STATE");
    }
    // Ten listeners on the shared port plus the one on C: the worker's count covers the whole
    // cluster, not just its own relay.
    EXPECT_TRUE(countReaches(*worker, 11)) << worker->transcript();
    ASSERT_TRUE(onC.nextFrame(15s)) << worker->transcript();
    // Each listener must have heard audio before the kill, so that silence afterwards can be
    // blamed on the lost relay.
    for (auto& listener : shared) ASSERT_TRUE(listener->nextFrame(15s));

    const auto killedAt = std::chrono::steady_clock::now();
    relayA->kill();
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_RELAY_INTERRUPTED", 15s))
        << worker->transcript();
    // B alone still listens on the worker's port, so the restored link is to B. What onC hears
    // from here on has crossed from B to C.
    ASSERT_TRUE(worker->waitForLineStarting("VELMORA_RELAY_RESTORED", 30s)) << worker->transcript();

    // Audio again: a frame made after the resume (its play-at lies after it, on these relays'
    // shared clock).
    const double restoredAtMs = monotonicUptimeMs();
    // Discards frames left over from before the resume: with restoredAtMs at 50000, a frame to be
    // played at 49900 is passed over and one at 50100 counts. The 20 s limit applies to each wait
    // for a frame, not to the whole search. False means that no further frame came.
    auto hearsAgain = [&](TestListener& listener) {
        for (;;) {
            const auto frame = listener.nextFrame(20s);
            if (!frame) return false;
            const auto header = readAudioFrameHeader(
                std::span(reinterpret_cast<const std::uint8_t*>(frame->data()), frame->size()));
            if (header && header->playAtMs >= restoredAtMs) return true;
        }
    };
    ASSERT_TRUE(hearsAgain(onC)) << worker->transcript();
    // Measured from just before the kill to the first new frame on C, and so before the shared
    // listeners are checked, whose waits would inflate it. The time is printed, not asserted.
    const auto heardAfter = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killedAt);
    std::printf("relay killed → audio again on another relay: %lld ms\n",
                static_cast<long long>(heardAfter.count()));
    int survivors = 0;
    for (auto& listener : shared) survivors += hearsAgain(*listener) ? 1 : 0;
    // Those that were on A lost their connection with it; the odds that all ten were are 1/1024.
    EXPECT_GE(survivors, 1);
    // Ten survivors would mean that all ten had landed on B, which with an even split is as
    // unlikely as all on A.
    EXPECT_LT(survivors, 10) << "A had no listeners: its loss showed nothing";

    worker->signal(SIGINT);
    // The worker's leave goes in through B and has to reach a listener on C, so the end of the
    // room is checked across relays too.
    const auto ended = onC.next("SESSION_ENDED", 10s);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["reason"], "host-ended");
    EXPECT_EQ(worker->exitCode(15s), 0) << worker->transcript();
    EXPECT_EQ(relayB.stop(), 0) << relayB.output();
    EXPECT_EQ(relayC.stop(), 0) << relayC.output();
}

}  // namespace
}  // namespace velmora::test
