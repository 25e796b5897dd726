#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmora {

/// Whether a WebSocket message travels as a text or a binary message.
enum class WebSocketMessageKind { text, binary };

/// One whole WebSocket message. `data` holds the bytes as they travel: UTF-8 for text,
/// anything for binary.
struct WebSocketMessage {
    WebSocketMessageKind kind = WebSocketMessageKind::text;
    std::string data;

    static WebSocketMessage text(std::string data) {
        return {WebSocketMessageKind::text, std::move(data)};
    }
    static WebSocketMessage binary(std::string data) {
        return {WebSocketMessageKind::binary, std::move(data)};
    }
};

/// The close codes the worker ever sends. No reason text goes with them.
enum class WebSocketCloseCode : std::uint16_t {
    normalClosure = 1000,
    goingAway = 1001,
};

/// Failures of this layer's own making. Transport, TLS and WebSocket failures arrive as
/// the error codes of Asio, OpenSSL and Beast; a cancelled connection fails operations
/// with `boost::asio::error::operation_aborted`.
enum class WebSocketError {
    /// The URL is not a usable ws:// or wss:// URL.
    invalidUrl = 1,
    /// A receive was started while another one was still pending.
    receiveAlreadyPending,
    /// The trust anchors could not be loaded.
    trustStoreUnavailable,
};

const boost::system::error_category& webSocketErrorCategory();
boost::system::error_code make_error_code(WebSocketError error);

/// Settings of one connection. The product uses the defaults.
struct WebSocketOptions {
    /// Largest incoming message accepted; a bigger one fails the receive with Beast's
    /// `message_too_big` and ends the connection, so a hostile relay cannot exhaust memory.
    std::size_t maxIncomingMessageBytes = 1024 * 1024;
    /// How long `cancel` lets the close handshake run before it closes the socket.
    std::chrono::milliseconds closeGrace{1000};
    /// Tests only: PEM certificates that replace the system trust store for wss://.
    /// The product never sets it.
    std::optional<std::string> testTrustAnchorsPem;
};

/// One WebSocket client connection (ws:// or wss://) to one URL. Every link gets a new
/// one; connections share nothing (no resolver, no TLS context or session cache, no
/// cookies).
///
/// Threads: every member function may be called from any thread. Internally the
/// connection runs on its own strand over the executor given to `create`. Completion
/// handlers run on their associated executor — for `asio::use_awaitable`, the awaiting
/// coroutine's executor (the streamer's strand); for a plain callback, the executor
/// given to `create`. A completion is never invoked from inside the initiating call.
///
/// Lifetime: hold it in the returned `std::shared_ptr`. Pending operations keep the
/// internal state alive; releasing the last reference cancels the connection with
/// `goingAway`, which completes every pending operation with `operation_aborted`.
/// Release it before the execution context of its executor is destroyed.
class WebSocketConnection {
public:
    using executor_type = boost::asio::any_io_executor;

    /// Creates an idle connection for `url`. An unusable URL gives a connection whose
    /// operations all fail with `WebSocketError::invalidUrl`.
    static std::shared_ptr<WebSocketConnection> create(executor_type executor, std::string_view url,
                                                       WebSocketOptions options = {});

    ~WebSocketConnection();
    WebSocketConnection(const WebSocketConnection&) = delete;
    WebSocketConnection& operator=(const WebSocketConnection&) = delete;

    /// The executor given to `create`: where plain callbacks complete.
    executor_type get_executor() const noexcept;

    /// Starts connecting: resolve, TCP connect, for wss:// a TLS handshake with SNI and
    /// verification of the server's certificate chain and host name, then the WebSocket
    /// upgrade. Returns at once. Sends and receives issued before the upgrade completes
    /// wait for it; if connecting fails, they (and all later ones) fail with its error.
    /// Only the first call has an effect. There is no time limit of its own: callers
    /// bound the handshake by cancelling.
    void start();

