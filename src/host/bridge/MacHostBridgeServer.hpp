#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "host/bridge/BridgeRequest.hpp"
#include "host/bridge/MacBridgeStatus.hpp"

class QObject;

namespace velmora {

/// Bounds that keep one client from holding the bridge. Not part of the HTTP behaviour.
struct BridgeLimits {
    /// A connection that sends nothing for this long is closed without an answer.
    std::chrono::milliseconds receiveTimeout{5000};
    /// A routed request whose answer has not been written by then is closed.
    std::chrono::milliseconds answerTimeout{10000};
    /// After the answer, how long the client may keep sending before the socket is closed.
    std::chrono::milliseconds lingerTimeout{1000};
    /// Open connections at most; beyond it the oldest connection not being answered goes.
    std::size_t maxConnections = 256;
};

/// The local control bridge: a minimal HTTP/1.1 server on 127.0.0.1 that answers one request
/// per connection with a small JSON document and hands every action to the session controller.
///
/// Threads: the server is created, begun, stopped and destroyed on the main thread (the thread
/// running the Qt event loop). The listener and every connection run on the bridge's own queue,
/// a dedicated thread serving an io_context; routing and the four operations run on the thread
/// that created the server, through its Qt event loop.
class MacHostBridgeServer {
public:
    using StatusOperation = std::function<MacBridgeStatus()>;
    using Operation = std::function<void()>;

    using Limits = BridgeLimits;

    /// The Host header values accepted: "127.0.0.1:43117" and "localhost:43117".
    static const std::set<std::string>& allowedHosts();

    /// A server with its own queue and no listener. Main thread; the operations are run there.
    /// `port` is `bridgePort` in the product; 0 picks a free port (see `localPort()`).
    MacHostBridgeServer(StatusOperation status, Operation start, Operation stopSharing,
                        Operation toggleMute, std::uint16_t port = bridgePort,
                        Limits limits = Limits());
    /// Stops listening, drops requests still waiting for the main thread and closes every
    /// connection. Main thread.
    ~MacHostBridgeServer();

    MacHostBridgeServer(const MacHostBridgeServer&) = delete;
    MacHostBridgeServer& operator=(const MacHostBridgeServer&) = delete;

    /// Starts listening on 127.0.0.1 with address reuse. Does nothing when already listening;
    /// if the port cannot be had, the bridge stays absent, silently. Main thread.
    void begin();
    /// Cancels the listener: no further connections. Returns once it is closed. Main thread.
    void stop();

    /// Whether `begin()` succeeded and `stop()` has not been called since. Main thread.
    bool isListening() const { return listener_ != nullptr; }
    /// The port listened on, or 0 when not listening. Main thread.
    std::uint16_t localPort() const { return listener_ ? boundPort_ : 0; }

private:
    struct Listener;
    struct Connection;

    void acceptNext(const std::shared_ptr<Listener>& listener);                      // queue
    void handle(boost::asio::ip::tcp::socket socket);                                // queue
    void waitForRequest(const std::shared_ptr<Connection>& connection);              // queue
    void received(const std::shared_ptr<Connection>& connection, std::size_t size);  // queue
    void send(const std::shared_ptr<Connection>& connection, std::string message);   // queue
    void linger(const std::shared_ptr<Connection>& connection);                      // queue
    void armDeadline(const std::shared_ptr<Connection>& connection,
                     std::chrono::milliseconds limit);                            // queue
    void finish(std::shared_ptr<Connection> connection);                          // queue
    void route(std::uint64_t connectionId, const BridgeRequest::Route& request);  // main
    /// Builds the answer and sends it on the queue. Any thread.
    void respond(std::uint64_t connectionId, int statusCode,
                 const std::optional<std::string>& origin, std::string_view data);

    // Declared first so that it outlives every socket, timer and handler below.
    boost::asio::io_context queue_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keepAlive_;
    std::shared_ptr<Listener> listener_;  // main thread
    StatusOperation status_;
    Operation start_;
    Operation stopSharing_;
    Operation toggleMute_;
    const std::uint16_t port_;
    std::uint16_t boundPort_ = 0;  // main thread
    const Limits limits_;
    // Routing hops to the main thread through this object; its destruction drops whatever
    // is still queued there.
    std::unique_ptr<QObject> mainContext_;
    // Queue only: open connections by arrival order, the next id and the receive buffer.
    std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
    std::uint64_t nextConnectionId_ = 1;
    std::unique_ptr<char[]> receiveBuffer_;
    std::thread thread_;
};

}  // namespace velmora
