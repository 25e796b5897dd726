// `velmora-relay` as an operator runs it: its log, its metrics, readiness and drain, systemd's
// notifications, certificate reload and secrets kept out of argv. Each test starts the real
// executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "relayserver/NatsTestServer.hpp"
#include "relayserver/RelayLog.hpp"
#include "relayserver/RelayProcessProbes.hpp"
#include "relayserver/RelayServerHarness.hpp"
#include "worker/TestChild.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using velmora::testing::TestChild;

const std::string relayPath = VELMORA_RELAY_EXECUTABLE;

/// What a command printed on its standard output.
std::string outputOf(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

/// One GET over plain HTTP; none when the connection is refused or dropped.
std::optional<http::response<http::string_body>> get(std::uint16_t port,
                                                     const std::string& target) {
    try {
        boost::asio::io_context io;
        boost::beast::tcp_stream stream(io);
        stream.expires_after(5s);
        stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(stream, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        return response;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// A logfmt line's fields; values unquoted and unescaped.
std::map<std::string, std::string> logfmtFields(const std::string& line) {
    std::map<std::string, std::string> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        const auto equals = line.find('=', i);
        if (equals == std::string::npos) break;
        const std::string key = line.substr(i, equals - i);
        i = equals + 1;
        std::string value;
        if (i < line.size() && line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                value.push_back(line[i]);
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ') value.push_back(line[i++]);
        }
        fields[key] = value;
    }
    return fields;
}

/// The log lines (those that start "t=") among a relay's output, as fields.
std::vector<std::map<std::string, std::string>> logLines(const std::string& output) {
    std::vector<std::map<std::string, std::string>> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("t=")) lines.push_back(logfmtFields(line));
    }
    return lines;
}

std::vector<std::map<std::string, std::string>> linesWith(const std::string& output,
                                                          const std::string& message) {
    std::vector<std::map<std::string, std::string>> found;
    for (auto& fields : logLines(output)) {
        if (fields["msg"] == message) found.push_back(fields);
    }
    return found;
}

/// The relay executable on a free loopback port.
class RelayProcess {
public:
    explicit RelayProcess(std::vector<std::string> extra, std::vector<std::string> environment = {})
        : port_(freePort()) {
        std::vector<std::string> arguments = {relayPath, "--listen",
                                              "127.0.0.1:" + std::to_string(port_)};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        child_ = std::make_unique<TestChild>(
            arguments, velmora::testing::TestChildOptions{.environment = std::move(environment),
                                                          .onlyStandardStreams = true});
        started_ = child_->readUntil("velmora-relay listening");
    }

    bool started() const { return started_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "ws://127.0.0.1:" + std::to_string(port_) + path;
    }
    TestChild& child() { return *child_; }
    /// Reads what the relay has written so far without waiting long.
    const std::string& output() {
        while (child_->readSome(std::chrono::steady_clock::now() + 50ms)) {
        }
        return child_->output();
    }
    /// Waits until a log line with `message` has been written.
    bool awaitLog(const std::string& message, std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (linesWith(child_->output(), message).empty()) {
            if (!child_->readSome(deadline) && std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            if (child_->ended()) return !linesWith(child_->output(), message).empty();
        }
        return true;
    }

private:
    std::uint16_t port_;
    std::unique_ptr<TestChild> child_;
    bool started_ = false;
};

// The log: every room event once, the refusals summed up, and never a secret.

TEST(RelayLogLines, EachRoomEventIsOneLogfmtLineWithoutATokenOrACode) {
    RelayProcess relay({"--reconnect-grace-ms", "300"});
    ASSERT_TRUE(relay.started()) << relay.output();

    // Room one: opened, host drops and resumes, host leaves.
    TestHost first(relay.url());
    ASSERT_TRUE(first.createRoom());
    first.client().connection().cancel(WebSocketCloseCode::goingAway);
    ASSERT_TRUE(relay.awaitLog("host disconnected"));
    TestHost resumed(relay.url());
    const auto state = resumed.resume(first.resumeToken, first.roomCode);
    ASSERT_TRUE(state && (*state)["type"] == "ROOM_STATE") << (state ? state->dump() : "none");
    const std::string newToken = (*state)["payload"]["resumeToken"];
    ASSERT_TRUE(resumed.sendJson(clientMessage("LEAVE", {{"reason", "user"}})));

    // Room two: its host vanishes past the grace.
    TestHost second(relay.url());
    ASSERT_TRUE(second.createRoom());
    second.client().connection().cancel(WebSocketCloseCode::goingAway);

    // Refusals: two guesses at a code, one resume with a token that was already used.
    for (int i = 0; i < 2; ++i) {
        TestListener guess(relay.url("/listen"));
        ASSERT_TRUE(guess.join("ZZZZZ" + std::to_string(i)));
    }
    TestHost stale(relay.url());
    ASSERT_TRUE(stale.resume(first.resumeToken, first.roomCode));

    ASSERT_TRUE(relay.awaitLog("room ended"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (linesWith(relay.output(), "room ended").size() < 2 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
    }
    relay.child().signal(SIGINT);
    ASSERT_TRUE(relay.child().readToEnd());
    EXPECT_EQ(relay.child().exitCode(), 0);
    const std::string output = relay.child().output();

    const auto opened = linesWith(output, "room opened");
    ASSERT_EQ(opened.size(), 2u) << output;
    EXPECT_EQ(opened[0].at("room"), first.roomId);
    EXPECT_EQ(opened[0].at("level"), "info");
    EXPECT_EQ(opened[0].at("address"), "127.0.0.1");
    EXPECT_EQ(opened[1].at("room"), second.roomId);
    const auto resumes = linesWith(output, "host resumed");
    ASSERT_EQ(resumes.size(), 1u) << output;
    EXPECT_EQ(resumes[0].at("room"), first.roomId);
    std::map<std::string, std::string> endings;
    for (auto& line : linesWith(output, "room ended")) endings[line["room"]] = line["reason"];
    EXPECT_EQ(endings, (std::map<std::string, std::string>{{first.roomId, "host-ended"},
                                                           {second.roomId, "host-lost"}}))
        << output;
    std::map<std::string, std::string> refusals;
    for (auto& line : linesWith(output, "refusals")) refusals[line["reason"]] = line["count"];
    EXPECT_EQ(refusals["join-not-found"], "2") << output;
    EXPECT_EQ(refusals["resume-refused"], "1") << output;
    const auto start = linesWith(output, "start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].at("listen"), "127.0.0.1:" + std::to_string(relay.port()));
    EXPECT_EQ(start[0].at("tls"), "off");
    EXPECT_EQ(start[0].at("cluster"), "off");
    EXPECT_EQ(linesWith(output, "stop").size(), 1u);

    // Tokens nowhere; codes in no value (a six-character code could turn up inside a time).
    for (const auto& token : {first.resumeToken, newToken, second.resumeToken}) {
        ASSERT_EQ(token.size(), 64u);
        EXPECT_EQ(output.find(token), std::string::npos) << "a token in the output: " << token;
    }
    for (auto& fields : logLines(output)) {
        for (const auto& [key, value] : fields) {
            if (key == "t") continue;
            for (const auto& code : {first.roomCode, second.roomCode}) {
                EXPECT_EQ(value.find(code), std::string::npos) << key << "=" << value;
            }
        }
    }
    // Every line of the log is a whole logfmt line.
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("t=")) continue;
        const auto fields = logfmtFields(line);
        EXPECT_TRUE(fields.contains("level") && fields.contains("msg")) << line;
    }
}

TEST(RelayLogLines, TheLevelLeavesOutWhatIsBelowIt) {
    RelayProcess relay({"--log-level", "warn"});
    ASSERT_TRUE(relay.started()) << relay.output();
    TestHost host(relay.url());
    ASSERT_TRUE(host.createRoom());
    relay.child().signal(SIGINT);
    ASSERT_TRUE(relay.child().readToEnd());
    EXPECT_TRUE(logLines(relay.child().output()).empty()) << relay.child().output();

    TestChild refused({relayPath, "--log-level", "loud"}, {.onlyStandardStreams = true});
    ASSERT_TRUE(refused.readToEnd());
    EXPECT_EQ(refused.exitCode(), 2);
    EXPECT_EQ(refused.output(),
              "velmora-relay: --log-level: \"loud\" is not error, warn, info or debug\n");
}

TEST(RelayLogValues, AValueIsQuotedWhereLogfmtNeedsItAndStaysOnOneLine) {
    struct Case {
        std::string value;
        std::string written;
    };
    const Case cases[] = {
        {"room-1", "room-1"},
        {"", "\"\""},
        {"host ended", "\"host ended\""},
        {"a=b", "\"a=b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"two\nlines\r", "\"two\\nlines\\x0d\""},
        {std::string(300, 'x'), "\"" + std::string(256, 'x') + "…\""},
    };
    for (const auto& c : cases) EXPECT_EQ(logfmtValue(c.value), c.written) << c.value;
}

// Metrics.

/// A Prometheus text exposition read back: samples by name and labels, and the declared
/// types. Fails the test on any line the format does not allow.
struct Scrape {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;

    double at(const std::string& key) const {
        const auto it = samples.find(key);
        if (it == samples.end()) {
            ADD_FAILURE() << "no sample " << key;
            return -1;
        }
        return it->second;
    }
};

Scrape parsePrometheus(const std::string& text) {
    Scrape scrape;
    static const std::regex typeLine(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    static const std::regex sampleLine(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*)?\})? ([-+0-9.eE]+|\+Inf|NaN))");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (line.starts_with("# HELP ")) continue;
        if (std::regex_match(line, match, typeLine)) {
            EXPECT_FALSE(scrape.types.contains(match[1])) << "two TYPE lines: " << line;
            scrape.types[match[1]] = match[2];
            continue;
        }
        if (!std::regex_match(line, match, sampleLine)) {
            ADD_FAILURE() << "not a Prometheus line: \"" << line << "\"";
            continue;
        }
        const std::string name = match[1];
        // A sample belongs to a family declared before it (histograms add suffixes).
        std::string family = name;
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            if (!scrape.types.contains(family) && name.ends_with(suffix)) {
                family = name.substr(0, name.size() - std::strlen(suffix));
            }
        }
        EXPECT_TRUE(scrape.types.contains(family)) << "no TYPE before " << line;
        const std::string key = name + (match[3].matched ? "{" + match[3].str() + "}" : "");
        EXPECT_FALSE(scrape.samples.contains(key)) << "repeated sample " << key;
        scrape.samples[key] = std::stod(match[5]);
    }
    return scrape;
}

