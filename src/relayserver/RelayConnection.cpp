#include "relayserver/RelayConnection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/clock/MonotonicClock.hpp"
#include "relayserver/ClientLink.hpp"
#include "relayserver/RelayLog.hpp"
#include "relayserver/RoomDirectory.hpp"
#include "relayserver/WebRoot.hpp"
#include "relayserver/WebSocketFrames.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

constexpr auto tuple = asio::as_tuple(use_awaitable);
constexpr std::uint16_t goingAway = 1001;
/// RFC 6455 defines close codes up to 4999.
constexpr std::uint16_t lastValidCloseCode = 4999;
constexpr std::size_t maxServedFileBytes = 16 * 1024 * 1024;
/// The pages use no inline script or style and talk only to their own origin and the host
/// app's control bridge on this computer; nothing may frame them (a framed join page could be
/// dressed up as something else).
constexpr std::string_view contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:43117; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";
const std::string hostPath = "/";
const std::string listenerPath = "/listen";
/// How much a listener's socket may hold that the network has not yet taken. Beyond it a write
/// waits, and frames wait in the listener's queue, which loses its oldest and notices a listener
/// that stays behind. Without it the kernel's self-sizing buffers take in half a minute of
/// audio and megabytes per listener that stopped reading, before the queue sees a thing.
/// 128 KiB is 0.66 s of 48 kHz stereo; data on its way (sent, unacknowledged) is not counted,
/// so a far listener's round trip costs nothing here.
constexpr int listenerUnsentBytes = 128 * 1024;
/// One listener write gathers at most this much of what waits.
constexpr std::size_t maxBatchFrames = 16;
constexpr std::size_t maxBatchBytes = 64 * 1024;
constexpr std::uint16_t messageTooBigCode = 1009;

std::chrono::steady_clock::duration milliseconds(double ms) {
    return std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000.0));
}

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

/// What a WebSocket runs on once the upgrade request is read. A plain connection leaves the
/// tcp_stream behind: its timeouts guard the HTTP request only (the WebSocket has timeouts of
/// its own), and every frame written through it would pay for its timer bookkeeping.
template <class Stream>
struct WebSocketLayer {
    using type = Stream;
    static Stream take(Stream& stream) { return std::move(stream); }
};

template <>
struct WebSocketLayer<beast::tcp_stream> {
    using type = asio::ip::tcp::socket;
    static type take(beast::tcp_stream& stream) { return stream.release_socket(); }
};

asio::ip::tcp::socket& socketOf(asio::ip::tcp::socket& socket) { return socket; }
asio::ip::tcp::socket& socketOf(beast::tcp_stream& stream) { return stream.socket(); }

/// Where a connection comes from: its TCP peer, and whether that is a proxy whose word about
/// the real client is believed.
struct ConnectionOrigin {
    asio::ip::address peer;
    bool viaTrustedProxy = false;
};

template <class Stream>
class RelayConnection final : public Peer {
public:
    RelayConnection(Stream stream, ConnectionOrigin origin, ServerContext& context,
                    asio::any_io_executor loop)
        : Peer(origin.peer.to_string(),
               {.frameCapacity = context.options.listenerQueueFrames,
                // Every listener of a room may come or go in one burst, on this relay and on
                // the others, and a takeover reports them all at once.
                .presenceCapacity = 2 * context.options.maxListenersPerRoom + 256},
               context.counters),
          origin_(origin),
          addressKey_(origin.viaTrustedProxy ? std::string() : addressKey(origin.peer)),
          context_(context),
          loop_(std::move(loop)),
          executor_(stream.get_executor()),
          stream_(std::move(stream)),
          handshakeTimer_(executor_),
          closeTimer_(executor_),
          cutTimer_(executor_),
          idleTimer_(executor_) {}

    /// The key the connection counts under until a proxy names its client (empty: a trusted
    /// proxy's connection, not yet known).
    const std::string& initialKey() const { return addressKey_; }

    void start() {
        context_.counters.connections.fetch_add(1);
        asio::co_spawn(executor_, run(selfPointer()), asio::detached);
    }

    void abort() override {
        asio::post(executor_, [self = selfPointer()] { self->closeSocket(); });
    }

