/*
 * Runs a WebSocket client connection as a state machine on an Asio strand. The public calls wrap
 * the caller's handler with an id and its executor, then post the work to the strand, where the
 * inner state queues it until the connection is open. A coroutine resolves, connects and performs
 * the handshakes, after which writes are pumped one message at a time and a read is started when a
 * receive asks for it. The first failure is remembered and answers later operations. Posted work
 * and running I/O share ownership of the inner state, so it can outlive the public handle while
 * the close handshake finishes.
 */
#include "platform/websocket/WebSocketConnection.hpp"

#include "platform/websocket/WebSocketUrl.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using PlainStream = websocket::stream<beast::tcp_stream>;
using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// TCP_CORK as an Asio socket option.
struct TcpCork {
    // Asio reads the option through a pointer to this int, so it has to be a member: 1 holds
    // partial segments back in the kernel, 0 releases them.
    int value = 0;
    template <typename Protocol>
    int level(const Protocol&) const {
        return IPPROTO_TCP;
    }
    template <typename Protocol>
    int name(const Protocol&) const {
        return TCP_CORK;
    }
    template <typename Protocol>
    const int* data(const Protocol&) const {
        return &value;
    }
    template <typename Protocol>
    std::size_t size(const Protocol&) const {
        return sizeof value;
    }
};

class WebSocketErrorCategory final : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "velmora.websocket"; }

    std::string message(int value) const override {
        switch (static_cast<WebSocketError>(value)) {
            case WebSocketError::invalidUrl: return "The URL is not a valid ws:// or wss:// URL";
            case WebSocketError::receiveAlreadyPending:
                return "Another receive is already pending on this WebSocket connection";
            case WebSocketError::trustStoreUnavailable:
                return "The TLS trust anchors could not be loaded";
        }
        // An error code can carry any int, so values without an enumerator, such as 0 or 4, end up
        // here.
        return "Unknown WebSocket error";
    }
};

/// A caller's operation waiting for its completion. `executor` is the handler's
/// associated executor with outstanding work, so that the caller's execution context
/// keeps running until the completion has been delivered.
template <typename Handler>
struct PendingOperation {
    // Lets a cancellation name its operation after the handler has been moved into a queue. Ids
    // come from one counter per connection and start at 1.
    std::uint64_t id = 0;
    Handler handler;
    asio::any_completion_executor executor;
};

}  // namespace

const boost::system::error_category& webSocketErrorCategory() {
    // One shared instance, because error codes compare their categories by address.
    static const WebSocketErrorCategory category;
    return category;
}

// Together with the `is_error_code_enum` specialization in the header, this lets a
// `WebSocketError` be assigned straight to an `error_code`, as `failure_` relies on. For example,
// `receiveAlreadyPending` becomes value 2 in this category.
boost::system::error_code make_error_code(WebSocketError error) {
    return {static_cast<int>(error), webSocketErrorCategory()};
}

// `callerExecutor` and `strand` never change and `nextOperationId` is atomic; everything
// else is confined to `strand`.
class WebSocketConnection::Core : public std::enable_shared_from_this<Core> {
public:
    using PendingSend = PendingOperation<SendHandler>;
    using PendingReceive = PendingOperation<ReceiveHandler>;
    using PendingClosed = PendingOperation<ClosedHandler>;

    // An unparsable URL makes the connection start out closed with its failure set. `start` then
    // returns before it would dereference the empty `url_`, sends and receives get `invalidUrl`,
    // and waiters for the close complete without waiting.
    Core(executor_type executor, std::optional<WebSocketUrl> url, WebSocketOptions options)
        : callerExecutor(executor),
          strand(asio::make_strand(executor)),
          url_(std::move(url)),
          options_(std::move(options)),
          resolver_(strand),
          graceTimer_(strand) {
        if (!url_) {
            failure_ = WebSocketError::invalidUrl;
            state_ = State::closed;
        }
    }

    const executor_type callerExecutor;
    const asio::strand<executor_type> strand;
    std::atomic<std::uint64_t> nextOperationId{1};