std::uint16_t metricsPortFromLog(const std::string& output) {
    const auto start = linesWith(output, "start");
    if (start.empty()) return 0;
    const auto metrics = start[0].at("metrics");
    return static_cast<std::uint16_t>(std::stoi(metrics.substr(metrics.rfind(':') + 1)));
}

TEST(RelayMetrics, AScrapeOverHttpParsesAndMovesWhileARoomStreams) {
    RelayProcess relay({"--metrics-listen", "127.0.0.1:0"});
    ASSERT_TRUE(relay.started()) << relay.output();
    ASSERT_TRUE(relay.awaitLog("start"));
    const auto metricsPort = metricsPortFromLog(relay.output());
    ASSERT_NE(metricsPort, 0) << relay.output();
    const std::string scrapeCommand =
        "curl -sS --fail --max-time 5 http://127.0.0.1:" + std::to_string(metricsPort) + "/metrics";

    const auto before = parsePrometheus(outputOf(scrapeCommand));
    const std::map<std::string, std::string> expectedTypes = {
        {"velmora_relay_rooms", "gauge"},
        {"velmora_relay_hosts", "gauge"},
        {"velmora_relay_listeners", "gauge"},
        {"velmora_relay_frames_in_total", "counter"},
        {"velmora_relay_frames_out_total", "counter"},
        {"velmora_relay_frames_dropped_total", "counter"},
        {"velmora_relay_bytes_in_total", "counter"},
        {"velmora_relay_bytes_out_total", "counter"},
        {"velmora_relay_bytes_dropped_total", "counter"},
        {"velmora_relay_listeners_dropped_total", "counter"},
        {"velmora_relay_refusals_total", "counter"},
        {"velmora_relay_bus_reconnects_total", "counter"},
        {"velmora_relay_fanout_latency_seconds", "histogram"},
    };
    for (const auto& [name, type] : expectedTypes) {
        EXPECT_EQ(before.types.count(name) ? before.types.at(name) : "missing", type) << name;
    }
    EXPECT_EQ(before.at("velmora_relay_rooms"), 0);
    EXPECT_EQ(before.at("velmora_relay_frames_in_total"), 0);

    TestHost host(relay.url());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(relay.url("/listen"));
    ASSERT_TRUE(listener.join(host.roomCode));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
    constexpr int frames = 20;
    for (int i = 1; i <= frames; ++i) {
        ASSERT_TRUE(host.sendFrame(testFrame(static_cast<std::uint32_t>(i))));
        ASSERT_EQ(listener.nextFrame(), testFrame(static_cast<std::uint32_t>(i)));
    }
    TestListener guess(relay.url("/listen"));
    ASSERT_TRUE(guess.join("ZZZZZ9"));
    ASSERT_TRUE(waitForEnd(guess.client(), 5s));

    // The last frame's write may complete just after the listener read it.
    Scrape after;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    do {
        after = parsePrometheus(outputOf(scrapeCommand));
    } while ((after.samples["velmora_relay_fanout_latency_seconds_count"] < frames ||
              after.samples["velmora_relay_frames_out_total"] < frames) &&
             std::chrono::steady_clock::now() < deadline);
    const double frameBytes = static_cast<double>(testFrame(1).size());
    EXPECT_EQ(after.at("velmora_relay_rooms"), 1);
    EXPECT_EQ(after.at("velmora_relay_hosts"), 1);
    EXPECT_EQ(after.at("velmora_relay_listeners"), 1);
    EXPECT_EQ(after.at("velmora_relay_frames_in_total"), frames);
    EXPECT_EQ(after.at("velmora_relay_frames_out_total"), frames);
    EXPECT_EQ(after.at("velmora_relay_bytes_in_total"), frames * frameBytes);
    EXPECT_EQ(after.at("velmora_relay_bytes_out_total"), frames * frameBytes);
    EXPECT_EQ(after.at("velmora_relay_refusals_total{reason=\"join-not-found\"}"), 1);
    EXPECT_EQ(after.at("velmora_relay_refusals_total{reason=\"room-limit\"}"), 0);
    // The histogram: cumulative buckets, the unbounded one equal to the count.
    const std::string latency = "velmora_relay_fanout_latency_seconds";
    EXPECT_EQ(after.at(latency + "_count"), frames);
    EXPECT_EQ(after.at(latency + "_bucket{le=\"+Inf\"}"), frames);
    double previous = 0;
    const std::vector<std::string> bounds = {"0.0001", "0.00025", "0.0005", "0.001", "0.0025",
                                             "0.005",  "0.01",    "0.025",  "0.05",  "0.1",
                                             "0.25",   "1",       "+Inf"};
    for (const auto& bound : bounds) {
        const double value = after.at(latency + "_bucket{le=\"" + bound + "\"}");
        EXPECT_GE(value, previous) << bound;
        previous = value;
    }
    EXPECT_GT(after.at(latency + "_sum"), 0);

    // Only the metrics address serves them; it serves nothing else.
    const auto onRelayPort = get(relay.port(), "/metrics");
    ASSERT_TRUE(onRelayPort);
    EXPECT_EQ(onRelayPort->result(), http::status::not_found);
    const auto elsewhere = get(metricsPort, "/join");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->result(), http::status::not_found);
}

