// The relay's fan-out under load: `velmora-relay` in a process of its own, one host streaming
// 48 kHz stereo 20 ms frames in real time, and N listeners on loopback, all driven by this
// program's own client on one thread. Reports, per listener count: the relay's CPU (a share of
// one core), the host-send → listener-receive latency p50/p99/max, the relay's resident memory
// per listener, and frames lost by listeners.
//
//   velmora_bench_relay_fanout [--relay PATH] [--seconds S] [N ...]   (default: 200 1000)
//
// The send time travels in each frame's play-at field, so a listener's latency is read from
// the frame itself on the one monotonic clock of this machine.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <spawn.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/MonotonicClock.hpp"
#include "relay/AudioFrame.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Socket = websocket::stream<beast::tcp_stream>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct Listener {
    std::vector<double> latencies;
    std::uint32_t firstSequence = 0;
    std::uint32_t lastSequence = 0;
    std::uint64_t frames = 0;
    std::atomic<bool> joined{false};
};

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

asio::awaitable<void> listen(std::uint16_t port, std::string code, Listener& state) {
    auto socket = co_await connect(port, "/listen");
    if (!socket) co_return;
    socket->text(true);
    // Built outside the co_await: GCC 12 cannot keep a braced list alive across a suspension.
    nlohmann::json payload;
    payload["code"] = code;
    const std::string join = envelope("JOIN_ROOM", payload);
    co_await socket->async_write(asio::buffer(join), tuple);
    const auto answer = co_await readText(*socket);
    if (answer.find("ROOM_STATE") == std::string::npos) co_return;
    state.joined = true;
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [error, n] = co_await socket->async_read(buffer, tuple);
        if (error) break;
        if (socket->got_text()) continue;
        const double now = velmora::monotonicUptimeMs();
        const auto data = buffer.cdata();
        const auto header = velmora::readAudioFrameHeader(
            {static_cast<const std::uint8_t*>(data.data()), data.size()});
        if (!header) continue;
        if (state.frames == 0) state.firstSequence = header->sequence;
        state.lastSequence = header->sequence;
        ++state.frames;
        state.latencies.push_back(now - header->playAtMs);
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
    const std::vector<std::uint8_t> pcm(960 * 2 * 2, 0);
    const auto start = std::chrono::steady_clock::now();
    host.socket->binary(true);
    for (std::uint32_t sequence = 0; velmora::monotonicUptimeMs() < until; ++sequence) {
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
    double cpuSeconds = 0.0;
    long residentKB = 0;
};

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
    figures.cpuSeconds = (std::stod(fields[11]) + std::stod(fields[12])) / ticks;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) figures.residentKB = std::stol(line.substr(6));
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

void runScenario(const std::string& relayPath, std::size_t listenerCount, double seconds) {
    const std::uint16_t port = 18787;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string perAddress = std::to_string(listenerCount + 16);
    std::vector<std::string> arguments = {relayPath,     "--listen",
                                          address,       "--max-connections-per-address",
                                          perAddress,    "--max-listeners-per-room",
                                          perAddress,    "--web-root",
                                          "/nonexistent"};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t relay = 0;
    if (posix_spawn(&relay, relayPath.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", relayPath.c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The host has a thread of its own so that its frames leave on time however busy the
    // listeners' two threads are.
    asio::io_context hostIo;
    asio::io_context listenerIo;
    auto work = asio::make_work_guard(listenerIo);
    Host host;
    asio::co_spawn(hostIo, openRoom(port, host), asio::detached);
    hostIo.run();
    hostIo.restart();
    if (host.code.empty()) {
        std::fprintf(stderr, "no room\n");
        kill(relay, SIGTERM);
        waitpid(relay, nullptr, 0);
        return;
    }
    const auto withRoom = figuresOf(relay);
    std::vector<Listener> listeners(listenerCount);
    for (auto& listener : listeners) {
        asio::co_spawn(listenerIo, listen(port, host.code, listener), asio::detached);
    }
    std::vector<std::thread> listenerThreads;
    for (int i = 0; i < 2; ++i) listenerThreads.emplace_back([&listenerIo] { listenerIo.run(); });
    asio::co_spawn(hostIo, drainHost(host), asio::detached);
    // Let every listener join before the measured span starts.
    const double joinUntil = velmora::monotonicUptimeMs() + 2000.0 + listenerCount * 2.0;
    while (velmora::monotonicUptimeMs() < joinUntil) hostIo.run_for(std::chrono::milliseconds(50));
    std::size_t joined = 0;
    for (auto& listener : listeners) joined += listener.joined ? 1 : 0;

    const auto before = figuresOf(relay);
    const auto clientBefore = figuresOf(getpid());
    const double start = velmora::monotonicUptimeMs();
    std::uint32_t sent = 0;
    asio::co_spawn(hostIo, stream(host, start + seconds * 1000.0, sent), asio::detached);
    while (velmora::monotonicUptimeMs() < start + seconds * 1000.0 + 500.0) {
        hostIo.run_for(std::chrono::milliseconds(50));
    }
    const auto after = figuresOf(relay);
    const auto clientAfter = figuresOf(getpid());
    const double wall = (velmora::monotonicUptimeMs() - start) / 1000.0;
    kill(relay, SIGTERM);
    hostIo.run_for(std::chrono::seconds(1));
    work.reset();
    listenerIo.stop();
    for (auto& thread : listenerThreads) thread.join();
    waitpid(relay, nullptr, 0);

    std::vector<double> latencies;
    std::uint64_t lost = 0;
    for (auto& listener : listeners) {
        if (!listener.joined) continue;
        latencies.insert(latencies.end(), listener.latencies.begin(), listener.latencies.end());
        lost += sent - listener.frames;
    }

    const double maximum =
        latencies.empty() ? 0.0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf(
        "listeners %zu (joined %zu): relay CPU %.1f %% of a core, latency p50 %.2f ms p99 %.2f ms "
        "max %.2f ms, memory %.1f KB per listener (RSS %ld KB with the room, %ld KB streaming), "
        "frames sent %u, lost %llu; load client CPU %.1f %% of a core\n",
        listenerCount, joined, 100.0 * (after.cpuSeconds - before.cpuSeconds) / wall,
        percentile(latencies, 0.5), percentile(latencies, 0.99), maximum,
        joined ? static_cast<double>(after.residentKB - withRoom.residentKB) / joined : 0.0,
        withRoom.residentKB, after.residentKB, sent, static_cast<unsigned long long>(lost),
        100.0 * (clientAfter.cpuSeconds - clientBefore.cpuSeconds) / wall);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string relayPath = VELMORA_RELAY_EXECUTABLE;
    double seconds = 20.0;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--relay" && i + 1 < argc) {
            relayPath = argv[++i];
        } else if (argument == "--seconds" && i + 1 < argc) {
            seconds = std::stod(argv[++i]);
        } else {
            counts.push_back(std::stoul(argument));
        }
    }
    if (counts.empty()) counts = {200, 1000};
    for (auto count : counts) runScenario(relayPath, count, seconds);
    return 0;
}
