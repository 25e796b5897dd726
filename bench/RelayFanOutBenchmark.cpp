// The relay's fan-out under load: `velmora-relay` in a process of its own, one host streaming
// 48 kHz stereo 20 ms frames in real time, and N listeners on loopback driven by this program's
// own light client (RelayLoadListeners: raw sockets on a few epoll threads). Reports, per
// listener count: the relay's CPU (a share of one core, user and system), the host-send →
// listener-receive latency p50/p99/max, the relay's resident memory per listener, frames lost by
// listeners (every frame's sequence is checked), the relay's own drop counters, and this
// client's CPU, so that a client which cannot keep up shows as such.
//
//   velmora_bench_relay_fanout [--relay PATH]... [--floor] [--seconds S] [--client-threads T]
//                              [--relay-threads T] [--stalled K] [--repeat R]
//                              [--nodes K [--nats-server PATH]] [--opus | --opus-and-pcm]
//                              [--perf-stat EVENTS] [N ...] (default: 200 1000)
//
// --relay and --floor may be given together and --relay more than once: each round then runs
// every count against each of them in turn, so that programs compared with each other meet the
// same machine state (another program's load comes and goes within a round, not between runs).
// Each result line starts with the program it measured.
//
// With --opus the listeners join accepting Opus, so the relay encodes the room once and sends
// them its Opus packets; --opus-and-pcm runs every count with PCM listeners, then with Opus
// ones, in the same run. Each line then also gives the bytes a listener read per second
// (WebSocket framing included) and, for Opus, the relay's own encode time per frame (its
// /healthz counters). The host sends music-like audio (three drifting tones and a little
// noise), since Opus spends next to nothing on silence.
//
// With --floor (alone) the relay is velmora_bench_relay_floor, which writes each frame to every
// listener with a bare send() loop: the same figures then show what loopback TCP alone costs here.
//
// With --nodes K (K > 1) the relays form a cluster on a nats-server this program starts: the
// host streams to the first relay and the listeners are spread evenly over all K, so the
// figures per relay show the extra latency of the hop through the bus.
//
// One client thread is the default: on this kind of machine it reads a frame for about half the
// CPU that two threads take (more ready sockets per epoll_wait, fewer wake-ups), which leaves
// the relay more of the cores it is measured on.
//
// Every line gives the relay's context switches per second, summed over its threads
// (voluntary: it waited; involuntary: it was preempted while it could run), and this
// program's own. With --perf-stat
// EVENTS (a perf event list, e.g. context-switches,cpu-migrations,raw_syscalls:sys_enter)
// `perf stat` counts those events of the relay over the measured span, and each is given per
// second and per frame delivered.
//
// The send time travels in each frame's play-at field, so a listener's latency is read from
// the frame itself on the one monotonic clock of this machine. With --stalled K, K of the N
// listeners join and never read: the others must lose nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RelayLoadListeners.hpp"
#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioFrame.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

std::string envelope(const std::string& type, nlohmann::json payload) {
    return nlohmann::json{
        {"v", 1}, {"id", "bench"}, {"type", type}, {"sentAt", 0}, {"payload", payload}}
        .dump();
}

asio::awaitable<std::unique_ptr<Socket>> connect(std::uint16_t port, const std::string& path) {
    auto socket = std::make_unique<Socket>(co_await asio::this_coro::executor);
    auto [error] = co_await beast::get_lowest_layer(*socket).async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), tuple);
    if (error) co_return nullptr;
    beast::get_lowest_layer(*socket).socket().set_option(tcp::no_delay(true));
    auto [handshakeError] = co_await socket->async_handshake("127.0.0.1", path, tuple);
    if (handshakeError) co_return nullptr;
    co_return socket;
}

asio::awaitable<std::string> readText(Socket& socket) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [error, n] = co_await socket.async_read(buffer, tuple);
        if (error) co_return std::string();
        if (socket.got_text()) co_return beast::buffers_to_string(buffer.data());
        buffer.clear();
    }
}

struct Host {
    std::unique_ptr<Socket> socket;
    std::string code;
};

