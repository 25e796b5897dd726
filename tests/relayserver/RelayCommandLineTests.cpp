// `velmora-relay` as people start it: its options, its one-line errors, and an orderly stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <filesystem>
#include <fstream>

#include "relayserver/RelayServerHarness.hpp"
#include "relayserver/RelayServerOptions.hpp"
#include "worker/TestChild.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
const std::string relayPath = VELMORA_RELAY_EXECUTABLE;

TEST(RelayCommandLine, ReadsEveryOptionAndRefusesWhatItCannotUse) {
    const auto parsed = parseRelayCommandLine({"--listen",
                                               "0.0.0.0:9000",
                                               "--tls-cert",
                                               "c.pem",
                                               "--tls-key=k.pem",
                                               "--max-rooms",
                                               "5",
                                               "--max-listeners-per-room",
                                               "7",
                                               "--max-connections-per-address",
                                               "3",
                                               "--max-message-bytes",
                                               "65536",
                                               "--handshake-timeout-ms",
                                               "1500",
                                               "--room-idle-ms",
                                               "2000",
                                               "--room-max-lifetime-ms",
                                               "3000",
                                               "--reconnect-grace-ms",
                                               "4000",
                                               "--listener-queue-frames",
                                               "8",
                                               "--listener-stall-ms",
                                               "900",
                                               "--web-root",
                                               "/srv/web",
                                               "--threads",
                                               "3",
                                               "--reuse-port",
                                               "--cluster",
                                               "nats://10.0.0.5:4222",
                                               "--node-name",
                                               "relay-7"});
    const auto* options = std::get_if<RelayServerOptions>(&parsed);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->listenAddress, "0.0.0.0");
    EXPECT_EQ(options->listenPort, 9000);
    EXPECT_TRUE(options->usesTLS());
    EXPECT_EQ(options->tlsKeyFile, "k.pem");
    EXPECT_EQ(options->maxRooms, 5u);
    EXPECT_EQ(options->maxListenersPerRoom, 7u);
    EXPECT_EQ(options->maxConnectionsPerAddress, 3u);
    EXPECT_EQ(options->maxMessageBytes, 65536u);
    EXPECT_EQ(options->handshakeTimeoutMs, 1500.0);
    EXPECT_EQ(options->roomIdleMs, 2000.0);
    EXPECT_EQ(options->roomMaxLifetimeMs, 3000.0);
    EXPECT_EQ(options->reconnectGraceMs, 4000.0);
    EXPECT_EQ(options->listenerQueueFrames, 8u);
    EXPECT_EQ(options->listenerStallMs, 900.0);
    EXPECT_EQ(options->webRoot, "/srv/web");
    EXPECT_EQ(options->threads, 3u);
    EXPECT_TRUE(options->reusePort);
    EXPECT_TRUE(options->joinsCluster());
    EXPECT_EQ(options->clusterURL, "nats://10.0.0.5:4222");
    EXPECT_EQ(options->nodeName, "relay-7");
    EXPECT_EQ(options->clockOffsetMs, 0.0);
    EXPECT_EQ(
        std::get<RelayServerOptions>(
            parseRelayCommandLine({"--cluster", "nats://h:1", "--test-clock-offset-ms", "-2.5"}))
            .clockOffsetMs,
        -2.5);
    EXPECT_FALSE(std::get<RelayServerOptions>(parseRelayCommandLine({})).joinsCluster());

    const auto limited = parseRelayCommandLine({"--max-connections",
                                                "500",
                                                "--max-rooms-per-address",
                                                "2",
                                                "--free-failed-joins",
                                                "4",
                                                "--join-penalty-ms",
                                                "250",
                                                "--max-join-penalty-ms",
                                                "9000",
                                                "--max-pings-per-second",
                                                "6",
                                                "--max-listener-message-bytes",
                                                "2048",
                                                "--audio-rate-percent",
                                                "120",
                                                "--audio-burst-ms",
                                                "900",
                                                "--allow-origin",
                                                "HTTPS://App.Example.org:443",
                                                "--allow-origin=http://127.0.0.1:8080",
                                                "--trusted-proxy",
                                                "10.0.0.0/8",
                                                "--trusted-proxy",
                                                "::1",
                                                "--proxy-protocol"});
    const auto* limits = std::get_if<RelayServerOptions>(&limited);
    ASSERT_TRUE(limits);
    EXPECT_EQ(limits->maxConnections, 500u);
    EXPECT_EQ(limits->maxRoomsPerAddress, 2u);
    EXPECT_EQ(limits->freeFailedJoins, 4u);
    EXPECT_EQ(limits->joinPenaltyMs, 250.0);
    EXPECT_EQ(limits->maxJoinPenaltyMs, 9000.0);
    EXPECT_EQ(limits->maxPingsPerSecond, 6u);
    EXPECT_EQ(limits->maxListenerMessageBytes, 2048u);
    EXPECT_EQ(limits->audioRatePercent, 120u);
    EXPECT_EQ(limits->audioBurstMs, 900.0);
    EXPECT_EQ(limits->allowedOrigins,
              (std::vector<std::string>{"https://app.example.org", "http://127.0.0.1:8080"}));
    EXPECT_EQ(limits->trustedProxies, (std::vector<std::string>{"10.0.0.0/8", "::1"}));
    EXPECT_TRUE(limits->proxyProtocol);

    const auto v6 = parseRelayCommandLine({"--listen", "[::1]:8787"});
    ASSERT_TRUE(std::holds_alternative<RelayServerOptions>(v6));
    EXPECT_EQ(std::get<RelayServerOptions>(v6).listenAddress, "::1");

    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    };
    const Case refused[] = {
        {{"--listen", "8787"}, "--listen takes ADDRESS:PORT, e.g. 127.0.0.1:8787"},
        {{"--listen", "127.0.0.1:99999"}, "--listen: \"99999\" is not a port"},
        {{"--max-rooms", "0"}, "--max-rooms: \"0\" is not a whole number from 1 to 1000000"},
        {{"--max-rooms", "-3"}, "--max-rooms: \"-3\" is not a whole number from 1 to 1000000"},
        {{"--room-idle-ms", "soon"},
         "--room-idle-ms: \"soon\" is not a time in milliseconds (1 to 30 days)"},
        {{"--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
        {{"--max-rooms"}, "--max-rooms needs a value"},
        {{"--frobnicate"}, "unknown option \"--frobnicate\" (see --help)"},
        {{"--cluster", "10.0.0.5:4222"}, "--cluster: takes nats://HOST:PORT"},
        {{"--node-name", "a"}, "--node-name names a relay in a cluster: add --cluster"},
        {{"--test-clock-offset-ms", "later"},
         "--test-clock-offset-ms: \"later\" is not a number of milliseconds"},
        {{"--allow-origin", "example.org/page"},
         "--allow-origin: \"example.org/page\" is not an origin like https://example.org"},
        {{"--trusted-proxy", "10.0.0.0/33"},
         "--trusted-proxy: \"10.0.0.0/33\" is not an address or block like 10.0.0.0/8"},
        {{"--proxy-protocol"}, "--proxy-protocol needs --trusted-proxy (the proxies that send it)"},
        {{"--audio-rate-percent", "50"},
         "--audio-rate-percent: \"50\" is not a whole number from 100 to 10000"},
        {{"--max-listener-message-bytes", "100"},
         "--max-listener-message-bytes: \"100\" is not a whole number from 512 to 1048576"},
    };
    for (const auto& c : refused) {
        const auto result = parseRelayCommandLine(c.arguments);
        const auto* error = std::get_if<CommandLineError>(&result);
        ASSERT_TRUE(error) << c.arguments[0];
        EXPECT_EQ(error->message, c.error);
    }
    EXPECT_TRUE(std::holds_alternative<HelpRequested>(
        parseRelayCommandLine({"--max-rooms", "2", "--help"})));
    EXPECT_TRUE(std::holds_alternative<VersionRequested>(
        parseRelayCommandLine({"--max-rooms", "2", "--version"})));
}

TEST(RelayExecutable, HelpVersionBadOptionsAndABusyPortEachSayOneThing) {
    // The version is the CMake project's, as packages and `velmora --version` name it; it
    // wins over every other option, and it starts no server (it needs no free port).
    struct Answer {
        std::vector<std::string> arguments;
        int exitCode;
        std::string output;  // exact, or, when `partly`, a part of it
        bool partly = false;
    };
    const std::string versionLine = "velmora-relay " VELMORA_PROJECT_VERSION "\n";
    const Answer answers[] = {
        {{"--help"}, 0, "--listen ADDR:PORT", true},
        {{"--help"}, 0, "--version", true},
        {{"--version"}, 0, versionLine},
        {{"--listen", "127.0.0.1:1", "--max-rooms", "3", "--version"}, 0, versionLine},
        {{"--version", "--frobnicate"}, 0, versionLine},
        {{"--max-rooms", "lots"},
         2,
         "velmora-relay: --max-rooms: \"lots\" is not a whole number from 1 to 1000000\n"},
        {{"--version=1"}, 2, "velmora-relay: unknown option \"--version\" (see --help)\n"},
    };
    for (const auto& a : answers) {
        std::vector<std::string> arguments = {relayPath};
        arguments.insert(arguments.end(), a.arguments.begin(), a.arguments.end());
        velmora::testing::TestChild child(arguments, {.onlyStandardStreams = true});
        ASSERT_TRUE(child.readToEnd()) << a.arguments.back();
        EXPECT_EQ(child.exitCode(), a.exitCode) << a.arguments.back();
        if (a.partly) {
            EXPECT_NE(child.output().find(a.output), std::string::npos) << child.output();
        } else {
            EXPECT_EQ(child.output(), a.output) << a.arguments.back();
        }
    }
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = std::to_string(taken.local_endpoint().port());
    velmora::testing::TestChild busy({relayPath, "--listen", "127.0.0.1:" + port},
                                     {.onlyStandardStreams = true});
    ASSERT_TRUE(busy.readToEnd());
    EXPECT_EQ(busy.exitCode(), 1);
    EXPECT_EQ(busy.output(), "velmora-relay: port " + port + " is already in use on 127.0.0.1\n");

    // A cluster nobody serves, and a node name that would change the bus's subjects.
    struct Case {
        std::vector<std::string> arguments;
        std::string output;
    };
    const std::string nowhere = "nats://127.0.0.1:" + port;
    taken.close();
    const Case clusterFailures[] = {
        {{"--cluster", nowhere, "--node-name", "a"},
         "velmora-relay: cannot reach the cluster at " + nowhere + ": "},
        // A password in the URL stays out of the message.
        {{"--cluster", "nats://alice:s3cret@127.0.0.1:" + port, "--node-name", "a"},
         "velmora-relay: cannot reach the cluster at nats://…@127.0.0.1:" + port + ": "},
        {{"--cluster", nowhere, "--node-name", "a.b>"},
         "velmora-relay: the node name \"a.b>\" must be 1 to 64 letters, digits, '-' or '_'\n"},
    };
    for (const auto& c : clusterFailures) {
        std::vector<std::string> arguments = {relayPath, "--listen", "127.0.0.1:0"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        velmora::testing::TestChild refused(arguments, {.onlyStandardStreams = true});
        ASSERT_TRUE(refused.readToEnd());
        EXPECT_EQ(refused.exitCode(), 1);
        EXPECT_TRUE(refused.output().starts_with(c.output)) << refused.output();
        EXPECT_EQ(refused.output().find("s3cret"), std::string::npos) << refused.output();
        EXPECT_EQ(std::count(refused.output().begin(), refused.output().end(), '\n'), 1)
            << refused.output();
    }
}

TEST(RelayExecutable, SigintClosesEveryHostAndListenerWithACloseFrame) {
    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    velmora::testing::TestChild relay({relayPath, "--listen", "127.0.0.1:" + std::to_string(port)},
                                      {.onlyStandardStreams = true});
    ASSERT_TRUE(relay.readUntil("velmora-relay listening")) << relay.output();
    const std::string base = "ws://127.0.0.1:" + std::to_string(port);
    TestHost host(base);
    ASSERT_TRUE(host.createRoom());
    TestListener listener(base + "/listen");
    ASSERT_TRUE(listener.join(host.roomCode));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));

    relay.signal(SIGINT);
    bool hostClose = false;
    bool listenerClose = false;
    EXPECT_TRUE(waitForEnd(host.client(), 5s, &hostClose));
    EXPECT_TRUE(waitForEnd(listener.client(), 5s, &listenerClose));
    EXPECT_TRUE(hostClose);
    EXPECT_TRUE(listenerClose);
    EXPECT_EQ(relay.exitCode(5s), 0) << relay.output();
    EXPECT_TRUE(relay.readToEnd(5s));
    EXPECT_NE(relay.output().find("velmora-relay stopped"), std::string::npos);
}

