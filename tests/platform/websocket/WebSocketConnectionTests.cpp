/*
 * Drives a WebSocketConnection against a real server on loopback and checks what both ends saw.
 * TestServer runs its io_context on a thread of its own: one coroutine accepts connections, and
 * unless the mode is silentTcp another serves each of them and notes its progress in a Record. The
 * test thread reaches those records through waitFor() and records(), which take the same mutex as
 * the server's writes. Most tests drive the connection through BlockingWebSocketClient; those
 * about executors, cancellation or release create the connection themselves and call start()
 * before using it. A result seen by the client does not mean that the server has recorded its side
 * yet, so tests wait for a record before they read it.
 */
#include "platform/websocket/WebSocketConnection.hpp"

#include "support/BlockingWebSocketClient.hpp"
#include "support/TestCertificateAuthority.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

/// A small WebSocket server (ws, or wss with a given certificate) on 127.0.0.1, on its own
/// thread, recording what each connection did.
class TestServer {
public:
    // The mode acts at three points: silentTcp in acceptLoop(), mute in serve() after the onOpen
    // messages, and echo after each message read. A sink is the same read loop without the write.
    enum class Mode {
        /// Echo every message back with its kind.
        echo,
        /// Record every message, answer nothing.
        sink,
        /// Complete the upgrade, then never read again (close frames stay unanswered).
        mute,
        /// Accept TCP and never say anything (no TLS, no upgrade).
        silentTcp,
    };

    // A certificate in tls is what turns the server from ws to wss; the mode does not matter for
    // that.
    struct Options {
        Mode mode = Mode::echo;
        std::optional<TestServerCertificate> tls;
        /// Sent right after the upgrade.
        std::vector<WebSocketMessage> onOpen;
    };

    // Leaves tls and onOpen empty; a test that needs them sets them on the result before it builds
    // the server.
    static Options in(Mode mode) {
        Options options;
        options.mode = mode;
        return options;
    }

    // There is one record per accepted TCP connection, in the order of acceptance. The flag ended
    // is set by a failed TLS handshake, a failed upgrade or a failed read, so it stays false for
    // connections that are held open in mute and silentTcp mode.
    struct Record {
        bool accepted = false;
        bool upgraded = false;
        bool ended = false;
        // Empty on a plain connection, and on a TLS connection whose client sent no server name.
        std::optional<std::string> serverName;
        std::vector<WebSocketMessage> received;
        // Set only when the read loop ended with a close code from the peer; a connection that
        // just broke off leaves it empty.
        std::optional<std::uint16_t> closeCode;
    };

    // Port 0 lets the system choose a free port, so servers in parallel test runs do not collide.
    // The acceptor is already listening when the constructor returns, so a client may connect at
    // once, even before the thread has begun to run.
    explicit TestServer(Options options)
        : options_(std::move(options)),
          acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
        if (options_.tls) {
            tls_.emplace(ssl::context::tls_server);
            tls_->use_certificate_chain(asio::buffer(options_.tls->certificatePem));
            tls_->use_private_key(asio::buffer(options_.tls->privateKeyPem), ssl::context::pem);
        }
        // The accept loop has to be queued before the thread starts: io_context::run() returns as
        // soon as it has no work, and the server would then never accept.
        asio::co_spawn(io_, acceptLoop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    // The order matters. The accept loop always has an accept pending, so join() would wait
    // forever without stop(). The server thread adds to kept_ without a lock, so it may be cleared
    // only once that thread has ended.
    ~TestServer() {
        io_.stop();
        thread_.join();
        kept_.clear();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    std::string url(const std::string& host = "127.0.0.1") const {
        return (options_.tls ? "wss://" : "ws://") + host + ":" + std::to_string(port());
    }

    // Returns the predicate's last answer, so false means that it still did not hold at the
    // timeout. The predicate runs with mutex_ held and must not call records(), which would lock
    // the same mutex again. It also has to check for an empty list before it looks at the first
    // record.
    bool waitFor(const std::function<bool(const std::vector<Record>&)>& predicate,
                 std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return predicate(records_); });
    }

    // Returns a copy, which the caller can inspect without the lock while the server goes on
    // recording.
    std::vector<Record> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }

private:
    using PlainStream = websocket::stream<beast::tcp_stream>;
    using SecureStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

    // Changes one record under the lock and wakes the waiters after releasing it, so that they do
    // not wake only to block on the mutex. Connections are named by index and not by reference,
    // because a later accept can make the vector move its records.
    template <typename Function>
    void update(std::size_t index, Function function) {
        {
            std::lock_guard lock(mutex_);
            function(records_.at(index));
        }
        changed_.notify_all();
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto [error, socket] =
                co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            std::size_t index = 0;
            {
                // The index is the size before the new record is added: the first connection gets
                // 0, the second 1. Each serve() coroutine keeps its index for as long as it runs.
                std::lock_guard lock(mutex_);
                index = records_.size();
                records_.emplace_back().accepted = true;
            }
            changed_.notify_all();
            // The socket has to be kept, since it would close at the end of this iteration and the
            // client would see a disconnect instead of silence.
            if (options_.mode == Mode::silentTcp) {
                kept_.push_back(std::make_shared<tcp::socket>(std::move(socket)));
            } else if (tls_) {
                // The coroutine gets its own shared pointer, so the stream lives as long as
                // serve() runs. Spawning it detached lets the loop go straight on to the next
                // accept.
                auto stream = std::make_shared<SecureStream>(std::move(socket), *tls_);
                asio::co_spawn(io_, serve(stream, index), asio::detached);
            } else {
                auto stream = std::make_shared<PlainStream>(std::move(socket));
                asio::co_spawn(io_, serve(stream, index), asio::detached);
            }
        }
    }

    // Takes one connection through the TLS handshake (secure streams only), the upgrade, the
    // onOpen messages and then the read loop. Each stage records its result before the next
    // begins, so a record tells how far the connection came.
    template <typename Stream>
    asio::awaitable<void> serve(std::shared_ptr<Stream> ws, std::size_t index) {
        // This must be decided at compile time: the layer below a plain stream is a TCP stream,
        // which has no TLS handshake to call.
        if constexpr (std::is_same_v<Stream, SecureStream>) {
            auto [error] = co_await ws->next_layer().async_handshake(
                ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
            // A client that rejects the certificate leaves ended set and upgraded false, whether
            // it shows up here or in the upgrade below. The certificate test waits for either
            // flag.
            if (error) {
                update(index, [](Record& record) { record.ended = true; });
                co_return;
            }
            // The name belongs to the TLS session and is null when the client sent none. The
            // pointer is good enough for the capture below because update() runs the function
            // before it returns, and the record stores a copy.
            const char* name =
                SSL_get_servername(ws->next_layer().native_handle(), TLSEXT_NAMETYPE_host_name);
            if (name != nullptr) {
                update(index, [name](Record& record) { record.serverName = name; });
            }
        }
        auto [acceptError] = co_await ws->async_accept(asio::as_tuple(asio::use_awaitable));
        if (acceptError) {
            update(index, [](Record& record) { record.ended = true; });
            co_return;
        }
        update(index, [](Record& record) { record.upgraded = true; });
        for (const auto& message : options_.onOpen) {
            // The text flag stays on the stream for the writes that follow, so it is set again for
            // each message.
            ws->text(message.kind == WebSocketMessageKind::text);
            co_await ws->async_write(asio::buffer(message.data),
                                     asio::as_tuple(asio::use_awaitable));
        }
        // Beast handles incoming close frames while a read is in progress, so with no read they
        // stay unanswered. Keeping the stream in kept_ stops the socket from closing when this
        // coroutine returns.
        if (options_.mode == Mode::mute) {
            kept_.push_back(ws);
            co_return;
        }
        for (;;) {
            // A new buffer for each message: async_read appends to what the buffer already holds,
            // so a reused one would join this message to the last.
            beast::flat_buffer buffer;
            auto [error, size] =
                co_await ws->async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (error) {
                // The peer's close also arrives as a read error. The code is none when the peer
                // gave no close code, and then closeCode stays empty.
                const std::uint16_t code = ws->reason().code;
                update(index, [code](Record& record) {
                    if (code != websocket::close_code::none) record.closeCode = code;
                    record.ended = true;
                });
                co_return;
            }
            WebSocketMessage message{
                ws->got_text() ? WebSocketMessageKind::text : WebSocketMessageKind::binary,
                beast::buffers_to_string(buffer.data())};
            // Recorded before the echo is written, so a client that has its echo will also find
            // the message in the record.
            update(index, [&message](Record& record) { record.received.push_back(message); });
            if (options_.mode == Mode::echo) {
                ws->text(ws->got_text());
                co_await ws->async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
            }
        }
    }

    Options options_;
    // Before the io_context: the streams that use it die with the io_context's handlers.
    std::optional<ssl::context> tls_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    // Connections held open without being served (mute and silent modes).
    std::vector<std::shared_ptr<void>> kept_;

    // Guards records_, which the server thread writes and the test thread reads; changed_ is
    // notified after every change to it.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Record> records_;
};