asio::awaitable<void> openRoom(std::uint16_t port, Host& host) {
    host.socket = co_await connect(port, "/");
    if (!host.socket) co_return;
    host.socket->text(true);
    co_await host.socket->async_write(asio::buffer(envelope("HELLO", nlohmann::json::object())),
                                      tuple);
    co_await readText(*host.socket);
    co_await host.socket->async_write(
        asio::buffer(envelope("CREATE_ROOM", nlohmann::json::object())), tuple);
    const auto state = nlohmann::json::parse(co_await readText(*host.socket), nullptr, false);
    if (state.is_object()) host.code = state["payload"]["room"]["code"];
}

// Sends real-time 20 ms frames from `start` until `until` (monotonic ms) on a fixed schedule,
// and keeps reading what the relay sends the host.
asio::awaitable<void> stream(Host& host, double until, std::uint32_t& sent) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::uint8_t> pcm(960 * 2 * 2, 0);
    std::uint32_t noise = 12345;
    const auto start = std::chrono::steady_clock::now();
    host.socket->binary(true);
    for (std::uint32_t sequence = 0; velmora::monotonicUptimeMs() < until; ++sequence) {
        for (std::size_t i = 0; i < 960; ++i) {
            const double t = (sequence * 960.0 + static_cast<double>(i)) / 48000.0;
            for (int c = 0; c < 2; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double value = 0.2 * std::sin(2 * M_PI * (220.0 + 20.0 * std::sin(t)) * t) +
                                     0.15 * std::sin(2 * M_PI * (660.0 + c * 3.0) * t) +
                                     0.1 * std::sin(2 * M_PI * 2750.0 * t * (1.0 + 0.01 * c)) +
                                     0.02 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
                const auto sample = static_cast<std::uint16_t>(
                    static_cast<std::int16_t>(std::lround(value * 32767.0)));
                pcm[i * 4 + c * 2] = static_cast<std::uint8_t>(sample & 0xff);
                pcm[i * 4 + c * 2 + 1] = static_cast<std::uint8_t>(sample >> 8);
            }
        }
        timer.expires_at(start + std::chrono::milliseconds(20) * sequence);
        co_await timer.async_wait(tuple);
        const auto frame = velmora::makeAudioFrame(sequence, 48000, 2, sequence * 960ll,
                                                   velmora::monotonicUptimeMs(), pcm);
        auto [error, n] = co_await host.socket->async_write(asio::buffer(frame), tuple);
        if (error) break;
        sent = sequence + 1;
    }
}

asio::awaitable<void> drainHost(Host& host) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [error, n] = co_await host.socket->async_read(buffer, tuple);
        if (error) break;
    }
}

struct ProcessFigures {
    double userSeconds = 0.0;
    double systemSeconds = 0.0;
    long residentKB = 0;
    /// Summed over the process's threads.
    long long voluntarySwitches = 0;
    long long involuntarySwitches = 0;
    double cpuSeconds() const { return userSeconds + systemSeconds; }
    long long switches() const { return voluntarySwitches + involuntarySwitches; }
};

/// The value of `key` ("name:") in a /proc status file; 0 when it is not there.
long long statusField(const std::string& path, std::string_view key) {
    std::ifstream status(path);
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
    }
    return 0;
}

ProcessFigures figuresOf(pid_t pid) {
    ProcessFigures figures;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    std::vector<std::string> fields;
    std::string field;
    for (char c : text.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // utime and stime are fields 14 and 15 of the whole line: 12 and 13 after the name.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    figures.userSeconds = std::stod(fields[11]) / ticks;
    figures.systemSeconds = std::stod(fields[12]) / ticks;
    const std::string proc = "/proc/" + std::to_string(pid);
    figures.residentKB = statusField(proc + "/status", "VmRSS:");
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", error)) {
        const auto status = task.path().string() + "/status";
        figures.voluntarySwitches += statusField(status, "voluntary_ctxt_switches:");
        figures.involuntarySwitches += statusField(status, "nonvoluntary_ctxt_switches:");
    }
    return figures;
}

double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0.0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at),
                     values.end());
    return values[at];
}