// Readiness, drain and systemd's notifications.

/// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
public:
    NotifySocket() {
        path_ =
            (fs::temp_directory_path() / ("velmora-notify-" + std::to_string(::getpid()))).string();
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ADD_FAILURE() << "cannot bind " << path_;
        }
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    const std::string& path() const { return path_; }
    /// The next datagram, or empty after 10 s.
    std::string next() {
        char buffer[512];
        const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(RelayDrain, SigtermKeepsTheRoomStreamingUntilItsHostLeavesWhileReadyzSaysDraining) {
    NotifySocket notify;
    RelayProcess relay({"--drain-timeout-ms", "60000"}, {"NOTIFY_SOCKET=" + notify.path()});
    ASSERT_TRUE(relay.started()) << relay.output();
    EXPECT_EQ(notify.next(), "READY=1");
    const auto ready = get(relay.port(), "/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->result(), http::status::ok);
    EXPECT_EQ(ready->body(), "ready\n");

    TestHost host(relay.url());
    ASSERT_TRUE(host.createRoom());
    TestListener listener(relay.url("/listen"));
    ASSERT_TRUE(listener.join(host.roomCode));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));

    relay.child().signal(SIGTERM);
    EXPECT_EQ(notify.next(), "STOPPING=1");
    ASSERT_TRUE(relay.awaitLog("draining")) << relay.output();
    const auto draining = get(relay.port(), "/readyz");
    ASSERT_TRUE(draining);
    EXPECT_EQ(draining->result(), http::status::service_unavailable);
    EXPECT_EQ(draining->body(), "draining\n");
    const auto health = get(relay.port(), "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(nlohmann::json::parse(health->body())["status"], "draining");

    // No one new gets in; the room goes on.
    TestListener late(relay.url("/listen"));
    EXPECT_FALSE(late.join(host.roomCode));
    TestHost newHost(relay.url());
    EXPECT_FALSE(newHost.createRoom());
    for (std::uint32_t sequence = 1; sequence <= 10; ++sequence) {
        ASSERT_TRUE(host.sendFrame(testFrame(sequence)));
        EXPECT_EQ(listener.nextFrame(), testFrame(sequence)) << sequence;
    }
    EXPECT_FALSE(relay.child().waitExit(200ms)) << relay.output();

    ASSERT_TRUE(host.sendJson(clientMessage("LEAVE", {{"reason", "user"}})));
    const auto ended = listener.next("SESSION_ENDED");
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["payload"]["reason"], "host-ended");
    EXPECT_EQ(relay.child().exitCode(20s), 0) << relay.output();
    ASSERT_TRUE(relay.child().readToEnd());
    const auto drained = linesWith(relay.child().output(), "drained");
    ASSERT_EQ(drained.size(), 1u) << relay.child().output();
    EXPECT_EQ(drained[0].at("reason"), "no-hosts");
    std::map<std::string, std::string> refusals;
    for (auto& line : linesWith(relay.child().output(), "refusals")) {
        refusals[line["reason"]] = line["count"];
    }
    EXPECT_EQ(refusals["draining"], "2") << relay.child().output();
}