    void abortAfter(std::chrono::milliseconds grace) override {
        asio::post(executor_, [self = selfPointer(), grace] {
            self->cutTimer_.expires_after(grace);
            self->cutTimer_.async_wait([self](error_code error) {
                if (!error) self->closeSocket();
            });
        });
    }

    bool isHostLink() const override { return hostLink_.load(); }

    void goAway() override {
        asio::post(executor_, [self = selfPointer()] {
            if (self->ws_) {
                self->closeAfterSending(goingAway);
            } else {
                self->closeSocket();
            }
        });
    }

    void post(std::function<void()> task) override {
        asio::post(executor_, [self = selfPointer(), task = std::move(task)] { task(); });
    }

protected:
    void wakeWriter() override {
        asio::post(executor_, [self = selfPointer()] { self->writeNext(); });
    }

private:
    static constexpr bool usesTLS = !std::is_same_v<Stream, beast::tcp_stream>;

    std::shared_ptr<RelayConnection> selfPointer() {
        return std::static_pointer_cast<RelayConnection>(shared_from_this());
    }

    void closeSocket() {
        stopDirectSends();
        error_code ignored;
        if (ws_) {
            socketOf(beast::get_lowest_layer(*ws_)).close(ignored);
        } else if (stream_) {
            socketOf(beast::get_lowest_layer(*stream_)).close(ignored);
        }
    }

    awaitable<void> run(std::shared_ptr<RelayConnection> self) {
        const auto limit = milliseconds(context_.options.handshakeTimeoutMs);
        handshakeTimer_.expires_after(limit);
        handshakeTimer_.async_wait([self](error_code error) {
            if (!error) self->closeSocket();
        });
        try {
            co_await serve();
        } catch (...) {
            // Whatever broke ends this connection only, and its clean-up below still runs. A
            // guard object would not do: it would also run when the server's io_context
            // destroys an unfinished coroutine at exit, after the registry is gone.
        }
        handshakeTimer_.cancel();
        closeTimer_.cancel();
        cutTimer_.cancel();
        idleTimer_.cancel();
        // Its room forgets it, whether the read loop ended or something threw out of it.
        if (link_) link_->onClosed();
        discardOutbox();
        closeSocket();
        context_.registry.remove(*this);
        context_.counters.connections.fetch_sub(1);
    }

    /// A trusted proxy's PROXY header, read to its last byte and no further (what follows
    /// belongs to TLS or HTTP). The client it names, or the proxy itself for a header that
    /// names none; none for a connection that does not start with a header.
    awaitable<std::optional<asio::ip::address>> readProxyPreamble() {
        auto& tcp = beast::get_lowest_layer(*stream_);
        std::vector<std::uint8_t> bytes(8);
        // Both versions are told apart within 8 bytes, and no header is shorter.
        if (auto [error, n] = co_await asio::async_read(tcp, asio::buffer(bytes), tuple); error) {
            co_return std::nullopt;
        }
        for (;;) {
            const auto header = readProxyHeader(bytes);
            if (header.status == ProxyHeader::Status::invalid) co_return std::nullopt;
            if (header.status == ProxyHeader::Status::complete) {
                co_return header.source ? *header.source : origin_.peer;
            }
            // Version 2 says its length after 16 bytes; version 1 ends with CRLF, read a byte
            // at a time so that nothing after it is taken.
            std::size_t more = 1;
            if (bytes[0] != 'P') {
                more = bytes.size() < 16
                           ? 16 - bytes.size()
                           : 16 + ((std::size_t{bytes[14]} << 8) | bytes[15]) - bytes.size();
            }
            if (bytes.size() + more > maxProxyHeaderBytes) co_return std::nullopt;
            const auto at = bytes.size();
            bytes.resize(at + more);
            auto [error, n] =
                co_await asio::async_read(tcp, asio::buffer(bytes.data() + at, more), tuple);
            if (error) co_return std::nullopt;
        }
    }