    // Runs on the initiating thread, outside the strand, so it may touch nothing but the constant
    // executor and the atomic counter. The handler's own executor is preferred, with
    // `callerExecutor` as the fallback.
    template <typename Handler>
    PendingOperation<Handler> makePending(Handler handler) {
        auto executor = asio::prefer(asio::get_associated_executor(handler, callerExecutor),
                                     asio::execution::outstanding_work.tracked);
        return {nextOperationId.fetch_add(1), std::move(handler), std::move(executor)};
    }

    void start() {
        // Also covers a connection that was cancelled before it was started: it is already closed
        // and must not connect.
        if (state_ != State::idle) return;
        state_ = State::connecting;
        if (url_->secure) {
            // The context has to be fully set up before the stream is built from it, since a TLS
            // stream takes over the context's settings when it is created.
            tls_.emplace(ssl::context::tls_client);
            tls_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                              ssl::context::no_tlsv1_1);
            error_code trustError;
            if (options_.testTrustAnchorsPem) {
                tls_->add_certificate_authority(asio::buffer(*options_.testTrustAnchorsPem),
                                                trustError);
            } else {
                tls_->set_default_verify_paths(trustError);
            }
            if (trustError) {
                // No stream exists yet, so failing here just marks the connection closed and
                // completes what is waiting.
                fail(WebSocketError::trustStoreUnavailable);
                return;
            }
            // Without this the handshake would accept a certificate chain that leads to no trust
            // anchor. The host name is checked separately in `establish`.
            tls_->set_verify_mode(ssl::verify_peer);
            stream_ = std::make_unique<SecureStream>(strand, *tls_);
        } else {
            stream_ = std::make_unique<PlainStream>(strand);
        }
        asio::co_spawn(strand, connect(shared_from_this()), asio::detached);
    }

    void addSend(PendingSend operation, std::vector<WebSocketMessage> messages) {
        // The failure is tested before the empty burst, so an empty send on a failed connection
        // reports that failure rather than success.
        if (failure_) {
            deliver(std::move(operation), failure_);
            return;
        }
        // An empty burst must not reach the queue: `pumpWrites` takes message 0 of a send without
        // checking that there is one.
        if (messages.empty()) {
            deliver(std::move(operation), error_code{});
            return;
        }
        sendQueue_.push_back({std::move(operation), std::move(messages)});
        pumpWrites();
    }

    void addReceive(PendingReceive operation) {
        if (receive_) {
            deliver(std::move(operation), make_error_code(WebSocketError::receiveAlreadyPending),
                    WebSocketMessage{});
            return;
        }
        // Looked at before `failure_`, so a message that arrived whole before the connection
        // failed is still handed over. After `cancel` the stash is empty and the failure answers
        // instead.
        if (stashed_) {
            auto message = std::move(*stashed_);
            stashed_.reset();
            deliver(std::move(operation), error_code{}, std::move(message));
            return;
        }
        if (failure_) {
            deliver(std::move(operation), failure_, WebSocketMessage{});
            return;
        }
        receive_ = std::move(operation);
        // A read may still be running for a receive that was cancelled. In that case no second one
        // is started, and the running read's message goes to this receive.
        if (state_ == State::open && !reading_) startRead();
    }

    void addClosedWaiter(PendingClosed operation) {
        if (state_ == State::closed) {
            deliver(std::move(operation));
            return;
        }
        closedWaiters_.push_back(std::move(operation));
    }

    void abortReceive(std::uint64_t id) {
        // The receive may have completed while this request was on its way to the strand, and a
        // newer one may have taken its place. The id keeps that newer one from being aborted.
        if (!receive_ || receive_->id != id) return;
        auto operation = std::move(*receive_);
        // The socket read is left running, as stopping it could lose part of a message. `onRead`
        // stashes the result if no new receive has come by then.
        receive_.reset();
        deliver(std::move(operation), error_code{asio::error::operation_aborted},
                WebSocketMessage{});
    }

    void abortClosedWaiter(std::uint64_t id) {
        // A waiter that has already been completed is no longer in the list, so a late
        // cancellation finds nothing and does nothing.
        const auto it = std::find_if(closedWaiters_.begin(), closedWaiters_.end(),
                                     [id](const auto& waiter) { return waiter.id == id; });
        if (it == closedWaiters_.end()) return;
        auto operation = std::move(*it);
        closedWaiters_.erase(it);
        deliver(std::move(operation));
    }

    void abortQueuedSend(std::uint64_t id) {
        // Searches only the waiting sends. One that has moved to `sendInFlight_` is not found and
        // runs to its end, even if several messages of its burst are still unwritten.
        for (auto it = sendQueue_.begin(); it != sendQueue_.end(); ++it) {
            if (it->operation.id == id) {
                auto operation = std::move(it->operation);
                sendQueue_.erase(it);
                deliver(std::move(operation), error_code{asio::error::operation_aborted});
                // Leaves the loop at once, because the erase has invalidated the iterator.
                return;
            }
        }
    }

    void cancel(WebSocketCloseCode code) {
        if (cancelled_) return;
        cancelled_ = true;
        stashed_.reset();
        // An earlier failure stays the answer for later operations; `operation_aborted` is
        // recorded only when nothing had failed before.
        if (!failure_) failure_ = asio::error::operation_aborted;
        abortPending(asio::error::operation_aborted);
        switch (state_) {
            case State::idle:
            // Moving to closed also stops the connecting coroutine, which looks at the state after
            // each step it waits for.
            case State::connecting: closeTransport(); break;
            case State::open: beginClosing(code); break;
            case State::closing:
            case State::closed: break;
        }
    }

