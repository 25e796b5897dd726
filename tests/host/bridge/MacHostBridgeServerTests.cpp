/*
 * Drives the bridge server over real loopback sockets and checks its answers, how it closes
 * connections and which descriptors it holds. The fixture's callbacks read and change a
 * `TestController` and must run on the main thread, so `ask` puts the client on a worker while the
 * main thread pumps events; a client blocking the main thread would wait in vain for a routed
 * answer. `startServer` has to come before `ask`, because it stores the port that `ask` uses.
 * Tests that call `readToEnd` directly on the main thread check closing that needs no routing.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QThread>
#include <algorithm>
#include <cctype>

#include "host/bridge/BridgeTestClient.hpp"
#include "host/bridge/MacHostBridgeServer.hpp"
#include "shared/HostConfiguration.hpp"

namespace {

using namespace velmora;
using namespace velmora::test;
using Kind = Phase::Kind;
using Limits = MacHostBridgeServer::Limits;

// These strings are initialised in order of definition, so `webOrigin` must stay above
// `originLine`, which is built from it. Dereferencing `begin()` requires at least one allowed
// origin.
const std::string webOrigin = *VelmoraHost::bridgeAllowedOrigins().begin();
// The port here is fixed text, while the tests normally listen on whatever port the system gives.
// The bridge is expected to compare the Host header with this value and not with its actual port.
const std::string hostLine = "Host: localhost:43117\r\n";
const std::string originLine = "Origin: " + webOrigin + "\r\n";

const char* const idleBody =
    R"({"state":"idle","message":"Ready to share this Mac’s sound.","muted":false})";
const char* const forbiddenBody = R"({"error":"Forbidden"})";
const char* const notFoundBody = R"({"error":"Not found"})";

/// The head lines every answer must carry, in order, for `body`.
std::vector<std::string> expectedHeaders(const std::string& body, bool crossOrigin) {
    // The length is in bytes, not characters: the ’ in `idleBody` counts as three in UTF-8.
    std::vector<std::string> lines{"Content-Type: application/json",
                                   "Content-Length: " + std::to_string(body.size())};
    // Callers compare the whole vector, so these lines must sit exactly between the length and
    // `Vary`. `Vary: Origin` is expected even when no origin is granted.
    if (crossOrigin) {
        lines.push_back("Access-Control-Allow-Origin: " + webOrigin);
        lines.push_back("Access-Control-Allow-Methods: GET, POST, OPTIONS");
        lines.push_back("Access-Control-Allow-Headers: Content-Type");
        lines.push_back("Access-Control-Allow-Private-Network: true");
    }
    lines.insert(lines.end(), {"Vary: Origin", "Cache-Control: no-store", "Connection: close"});
    return lines;
}

/// The controller's side as far as the bridge sees it: a phase and what the actions do to it.
struct TestController {
    Phase phase = Phase::of(Kind::ready);
    std::optional<std::string> roomCode;
    bool castMuted = false;
    int statusReads = 0;
    int starts = 0;
    int stops = 0;
    int mutes = 0;
    bool offMainThread = false;

    // Only ever sets the flag, so one callback on a wrong thread stays visible after later correct
    // ones. The reference is the thread the application object belongs to.
    void noteThread() {
        if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
            offMainThread = true;
        }
    }
};

class BridgeServerTest : public testing::Test {
protected:
    // `QCoreApplication` keeps referring to `argc` and `argv`, so both are static and outlive this
    // function. The check avoids a second application object, as a process may have only one.
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "host_bridge_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void TearDown() override {
        // The callbacks capture the fixture, so the server goes first; after that nothing can
        // change `controller` while it is checked.
        server.reset();
        EXPECT_FALSE(controller.offMainThread) << "an operation ran off the main thread";
    }

    void startServer(Limits limits = Limits(), std::uint16_t wantedPort = 0) {
        // The callbacks are positional: status, start, stop, mute. Each action changes the phase
        // before it returns, so a status read made afterwards shows its effect, as the POST rows
        // below expect.
        server = std::make_unique<MacHostBridgeServer>(
            [this] {
                controller.noteThread();
                ++controller.statusReads;
                return bridgeStatus(controller.phase, controller.roomCode, controller.castMuted);
            },
            [this] {
                controller.noteThread();
                ++controller.starts;
                controller.phase = Phase::of(Kind::starting);
            },
            [this] {
                controller.noteThread();
                ++controller.stops;
                controller.phase = Phase::of(Kind::stopping);
            },
            [this] {
                controller.noteThread();
                ++controller.mutes;
                // The call is counted in any phase but toggles only while live: a mute in ready
                // gives `mutes` 1 and leaves `castMuted` false.
                if (controller.phase.kind == Kind::live)
                    controller.castMuted = !controller.castMuted;
            },
            wantedPort, limits);
        // With `wantedPort` 0 the system picks a free port, so the real number has to be read back
        // from `localPort` once the server listens.
        server->begin();
        ASSERT_TRUE(server->isListening());
        port = server->localPort();
    }

    RawExchange ask(const std::string& request, std::string_view rest = {},
                    std::chrono::milliseconds pause = 0ms) {
        // The worker gets copies of the port and the request and doesn't touch the fixture. `rest`
        // is only a view, so its characters must outlive the call; `whilePumping` returns only
        // after the worker has finished, which keeps the caller's string alive long enough.
        const auto p = port;
        return whilePumping(
            [p, request, rest, pause] { return exchange(p, request, 3000ms, rest, pause); });
    }

    /// Waits (bounded) until this process has `count` descriptors open; returns the last count.
    static std::size_t awaitDescriptorCount(std::size_t count, std::chrono::milliseconds limit) {
        // Polls for an exact match, because accepting and closing happen some time after the
        // client's call. It pumps between counts so that main-thread work can finish, and returns
        // the last count so that a failed expectation shows the real number.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto now = openDescriptorCount();
        while (now != count && std::chrono::steady_clock::now() < deadline) {
            pumpFor(20ms);
            now = openDescriptorCount();
        }
        return now;
    }

    TestController controller;
    std::unique_ptr<MacHostBridgeServer> server;
    std::uint16_t port = 0;
};

TEST_F(BridgeServerTest, EdgeCasesOverLoopback) {
    // Opening part of the body expected for a live room; the mute row appends the rest. Each row's
    // controller holds this room code, yet only the live answer may show it.
    const std::string live = R"({"state":"sharing","roomCode":"K7Q2ZP",)";
    struct Case {
        const char* name;
        std::string request;
        Phase phase;
        std::string statusLine;
        bool crossOrigin;
        std::string body;
        int starts, stops, mutes;
    };
    std::string upperOrigin = webOrigin;
    // The `unsigned char` parameter matters: `toupper` is undefined for negative values other than
    // EOF. The row using this string expects 403, so origins are compared with case, whereas a
    // Host in capitals is accepted.
    std::transform(upperOrigin.begin(), upperOrigin.end(), upperOrigin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const Phase ready = Phase::of(Kind::ready);
    const Phase livePhase = Phase::of(Kind::live);
    // The rows fix these rules: Host needs the name or address with the port, GET may omit Origin
    // but POST may not, and an Origin that is present must match exactly. Method and path are
    // matched exactly too, after the query is cut off. Header text after the blank line belongs to
    // the body and neither grants nor denies anything.
    const Case cases[] = {
        {"status without Origin", "GET /status HTTP/1.1\r\n" + hostLine + "\r\n", ready,
         "HTTP/1.1 200 OK", false, idleBody, 0, 0, 0},
        {"status with the allowed Origin",
         "GET /status HTTP/1.1\r\n" + hostLine + originLine + "\r\n", ready, "HTTP/1.1 200 OK",
         true, idleBody, 0, 0, 0},
        {"Host in capitals", "GET /status HTTP/1.1\r\nHost: LOCALHOST:43117\r\n\r\n", ready,
         "HTTP/1.1 200 OK", false, idleBody, 0, 0, 0},
        {"Host by address", "GET /status HTTP/1.1\r\nHost: 127.0.0.1:43117\r\n\r\n", ready,
         "HTTP/1.1 200 OK", false, idleBody, 0, 0, 0},
        {"Host without port", "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n", ready,
         "HTTP/1.1 403 Forbidden", false, forbiddenBody, 0, 0, 0},
        {"address without port", "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ready,
         "HTTP/1.1 403 Forbidden", false, forbiddenBody, 0, 0, 0},
        {"IPv6 loopback", "GET /status HTTP/1.1\r\nHost: [::1]:43117\r\n\r\n", ready,
         "HTTP/1.1 403 Forbidden", false, forbiddenBody, 0, 0, 0},
        {"no header", "GET /status HTTP/1.1\r\n\r\n", ready, "HTTP/1.1 403 Forbidden", false,
         forbiddenBody, 0, 0, 0},
        {"Origin in other case",
         "GET /status HTTP/1.1\r\n" + hostLine + "Origin: " + upperOrigin + "\r\n\r\n", ready,
         "HTTP/1.1 403 Forbidden", false, forbiddenBody, 0, 0, 0},
        {"Origin with trailing slash",
         "GET /status HTTP/1.1\r\n" + hostLine + "Origin: " + webOrigin + "/\r\n\r\n", ready,
         "HTTP/1.1 403 Forbidden", false, forbiddenBody, 0, 0, 0},
        {"POST /start without Origin", "POST /start HTTP/1.1\r\n" + hostLine + "\r\n", ready,
         "HTTP/1.1 403 Forbidden", false, forbiddenBody, 0, 0, 0},
        {"OPTIONS with the allowed Origin",
         "OPTIONS /anything HTTP/1.1\r\n" + hostLine + originLine + "\r\n", ready,
         "HTTP/1.1 204 No Content", true, "{}", 0, 0, 0},
        {"query removed", "GET /status?x=1 HTTP/1.1\r\n" + hostLine + "\r\n", ready,
         "HTTP/1.1 200 OK", false, idleBody, 0, 0, 0},
        {"trailing slash path", "GET /status/ HTTP/1.1\r\n" + hostLine + "\r\n", ready,
         "HTTP/1.1 404 Not Found", false, notFoundBody, 0, 0, 0},
        {"method in lower case", "get /status HTTP/1.1\r\n" + hostLine + "\r\n", ready,
         "HTTP/1.1 404 Not Found", false, notFoundBody, 0, 0, 0},
        {"unknown path with the allowed Origin",
         "GET /nowhere HTTP/1.1\r\n" + hostLine + originLine + "\r\n", ready,
         "HTTP/1.1 404 Not Found", true, notFoundBody, 0, 0, 0},
        {"request line GET alone", "GET\r\n" + hostLine + "\r\n", ready, "HTTP/1.1 400 Error",
         false, R"({"error":"Bad request"})", 0, 0, 0},
        {"Origin in the body is no header",
         "GET /status HTTP/1.1\r\n" + hostLine + "\r\nOrigin: https://evil.example\r\n", ready,
         "HTTP/1.1 200 OK", false, idleBody, 0, 0, 0},
        {"allowed Origin only in the body",
         "POST /start HTTP/1.1\r\n" + hostLine + "\r\n" + originLine, ready,
         "HTTP/1.1 403 Forbidden", false, forbiddenBody, 0, 0, 0},
        {"POST /start answers with the state after it",
         "POST /start HTTP/1.1\r\n" + hostLine + originLine + "\r\n", ready,
         "HTTP/1.1 202 Accepted", true,
         R"({"state":"starting","message":"Getting this Mac’s sound ready.","muted":false})", 1, 0,
         0},
        {"POST /stop", "POST /stop HTTP/1.1\r\n" + hostLine + originLine + "\r\n", livePhase,
         "HTTP/1.1 202 Accepted", true,
         R"({"state":"stopping","message":"Stopping.","muted":false})", 0, 1, 0},
        {"POST /mute while live",
         "POST /mute HTTP/1.1\r\n" + hostLine + originLine + "Content-Length: 0\r\n\r\n", livePhase,
         "HTTP/1.1 202 Accepted", true,
         live + R"("message":"Muted for listeners; the room stays open.","muted":true})", 0, 0, 1},
        {"GET /start does nothing", "GET /start HTTP/1.1\r\n" + hostLine + originLine + "\r\n",
         ready, "HTTP/1.1 404 Not Found", true, notFoundBody, 0, 0, 0},
    };
    startServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One server serves all rows, so the controller is replaced to set the counters back to 0
        // and make the expected counts per row. For mute, `castMuted` starts false and one call
        // makes it true, hence "muted":true in the answer.
        controller = TestController{c.phase, "K7Q2ZP", false};
        const auto seen = ask(c.request);
        // The server must end the exchange itself; otherwise `readToEnd` would return the same
        // bytes only after its 3000 ms ran out.
        EXPECT_TRUE(seen.closedByServer);
        EXPECT_FALSE(seen.reset);
        const auto answer = parseAnswer(seen.bytes);
        ASSERT_TRUE(answer.has_value()) << seen.bytes;
        EXPECT_EQ(answer->statusLine, c.statusLine);
        EXPECT_EQ(answer->headers, expectedHeaders(c.body, c.crossOrigin));
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(controller.starts, c.starts);
        EXPECT_EQ(controller.stops, c.stops);
        EXPECT_EQ(controller.mutes, c.mutes);
    }
}

TEST_F(BridgeServerTest, ClosesWithoutAnswerOnNoBytesOrBytesThatAreNotUTF8) {
    startServer();
    // 0xC3 needs a continuation byte from 0x80 to 0xBF, and 0x28 is not one; 0xFF and 0xFE occur
    // nowhere in UTF-8. The first request is otherwise valid, so the encoding alone must cause the
    // silent close.
    for (const std::string& request : {std::string("GET /status HTTP/1.1\r\nHost: localhost:43117"
                                                   "\r\nX: \xC3\x28\r\n\r\n"),
                                       std::string("\xFF\xFE")}) {
        const auto seen = ask(request);
        EXPECT_TRUE(seen.closedByServer);
        EXPECT_EQ(seen.bytes, "");
    }
    // Shutting down only the sending side gives the server an end of stream with no bytes, while
    // this client can still read and see the close.
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    const auto seen = whilePumping([fd] { return readToEnd(fd, 3000ms); });
    ::close(fd);
    EXPECT_TRUE(seen.closedByServer);
    EXPECT_EQ(seen.bytes, "");
    // Covers all three connections: none of them may get as far as the status callback.
    EXPECT_EQ(controller.statusReads, 0);
}

TEST_F(BridgeServerTest, CurlSeesTheSameAnswers) {
    startServer();
    // curl derives its own Host from this URL, with the port the system picked and not 43117. That
    // is why the row without an explicit Host expects 403.
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* statusLine;
        bool crossOrigin;
        // A running total, since the controller is not reset between rows: the preflight row
        // expects 1, left from the start before it.
        int starts;
    };
    const Case cases[] = {
        {"status", {"-H", "Host: localhost:43117", base + "/status"}, "HTTP/1.1 200 OK", false, 0},
        {"status under curl's own Host", {base + "/status"}, "HTTP/1.1 403 Forbidden", false, 0},
        {"start without Origin",
         {"-X", "POST", "-H", "Host: localhost:43117", base + "/start"},
         "HTTP/1.1 403 Forbidden",
         false,
         0},
        {"start from the web app",
         {"-X", "POST", "-H", "Host: localhost:43117", "-H", "Origin: " + webOrigin, "-H",
          "Content-Type: application/json", "-d", "{}", base + "/start"},
         "HTTP/1.1 202 Accepted",
         true,
         1},
        {"preflight",
         {"-X", "OPTIONS", "-H", "Host: localhost:43117", "-H", "Origin: " + webOrigin, "-H",
          "Access-Control-Request-Method: POST", base + "/start"},
         "HTTP/1.1 204 No Content",
         true,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `-i` puts the head into the output so that `parseAnswer` can split it. The five-second
        // limit ends curl well before `whilePumping` stops pumping at 15 seconds. `runCommand`
        // looks curl up on the PATH.
        std::vector<std::string> arguments{"curl", "-sS", "-i", "--max-time", "5"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const auto result = whilePumping([arguments] { return runCommand(arguments); });
        const auto answer = parseAnswer(result.output);
        ASSERT_TRUE(answer.has_value()) << result.output;
        EXPECT_EQ(answer->statusLine, c.statusLine);
        const bool hasOrigin =
            std::find(answer->headers.begin(), answer->headers.end(),
                      "Access-Control-Allow-Origin: " + webOrigin) != answer->headers.end();
        EXPECT_EQ(hasOrigin, c.crossOrigin);
        EXPECT_EQ(controller.starts, c.starts);
    }
}

TEST_F(BridgeServerTest, AnswerSurvivesRequestBytesBeyondTheOneReceive) {
    // The request is judged by its first receive; what follows must not cost the client its
    // answer (closing a socket with unread input resets the connection).
    startServer();
    const std::string padding(40000, 'a');
    struct Case {
        const char* name;
        std::string request;
        std::string rest;
        const char* statusLine;
    };
    // In the first row Host comes after 40000 bytes of padding and is judged as absent, giving
    // 403. In the other two the whole head comes first, so they are accepted whatever becomes of
    // the body.
    const Case cases[] = {
        {"Host beyond the first receive",
         "GET /status HTTP/1.1\r\nX-Pad: " + padding + "\r\n" + hostLine + "\r\n", "",
         "HTTP/1.1 403 Forbidden"},
        {"large body in the same write",
         "POST /mute HTTP/1.1\r\n" + hostLine + originLine + "\r\n" + padding, "",
         "HTTP/1.1 202 Accepted"},
        {"body sent after the head",
         "POST /start HTTP/1.1\r\n" + hostLine + originLine + "Content-Length: 40000\r\n\r\n",
         padding, "HTTP/1.1 202 Accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pause takes effect only in the row with a `rest`; `exchange` skips it when that is
        // empty. The delay makes the body arrive apart from the head.
        const auto seen = ask(c.request, c.rest, 100ms);
        EXPECT_FALSE(seen.reset);
        const auto answer = parseAnswer(seen.bytes);
        ASSERT_TRUE(answer.has_value()) << seen.bytes.size();
        EXPECT_EQ(answer->statusLine, c.statusLine);
    }
}

TEST_F(BridgeServerTest, SilentClientsDoNotHoldUpOthersAndLeaveNoDescriptors) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to at most 4096 or the hard limit, and never lowers it: soft 1024 with
    // hard 1100 gives 1100, and the test is skipped. Both ends of each connection live in this
    // process, so 500 clients can need 1000 descriptors.
    files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 4096));
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 1200) GTEST_SKIP() << "needs 1200 descriptors, has " << files.rlim_cur;

    constexpr int silentCount = 500;
    Limits everyoneHeld;
    everyoneHeld.maxConnections = 1024;
    struct Case {
        const char* name;
        Limits limits;
        std::size_t heldByServer;
    };
    // In the first row the server keeps only as many connections as its default limit, which must
    // not exceed `silentCount` for the sum below to hold. In the second, 1024 is above 500, so
    // nothing is evicted.
    const Case cases[] = {{"product limits", Limits(), Limits().maxConnections},
                          {"every silent connection held", everyoneHeld, silentCount}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(c.limits);
        // Taken once the server is listening, so its own descriptors are part of the baseline and
        // only connections add to it.
        const auto baseline = openDescriptorCount();
        std::vector<int> silent;
        for (int i = 0; i < silentCount; ++i) {
            const int fd = connectLoopback(port);
            ASSERT_GE(fd, 0);
            silent.push_back(fd);
        }
        // All of them accepted (and the oldest evicted, when over the limit) before asking.
        EXPECT_EQ(awaitDescriptorCount(baseline + silentCount + c.heldByServer, 5000ms),
                  baseline + silentCount + c.heldByServer);

        const auto asked = std::chrono::steady_clock::now();
        const auto seen = ask("GET /status HTTP/1.1\r\n" + hostLine + "\r\n");
        const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - asked);
        const auto answer = parseAnswer(seen.bytes);
        ASSERT_TRUE(answer.has_value()) << "no answer while " << silentCount << " clients idle";
        EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
        // The key differs per row because recording the same key again would replace the earlier
        // value. The time includes starting the worker and the 1 ms polling steps of
        // `whilePumping`.
        RecordProperty(std::string("answer_us_") + (c.heldByServer == silentCount ? "held" : "cap"),
                       static_cast<int>(waited.count()));
        std::printf("[ info ] %s: GET /status answered in %.2f ms beside %d silent clients\n",
                    c.name, static_cast<double>(waited.count()) / 1000.0, silentCount);

        for (const int fd : silent) ::close(fd);
        EXPECT_EQ(awaitDescriptorCount(baseline, 5000ms), baseline);
        // Destroyed before the next row; `startServer` builds the new server before its assignment
        // would release the old one.
        server.reset();
    }
}

TEST_F(BridgeServerTest, OldestIdleConnectionsMakeRoomBeyondTheLimit) {
    Limits limits;
    limits.maxConnections = 4;
    startServer(limits);
    std::vector<int> silent;
    for (int i = 0; i < 10; ++i) {
        silent.push_back(connectLoopback(port));
        ASSERT_GE(silent.back(), 0);
    }
    // With room for four, connection 4 pushes out 0 and so on until 9 pushes out 5, leaving 6 to
    // 9. Reading on the main thread without pumping shows that eviction doesn't depend on the
    // event loop.
    for (int i = 0; i < 6; ++i) {
        const auto seen = readToEnd(silent[static_cast<std::size_t>(i)], 3000ms);
        EXPECT_TRUE(seen.closedByServer) << "connection " << i;
    }
    const auto seen = ask("GET /status HTTP/1.1\r\n" + hostLine + "\r\n");
    const auto answer = parseAnswer(seen.bytes);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
    // Making room for the request took connection 6; the three newest are still open.
    EXPECT_TRUE(readToEnd(silent[6], 3000ms).closedByServer);
    for (int i = 7; i < 10; ++i) {
        // A zero wait only samples the socket. A closed connection would report as readable, so no
        // event means it is still open and has received nothing.
        pollfd state{silent[static_cast<std::size_t>(i)], POLLIN, 0};
        EXPECT_EQ(::poll(&state, 1, 0), 0) << "connection " << i;
    }
    for (const int fd : silent) ::close(fd);
}

TEST_F(BridgeServerTest, IdleLimitClosesASilentConnection) {
    Limits limits;
    limits.receiveTimeout = 300ms;
    startServer(limits);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    // The clock starts after the connect returns, when the server's own wait may already be
    // running. The lower bound is therefore 250 ms for a limit of 300 ms.
    const auto connected = std::chrono::steady_clock::now();
    const auto seen = readToEnd(fd, 3000ms);
    const auto waited = std::chrono::steady_clock::now() - connected;
    ::close(fd);
    EXPECT_TRUE(seen.closedByServer);
    EXPECT_EQ(seen.bytes, "");
    EXPECT_GE(waited, 250ms);

    // A head cut short is judged at once by what arrived.
    const auto partial = ask("GET /status HTTP/1.1\r\nHo");
    const auto answer = parseAnswer(partial.bytes);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 403 Forbidden");
}

TEST_F(BridgeServerTest, ClientsThatLeaveEarlyLeaveNothingBehind) {
    startServer();
    const auto baseline = openDescriptorCount();
    const auto request = "GET /status HTTP/1.1\r\n" + hostLine + "\r\n";
    // Mixes three ways to leave: of 100 clients, 50 close without sending, 25 send and close, and
    // 25 send and reset. None of them reads an answer.
    whilePumping([p = port, request] {
        for (int i = 0; i < 100; ++i) {
            const int fd = connectLoopback(p);
            if (fd < 0) continue;
            if (i % 2 == 1) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            if (i % 4 == 3) {
                linger reset{1, 0};  // close with RST
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fd);
        }
        return 0;
    });
    // Lets requests already queued for the main thread run before counting, so that an early match
    // with the baseline is not taken as final.
    pumpFor(200ms);
    EXPECT_EQ(awaitDescriptorCount(baseline, 5000ms), baseline);
    const auto answer = parseAnswer(ask(request).bytes);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->statusLine, "HTTP/1.1 200 OK");
}

TEST_F(BridgeServerTest, RequestsWaitingForTheMainThreadAreDroppedWithTheServer) {
    startServer();
    const auto p = port;
    // Uses plain `std::async` and not `ask`, because this thread must not serve events while the
    // request waits.
    auto pending = std::async(std::launch::async, [p] {
        return exchange(p, "GET /status HTTP/1.1\r\nHost: localhost:43117\r\n\r\n", 3000ms);
    });
    std::this_thread::sleep_for(300ms);  // received and queued for routing, main thread busy
    server.reset();
    // Gives any call left in the event queue a chance to run. Without this, zero status reads
    // would prove nothing about the dropped request.
    pumpFor(100ms);
    const auto seen = pending.get();
    EXPECT_TRUE(seen.closedByServer);
    EXPECT_EQ(seen.bytes, "");
    EXPECT_EQ(controller.statusReads, 0);
}

TEST_F(BridgeServerTest, ListenerLifecycle) {
    startServer();
    const auto first = port;
    // A second `begin` on a listening server must keep the port it already has.
    server->begin();
    EXPECT_EQ(server->localPort(), first);

    server->stop();
    EXPECT_FALSE(server->isListening());
    const int refused = connectLoopback(first);
    EXPECT_LT(refused, 0);
    if (refused >= 0) ::close(refused);

    // Address reuse: right after serving, the same port can be listened on again.
    server.reset();
    startServer(Limits(), first);
    // Completes a whole exchange so that the port has really been used before it is bound again
    // below. The status line "HTTP/1.1 200 OK" is exactly 15 characters.
    ASSERT_EQ(ask("GET /status HTTP/1.1\r\n" + hostLine + "\r\n").bytes.substr(0, 15),
              "HTTP/1.1 200 OK");
    server.reset();
    startServer(Limits(), first);
    EXPECT_EQ(port, first);
}

TEST_F(BridgeServerTest, PortTakenByAnotherProgramLeavesNoBridgeSilently) {
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(other, 0);
    // The zeroed port lets the system choose a free one; `getsockname` then reads it back in
    // network order, hence the `ntohs` below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(other, reinterpret_cast<sockaddr*>(&address), &length);

    // A local server, so the fixture's own stays null and `TearDown` has nothing to stop. The
    // action callbacks are empty because no connection can arrive to call them.
    MacHostBridgeServer bridge([] { return unavailableBridgeStatus(); }, {}, {}, {},
                               ntohs(address.sin_port));
    bridge.begin();
    // Failure to listen shows only in these two values, so a caller has to ask for them after
    // `begin`.
    EXPECT_FALSE(bridge.isListening());
    EXPECT_EQ(bridge.localPort(), 0);
    ::close(other);
}

}  // namespace