WebSocketOptions withCloseGrace(std::chrono::milliseconds grace) {
    WebSocketOptions options;
    options.closeGrace = grace;
    return options;
}

/// Starts a receive; its outcome arrives in the returned future.
std::future<error_code> receiveLater(WebSocketConnection& connection) {
    // The handler shares ownership of the promise, which therefore outlives this call. If the
    // handler were destroyed without being called, the future would still become ready, but get()
    // would throw broken_promise; so tests must check the value and not just that the future is
    // ready.
    auto promise = std::make_shared<std::promise<error_code>>();
    auto future = promise->get_future();
    connection.asyncReceive(
        [promise](error_code error, WebSocketMessage) { promise->set_value(error); });
    return future;
}

TEST(WebSocketConnection, RoundTripsTextAndBinaryOverWsAndWss) {
    const TestCertificateAuthority authority;
    struct Case {
        const char* name;
        bool secure;
    };
    for (const Case c : {Case{"ws", false}, Case{"wss", true}}) {
        SCOPED_TRACE(c.name);
        TestServer::Options serverOptions;
        WebSocketOptions clientOptions;
        if (c.secure) {
            // The certificate names localhost, so the URL below has to use that host too and not
            // the default 127.0.0.1.
            serverOptions.tls = authority.issue("DNS:localhost");
            clientOptions.testTrustAnchorsPem = authority.certificatePem();
        }
        TestServer server(serverOptions);
        BlockingWebSocketClient client(server.url("localhost") + "/relay?v=1", clientOptions);

        // Issued before the handshake has completed: the sends wait for it.
        const std::string bytes("\x00\xff\x01SBP1", 7);
        ASSERT_EQ(client.send(WebSocketMessage::text("h\xc3\xa9llo")), error_code{});
        // The payload starts with a zero byte and contains 0xff, which is never valid in UTF-8.
        // Handling it as a C string or as text would not bring back the same seven bytes.
        ASSERT_EQ(client.send(WebSocketMessage::binary(bytes)), error_code{});

        const auto text = client.receive();
        ASSERT_TRUE(text);
        ASSERT_EQ(text->first, error_code{}) << text->first.message();
        EXPECT_EQ(text->second.kind, WebSocketMessageKind::text);
        EXPECT_EQ(text->second.data, "h\xc3\xa9llo");
        const auto binary = client.receive();
        ASSERT_TRUE(binary);
        ASSERT_EQ(binary->first, error_code{});
        EXPECT_EQ(binary->second.kind, WebSocketMessageKind::binary);
        EXPECT_EQ(binary->second.data, bytes);
    }
}

TEST(WebSocketConnection, ConcurrentSendsAreWrittenOneAtATimeInOrder) {
    TestServer server(TestServer::in(TestServer::Mode::sink));
    // These are declared before the client and so destroyed after it, because the completion
    // handlers refer to them.
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> completions;
    BlockingWebSocketClient client(server.url());

    constexpr int count = 200;
    std::vector<WebSocketMessage> messages;
    for (int i = 0; i < count; ++i) {
        // Some large messages make later sends queue behind a write still in progress.
        std::string data = std::to_string(i) + ":" + std::string(i % 10 == 0 ? 200000 : 16, 'x');
        // Even numbers go out as text and odd ones as binary, so a swap of neighbours shows in the
        // kind as well as in the data. Every tenth message is large: 20 of the 200, about 4 MB
        // together.
        messages.push_back(i % 2 == 0 ? WebSocketMessage::text(std::move(data))
                                      : WebSocketMessage::binary(std::move(data)));
    }
    for (int i = 0; i < count; ++i) {
        client.connection().asyncSend(messages[i], [&, i](error_code error) {
            {
                std::lock_guard lock(mutex);
                // A failed send is stored as -1, which matches no index, so the order check below
                // catches failures as well.
                completions.push_back(error ? -1 : i);
            }
            done.notify_all();
        });
    }
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return completions.size() == count; }));
        for (int i = 0; i < count; ++i) EXPECT_EQ(completions[i], i);
    }
    // A completed send says only that the client is done with the message; the server may still be
    // reading, hence this second wait.
    ASSERT_TRUE(server.waitFor(
        [](const auto& records) { return !records.empty() && records[0].received.size() == count; },
        10s));
    const auto received = server.records()[0].received;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(received[i].kind, messages[i].kind) << i;
        EXPECT_EQ(received[i].data, messages[i].data) << i;
    }
}

