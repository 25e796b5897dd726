// `velmora-relay` out of file descriptors: started under a low descriptor limit and flooded
// with connections, it neither spins nor drops the room already streaming, and it serves a new
// client again once the flood lets go.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "relayserver/RelayProcessProbes.hpp"
#include "relayserver/RelayServerHarness.hpp"
#include "worker/TestChild.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
const std::string relayPath = VELMORA_RELAY_EXECUTABLE;

/// The "Max open files" line of a process's limits: soft and hard.
std::pair<std::string, std::string> openFileLimits(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with("Max open files")) continue;
        std::istringstream words(line.substr(std::string("Max open files").size()));
        std::pair<std::string, std::string> limits;
        words >> limits.first >> limits.second;
        return limits;
    }
    return {};
}

TEST(RelayDescriptorLimit, RaisesItsSoftLimitToTheHardOneAndCapsConnectionsBelowIt) {
    const auto port = freePort();
    velmora::testing::TestChild relay({"/usr/bin/prlimit", "--nofile=64:256", "--", relayPath,
                                       "--listen", "127.0.0.1:" + std::to_string(port)},
                                      {.onlyStandardStreams = true});
    ASSERT_TRUE(relay.readUntil("velmora-relay listening")) << relay.output();
    EXPECT_EQ(openFileLimits(relay.pid()), std::make_pair(std::string("256"), std::string("256")));
    const auto body = healthOf(port);
    ASSERT_TRUE(body);
    EXPECT_GT((*body)["maxConnections"], 64);
    EXPECT_LT((*body)["maxConnections"], 256);
}

TEST(RelayDescriptorLimit, AFloodOfConnectionsNeitherSpinsNorStopsTheRoom) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        /// The /healthz refusal counter that shows the relay met the flood.
        const char* counter;
    };
    const Case cases[] = {
        {"turned away at the connection cap", {}, "connectionsTotal"},
        // A cap the descriptors cannot reach: accepting fails, and pauses.
        {"out of descriptors", {"--max-connections", "100000"}, "acceptErrors"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto port = freePort();
        std::vector<std::string> arguments = {"/usr/bin/prlimit",
                                              "--nofile=64:64",
                                              "--",
                                              relayPath,
                                              "--listen",
                                              "127.0.0.1:" + std::to_string(port),
                                              "--max-connections-per-address",
                                              "100000",
                                              "--handshake-timeout-ms",
                                              "60000",
                                              "--threads",
                                              "2"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        velmora::testing::TestChild relay(arguments, {.onlyStandardStreams = true});
        ASSERT_TRUE(relay.readUntil("velmora-relay listening")) << relay.output();
        const std::string base = "ws://127.0.0.1:" + std::to_string(port);
        TestHost host(base);
        ASSERT_TRUE(host.createRoom());
        TestListener listener(base + "/listen");
        ASSERT_TRUE(listener.join(host.roomCode));
        std::uint32_t sequence = 0;
        auto step = [&] {
            ASSERT_TRUE(host.sendFrame(testFrame(sequence)));
            ASSERT_TRUE(listener.nextFrame() == testFrame(sequence)) << "frame " << sequence;
            ++sequence;
        };

        // Three times the descriptors the relay has, held open and silent.
        const double floodStartMs = monotonicUptimeMs();
        asio::io_context io;
        std::vector<std::unique_ptr<asio::ip::tcp::socket>> flood;
        for (int i = 0; i < 192; ++i) {
            auto socket = std::make_unique<asio::ip::tcp::socket>(io);
            boost::system::error_code error;
            socket->connect({asio::ip::make_address("127.0.0.1"), port}, error);
            ASSERT_FALSE(error) << "connection " << i << ": " << error.message();
            flood.push_back(std::move(socket));
        }
        // Two seconds of the relay's CPU, with the room streaming through them.
        std::this_thread::sleep_for(300ms);
        const double cpuBefore = cpuSeconds(relay.pid());
        const double wallBefore = monotonicUptimeMs();
        for (int i = 0; i < 40; ++i) {
            step();
            std::this_thread::sleep_for(50ms);
        }
        const double cores =
            (cpuSeconds(relay.pid()) - cpuBefore) / ((monotonicUptimeMs() - wallBefore) / 1000.0);
        // A spinning accept loop holds a whole core; a relay that waits uses next to none.
        EXPECT_LT(cores, 0.5);
        std::cout << "[ figure ] " << c.name << ": relay CPU " << cores << " cores while flooded\n";

        flood.clear();
        std::optional<nlohmann::json> body;
        for (int attempt = 0; attempt < 50 && !body; ++attempt) {
            body = healthOf(port);
            if (!body) std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(body) << "the relay serves no new client after the flood";
        EXPECT_GT((*body)["refused"][c.counter], 0) << body->dump();
        // Each failed accept pauses accepting for 50 ms or more: a relay that tried again at
        // once would count thousands.
        const double floodMs = monotonicUptimeMs() - floodStartMs;
        EXPECT_LE((*body)["refused"]["acceptErrors"].get<double>(), floodMs / 50.0 + 1.0)
            << body->dump();
        TestListener late(base + "/listen");
        ASSERT_TRUE(late.join(host.roomCode));
        step();
        EXPECT_TRUE(late.nextFrame() == testFrame(sequence - 1));
    }
}

}  // namespace
}  // namespace velmora::test