private:
    enum class State { idle, connecting, open, closing, closed };

    struct QueuedSend {
        PendingSend operation;
        std::vector<WebSocketMessage> messages;
    };

    // Posted through the connection's executor, then dispatched to the handler's own
    // executor (Asio's usual route for a completion).
    template <typename Handler, typename... Args>
    void deliver(PendingOperation<Handler> operation, Args... args) {
        // Posting, even when the result is already known, keeps the handler from running inside
        // the strand's own code, where it could otherwise re-enter a half-updated state.
        asio::post(callerExecutor,
                   asio::bind_executor(std::move(operation.executor),
                                       [handler = std::move(operation.handler),
                                        ... args = std::move(args)]() mutable {
                                           // The slot belongs to the caller's executor, so
                                           // it is only touched there.
                                           asio::get_associated_cancellation_slot(handler).clear();
                                           std::move(handler)(std::move(args)...);
                                       }));
    }

    template <typename Function>
    void withStream(Function&& function) {
        // Before `start`, and after a failure to load the trust anchors, the variant holds
        // `monostate` and the function is simply not called.
        std::visit(
            [&](auto& stream) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
                    function(*stream);
                }
            },
            stream_);
    }

    // `self` keeps the connection's state alive while it connects.
    asio::awaitable<void> connect([[maybe_unused]] std::shared_ptr<Core> self) {
        auto [resolveError, endpoints] = co_await resolver_.async_resolve(
            url_->host, std::to_string(url_->port), asio::as_tuple(asio::use_awaitable));
        // `cancel` can run on the strand whenever the coroutine is suspended. It has then closed
        // everything and delivered the errors, so the result of the step no longer matters.
        if (state_ != State::connecting) co_return;
        if (resolveError) {
            fail(resolveError);
            co_return;
        }
        error_code error;
        if (auto* plain = std::get_if<std::unique_ptr<PlainStream>>(&stream_)) {
            error = co_await establish(**plain, endpoints);
        } else if (auto* secure = std::get_if<std::unique_ptr<SecureStream>>(&stream_)) {
            error = co_await establish(**secure, endpoints);
        }
        // A cancel during any step has already failed everything and closed the socket.
        if (state_ != State::connecting) co_return;
        if (error) {
            fail(error);
            co_return;
        }
        // The state must change first, since `pumpWrites` does nothing unless the connection is
        // open. The two calls after it start the sends and the receive that were issued while
        // connecting.
        state_ = State::open;
        pumpWrites();
        if (receive_ && !reading_) startRead();
    }

    template <typename Stream>
    asio::awaitable<error_code> establish(Stream& ws, tcp::resolver::results_type endpoints) {
        // The TCP stream lies at a different depth in the plain and the secure type, so both are
        // reached through Beast's lowest layer.
        auto& transport = beast::get_lowest_layer(ws);
        auto [connectError, endpoint] =
            co_await transport.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
        if (connectError) co_return connectError;
        if (state_ != State::connecting) co_return asio::error::operation_aborted;
        error_code ignored;
        // Turns Nagle's algorithm off so that a small single message is not kept back waiting for
        // an acknowledgement. Bursts are grouped by the cork instead.
        transport.socket().set_option(tcp::no_delay(true), ignored);

        if constexpr (std::is_same_v<Stream, SecureStream>) {
            auto& tls = ws.next_layer();
            // SNI carries host names only, never address literals.
            if (!url_->hostIsAddress &&
                SSL_set_tlsext_host_name(tls.native_handle(), url_->host.c_str()) != 1) {
                co_return error_code(static_cast<int>(ERR_get_error()),
                                     asio::error::get_ssl_category());
            }
            // Must be set before the handshake, which is when the callback compares the
            // certificate with the host from the URL.
            tls.set_verify_callback(ssl::host_name_verification(url_->host));
            auto [tlsError] = co_await tls.async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
            if (tlsError) co_return tlsError;
            if (state_ != State::connecting) co_return asio::error::operation_aborted;
        }

        // Silence detection and handshake limits belong to the caller, so Beast's own
        // timers and keep-alive pings stay off.
        ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                      websocket::stream_base::none(), false});
        ws.read_message_max(options_.maxIncomingMessageBytes);
        auto [upgradeError] = co_await ws.async_handshake(url_->hostHeader(), url_->target,
                                                          asio::as_tuple(asio::use_awaitable));
        co_return upgradeError;
    }

    // Beast allows one write at a time, so `writing_` guards the stream and `onWritten` calls back
    // here for the next message. For a burst of three, the cork goes on, messages 0, 1 and 2 are
    // written in turn, and `nextInFlight_` reaches 3, at which `onWritten` lifts the cork and
    // completes the send.
    void pumpWrites() {
        if (state_ != State::open || writing_) return;
        if (!sendInFlight_) {
            if (sendQueue_.empty()) return;
            sendInFlight_ = std::move(sendQueue_.front());
            sendQueue_.pop_front();
            nextInFlight_ = 0;
            if (sendInFlight_->messages.size() > 1) holdWrites(true);
        }
        auto& message = sendInFlight_->messages[nextInFlight_++];
        // The bytes move into a member because they must stay valid until the write ends.
        // `abortPending` may drop `sendInFlight_` in the meantime, and the running write must not
        // depend on it.
        writeData_ = std::move(message.data);
        writing_ = true;
        const bool isText = message.kind == WebSocketMessageKind::text;
        withStream([&](auto& ws) {
            ws.text(isText);
            ws.async_write(asio::buffer(writeData_),
                           [self = shared_from_this()](error_code error, std::size_t) {
                               self->onWritten(error);
                           });
        });
    }

    void onWritten(error_code error) {
        writing_ = false;
        if (error) fail(error);
        // After a failure or a cancel `sendInFlight_` is already empty and its handler has been
        // answered, so this step is skipped and no send completes twice.
        if (sendInFlight_ && nextInFlight_ == sendInFlight_->messages.size()) {
            // Lifted before the completion, so the last partial segment is released by the time
            // the caller hears that the burst is written.
            if (writesHeld_) holdWrites(false);
            auto operation = std::move(sendInFlight_->operation);
            sendInFlight_.reset();
            deliver(std::move(operation), error_code{});
        }
        pumpWrites();
    }

    void startRead() {
        reading_ = true;
        withStream([&](auto& ws) {
            ws.async_read(readBuffer_, [self = shared_from_this()](error_code error, std::size_t) {
                self->onRead(error);
            });
        });
    }

    void onRead(error_code error) {
        reading_ = false;
        // A close frame from the peer arrives here as an error too, and ends the connection in the
        // same way.
        if (error) {
            fail(error);
            return;
        }
        bool isText = true;
        withStream([&](auto& ws) { isText = ws.got_text(); });
        WebSocketMessage message{isText ? WebSocketMessageKind::text : WebSocketMessageKind::binary,
                                 beast::buffers_to_string(readBuffer_.data())};
        // `async_read` appends to the buffer, so without this the next message would begin with
        // the bytes of this one.
        readBuffer_.clear();
        // A message that arrives during the close handshake is dropped, as `cancel` has already
        // answered the receive.
        if (cancelled_) return;
        if (receive_) {
            auto operation = std::move(*receive_);
            receive_.reset();
            deliver(std::move(operation), error_code{}, std::move(message));
        } else {
            // No further read starts until a receive asks for one, and that receive takes the
            // stash first, so one slot is enough and an unread stream is held back by TCP.
            stashed_ = std::move(message);
        }
    }

    void fail(error_code error) {
        // Follow-up errors are common, such as a read that ends because the socket was closed
        // after a failed write. Keeping the first one reports the cause.
        if (!failure_) failure_ = error;
        abortPending(failure_);
        // While closing, the close handshake or its grace ends the transport.
        if (state_ != State::closing) closeTransport();
    }

    // Completes the sends in the order they were issued, then the receive. Each operation is moved
    // out of its slot before delivery, so it cannot be answered again. Waiters for the close are
    // left alone, as the socket may still be open.
    void abortPending(error_code error) {
        while (!sendQueue_.empty()) {
            auto queued = std::move(sendQueue_.front());
            sendQueue_.pop_front();
            deliver(std::move(queued.operation), error);
        }
        if (sendInFlight_) {
            auto operation = std::move(sendInFlight_->operation);
            sendInFlight_.reset();
            deliver(std::move(operation), error);
        }
        if (receive_) {
            auto operation = std::move(*receive_);
            receive_.reset();
            deliver(std::move(operation), error, WebSocketMessage{});
        }
    }

    void beginClosing(WebSocketCloseCode code) {
        // The close frame leaves at once, with whatever was held before it.
        if (writesHeld_) holdWrites(false);
        state_ = State::closing;
        auto self = shared_from_this();
        // The timer and the close handshake race, and whichever ends first closes the transport.
        // `closeTransport` cancels the timer, whose handler then sees an error and does nothing; a
        // late second call returns at once.
        graceTimer_.expires_after(options_.closeGrace);
        graceTimer_.async_wait([self](error_code error) {
            if (!error) self->closeTransport();
        });
        withStream([&](auto& ws) {
            ws.async_close(websocket::close_reason(static_cast<std::uint16_t>(code)),
                           [self](error_code) { self->closeTransport(); });
        });
    }

    // While held, what is written waits in the kernel for the rest of its burst.
    void holdWrites(bool held) {
        writesHeld_ = held;
        withStream([&](auto& ws) {
            error_code ignored;
            // An error from the option is dropped, so writing goes on whether or not the socket
            // accepted it.
            beast::get_lowest_layer(ws).socket().set_option(TcpCork{held ? 1 : 0}, ignored);
        });
    }

    void closeTransport() {
        if (state_ == State::closed) return;
        // Set before the socket is closed. Reads and writes that end because of the close come
        // back through `fail`, which calls this method again and must find it done.
        state_ = State::closed;
        resolver_.cancel();
        graceTimer_.cancel();
        withStream([](auto& ws) {
            error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        });
        // Waiters come last, because their completion promises that the socket is closed.
        for (auto& waiter : closedWaiters_) deliver(std::move(waiter));
        closedWaiters_.clear();
    }

    std::optional<WebSocketUrl> url_;
    WebSocketOptions options_;
    tcp::resolver resolver_;
    asio::steady_timer graceTimer_;
    // The TLS context is made per connection: loading the trust store costs a few
    // milliseconds, links are opened at most every few hundred milliseconds, and nothing
    // (not even a TLS session cache) is shared between links.
    std::optional<ssl::context> tls_;
    // Declared after `tls_`, so it is destroyed first and the TLS stream never outlives its
    // context.
    std::variant<std::monostate, std::unique_ptr<PlainStream>, std::unique_ptr<SecureStream>>
        stream_;

    State state_ = State::idle;
    // Kept apart from `state_`, because a connection can also close through a failure, after which
    // a stashed message may still be received.
    bool cancelled_ = false;
    // Set at most once and never cleared. Once it holds an error, new sends are refused and the
    // queue stays empty.
    error_code failure_;

    std::deque<QueuedSend> sendQueue_;
    /// The send being written, and the next of its messages to write.
    std::optional<QueuedSend> sendInFlight_;
    std::size_t nextInFlight_ = 0;
    std::string writeData_;
    bool writing_ = false;
    bool writesHeld_ = false;

    std::optional<PendingReceive> receive_;
    std::optional<WebSocketMessage> stashed_;
    beast::flat_buffer readBuffer_;
    // True while a read is running on the stream, which can be so with `receive_` empty after a
    // cancelled receive.
    bool reading_ = false;

    std::vector<PendingClosed> closedWaiters_;
};