// A burst is held in the kernel until its last message is written (TCP_CORK), which holds
// a partial segment for up to 200 ms if it is never let go: a message sent after a burst
// would then wait that long every time.
TEST(WebSocketConnection, ABurstArrivesWholeAndInOrderAndHoldsNothingBackAfterIt) {
    const TestCertificateAuthority authority;
    for (const bool secure : {false, true}) {
        SCOPED_TRACE(secure ? "wss" : "ws");
        TestServer::Options serverOptions;
        WebSocketOptions clientOptions;
        if (secure) {
            serverOptions.tls = authority.issue("DNS:localhost");
            clientOptions.testTrustAnchorsPem = authority.certificatePem();
        }
        TestServer server(serverOptions);
        BlockingWebSocketClient client(server.url("localhost"), clientOptions);
        // This round trip gets the handshake out of the way before anything is timed. Its echo has
        // to be received here, or it would be taken for the first message of the first burst.
        ASSERT_EQ(client.send(WebSocketMessage::text("hello")), error_code{});
        ASSERT_TRUE(client.receive());

        // Sends a burst and waits up to 5 s for its completion. No completion gives nullopt, which
        // never equals error_code{}, so callers need only one check. The shared promise keeps a
        // late handler valid after this lambda has given up.
        auto sendBurst = [&](std::vector<WebSocketMessage> burst) -> std::optional<error_code> {
            auto promise = std::make_shared<std::promise<error_code>>();
            auto result = promise->get_future();
            client.connection().asyncSendBurst(
                std::move(burst), [promise](error_code error) { promise->set_value(error); });
            if (result.wait_for(5s) != std::future_status::ready) return std::nullopt;
            return result.get();
        };
        EXPECT_EQ(sendBurst({}), error_code{}) << "an empty burst completes";

        // Only the fastest of the five rounds counts: a busy machine may slow some of them, but a
        // message held back would be slow in all.
        auto best = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 5; ++round) {
            std::vector<WebSocketMessage> burst;
            for (int i = 0; i < 5; ++i) {
                // The prefix names round and position, as in "2.4", so a lost or swapped message
                // is noticed. Each message is 3 + 3900 = 3903 bytes and a burst 19515, more than
                // one ordinary TCP segment.
                burst.push_back(WebSocketMessage::binary(
                    std::to_string(round) + "." + std::to_string(i) + std::string(3900, 'x')));
            }
            const auto expected = burst;
            ASSERT_EQ(sendBurst(std::move(burst)), error_code{});
            for (const auto& message : expected) {
                const auto echoed = client.receive();
                ASSERT_TRUE(echoed);
                ASSERT_EQ(echoed->first, error_code{});
                EXPECT_EQ(echoed->second.kind, WebSocketMessageKind::binary);
                EXPECT_EQ(echoed->second.data, message.data);
            }
            // The clock starts after every echo of the burst is in, so the time covers the single
            // message alone.
            const auto sent = std::chrono::steady_clock::now();
            ASSERT_EQ(client.send(WebSocketMessage::text("after")), error_code{});
            const auto echoed = client.receive();
            ASSERT_TRUE(echoed);
            EXPECT_EQ(echoed->second.data, "after");
            best = std::min(best, std::chrono::steady_clock::now() - sent);
        }
        // A message held back takes at least 200 ms every round; one not held, a fraction
        // of a millisecond on loopback.
        EXPECT_LT(best, 100ms);
    }
}

TEST(WebSocketConnection, CancelSendsItsCloseCodeWithoutAReason) {
    for (const auto code : {WebSocketCloseCode::normalClosure, WebSocketCloseCode::goingAway}) {
        SCOPED_TRACE(static_cast<int>(code));
        TestServer server(TestServer::in(TestServer::Mode::sink));
        BlockingWebSocketClient client(server.url());
        // Waiting for this send first means that the message is out before the cancel, so the
        // server must see both it and the close code.
        ASSERT_EQ(client.send(WebSocketMessage::text("LEAVE")), error_code{});
        client.connection().cancel(code);
        ASSERT_TRUE(server.waitFor(
            [](const auto& records) { return !records.empty() && records[0].ended; }));
        const auto record = server.records()[0];
        EXPECT_EQ(record.closeCode, static_cast<std::uint16_t>(code));
        ASSERT_EQ(record.received.size(), 1u);
        EXPECT_EQ(record.received[0].data, "LEAVE");
        EXPECT_TRUE(client.waitClosed());
    }
}