TEST(RelayDrain, TheTimeoutEndsADrainAndASecondSignalEndsItAtOnce) {
    struct Case {
        std::string name;
        std::string drainTimeoutMs;
        int secondSignal;     // 0: none
        std::string endedBy;  // the "drained" line's reason, or "" when a signal cut it short
    };
    const Case cases[] = {
        {"timeout", "1500", 0, "timeout"},
        {"second SIGTERM", "600000", SIGTERM, ""},
        {"then SIGINT", "600000", SIGINT, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess relay({"--drain-timeout-ms", c.drainTimeoutMs});
        ASSERT_TRUE(relay.started()) << relay.output();
        TestHost host(relay.url());
        ASSERT_TRUE(host.createRoom());
        relay.child().signal(SIGTERM);
        ASSERT_TRUE(relay.awaitLog("draining")) << relay.output();
        if (c.secondSignal != 0) relay.child().signal(c.secondSignal);
        bool closeFrame = false;
        EXPECT_TRUE(waitForEnd(host.client(), 15s, &closeFrame));
        EXPECT_TRUE(closeFrame);
        EXPECT_EQ(relay.child().exitCode(15s), 0);
        ASSERT_TRUE(relay.child().readToEnd());
        const auto drained = linesWith(relay.child().output(), "drained");
        if (c.endedBy.empty()) {
            EXPECT_TRUE(drained.empty()) << relay.child().output();
            EXPECT_EQ(linesWith(relay.child().output(), "stop requested").size(), 1u);
        } else {
            ASSERT_EQ(drained.size(), 1u) << relay.child().output();
            EXPECT_EQ(drained[0].at("reason"), c.endedBy);
        }
    }
}

TEST(RelayDrain, InAClusterTheHostIsSentOnAtOnceAndResumesItsRoomOnAnotherRelay) {
    NatsTestServer nats;
    ASSERT_TRUE(nats.running());
    RelayProcess draining(
        {"--cluster", nats.url(), "--node-name", "draining", "--drain-timeout-ms", "600000"});
    RelayProcess staying({"--cluster", nats.url(), "--node-name", "staying"});
    ASSERT_TRUE(draining.started()) << draining.output();
    ASSERT_TRUE(staying.started()) << staying.output();
    TestHost host(draining.url());
    ASSERT_TRUE(host.createRoom());

    draining.child().signal(SIGTERM);
    bool closeFrame = false;
    EXPECT_TRUE(waitForEnd(host.client(), 10s, &closeFrame));
    EXPECT_TRUE(closeFrame);
    // With its only host gone the drain is over long before its time limit.
    EXPECT_EQ(draining.child().exitCode(20s), 0) << draining.output();
    ASSERT_TRUE(draining.child().readToEnd());
    const auto drained = linesWith(draining.child().output(), "drained");
    ASSERT_EQ(drained.size(), 1u) << draining.child().output();
    EXPECT_EQ(drained[0].at("reason"), "no-hosts");

    TestHost resumed(staying.url());
    const auto state = resumed.resume(host.resumeToken, host.roomCode);
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["type"], "ROOM_STATE") << state->dump();
    EXPECT_EQ((*state)["payload"]["room"]["id"], host.roomId);
    ASSERT_TRUE(staying.awaitLog("room taken over")) << staying.output();
}