namespace {

// True if at least one of the three kinds is requested: `total` alone gives true, `none` gives
// false. The kinds need no telling apart, since aborting a waiting operation leaves the connection
// as it was.
bool isCancellation(asio::cancellation_type type) {
    return (type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                    asio::cancellation_type::total)) != asio::cancellation_type::none;
}

}  // namespace

std::shared_ptr<WebSocketConnection> WebSocketConnection::create(executor_type executor,
                                                                 std::string_view url,
                                                                 WebSocketOptions options) {
    auto core = std::make_shared<Core>(executor, parseWebSocketUrl(url), std::move(options));
    // Plain `new`, because the constructor is private and `make_shared` could not call it.
    return std::shared_ptr<WebSocketConnection>(new WebSocketConnection(std::move(core)));
}

WebSocketConnection::WebSocketConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Only posts the request. The posted work owns the inner state, so the close handshake can go on
// after this object is gone, provided the execution context still runs. After an earlier `cancel`
// it has no effect.
WebSocketConnection::~WebSocketConnection() { cancel(WebSocketCloseCode::goingAway); }

WebSocketConnection::executor_type WebSocketConnection::get_executor() const noexcept {
    return core_->callerExecutor;
}

void WebSocketConnection::start() {
    asio::post(core_->strand, [core = core_] { core->start(); });
}