    /// Sends one whole message. Completion signature `void(boost::system::error_code)`;
    /// it completes once the message has been written to the socket. Messages go out one
    /// at a time in the order the sends were issued.
    ///
    /// Per-operation cancellation (a cancellation slot on the token, e.g. from a
    /// parallel group) removes a send that is still queued and completes it with
    /// `operation_aborted`; a message already being written is not interrupted.
    template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
    auto asyncSend(WebSocketMessage message, Token&& token) {
        std::vector<WebSocketMessage> burst;
        burst.push_back(std::move(message));
        return asyncSendBurst(std::move(burst), std::forward<Token>(token));
    }

    /// Sends several whole messages back to back, in order, as one send: they leave the
    /// computer together, in as few TCP segments as they fit (the socket holds them back
    /// until the last one is written), so the peer is woken once for all of them. Completes
    /// like `asyncSend` once the last one has been written; a failure part-way fails the
    /// send and the messages not yet written are lost. An empty burst completes at once.
    template <boost::asio::completion_token_for<void(boost::system::error_code)> Token>
    auto asyncSendBurst(std::vector<WebSocketMessage> messages, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [](auto handler, std::shared_ptr<Core> core, std::vector<WebSocketMessage> m) {
                initiateSend(core, std::move(m), SendHandler(std::move(handler)));
            },
            token, core_, std::move(messages));
    }

    /// Receives exactly one whole message, text or binary. Completion signature
    /// `void(boost::system::error_code, WebSocketMessage)`. One receive at a time; a
    /// second one started while the first is pending fails with `receiveAlreadyPending`.
    /// A message arriving after a receive was cancelled through its cancellation slot is
    /// kept for the next receive, so nothing is lost. A close frame from the peer fails
    /// the receive with Beast's `websocket::error::closed`.
    template <
        boost::asio::completion_token_for<void(boost::system::error_code, WebSocketMessage)> Token>
    auto asyncReceive(Token&& token) {
        return boost::asio::async_initiate<Token,
                                           void(boost::system::error_code, WebSocketMessage)>(
            [](auto handler, std::shared_ptr<Core> core) {
                initiateReceive(core, ReceiveHandler(std::move(handler)));
            },
            token, core_);
    }

    /// Completes (signature `void()`) once the connection has ended and its socket is
    /// closed: after `cancel` and its close grace, after the peer closed, or after a
    /// failure. Lets a shutdown wait until the close frame has had its chance.
    /// Per-operation cancellation completes it early (it has no error to report).
    template <boost::asio::completion_token_for<void()> Token>
    auto asyncWaitClosed(Token&& token) {
        return boost::asio::async_initiate<Token, void()>(
            [](auto handler, std::shared_ptr<Core> core) {
                initiateWaitClosed(core, ClosedHandler(std::move(handler)));
            },
            token, core_);
    }

    /// Ends the connection with `code` and no reason. Every pending send and receive
    /// fails at once with `operation_aborted`, and so does every later one. When the
    /// connection is open, the close frame is sent (after the message being written, if
    /// any) and the close handshake gets `closeGrace`; then the socket is closed whether
    /// or not the peer answered. While still connecting, the socket is closed at once.
    /// Only the first call has an effect.
    void cancel(WebSocketCloseCode code);

private:
    class Core;
    using SendHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
    using ReceiveHandler =
        boost::asio::any_completion_handler<void(boost::system::error_code, WebSocketMessage)>;
    using ClosedHandler = boost::asio::any_completion_handler<void()>;

    explicit WebSocketConnection(std::shared_ptr<Core> core);

    static void initiateSend(const std::shared_ptr<Core>& core,
                             std::vector<WebSocketMessage> messages, SendHandler handler);
    static void initiateReceive(const std::shared_ptr<Core>& core, ReceiveHandler handler);
    static void initiateWaitClosed(const std::shared_ptr<Core>& core, ClosedHandler handler);

    std::shared_ptr<Core> core_;
};

}  // namespace velmora

template <>
struct boost::system::is_error_code_enum<velmora::WebSocketError> : std::true_type {};