TEST(WebSocketConnection, CancelFailsPendingAndLaterOperationsAtOnceWhenThePeerNeverAnswers) {
    struct Case {
        const char* name;
        TestServer::Mode mode;
    };
    const Case cases[] = {{"stuck in the upgrade", TestServer::Mode::silentTcp},
                          {"open, close frame never answered", TestServer::Mode::mute}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(TestServer::in(c.mode));
        // A grace far longer than the waits below: failures must not wait for it.
        BlockingWebSocketClient client(server.url(), withCloseGrace(30s));
        // On the mute server a completed send proves that the connection is open. The silent
        // server never upgrades, so no send could complete there, and the accepted TCP connection
        // is the sign to go on.
        if (c.mode == TestServer::Mode::mute) {
            ASSERT_EQ(client.send(WebSocketMessage::text("hello")), error_code{});
        } else {
            ASSERT_TRUE(server.waitFor([](const auto& records) { return !records.empty(); }));
        }

        auto received = receiveLater(client.connection());
        // The receive must still be pending, or the cancel below would have nothing to fail.
        ASSERT_EQ(received.wait_for(200ms), std::future_status::timeout);

        client.connection().cancel(WebSocketCloseCode::goingAway);
        // Three seconds against a grace of 30 s: a connection that failed its operations only at
        // the end of the grace would miss this.
        ASSERT_EQ(received.wait_for(3s), std::future_status::ready);
        EXPECT_EQ(received.get(), asio::error::operation_aborted);
        const auto later = client.send(WebSocketMessage::text("too late"), 3s);
        ASSERT_TRUE(later);
        EXPECT_EQ(*later, asio::error::operation_aborted);
        const auto laterReceive = client.receive(3s);
        ASSERT_TRUE(laterReceive);
        EXPECT_EQ(laterReceive->first, asio::error::operation_aborted);
    }
}

TEST(WebSocketConnection, CloseGraceEndsTheConnectionWhenThePeerNeverAnswers) {
    TestServer server(TestServer::in(TestServer::Mode::mute));
    // The mute server never answers the close frame, so only the 200 ms grace can end the
    // connection within the 5 s allowed below.
    BlockingWebSocketClient client(server.url(), withCloseGrace(200ms));
    ASSERT_EQ(client.send(WebSocketMessage::text("hello")), error_code{});
    client.connection().cancel(WebSocketCloseCode::normalClosure);
    EXPECT_TRUE(client.waitClosed(5s));
}

TEST(WebSocketConnection, ConnectingToAClosedPortFails) {
    std::uint16_t port = 0;
    {
        // Binding to port 0 finds a free port, and leaving the scope closes the acceptor, so
        // nothing listens there when the client connects.
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        port = acceptor.local_endpoint().port();
    }
    BlockingWebSocketClient client("ws://127.0.0.1:" + std::to_string(port));
    const auto sent = client.send(WebSocketMessage::text("HELLO"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, asio::error::connection_refused) << sent->message();
    const auto received = client.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->first, asio::error::connection_refused);
    EXPECT_TRUE(client.waitClosed());
}