/// GET /healthz over a plain socket; null when the relay does not answer.
nlohmann::json relayHealth(std::uint16_t port) {
    const int fd = velmora::bench::connectToLoopback(port);
    if (fd < 0) return nullptr;
    const std::string request =
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    const auto body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return nullptr;
    return nlohmann::json::parse(answer.substr(body + 4), nullptr, false);
}

struct Settings {
    std::string relayPath = VELMORA_RELAY_EXECUTABLE;
    /// perf events counted over the measured span; empty: no perf.
    std::string perfEvents;
    std::string natsServerPath = "/usr/sbin/nats-server";
    unsigned nodes = 1;
    double seconds = 20.0;
    unsigned clientThreads = 1;
    unsigned relayThreads = 0;
    std::size_t stalled = 0;
    int repeat = 1;
    /// Whether listeners accept Opus, one run per entry.
    std::vector<bool> codecs = {false};
};

/// Starts a program; with `quiet` its output goes nowhere (the bus server's log would drown the
/// figures).
pid_t spawn(std::vector<std::string> arguments, bool quiet = false) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t child = 0;
    const int failed =
        posix_spawn(&child, arguments.front().c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        std::fprintf(stderr, "cannot start %s\n", arguments.front().c_str());
        return 0;
    }
    return child;
}

void stopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

constexpr std::uint16_t natsPort = 14222;