void WebSocketConnection::cancel(WebSocketCloseCode code) {
    asio::post(core_->strand, [core = core_, code] { core->cancel(code); });
}

void WebSocketConnection::initiateSend(const std::shared_ptr<Core>& core,
                                       std::vector<WebSocketMessage> messages,
                                       SendHandler handler) {
    auto operation = core->makePending(std::move(handler));
    // The slot is filled before the operation is moved into the posted work. Once that is posted,
    // the send may complete on another thread, and the slot must not be touched from here any
    // more.
    auto slot = asio::get_associated_cancellation_slot(operation.handler);
    if (slot.is_connected()) {
        slot.assign(
            [weak = std::weak_ptr<Core>(core), id = operation.id](asio::cancellation_type type) {
                // The slot's handler holds a weak reference, so an idle cancellation slot does not
                // keep the connection alive. The abort itself is posted, because the signal is
                // raised outside the strand.
                if (!isCancellation(type)) return;
                if (auto core = weak.lock()) {
                    asio::post(core->strand, [core, id] { core->abortQueuedSend(id); });
                }
            });
    }
    // The strand runs posted work in order, so an abort raised after this call finds the send
    // already added, and sends issued one after another keep their order.
    asio::post(core->strand,
               [core, operation = std::move(operation), messages = std::move(messages)]() mutable {
                   core->addSend(std::move(operation), std::move(messages));
               });
}