    /// Counts the connection under the client a trusted proxy named (or, naming none, the
    /// proxy itself); false when that address is full.
    bool settleClient(const std::optional<asio::ip::address>& client) {
        if (!origin_.viaTrustedProxy) return true;
        addressKey_ = addressKey(client.value_or(origin_.peer));
        if (context_.registry.moveTo(*this, addressKey_)) return true;
        context_.counters.refusedConnectionsPerAddress.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

    awaitable<void> serve() {
        beast::get_lowest_layer(*stream_).expires_after(
            milliseconds(context_.options.handshakeTimeoutMs));
        std::optional<asio::ip::address> client;
        const bool proxyHeader = origin_.viaTrustedProxy && context_.options.proxyProtocol;
        if (proxyHeader) {
            client = co_await readProxyPreamble();
            if (!client) {
                context_.counters.refusedProxyHeaders.fetch_add(1, std::memory_order_relaxed);
                co_return;
            }
        }
        if constexpr (usesTLS) {
            auto [error] = co_await stream_->async_handshake(asio::ssl::stream_base::server, tuple);
            if (error) co_return;
        }
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(8 * 1024);
        {
            auto [error, bytes] = co_await http::async_read(*stream_, buffer, parser, tuple);
            if (error) co_return;
        }
        auto request = parser.release();
        if (origin_.viaTrustedProxy && !proxyHeader) {
            client = forwardedClient(request["X-Forwarded-For"], context_.trustedProxies);
        }
        if (!settleClient(client)) co_return;
        if (!websocket::is_upgrade(request)) {
            co_await respond(request);
            co_return;
        }
        const auto path = pathOf(request.target());
        if (path != hostPath && path != listenerPath) {
            co_await respond(request);
            co_return;
        }
        const auto side = path == hostPath ? ClientLink::Side::host : ClientLink::Side::listener;
        // A web page anywhere could otherwise have its visitors' browsers try room codes for
        // it, each from its own address.
        if (side == ClientLink::Side::listener &&
            !originAllowed(request[http::field::origin], request[http::field::host],
                           context_.options.allowedOrigins)) {
            context_.counters.refusedOrigins.fetch_add(1, std::memory_order_relaxed);
            co_await refuseOrigin(request);
            co_return;
        }
        if (context_.draining && context_.draining->load()) {
            // A host's worker reads a refused upgrade as a link that failed and tries again
            // (elsewhere, behind a load balancer); an ERROR would end its room.
            context_.counters.refusedDraining.fetch_add(1, std::memory_order_relaxed);
            co_await respond(request);
            co_return;
        }
        if (side == ClientLink::Side::host) hostLink_.store(true);
        co_await runWebSocket(std::move(request), side);
    }

    awaitable<void> runWebSocket(http::request<http::empty_body> request, ClientLink::Side side) {
        ws_.emplace(WebSocketLayer<Stream>::take(*stream_));
        stream_.reset();
        if constexpr (usesTLS) beast::get_lowest_layer(*ws_).expires_never();
        websocket::stream_base::timeout timeouts;
        timeouts.handshake_timeout = milliseconds(context_.options.handshakeTimeoutMs);
        // Beast pings a connection that is silent for half this time and drops it after the
        // whole: a listener's vanished network does not hold its slot for long.
        timeouts.idle_timeout = std::chrono::seconds(20);
        timeouts.keep_alive_pings = true;
        ws_->set_option(timeouts);
        // A listener sends a few small control messages and nothing else.
        ws_->read_message_max(side == ClientLink::Side::listener
                                  ? std::min(context_.options.maxMessageBytes,
                                             context_.options.maxListenerMessageBytes)
                                  : context_.options.maxMessageBytes);
        // Audio does not compress, and a frame split into pieces costs a write per piece: each
        // message leaves whole, uncompressed, in one write.
        ws_->set_option(websocket::permessage_deflate{});
        ws_->auto_fragment(false);
        ws_->set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
            response.set(http::field::server, "velmora-relay");
        }));
        // Beast takes any close code from 3000 up and echoes it, though codes past 4999 do not
        // exist. It cannot be told to answer 1002 instead (a close sent from here is undefined
        // behaviour), so the connection is failed without an echo: the socket closes at once.
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close && ws_->reason().code > lastValidCloseCode) {
                closeSocket();
            }
        });
        {
            auto [error] = co_await ws_->async_accept(request, tuple);
            if (error) co_return;
        }
        if (side == ClientLink::Side::listener) {
            auto& socket = socketOf(beast::get_lowest_layer(*ws_));
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                         &listenerUnsentBytes, sizeof listenerUnsentBytes);
        }
        link_.emplace(
            *this, side, *context_.directory, [this] { handshakeTimer_.cancel(); },
            context_.linkLimits, addressKey_, loop_);
        if (side == ClientLink::Side::listener) {
            // Over TLS every byte goes through the stream's own write; on plain TCP a room may
            // write a frame to an idle listener's socket itself.
            if constexpr (!usesTLS) {
                allowDirectSends(socketOf(beast::get_lowest_layer(*ws_)).native_handle());
            }
            co_await readListenerFrames();
            co_return;
        }
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [error, bytes] = co_await ws_->async_read(buffer, tuple);
            if (error) {
                if (error == websocket::error::message_too_big) {
                    context_.counters.refusedOversizeMessages.fetch_add(1);
                }
                break;
            }
            const auto data = buffer.cdata();
            if (ws_->got_text()) {
                link_->onText(std::string_view(static_cast<const char*>(data.data()), data.size()),
                              context_.directory->clock().nowMs());
            } else {
                link_->onBinary(std::span<const std::uint8_t>(
                    static_cast<const std::uint8_t*>(data.data()), data.size()));
            }
        }
    }

    /// A listener's link after its upgrade: Beast only did the handshake. From here this
    /// connection reads the client's frames itself and writes every byte the client gets
    /// (`writeListenerBatch`), so a room's frames, built once, go out as they are, and no
    /// pong or ping of Beast's can land between the bytes of a frame. Connection strand only.
    awaitable<void> readListenerFrames() {
        listenerWire_ = true;
        lastHeard_ = std::chrono::steady_clock::now();
        watchIdleListener();
        ClientFrameReader reader(
            std::min(context_.options.maxMessageBytes, context_.options.maxListenerMessageBytes));
        std::array<std::uint8_t, 4096> chunk;
        for (;;) {
            auto [error, bytes] =
                co_await ws_->next_layer().async_read_some(asio::buffer(chunk), tuple);
            if (error) break;
            lastHeard_ = std::chrono::steady_clock::now();
            pingedSinceHeard_ = false;
            reader.append(std::span<const std::uint8_t>(chunk.data(), bytes));
            while (auto event = reader.next()) onListenerFrame(*event);
        }
        idleTimer_.cancel();
    }

    void onListenerFrame(ClientFrameReader::Event& event) {
        using Kind = ClientFrameReader::Event::Kind;
        switch (event.kind) {
            case Kind::text:
                link_->onText(event.payload, context_.directory->clock().nowMs());
                break;
            case Kind::binary:
                link_->onBinary(std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(event.payload.data()),
                    event.payload.size()));
                break;
            case Kind::ping:
                sendControlFrame(serverFrame(WebSocketOpcode::pong, event.payload));
                break;
            case Kind::pong: break;
            case Kind::close:
                // Our close already went out: this is its answer. Otherwise it is echoed, and
                // the connection ends once the echo is written.
                closeReceived_ = true;
                if (closeSent_) {
                    closeSocket();
                } else {
                    closeNow(event.code);
                }
                break;
            case Kind::failed:
                if (event.code == messageTooBigCode) {
                    context_.counters.refusedOversizeMessages.fetch_add(1);
                }
                closeWithin(event.code, {}, std::chrono::seconds(1));
                break;
        }
    }

    /// A listener that sends nothing for half the idle time is pinged; one silent for all of
    /// it (its network vanished) is cut, so it does not hold its slot. Checked four times per
    /// idle time: a client that answers each ping right away is heard from again well before
    /// the cut, however late the timer runs.
    void watchIdleListener() {
        const auto listenerIdleTime = milliseconds(context_.options.listenerIdleMs);
        idleTimer_.expires_after(listenerIdleTime / 4);
        idleTimer_.async_wait([self = selfPointer(), listenerIdleTime](error_code error) {
            if (error) return;
            const auto silent = std::chrono::steady_clock::now() - self->lastHeard_;
            if (silent >= listenerIdleTime) {
                self->closeSocket();
                return;
            }
            if (silent >= listenerIdleTime / 2 && !self->pingedSinceHeard_) {
                self->pingedSinceHeard_ = true;
                self->sendControlFrame(serverFrame(WebSocketOpcode::ping, std::string_view()));
            }
            self->watchIdleListener();
        });
    }

    /// Writes what waits for a listener in one gathered write: its pings and pongs, texts,
    /// frames (each as the room built it), then its close frame. The buffers are kept from write
    /// to write, so a listener that keeps up costs no allocation per frame. Connection strand
    /// only.
    void writeListenerBatch() {
        batch_.buffers.clear();
        batch_.frames.clear();
        batch_.queuedAtMs.clear();
        batch_.owned.clear();
        batch_.endsWithClose = false;
        std::size_t bytes = 0;
        while (batch_.buffers.size() < maxBatchFrames && bytes < maxBatchBytes &&
               !batch_.endsWithClose) {
            auto next = batch_.buffers.empty() ? nextToWrite() : moreToWrite();
            if (!next) break;
            if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&*next)) {
                batch_.owned.push_back(serverFrame(WebSocketOpcode::text, **text));
            } else if (auto* frame = std::get_if<SharedOutgoingFrame>(&*next)) {
                batch_.queuedAtMs.push_back(takenFrameQueuedAtMs());
                batch_.frames.push_back(std::move(*frame));
                const auto wire = batch_.frames.back()->wire();
                batch_.buffers.push_back(asio::buffer(wire.data(), wire.size()));
                bytes += wire.size();
                continue;
            } else if (auto* rest = std::get_if<FrameRest>(&*next)) {
                batch_.queuedAtMs.push_back(rest->queuedAtMs);
                batch_.frames.push_back(std::move(rest->frame));
                const auto wire = batch_.frames.back()->wire().subspan(rest->offset);
                batch_.buffers.push_back(asio::buffer(wire.data(), wire.size()));
                bytes += wire.size();
                continue;
            } else if (auto* control = std::get_if<ControlFrame>(&*next)) {
                batch_.owned.push_back(std::move(control->wire));
            } else {
                const auto& close = std::get<CloseFrame>(*next);
                // 1005 is what a close without a code is read as; its echo has none either.
                batch_.owned.push_back(close.code == 1005
                                           ? serverFrame(WebSocketOpcode::close, std::string_view())
                                           : serverCloseFrame(close.code, close.reason));
                batch_.endsWithClose = true;
            }
            const auto& owned = batch_.owned.back();
            batch_.buffers.push_back(asio::buffer(owned.data(), owned.size()));
            bytes += owned.size();
        }
        if (batch_.buffers.empty()) return;
        // Moving `owned` as it grows moves each vector's storage along, not the bytes:
        // the buffers into it stay good.
        asio::async_write(ws_->next_layer(), batch_.buffers,
                          [self = selfPointer()](error_code error, std::size_t) {
                              self->listenerBatchWritten(error);
                          });
    }

    void listenerBatchWritten(error_code error) {
        if (!error) {
            for (std::size_t i = 0; i < batch_.frames.size(); ++i) {
                frameWritten(batch_.frames[i]->payload().size(), batch_.queuedAtMs[i]);
            }
            context_.counters.framesOut.fetch_add(batch_.frames.size(), std::memory_order_relaxed);
        }
        batch_.frames.clear();
        if (error) {
            discardOutbox();
            closeSocket();
        } else if (batch_.endsWithClose) {
            closeSent_ = true;
            if (closeReceived_) {
                closeSocket();
            } else {
                // A peer that never answers the close frame is cut after a short grace.
                closeTimer_.expires_after(std::chrono::seconds(2));
                closeTimer_.async_wait([self = selfPointer()](error_code timerError) {
                    if (!timerError) self->closeSocket();
                });
            }
        }
        writeNext();
    }

    /// Writes what is queued, one message at a time, until the outbox is empty. A chain of
    /// completion handlers rather than a coroutine: a listener's writer wakes for every frame,
    /// and a coroutine started per wake costs allocations each time. Connection strand only.
    void writeNext() {
        if (listenerWire_) {
            writeListenerBatch();
            return;
        }
        for (;;) {
            auto next = nextToWrite();
            if (!next) return;
            if (!ws_) continue;
            if (auto* text = std::get_if<std::shared_ptr<const std::string>>(&*next)) {
                ws_->text(true);
                const auto bytes = asio::buffer(**text);
                ws_->async_write(
                    bytes, [self = selfPointer(), held = std::move(*text)](
                               error_code error, std::size_t) { self->written(error, false); });
            } else if (std::holds_alternative<SharedOutgoingFrame>(*next) ||
                       std::holds_alternative<ControlFrame>(*next) ||
                       std::holds_alternative<FrameRest>(*next)) {
                // Only a listener's link is sent frames or reads pings itself.
                continue;
            } else {
                auto& close = std::get<CloseFrame>(*next);
                // A peer that never answers the close frame is cut after a short grace.
                closeTimer_.expires_after(std::chrono::seconds(2));
                closeTimer_.async_wait([self = selfPointer()](error_code timerError) {
                    if (!timerError) self->closeSocket();
                });
                ws_->async_close(websocket::close_reason(
                                     static_cast<websocket::close_code>(close.code), close.reason),
                                 [self = selfPointer()](error_code error) {
                                     self->closeSocket();
                                     self->written(error, false);
                                 });
            }
            return;
        }
    }

    void frameWritten(std::size_t bytes, double queuedAtMs) {
        context_.counters.bytesOut.fetch_add(bytes, std::memory_order_relaxed);
        context_.counters.recordFanOutLatency(context_.directory->clock().nowMs() - queuedAtMs);
    }

    void written(error_code error, bool frame) {
        if (error) {
            discardOutbox();
            closeSocket();
        } else if (frame) {
            context_.counters.framesOut.fetch_add(1, std::memory_order_relaxed);
        }
        writeNext();
    }

    awaitable<void> respond(const http::request<http::empty_body>& request) {
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(false);
        response.set(http::field::server, "velmora-relay");
        response.set("X-Content-Type-Options", "nosniff");
        response.set("Content-Security-Policy", contentSecurityPolicy);
        response.set("X-Frame-Options", "DENY");
        // The join page's address carries the room code: it goes nowhere else.
        response.set("Referrer-Policy", "no-referrer");
        if constexpr (usesTLS) response.set("Strict-Transport-Security", "max-age=31536000");
        const auto target = request.target();
        const auto path = pathOf(target);
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            response.result(http::status::method_not_allowed);
            response.set(http::field::allow, "GET, HEAD");
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Only GET and HEAD.\n";
        } else if (websocket::is_upgrade(request) && context_.draining &&
                   context_.draining->load() && (path == hostPath || path == listenerPath)) {
            response.result(http::status::service_unavailable);
            response.set(http::field::retry_after, "5");
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "This relay is shutting down; connect again.\n";
        } else if (websocket::is_upgrade(request)) {
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Hosts connect to / and listeners to /listen.\n";
        } else if (path == "/healthz") {
            response.result(http::status::ok);
            response.set(http::field::content_type, "application/json");
            response.set(http::field::cache_control, "no-store");
            response.body() = context_.health();
        } else if (path == "/readyz") {
            const auto reason = context_.notReadyReason ? context_.notReadyReason() : "";
            response.result(reason.empty() ? http::status::ok : http::status::service_unavailable);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.set(http::field::cache_control, "no-store");
            response.body() = (reason.empty() ? std::string("ready") : reason) + "\n";
        } else if (const auto pages = context_.pages ? context_.pages->get() : nullptr;
                   pages && pages->find(target)) {
            const auto* file = pages->find(target);
            response.result(http::status::ok);
            response.set(http::field::content_type, file->contentType);
            response.body() = file->body;
        } else if (auto file =
                       context_.pages ? std::nullopt : resolveWebFile(context_.webRoot, target);
                   file && readFile(*file, response.body())) {
            response.result(http::status::ok);
            response.set(http::field::content_type, contentTypeFor(*file));
        } else if (path == "/" || path == "/join" || path == "/index.html" ||
                   path == "/join.html") {
            response.result(http::status::ok);
            response.set(http::field::content_type, "text/html; charset=utf-8");
            response.body() = placeholderPage(path);
        } else {
            response.result(http::status::not_found);
            response.set(http::field::content_type, "text/plain; charset=utf-8");
            response.body() = "Not found.\n";
        }
        response.prepare_payload();
        if (request.method() == http::verb::head) response.body().clear();
        beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(30));
        http::serializer<false, http::string_body> serializer(response);
        if (request.method() == http::verb::head) serializer.split(true);
        if (request.method() == http::verb::head) {
            co_await http::async_write_header(*stream_, serializer, tuple);
        } else {
            co_await http::async_write(*stream_, serializer, tuple);
        }
        if constexpr (usesTLS) {
            co_await stream_->async_shutdown(tuple);
        } else {
            error_code ignored;
            beast::get_lowest_layer(*stream_).socket().shutdown(
                asio::ip::tcp::socket::shutdown_send, ignored);
        }
    }

    awaitable<void> refuseOrigin(const http::request<http::empty_body>& request) {
        http::response<http::string_body> response{http::status::forbidden, request.version()};
        response.keep_alive(false);
        response.set(http::field::server, "velmora-relay");
        response.set(http::field::content_type, "text/plain; charset=utf-8");
        response.body() = "Pages from this origin may not listen through this relay.\n";
        response.prepare_payload();
        beast::get_lowest_layer(*stream_).expires_after(std::chrono::seconds(5));
        co_await http::async_write(*stream_, response, tuple);
        if constexpr (usesTLS) {
            co_await stream_->async_shutdown(tuple);
        } else {
            error_code ignored;
            beast::get_lowest_layer(*stream_).socket().shutdown(
                asio::ip::tcp::socket::shutdown_send, ignored);
        }
    }

    static bool readFile(const std::filesystem::path& file, std::string& out) {
        std::error_code error;
        const auto size = std::filesystem::file_size(file, error);
        if (error || size > maxServedFileBytes) return false;
        std::ifstream in(file, std::ios::binary);
        if (!in) return false;
        out.resize(size);
        in.read(out.data(), static_cast<std::streamsize>(size));
        return static_cast<std::uintmax_t>(in.gcount()) == size;
    }

    const ConnectionOrigin origin_;
    /// The client's `addressKey`; empty while a trusted proxy has not named it.
    std::string addressKey_;
    ServerContext& context_;
    /// The event loop under `executor_`, for a room this connection's host opens.
    const asio::any_io_executor loop_;
    asio::any_io_executor executor_;
    std::optional<Stream> stream_;
    std::optional<websocket::stream<typename WebSocketLayer<Stream>::type>> ws_;
    std::optional<ClientLink> link_;
    asio::steady_timer handshakeTimer_;
    asio::steady_timer closeTimer_;
    /// Cuts a connection that was told to close but may never take the close frame.
    asio::steady_timer cutTimer_;
    asio::steady_timer idleTimer_;
    /// A listener's link past its upgrade: this connection frames what it reads and writes.
    bool listenerWire_ = false;
    std::chrono::steady_clock::time_point lastHeard_;
    bool pingedSinceHeard_ = false;
    bool closeSent_ = false;
    bool closeReceived_ = false;
    /// The listener write under way: its buffers and what they point into.
    struct ListenerBatch {
        std::vector<asio::const_buffer> buffers;
        std::vector<SharedOutgoingFrame> frames;
        std::vector<double> queuedAtMs;
        std::vector<std::vector<std::uint8_t>> owned;
        bool endsWithClose = false;
    };
    ListenerBatch batch_;
    std::atomic<bool> hostLink_{false};
};