TEST(WebSocketConnection, WssVerifiesTheServersChainAndName) {
    const TestCertificateAuthority authority;
    struct Case {
        const char* name;
        const char* certificateNames;
        const char* urlHost;
        bool injectAnchor;
        bool connects;
        /// The SNI name the server saw, for the handshakes that succeed.
        std::optional<std::string> serverName;
    };
    // Each rejected case changes one thing from the first: the name in the certificate, the host
    // in the URL, or whether the client knows the test authority. The address case connects
    // without a server name because SNI carries host names only, not IP addresses.
    const Case cases[] = {
        {"trusted host name", "DNS:localhost", "localhost", true, true, "localhost"},
        {"trusted address, no SNI", "IP:127.0.0.1", "127.0.0.1", true, true, std::nullopt},
        {"certificate for another host", "DNS:relay.other.test", "localhost", true, false, {}},
        {"address not in the certificate", "DNS:localhost", "127.0.0.1", true, false, {}},
        {"system trust store only", "DNS:localhost", "localhost", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto serverOptions = TestServer::in(TestServer::Mode::echo);
        serverOptions.tls = authority.issue(c.certificateNames);
        TestServer server(serverOptions);
        WebSocketOptions options;
        if (c.injectAnchor) options.testTrustAnchorsPem = authority.certificatePem();
        BlockingWebSocketClient client(server.url(c.urlHost), options);

        const auto sent = client.send(WebSocketMessage::text("HELLO"));
        ASSERT_TRUE(sent);
        // The client can have its result before the server has noted its own, so this waits until
        // the server knows either way.
        ASSERT_TRUE(server.waitFor([](const auto& records) {
            return !records.empty() && (records[0].upgraded || records[0].ended);
        }));
        const auto record = server.records()[0];
        if (c.connects) {
            EXPECT_EQ(*sent, error_code{}) << sent->message();
            EXPECT_TRUE(record.upgraded);
            EXPECT_EQ(record.serverName, c.serverName);
            const auto echoed = client.receive();
            ASSERT_TRUE(echoed);
            EXPECT_EQ(echoed->second.data, "HELLO");
        } else {
            // Both the category and the text are checked, so that a refused connection or some
            // other TLS failure does not pass for a rejected certificate.
            EXPECT_EQ(sent->category(), asio::error::get_ssl_category()) << sent->message();
            EXPECT_NE(sent->message().find("certificate verify failed"), std::string::npos)
                << sent->message();
            EXPECT_FALSE(record.upgraded);
        }
    }
}

TEST(WebSocketConnection, IncomingMessagesAboveOneMebibyteFailTheReceive) {
    const std::size_t limit = 1024 * 1024;
    auto serverOptions = TestServer::in(TestServer::Mode::sink);
    // The first message is exactly 1048576 bytes and must arrive; the second is one byte longer
    // and must fail. Sending them from onOpen means that the client only has to receive.
    serverOptions.onOpen = {WebSocketMessage::binary(std::string(limit, 'a')),
                            WebSocketMessage::binary(std::string(limit + 1, 'b'))};
    TestServer server(serverOptions);
    BlockingWebSocketClient client(server.url());
    const auto atLimit = client.receive();
    ASSERT_TRUE(atLimit);
    ASSERT_EQ(atLimit->first, error_code{});
    EXPECT_EQ(atLimit->second.data.size(), limit);
    const auto aboveLimit = client.receive();
    ASSERT_TRUE(aboveLimit);
    EXPECT_EQ(aboveLimit->first, websocket::error::message_too_big) << aboveLimit->first.message();
    EXPECT_TRUE(client.waitClosed());
}

TEST(WebSocketConnection, AwaitedOperationsResumeOnTheCallersStrand) {
    TestServer server(TestServer::in(TestServer::Mode::echo));
    // With two threads, a completion that ignored the strand could run outside it, which
    // running_in_this_thread() would report.
    asio::thread_pool pool(2);
    auto strand = asio::make_strand(pool.get_executor());
    // The connection's own executor is the pool, so only the handlers' association can
    // bring the completions back onto the strand.
    auto connection = WebSocketConnection::create(pool.get_executor(), server.url());
    connection->start();

    auto result = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::vector<bool>> {
            std::vector<bool> onStrand;
            for (int i = 0; i < 20; ++i) {
                auto [sendError] = co_await connection->asyncSend(
                    WebSocketMessage::text(std::to_string(i)), asio::as_tuple(asio::use_awaitable));
                // Each round adds two entries, one for the send and one for the receive, so 20
                // rounds give the 40 values compared below. An error or a wrong echo also counts
                // as false.
                onStrand.push_back(!sendError && strand.running_in_this_thread());
                auto [receiveError, message] =
                    co_await connection->asyncReceive(asio::as_tuple(asio::use_awaitable));
                onStrand.push_back(!receiveError && message.data == std::to_string(i) &&
                                   strand.running_in_this_thread());
            }
            co_return onStrand;
        },
        asio::use_future);
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), std::vector<bool>(40, true));
    // join() returns only when the pool has no work left, so the connection is released first to
    // let its operations end.
    connection.reset();
    pool.join();
}