TEST(RelayExecutable, AnInstalledRelayStartedFromPathServesItsInstalledPages) {
    namespace fs = std::filesystem;
    const fs::path prefix =
        fs::temp_directory_path() / ("velmora-relay-install-" + std::to_string(::getpid()));
    fs::remove_all(prefix);
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share" / "velmora" / "web");
    fs::copy_file(relayPath, prefix / "bin" / "velmora-relay");
    std::ofstream(prefix / "share" / "velmora" / "web" / "join.html") << "<p>installed join</p>";

    std::uint16_t port = 0;
    {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    // Found on PATH and started elsewhere, as an operator's shell starts it: argv[0] is a
    // bare name.
    velmora::testing::TestChild relay(
        {"/bin/sh", "-c", "cd / && exec velmora-relay --listen 127.0.0.1:" + std::to_string(port)},
        {.environment = {"PATH=" + (prefix / "bin").string() + ":/usr/bin:/bin"},
         .onlyStandardStreams = true});
    ASSERT_TRUE(relay.readUntil("velmora-relay listening")) << relay.output();

    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> request(http::verb::get, "/join?code=ABC123", 11);
    request.set(http::field::host, "127.0.0.1");
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body(), "<p>installed join</p>");
    fs::remove_all(prefix);
}

}  // namespace
}  // namespace velmora::test