void runScenario(const Settings& settings, std::size_t listenerCount, bool opus) {
    const std::uint16_t port = 18787;
    const unsigned nodes = std::max(1u, settings.nodes);
    pid_t nats = 0;
    const std::string natsStore = "/tmp/velmora-bench-nats-" + std::to_string(getpid());
    if (nodes > 1) {
        nats = spawn({settings.natsServerPath, "-js", "-a", "127.0.0.1", "-p",
                      std::to_string(natsPort), "-sd", natsStore},
                     true);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    std::vector<pid_t> relays;
    for (unsigned node = 0; node < nodes; ++node) {
        const std::string perAddress = std::to_string(listenerCount + 16);
        std::vector<std::string> arguments = {settings.relayPath,
                                              "--listen",
                                              "127.0.0.1:" + std::to_string(port + node),
                                              "--max-connections-per-address",
                                              perAddress,
                                              "--max-listeners-per-room",
                                              perAddress,
                                              "--web-root",
                                              "/nonexistent"};
        if (settings.relayThreads > 0) {
            arguments.push_back("--threads");
            arguments.push_back(std::to_string(settings.relayThreads));
        }
        if (nodes > 1) {
            for (std::string extra :
                 {std::string("--cluster"), "nats://127.0.0.1:" + std::to_string(natsPort),
                  std::string("--node-name"), "bench-" + std::to_string(node)}) {
                arguments.push_back(extra);
            }
        }
        relays.push_back(spawn(arguments));
        if (relays.back() == 0) return;
    }
    const pid_t relay = relays.front();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The host's own context, run on this thread between the listeners' threads' reads.
    asio::io_context hostIo;
    Host host;
    asio::co_spawn(hostIo, openRoom(port, host), asio::detached);
    hostIo.run();
    hostIo.restart();
    if (host.code.empty()) {
        std::fprintf(stderr, "no room\n");
        for (const pid_t each : relays) stopProcess(each);
        stopProcess(nats);
        return;
    }
    const auto withRoom = figuresOf(relay);
    asio::co_spawn(hostIo, drainHost(host), asio::detached);
    std::atomic<bool> joining{true};
    std::thread hostDrain([&] {
        while (joining) hostIo.run_for(std::chrono::milliseconds(20));
    });
    // Listeners spread evenly over the relays; each relay's share has a client of its own.
    std::vector<std::unique_ptr<velmora::bench::LoadListeners>> groups;
    std::size_t joined = 0;
    for (unsigned node = 0; node < nodes; ++node) {
        const std::size_t share = listenerCount / nodes + (node < listenerCount % nodes ? 1 : 0);
        groups.push_back(std::make_unique<velmora::bench::LoadListeners>(
            static_cast<std::uint16_t>(port + node), host.code, share, settings.clientThreads,
            node == 0 ? settings.stalled : 0, opus));
        joined += groups.back()->joinAll();
    }
    velmora::bench::LoadListeners& listeners = *groups.front();
    joining = false;
    hostDrain.join();
    for (auto& group : groups) group->start();
    // Let the relay settle after the joins before the measured span starts.
    const double settleUntil = velmora::monotonicUptimeMs() + 1000.0;
    while (velmora::monotonicUptimeMs() < settleUntil)
        hostIo.run_for(std::chrono::milliseconds(50));

    std::vector<ProcessFigures> nodesBefore;
    for (const pid_t each : relays) nodesBefore.push_back(figuresOf(each));
    const auto natsBefore = nats ? figuresOf(nats) : ProcessFigures{};
    const std::string perfOutput = "/tmp/velmora-bench-perf-" + std::to_string(getpid());
    const pid_t perf = settings.perfEvents.empty()
                           ? 0
                           : spawn({"/usr/bin/perf", "stat", "-x", ",", "-o", perfOutput, "-e",
                                    settings.perfEvents, "-p", std::to_string(relay)},
                                   true);
    const auto before = figuresOf(relay);
    const auto clientBefore = figuresOf(getpid());
    const double start = velmora::monotonicUptimeMs();
    std::uint32_t sent = 0;
    asio::co_spawn(hostIo, stream(host, start + settings.seconds * 1000.0, sent), asio::detached);
    while (velmora::monotonicUptimeMs() < start + settings.seconds * 1000.0) {
        hostIo.run_for(std::chrono::milliseconds(50));
    }
    const auto after = figuresOf(relay);
    if (perf) {
        // perf stat writes its counts when interrupted.
        kill(perf, SIGINT);
        waitpid(perf, nullptr, 0);
    }
    std::vector<ProcessFigures> nodesAfter;
    for (const pid_t each : relays) nodesAfter.push_back(figuresOf(each));
    const auto natsAfter = nats ? figuresOf(nats) : ProcessFigures{};
    const auto clientAfter = figuresOf(getpid());
    const double wall = (velmora::monotonicUptimeMs() - start) / 1000.0;
    // Frames still on their way arrive; then the relay's own counts.
    const double drainUntil = velmora::monotonicUptimeMs() + 500.0;
    while (velmora::monotonicUptimeMs() < drainUntil) hostIo.run_for(std::chrono::milliseconds(50));
    const auto health = relayHealth(port);
    for (auto& group : groups) group->stop();
    for (const pid_t each : relays) kill(each, SIGINT);
    hostIo.run_for(std::chrono::seconds(1));
    for (const pid_t each : relays) waitpid(each, nullptr, 0);
    stopProcess(nats);
    if (nats) std::filesystem::remove_all(natsStore);

    if (nodes > 1) {
        for (unsigned node = 0; node < nodes; ++node) {
            auto part = groups[node]->totals(sent);
            std::printf(
                "  relay %u%s: %zu listeners, CPU %.1f %% of a core, latency p50 %.2f ms "
                "p99 %.2f ms, lost %llu, out of order %llu\n",
                node, node == 0 ? " (host's)" : "", part.joined,
                100.0 * (nodesAfter[node].cpuSeconds() - nodesBefore[node].cpuSeconds()) / wall,
                percentile(part.latenciesMs, 0.5), percentile(part.latenciesMs, 0.99),
                static_cast<unsigned long long>(part.gaps + part.missingAtEnd),
                static_cast<unsigned long long>(part.outOfOrder));
        }
        std::printf("  nats-server: CPU %.1f %% of a core\n",
                    100.0 * (natsAfter.cpuSeconds() - natsBefore.cpuSeconds()) / wall);
    }
    auto totals = listeners.totals(sent);
    for (std::size_t node = 1; node < groups.size(); ++node) {
        auto part = groups[node]->totals(sent);
        totals.latenciesMs.insert(totals.latenciesMs.end(), part.latenciesMs.begin(),
                                  part.latenciesMs.end());
        totals.frames += part.frames;
        totals.wireBytes += part.wireBytes;
        totals.gaps += part.gaps;
        totals.missingAtEnd += part.missingAtEnd;
        totals.outOfOrder += part.outOfOrder;
        totals.closedEarly += part.closedEarly;
        totals.silent += part.silent;
        totals.joined += part.joined;
    }
    auto& latencies = totals.latenciesMs;
    const std::uint64_t delivered = totals.frames;
    const double maximum =
        latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
    const double relayCpu = after.cpuSeconds() - before.cpuSeconds();
    const auto counter = [&health](const char* name) -> long long {
        return health.is_object() && health.contains(name) ? health[name].get<long long>() : -1;
    };
    const std::size_t reading = totals.joined - std::min(totals.joined, settings.stalled);
    std::printf(
        "%s: listeners %zu (joined %zu, stalled %zu): relay CPU %.1f %% of a core (user %.1f, "
        "system "
        "%.1f), %.2f us per frame delivered; latency p50 %.2f ms p99 %.2f ms p99.9 %.2f ms max "
        "%.2f ms; memory %.1f KB per listener (RSS %ld KB with the room, %ld KB streaming); "
        "frames sent %u, delivered %llu of %llu, lost %llu (gaps %llu, at end %llu), out of "
        "order %llu, reading listeners closed %zu, silent %zu; relay framesDropped %lld "
        "listenersDropped %lld; load client CPU %.1f %% of a core\n",
        std::filesystem::path(settings.relayPath).filename().c_str(), listenerCount, joined,
        settings.stalled, 100.0 * relayCpu / wall,
        100.0 * (after.userSeconds - before.userSeconds) / wall,
        100.0 * (after.systemSeconds - before.systemSeconds) / wall,
        delivered ? 1e6 * relayCpu / static_cast<double>(delivered) : 0.0,
        percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 0.999),
        maximum,
        joined ? static_cast<double>(after.residentKB - withRoom.residentKB) / joined : 0.0,
        withRoom.residentKB, after.residentKB, sent, static_cast<unsigned long long>(delivered),
        static_cast<unsigned long long>(sent) * reading,
        static_cast<unsigned long long>(totals.gaps + totals.missingAtEnd),
        static_cast<unsigned long long>(totals.gaps),
        static_cast<unsigned long long>(totals.missingAtEnd),
        static_cast<unsigned long long>(totals.outOfOrder), totals.closedEarly, totals.silent,
        counter("framesDropped"), counter("listenersDropped"),
        100.0 * (clientAfter.cpuSeconds() - clientBefore.cpuSeconds()) / wall);
    const long long encoded = counter("opusFramesEncoded");
    std::printf(
        "  %s: %.0f bytes per listener per second on the wire (%.0f a frame)",
        opus ? "Opus" : "PCM",
        delivered ? 50.0 * static_cast<double>(totals.wireBytes) / static_cast<double>(delivered)
                  : 0.0,
        delivered ? static_cast<double>(totals.wireBytes) / static_cast<double>(delivered) : 0.0);
    if (opus) {
        std::printf("; %lld frames encoded for the room, %.1f us each", encoded,
                    encoded > 0 ? static_cast<double>(counter("opusEncodeMicros")) /
                                      static_cast<double>(encoded)
                                : 0.0);
    }
    std::printf("\n");
    const auto perSecond = [wall](long long count) { return static_cast<double>(count) / wall; };
    std::printf("  context switches %.0f/s (voluntary %.0f, involuntary %.0f)",
                perSecond(after.switches() - before.switches()),
                perSecond(after.voluntarySwitches - before.voluntarySwitches),
                perSecond(after.involuntarySwitches - before.involuntarySwitches));
    // Each time a listener's reader sleeps, the relay's next send to it pays for waking it.
    std::printf(", load client's %.0f/s",
                perSecond(clientAfter.switches() - clientBefore.switches()));
    if (perf) {
        // One line per event: count,unit,name,...
        std::ifstream counts(perfOutput);
        std::string line;
        std::printf("; perf:");
        while (std::getline(counts, line)) {
            const auto comma = line.find(',');
            if (line.empty() || line[0] == '#' || comma == std::string::npos) continue;
            const auto nameAt = line.find(',', comma + 1);
            const auto nameEnd = line.find(',', nameAt + 1);
            if (nameAt == std::string::npos) continue;
            const std::string name = line.substr(nameAt + 1, nameEnd - nameAt - 1);
            char* end = nullptr;
            const double count = std::strtod(line.c_str(), &end);
            if (end == line.c_str()) {
                std::printf(" %s n/a", name.c_str());
                continue;
            }
            std::printf(" %s %.0f/s (%.3f per delivery)", name.c_str(), count / wall,
                        delivered ? count / static_cast<double>(delivered) : 0.0);
        }
        std::filesystem::remove(perfOutput);
    }
    std::printf("\n");
    std::fflush(stdout);
}