void WebSocketConnection::initiateReceive(const std::shared_ptr<Core>& core,
                                          ReceiveHandler handler) {
    auto operation = core->makePending(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(operation.handler);
    if (slot.is_connected()) {
        slot.assign(
            [weak = std::weak_ptr<Core>(core), id = operation.id](asio::cancellation_type type) {
                // Cancelling ends only this receive; the connection and any read under way carry
                // on.
                if (!isCancellation(type)) return;
                if (auto core = weak.lock()) {
                    asio::post(core->strand, [core, id] { core->abortReceive(id); });
                }
            });
    }
    asio::post(core->strand, [core, operation = std::move(operation)]() mutable {
        core->addReceive(std::move(operation));
    });
}

void WebSocketConnection::initiateWaitClosed(const std::shared_ptr<Core>& core,
                                             ClosedHandler handler) {
    auto operation = core->makePending(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(operation.handler);
    if (slot.is_connected()) {
        slot.assign(
            [weak = std::weak_ptr<Core>(core), id = operation.id](asio::cancellation_type type) {
                // Ends the wait early without closing anything. The handler has no error argument,
                // so the caller cannot tell this from a real close by the completion alone.
                if (!isCancellation(type)) return;
                if (auto core = weak.lock()) {
                    asio::post(core->strand, [core, id] { core->abortClosedWaiter(id); });
                }
            });
    }
    asio::post(core->strand, [core, operation = std::move(operation)]() mutable {
        core->addClosedWaiter(std::move(operation));
    });
}

}  // namespace velmora