template <class Stream>
void start(Stream stream, ConnectionOrigin origin, ServerContext& context,
           asio::any_io_executor loop) {
    auto connection = std::make_shared<RelayConnection<Stream>>(std::move(stream), origin, context,
                                                                std::move(loop));
    // Refused: the socket closes with the connection.
    switch (context.registry.tryAdd(connection, connection->initialKey())) {
        case ConnectionRegistry::Admission::added: connection->start(); return;
        case ConnectionRegistry::Admission::relayFull:
            context.counters.refusedConnectionsTotal.fetch_add(1, std::memory_order_relaxed);
            return;
        case ConnectionRegistry::Admission::addressFull:
            context.counters.refusedConnectionsPerAddress.fetch_add(1, std::memory_order_relaxed);
            return;
    }
}

}  // namespace

void startRelayConnection(asio::ip::tcp::socket socket, ServerContext& context,
                          asio::any_io_executor loop) {
    error_code error;
    const auto endpoint = socket.remote_endpoint(error);
    if (error) return;
    const ConnectionOrigin origin{endpoint.address(),
                                  inAnyBlock(context.trustedProxies, endpoint.address())};
    // Frames are small writes that must leave at once: waiting to coalesce them with the next
    // one (Nagle) holds each behind the listener's delayed acknowledgement.
    socket.set_option(asio::ip::tcp::no_delay(true), error);
    if (context.tls) {
        start(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)),
                                                   *context.tls),
              origin, context, std::move(loop));
    } else {
        start(beast::tcp_stream(std::move(socket)), origin, context, std::move(loop));
    }
}

}  // namespace velmora