constexpr const char* usage =
    "usage: velmora_bench_relay_fanout [--relay PATH]... [--floor] [--seconds S]\n"
    "         [--client-threads T] [--relay-threads T] [--stalled K] [--repeat R]\n"
    "         [--nodes K [--nats-server PATH]] [--opus | --opus-and-pcm]\n"
    "         [--perf-stat EVENTS] [N ...] (listener counts; default: 200 1000)\n";

/// A whole number from the command line, or a sentence saying which argument is not one.
std::size_t countArgument(const std::string& text, const char* what) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || text.front() == '-') {
        throw std::invalid_argument(std::string(what) + " must be a whole number, not \"" + text +
                                    "\"");
    }
    return value;
}

/// --seconds: a positive number of seconds.
double secondsArgument(const std::string& text) {
    std::size_t used = 0;
    double value = 0.0;
    try {
        value = std::stod(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !(value > 0.0)) {
        throw std::invalid_argument("--seconds must be a positive number, not \"" + text + "\"");
    }
    return value;
}

struct Run {
    Settings settings;
    std::vector<std::string> relays;
    std::vector<std::size_t> counts;
};

/// The run the command line asks for; false for --help. Throws std::invalid_argument, saying
/// which argument is wrong.
bool parseArguments(int argc, char** argv, Run& run) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--relay" && hasValue) {
            run.relays.push_back(argv[++i]);
        } else if (argument == "--floor") {
            run.relays.push_back(VELMORA_RELAY_FLOOR_EXECUTABLE);
        } else if (argument == "--perf-stat" && hasValue) {
            run.settings.perfEvents = argv[++i];
        } else if (argument == "--seconds" && hasValue) {
            run.settings.seconds = secondsArgument(argv[++i]);
        } else if (argument == "--client-threads" && hasValue) {
            run.settings.clientThreads =
                static_cast<unsigned>(countArgument(argv[++i], "--client-threads"));
        } else if (argument == "--relay-threads" && hasValue) {
            run.settings.relayThreads =
                static_cast<unsigned>(countArgument(argv[++i], "--relay-threads"));
        } else if (argument == "--stalled" && hasValue) {
            run.settings.stalled = countArgument(argv[++i], "--stalled");
        } else if (argument == "--nodes" && hasValue) {
            run.settings.nodes = static_cast<unsigned>(countArgument(argv[++i], "--nodes"));
        } else if (argument == "--nats-server" && hasValue) {
            run.settings.natsServerPath = argv[++i];
        } else if (argument == "--opus") {
            run.settings.codecs = {true};
        } else if (argument == "--opus-and-pcm") {
            run.settings.codecs = {false, true};
        } else if (argument == "--repeat" && hasValue) {
            run.settings.repeat = static_cast<int>(countArgument(argv[++i], "--repeat"));
        } else if (argument == "--help") {
            return false;
        } else {
            run.counts.push_back(countArgument(argument, "a listener count"));
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Run parsed;
    try {
        if (!parseArguments(argc, argv, parsed)) {
            std::fputs(usage, stdout);
            return 0;
        }
    } catch (const std::invalid_argument& error) {
        std::fprintf(stderr, "velmora_bench_relay_fanout: %s\n%s", error.what(), usage);
        return 2;
    }
    auto& [settings, relays, counts] = parsed;
    if (counts.empty()) counts = {200, 1000};
    if (relays.empty()) relays.push_back(settings.relayPath);
    for (int run = 0; run < settings.repeat; ++run) {
        for (auto count : counts) {
            for (const bool opus : settings.codecs) {
                for (const auto& relay : relays) {
                    settings.relayPath = relay;
                    runScenario(settings, count, opus);
                }
            }
        }
    }
    return 0;
}
