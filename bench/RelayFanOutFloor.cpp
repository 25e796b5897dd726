// The least any relay must do to fan a frame out, as a yardstick for velmora-relay's figures:
// the same host and listener conversation, cut to its bones. After the WebSocket handshakes
// each audio frame is framed once and written to every listener with one non-blocking send(),
// in a plain loop on the thread that read it: no queues, no strands, no limits, no checks. What
// velmora_bench_relay_fanout measures against this program is what loopback TCP costs on the
// machine, which no relay can beat.
//
//   velmora_bench_relay_fanout --floor [N ...]
//
// It accepts the relay's command line and ignores all but --listen. Good for a benchmark only:
// a listener whose socket is full loses the frame and is cut (counted on stderr at the end).
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using WebSocket = websocket::stream<tcp::socket>;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

const std::string roomCode = "FLOOR0";

std::string reply(const std::string& type, const std::string& payload) {
    return R"({"v":1,"id":"floor","type":")" + type + R"(","sentAt":0,"payload":)" + payload + "}";
}

/// A participant as ROOM_STATE lists it, with an id as long as the relay's.
std::string participant(std::size_t index, const char* role) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", index);
    return std::string(R"({"id":")") + id + R"(","role":")" + role +
           R"(","connectionStatus":"connected"})";
}

/// What the host and every listener get on arriving: the room's code and everyone in it, as
/// the relay lists them. The list is not there for its content: a listener's first message
/// grows with the room, and how large it was shapes the listener's TCP receive state (its
/// window and when it acknowledges), which decides how often the load client sleeps and
/// acknowledges for the rest of the run. A floor that sent less would be measured against a
/// different TCP conversation than the relay's.
std::string roomState(std::size_t listeners) {
    std::string participants = participant(0, "host");
    for (std::size_t i = 1; i <= listeners; ++i) participants += "," + participant(i, "listener");
    return reply("ROOM_STATE", R"({"room":{"code":")" + roomCode + R"("},"participants":[)" +
                                   participants + "]}");
}

struct Floor {
    /// Listeners' sockets, written straight to; their WebSocket streams stay with their
    /// coroutines, which only read.
    std::vector<int> listeners;
    std::vector<std::uint8_t> framed;
    unsigned long long cut = 0;

    void fanOut(const std::uint8_t* payload, std::size_t size) {
        // A server frame: FIN + binary, then the length, unmasked.
        framed.clear();
        framed.push_back(0x82);
        if (size < 126) {
            framed.push_back(static_cast<std::uint8_t>(size));
        } else {
            framed.push_back(126);
            framed.push_back(static_cast<std::uint8_t>(size >> 8));
            framed.push_back(static_cast<std::uint8_t>(size));
        }
        framed.insert(framed.end(), payload, payload + size);
        for (int& fd : listeners) {
            if (fd < 0) continue;
            const ssize_t sent =
                ::send(fd, framed.data(), framed.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent != static_cast<ssize_t>(framed.size())) {
                // A part of a frame would break the stream: this listener is done.
                ::shutdown(fd, SHUT_RDWR);
                fd = -1;
                ++cut;
            }
        }
    }
};

asio::awaitable<void> serveHost(WebSocket ws, Floor& floor) {
    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        auto [error, bytes] = co_await ws.async_read(buffer, tuple);
        if (error) co_return;
        const auto data = buffer.cdata();
        if (!ws.got_text()) {
            floor.fanOut(static_cast<const std::uint8_t*>(data.data()), data.size());
            continue;
        }
        const std::string text(static_cast<const char*>(data.data()), data.size());
        std::string answer;
        if (text.find("\"HELLO\"") != std::string::npos) {
            answer = reply("WELCOME", R"({"protocolVersion":1})");
        } else if (text.find("\"CREATE_ROOM\"") != std::string::npos) {
            answer = roomState(0);
        } else {
            continue;
        }
        ws.text(true);
        auto [writeError, written] = co_await ws.async_write(asio::buffer(answer), tuple);
        if (writeError) co_return;
        ws.binary(true);
    }
}

asio::awaitable<void> serveListener(WebSocket ws, Floor& floor) {
    beast::flat_buffer buffer;
    {
        auto [error, bytes] = co_await ws.async_read(buffer, tuple);
        if (error) co_return;
    }
    ws.text(true);
    {
        // The relay lists the listener that joins too. Let go once written, as the relay does:
        // the last listeners' lists are about 90 KB each.
        const auto state = roomState(floor.listeners.size() + 1);
        auto [error, written] = co_await ws.async_write(asio::buffer(state), tuple);
        if (error) co_return;
    }
    floor.listeners.push_back(ws.next_layer().native_handle());
    // Held open until the listener goes; nothing else is ever read or written through it.
    for (;;) {
        buffer.clear();
        auto [error, bytes] = co_await ws.async_read(buffer, tuple);
        if (error) break;
    }
    for (int& fd : floor.listeners) {
        if (fd == ws.next_layer().native_handle()) fd = -1;
    }
}

asio::awaitable<void> serve(tcp::socket socket, Floor& floor) {
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    auto [error, bytes] = co_await http::async_read(socket, buffer, request, tuple);
    if (error || !websocket::is_upgrade(request)) co_return;
    const bool listener = request.target().starts_with("/listen");
    WebSocket ws(std::move(socket));
    ws.set_option(websocket::permessage_deflate{});
    ws.auto_fragment(false);
    auto [acceptError] = co_await ws.async_accept(request, tuple);
    if (acceptError) co_return;
    if (listener) {
        co_await serveListener(std::move(ws), floor);
    } else {
        co_await serveHost(std::move(ws), floor);
    }
}

asio::awaitable<void> acceptAll(tcp::acceptor& acceptor, Floor& floor) {
    for (;;) {
        auto [error, socket] = co_await acceptor.async_accept(tuple);
        if (error) co_return;
        asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), floor), asio::detached);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string listen = "127.0.0.1:8787";
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--listen") listen = argv[i + 1];
    }
    const auto colon = listen.rfind(':');
    asio::io_context io(1);
    Floor floor;
    tcp::acceptor acceptor(
        io, tcp::endpoint(asio::ip::make_address(listen.substr(0, colon)),
                          static_cast<unsigned short>(std::stoul(listen.substr(colon + 1)))));
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](auto, int) { io.stop(); });
    asio::co_spawn(io, acceptAll(acceptor, floor), asio::detached);
    std::printf("floor relay listening on %s\n", listen.c_str());
    std::fflush(stdout);
    io.run();
    std::fprintf(stderr, "floor relay: %llu listeners cut for a full socket\n", floor.cut);
    return 0;
}
