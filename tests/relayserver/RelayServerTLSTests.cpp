// The relay behind its own certificate: hosts and listeners over wss://, operators over
// https://, and nothing in the clear on that port.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "relayserver/RelayServerHarness.hpp"
#include "support/TestCertificateAuthority.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// What a command printed on its standard output.
std::string outputOf(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A command that can't be started gives empty text, the same as one that printed nothing, so a
    // caller sees it as output that fails its check.
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    // The command's exit status is dropped and its standard error isn't captured; callers judge by
    // the returned text alone.
    return output;
}

class RelayServerTLS : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's files.
        // Tests within one process reuse the path, so whatever is there is removed first.
        base = fs::temp_directory_path() / ("velmora-relay-tls-" + std::to_string(::getpid()));
        fs::remove_all(base);
        fs::create_directories(base);
        // Clients here connect by address, so the certificate has to be issued for the IP address;
        // one for a host name would fail curl's check.
        const auto server = authority.issue("IP:127.0.0.1");
        writeTextFile(base / "cert.pem", server.certificatePem);
        writeTextFile(base / "key.pem", server.privateKeyPem);
        writeTextFile(base / "ca.pem", authority.certificatePem());
        auto options = testRelayOptions();
        options.tlsCertificateFile = (base / "cert.pem").string();
        options.tlsKeyFile = (base / "key.pem").string();
        // Built last, once the files its options point to have been written.
        relay = std::make_unique<InProcessRelay>(options);
    }
    void TearDown() override {
        // The relay goes before the directory that holds its certificate and key.
        relay.reset();
        fs::remove_all(base);
    }

    std::string secureURL(const std::string& path = "") const {
        return "wss://127.0.0.1:" + std::to_string(relay->port()) + path;
    }
    // The authority is made up for the test and no system store knows it, so a client has to be
    // handed its certificate to accept the relay's.
    WebSocketOptions trustingTheTestAuthority() const {
        WebSocketOptions options;
        options.testTrustAnchorsPem = authority.certificatePem();
        return options;
    }

    TestCertificateAuthority authority;
    fs::path base;
    std::unique_ptr<InProcessRelay> relay;
};

TEST_F(RelayServerTLS, HostsAndListenersMeetOverWss) {
    TestHost host(secureURL(), trustingTheTestAuthority());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(secureURL("/listen"), trustingTheTestAuthority());
    const auto joined = listener.join(host.roomCode);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "ROOM_STATE");
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));

    for (std::uint32_t sequence = 1; sequence <= 5; ++sequence) {
        ASSERT_TRUE(host.sendFrame(testFrame(sequence)));
        // Each frame is read before the next is sent, so no backlog forms and a mismatch points to
        // one sequence number.
        EXPECT_EQ(listener.nextFrame(), testFrame(sequence)) << "frame " << sequence;
    }
}

TEST_F(RelayServerTLS, HealthIsServedOverHttpsToAClientThatChecksTheCertificate) {
    const auto port = std::to_string(relay->port());
    const auto body = outputOf("curl -sS --max-time 5 --cacert " + (base / "ca.pem").string() +
                               " https://127.0.0.1:" + port + "/healthz");
    // With exceptions turned off, text that isn't JSON parses to a discarded value, which fails
    // the object check and gets printed.
    const auto health = nlohmann::json::parse(body, nullptr, false);
    ASSERT_TRUE(health.is_object()) << body;
    EXPECT_EQ(health["status"], "ok");

    // Plain HTTP on the TLS port gets no answer: nothing leaves the relay unencrypted.
    const auto plain =
        outputOf("curl -s --max-time 5 -o /dev/null -w '%{http_code}' http://127.0.0.1:" + port +
                 "/healthz");
    // curl reports 000 when no HTTP response came back at all; even an error page would show its
    // own status.
    EXPECT_EQ(plain, "000");

    // Browsers that reached it over HTTPS are told to come back only that way.
    const auto headers = outputOf("curl -sS --max-time 5 -o /dev/null -D - --cacert " +
                                  (base / "ca.pem").string() + " https://127.0.0.1:" + port + "/");
    // The headers go to standard output through "-D -" while the body is thrown away. The age is
    // in seconds: 365 days.
    EXPECT_NE(headers.find("Strict-Transport-Security: max-age=31536000"), std::string::npos)
        << headers;
}

TEST_F(RelayServerTLS, APlainWebSocketGetsNoRoomOnTheTlsPort) {
    TestHost host("ws://127.0.0.1:" + std::to_string(relay->port()));
    EXPECT_FALSE(host.createRoom());
    // Checked on the relay as well, since a room opened for a client that missed the answer would
    // show up in this count.
    EXPECT_EQ(relay->health()["rooms"], 0);
}

}  // namespace
}  // namespace velmora::test