TEST(WebSocketConnection, ParallelGroupCancelsPendingWaitsWithoutLosingAMessage) {
    TestServer server(TestServer::in(TestServer::Mode::echo));
    asio::io_context io;
    auto connection = WebSocketConnection::create(io.get_executor(), server.url());
    connection->start();

    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::tuple<std::size_t, error_code, std::string>> {
            asio::steady_timer timer(io, 100ms);
            // Nothing has been sent yet, so the echo server has nothing to return and only the
            // timer can finish. wait_for_one then cancels the receive, and the group resumes once
            // both have completed; order[0] is the index of the first to finish, 0 for the receive
            // and 1 for the timer.
            auto [order, receiveError, unused, timerError] =
                co_await asio::experimental::make_parallel_group(
                    connection->asyncReceive(asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            co_await connection->asyncSend(WebSocketMessage::text("after"),
                                           asio::as_tuple(asio::use_awaitable));
            // The echo must reach this receive. If the cancelled one were still waiting inside the
            // connection, it could take the message instead.
            auto [error, message] =
                co_await connection->asyncReceive(asio::as_tuple(asio::use_awaitable));
            // Waiting for the end of a connection that stays open gives way to the timer too.
            timer.expires_after(50ms);
            auto [closedOrder, closedTimerError] =
                co_await asio::experimental::make_parallel_group(
                    connection->asyncWaitClosed(asio::deferred), timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            // Packs both winners into one number: the timer first in both groups gives 1 + 10 * 1
            // = 11, while a receive that won the first group would give 10.
            co_return std::tuple{order[0] + 10 * closedOrder[0], receiveError,
                                 error ? error.message() : message.data};
        },
        asio::use_future);
    // Runs the coroutine and the connection on this thread for at most 10 s. Nothing runs the
    // context afterwards, so a wait of zero is enough to ask whether the result is there.
    io.run_for(10s);
    ASSERT_EQ(result.wait_for(0s), std::future_status::ready);
    const auto [first, cancelledReceive, next] = result.get();
    EXPECT_EQ(first, 11u) << "the timer ends first in both groups";
    EXPECT_EQ(cancelledReceive, asio::error::operation_aborted);
    EXPECT_EQ(next, "after");
}

TEST(WebSocketConnection, ReleasingTheConnectionFailsItsPendingReceive) {
    TestServer server(TestServer::in(TestServer::Mode::silentTcp));
    asio::io_context io;
    // Keeps run() from returning in moments without pending work, so the thread is still there to
    // deliver the aborted receive.
    auto work = asio::make_work_guard(io);
    std::thread thread([&io] { io.run(); });
    auto connection = WebSocketConnection::create(io.get_executor(), server.url());
    connection->start();
    auto received = receiveLater(*connection);
    ASSERT_TRUE(server.waitFor([](const auto& records) { return !records.empty(); }));

    connection.reset();
    // The outcome is stored and asserted only after the join: a failed ASSERT returns from the
    // test at once, and destroying a thread that is still joinable ends the whole program.
    const bool completed = received.wait_for(3s) == std::future_status::ready;
    work.reset();
    io.stop();
    thread.join();
    ASSERT_TRUE(completed);
    EXPECT_EQ(received.get(), asio::error::operation_aborted);
}

TEST(WebSocketConnection, AnUnusableUrlFailsEveryOperation) {
    // The scheme is https, not ws or wss. Send, receive and the wait for the end must all finish
    // although no connection was ever opened.
    BlockingWebSocketClient client("https://relay.example.test/");
    const auto sent = client.send(WebSocketMessage::text("HELLO"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, make_error_code(WebSocketError::invalidUrl));
    const auto received = client.receive();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->first, make_error_code(WebSocketError::invalidUrl));
    EXPECT_TRUE(client.waitClosed());
}

TEST(WebSocketConnection, ASecondConcurrentReceiveIsRefused) {
    TestServer server(TestServer::in(TestServer::Mode::echo));
    BlockingWebSocketClient client(server.url());
    // The echo server has nothing to send back yet, so this receive stays pending while the second
    // one is tried.
    auto first = receiveLater(client.connection());
    const auto second = client.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, make_error_code(WebSocketError::receiveAlreadyPending));
    // The refusal must not disturb the first receive, which still gets the echo of this message.
    ASSERT_EQ(client.send(WebSocketMessage::text("one")), error_code{});
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(first.get(), error_code{});
}

}  // namespace
}  // namespace velmora