// Secrets kept out of argv.

TEST(RelayClusterSecrets, CredentialsComeFromAFileOrTheEnvironmentNeverFromArgv) {
    const fs::path base =
        fs::temp_directory_path() / ("velmora-relay-secrets-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    const std::uint16_t natsPort = freePort();
    TestChild nats(
        {"/usr/sbin/nats-server", "-js", "-a", "127.0.0.1", "-p", std::to_string(natsPort), "-sd",
         (base / "nats").string(), "--user", "relay", "--pass", "s3cret-pw"},
        {.onlyStandardStreams = true});
    ASSERT_TRUE(nats.readUntil("Server is ready", 15s)) << nats.output();
    const std::string natsURL = "nats://127.0.0.1:" + std::to_string(natsPort);

    auto credentials = [&](const std::string& name, const std::string& text, mode_t mode) {
        const auto path = base / name;
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path.string();
    };
    const auto good = credentials("good", "relay:s3cret-pw\n", 0600);
    const auto wrong = credentials("wrong", "relay:not-it\n", 0640);
    const auto open = credentials("open", "relay:s3cret-pw\n", 0644);
    const auto twoLines = credentials("two", "relay:s3cret-pw\nmore\n", 0600);

    struct Case {
        std::string name;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int exitCode;        // -1: starts and serves
        std::string output;  // the start of its one line, when it does not start
    };
    const Case cases[] = {
        {"file", {"--cluster", natsURL, "--cluster-credentials", good}, {}, -1, ""},
        {"NATS_URL with the password",
         {"--node-name", "env-relay"},
         {"NATS_URL=nats://relay:s3cret-pw@127.0.0.1:" + std::to_string(natsPort)},
         -1,
         ""},
        {"NATS_URL and a file", {"--cluster-credentials", good}, {"NATS_URL=" + natsURL}, -1, ""},
        {"wrong password",
         {"--cluster", natsURL, "--cluster-credentials", wrong},
         {},
         1,
         "velmora-relay: cannot reach the cluster at nats://…@127.0.0.1:"},
        {"readable by everyone",
         {"--cluster", natsURL, "--cluster-credentials", open},
         {},
         2,
         "velmora-relay: the cluster credentials " + open +
             " can be read by every user of this machine: chmod o-r it (or 600) first\n"},
        {"two lines",
         {"--cluster", natsURL, "--cluster-credentials", twoLines},
         {},
         2,
         "velmora-relay: the cluster credentials " + twoLines +
             " must be one line: USER:PASSWORD or a token\n"},
        {"missing file",
         {"--cluster", natsURL, "--cluster-credentials", (base / "none").string()},
         {},
         2,
         "velmora-relay: cannot read the cluster credentials " + (base / "none").string() +
             ": No such file or directory\n"},
        {"no cluster",
         {"--cluster-credentials", good},
         {"NATS_URL="},
         2,
         "velmora-relay: --cluster-credentials is for a relay in a cluster: add --cluster\n"},
        {"NATS_URL that is no URL",
         {},
         {"NATS_URL=127.0.0.1:4222"},
         2,
         "velmora-relay: NATS_URL must be nats://HOST:PORT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayProcess relay(c.arguments, c.environment);
        if (c.exitCode < 0) {
            ASSERT_TRUE(relay.started()) << relay.output();
            ASSERT_TRUE(relay.awaitLog("start"));
            EXPECT_EQ(linesWith(relay.output(), "start")[0]["cluster"], "on");
            const auto health = get(relay.port(), "/healthz");
            ASSERT_TRUE(health);
            EXPECT_EQ(nlohmann::json::parse(health->body())["cluster"], "connected");
            relay.child().signal(SIGINT);
            ASSERT_TRUE(relay.child().readToEnd());
        } else {
            EXPECT_FALSE(relay.started());
            ASSERT_TRUE(relay.child().readToEnd());
            EXPECT_EQ(relay.child().exitCode(), c.exitCode) << relay.child().output();
            EXPECT_TRUE(relay.child().output().starts_with(c.output)) << relay.child().output();
        }
        EXPECT_EQ(relay.child().output().find("s3cret-pw"), std::string::npos)
            << relay.child().output();
    }
    nats.signal(SIGTERM);
    nats.waitExit();
    fs::remove_all(base);
}

// Certificate reload.

/// The SHA-256 fingerprint of a PEM certificate file, or of the one a TLS server on `port`
/// presents, as openssl prints it.
std::string fingerprintOfFile(const fs::path& file) {
    return outputOf("openssl x509 -noout -fingerprint -sha256 -in " + file.string());
}
std::string fingerprintServedOn(std::uint16_t port) {
    return outputOf("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
}

TEST(RelayCertificateReload, SighupServesTheNewCertificateWhileARoomKeepsStreaming) {
    const fs::path base =
        fs::temp_directory_path() / ("velmora-relay-reload-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    auto makeCertificate = [&](const std::string& name) {
        const auto command =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
            "-nodes -days 2 -subj /CN=" +
            name + " -addext subjectAltName=IP:127.0.0.1 -keyout " +
            (base / (name + ".key")).string() + " -out " + (base / (name + ".pem")).string() +
            " 2>/dev/null";
        return std::system(command.c_str()) == 0;
    };
    ASSERT_TRUE(makeCertificate("first"));
    ASSERT_TRUE(makeCertificate("second"));
    const auto readFile = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    fs::copy_file(base / "first.pem", base / "cert.pem");
    fs::copy_file(base / "first.key", base / "key.pem");

    RelayProcess relay(
        {"--tls-cert", (base / "cert.pem").string(), "--tls-key", (base / "key.pem").string()});
    ASSERT_TRUE(relay.started()) << relay.output();
    const auto first = fingerprintOfFile(base / "first.pem");
    const auto second = fingerprintOfFile(base / "second.pem");
    ASSERT_FALSE(first.empty());
    ASSERT_NE(first, second);
    EXPECT_EQ(fingerprintServedOn(relay.port()), first);

    WebSocketOptions trustFirst;
    trustFirst.testTrustAnchorsPem = readFile(base / "first.pem");
    const std::string secure = "wss://127.0.0.1:" + std::to_string(relay.port());
    TestHost host(secure, trustFirst);
    ASSERT_TRUE(host.createRoom());
    TestListener listener(secure + "/listen", trustFirst);
    ASSERT_TRUE(listener.join(host.roomCode));
    ASSERT_TRUE(host.next("PARTICIPANT_UPDATE"));
    std::uint32_t sequence = 0;
    auto streams = [&] {
        for (int i = 0; i < 10; ++i) {
            ++sequence;
            if (!host.sendFrame(testFrame(sequence))) return false;
            if (listener.nextFrame() != testFrame(sequence)) return false;
        }
        return true;
    };
    ASSERT_TRUE(streams());

    // A renewal: the files are replaced and the relay told.
    fs::copy_file(base / "second.pem", base / "cert.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(base / "second.key", base / "key.pem", fs::copy_options::overwrite_existing);
    relay.child().signal(SIGHUP);
    ASSERT_TRUE(relay.awaitLog("certificate reloaded")) << relay.output();
    EXPECT_EQ(fingerprintServedOn(relay.port()), second);
    EXPECT_TRUE(streams()) << "the room stopped at frame " << sequence;
    WebSocketOptions trustSecond;
    trustSecond.testTrustAnchorsPem = readFile(base / "second.pem");
    TestListener newcomer(secure + "/listen", trustSecond);
    const auto joined = newcomer.join(host.roomCode);
    ASSERT_TRUE(joined);
    EXPECT_EQ((*joined)["type"], "ROOM_STATE");

    // A key that does not match: the relay says so and keeps serving the last good pair.
    fs::copy_file(base / "first.key", base / "key.pem", fs::copy_options::overwrite_existing);
    relay.child().signal(SIGHUP);
    ASSERT_TRUE(relay.awaitLog("certificate not reloaded")) << relay.output();
    EXPECT_EQ(fingerprintServedOn(relay.port()), second);
    EXPECT_TRUE(streams()) << "the room stopped at frame " << sequence;

    relay.child().signal(SIGINT);
    EXPECT_EQ(relay.child().exitCode(), 0);
    fs::remove_all(base);
}

// The systemd unit the package installs.

TEST(RelaySystemdUnit, SystemdFindsNothingWrongAndRatesItsHardeningOK) {
    const fs::path unit = fs::path(VELMORA_SOURCE_DIR) / "packaging" / "velmora-relay.service";
    const fs::path base =
        fs::temp_directory_path() / ("velmora-relay-unit-" + std::to_string(::getpid()));
    fs::remove_all(base);
    fs::create_directories(base);
    // verify wants the program the unit starts to exist: this build's stands in for
    // /usr/bin/velmora-relay.
    std::ifstream in(unit);
    std::string text(std::istreambuf_iterator<char>(in), {});
    const std::string installed = "ExecStart=/usr/bin/velmora-relay ";
    const auto at = text.find(installed);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, installed.size(), "ExecStart=" + relayPath + " ");
    const auto copy = base / "velmora-relay.service";
    std::ofstream(copy) << text;

    // verify reports problems on its output but exits 0 for most of them: any line is one.
    EXPECT_EQ(outputOf("systemd-analyze verify --man=no " + copy.string() + " 2>&1; echo rc=$?"),
              "rc=0\n");
    const auto security =
        outputOf("systemd-analyze security --offline=yes --no-pager " + copy.string() + " 2>&1");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(security, match,
                                  std::regex(R"(Overall exposure level for [^:]+: ([0-9.]+))")))
        << security;
    EXPECT_LE(std::stod(match[1]), 2.5) << security;
    for (const char* line : {"Type=notify", "DynamicUser=yes", "ProtectSystem=strict",
                             "NoNewPrivileges=yes", "LimitNOFILE="}) {
        EXPECT_NE(text.find(std::string("\n") + line), std::string::npos) << line;
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace velmora::test
