#include "host/bridge/MacHostBridgeServer.hpp"

#include <pthread.h>

#include <future>

#include <QMetaObject>
#include <QObject>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "host/bridge/BridgeResponse.hpp"
#include "shared/HostConfiguration.hpp"

namespace velmora {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

/// The largest request the one receive takes; anything after it is never read.
constexpr std::size_t maximumRequestSize = 16384;
/// Pause before accepting again after the system refused a connection (descriptors exhausted).
constexpr std::chrono::milliseconds acceptRetryDelay{100};

}  // namespace

struct MacHostBridgeServer::Listener {
    explicit Listener(asio::io_context& queue) : acceptor(queue), retry(queue) {}
    tcp::acceptor acceptor;
    asio::steady_timer retry;
};

struct MacHostBridgeServer::Connection {
    enum class Stage { receiving, answering, closing };

    Connection(std::uint64_t id, tcp::socket socket)
        : id(id), socket(std::move(socket)), deadline(this->socket.get_executor()) {}

    const std::uint64_t id;
    tcp::socket socket;
    asio::steady_timer deadline;
    Stage stage = Stage::receiving;
    std::string answer;  // kept alive while it is written
};

const std::set<std::string>& MacHostBridgeServer::allowedHosts() {
    static const std::set<std::string> hosts = bridgeHostsForPort(bridgePort);
    return hosts;
}

MacHostBridgeServer::MacHostBridgeServer(StatusOperation status, Operation start,
                                         Operation stopSharing, Operation toggleMute,
                                         std::uint16_t port, Limits limits)
    : queue_(1),  // one thread runs it
      keepAlive_(queue_.get_executor()),
      status_(std::move(status)),
      start_(std::move(start)),
      stopSharing_(std::move(stopSharing)),
      toggleMute_(std::move(toggleMute)),
      port_(port),
      limits_(limits),
      mainContext_(std::make_unique<QObject>()),
      receiveBuffer_(std::make_unique<char[]>(maximumRequestSize)) {
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "velmora-bridge");
        queue_.run();
    });
}

MacHostBridgeServer::~MacHostBridgeServer() {
    stop();
    keepAlive_.reset();
    queue_.stop();
    thread_.join();
    // Nothing runs on the queue any more: routes still waiting on the main thread are dropped
    // with their context, and the sockets close here, before the io_context goes.
    mainContext_.reset();
    connections_.clear();
}

void MacHostBridgeServer::begin() {
    if (listener_) return;
    auto listener = std::make_shared<Listener>(queue_);
    auto& acceptor = listener->acceptor;
    error_code error;
    acceptor.open(tcp::v4(), error);
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind({asio::ip::address_v4::loopback(), port_}, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) boundPort_ = acceptor.local_endpoint(error).port();
    if (error) return;  // another process has the port: the app runs without a bridge
    listener_ = listener;
    asio::post(queue_, [this, listener] { acceptNext(listener); });
}

void MacHostBridgeServer::stop() {
    if (!listener_) return;
    auto listener = std::move(listener_);
    listener_.reset();
    std::promise<void> closed;
    asio::post(queue_, [&closed, listener] {
        error_code ignored;
        listener->acceptor.close(ignored);
        listener->retry.cancel();
        closed.set_value();
    });
    closed.get_future().wait();
}

void MacHostBridgeServer::acceptNext(const std::shared_ptr<Listener>& listener) {
    listener->acceptor.async_accept([this, listener](error_code error, tcp::socket socket) {
        if (!listener->acceptor.is_open()) return;
        if (!error) {
            handle(std::move(socket));
        } else if (error != asio::error::operation_aborted) {
            // Typically EMFILE: accepting again at once would spin until a descriptor frees.
            listener->retry.expires_after(acceptRetryDelay);
            listener->retry.async_wait([this, listener](error_code waitError) {
                if (!waitError && listener->acceptor.is_open()) acceptNext(listener);
            });
            return;
        }
        acceptNext(listener);
    });
}

void MacHostBridgeServer::handle(tcp::socket socket) {
    if (connections_.size() >= limits_.maxConnections) {
        // Connections still waiting for their request (or lingering after the answer) are
        // the ones a flood of idle clients consists of; the oldest of them makes room.
        auto victim = connections_.begin();
        while (victim != connections_.end() &&
               victim->second->stage == Connection::Stage::answering) {
            ++victim;
        }
        if (victim == connections_.end()) return;  // all busy being answered: refuse this one
        finish(victim->second);
    }
    error_code error;
    socket.non_blocking(true, error);
    if (error) return;
    auto connection = std::make_shared<Connection>(nextConnectionId_++, std::move(socket));
    connections_.emplace(connection->id, connection);
    armDeadline(connection, limits_.receiveTimeout);
    waitForRequest(connection);
}

void MacHostBridgeServer::waitForRequest(const std::shared_ptr<Connection>& connection) {
    // Waiting for readability instead of reading keeps idle connections free of buffers: the
    // one receive then goes into the queue's single buffer.
    connection->socket.async_wait(tcp::socket::wait_read, [this, connection](error_code error) {
        if (error || !connection->socket.is_open()) {
            finish(connection);
            return;
        }
        error_code readError;
        const auto size = connection->socket.read_some(
            asio::buffer(receiveBuffer_.get(), maximumRequestSize), readError);
        if (readError == asio::error::would_block || readError == asio::error::try_again) {
            waitForRequest(connection);
        } else if (readError || size == 0) {
            finish(connection);
        } else {
            received(connection, size);
        }
    });
}

void MacHostBridgeServer::received(const std::shared_ptr<Connection>& connection,
                                   std::size_t size) {
    const auto request = parseBridgeRequest(std::string_view(receiveBuffer_.get(), size),
                                            VelmoraHost::bridgeAllowedOrigins(), allowedHosts());
    if (std::holds_alternative<BridgeRequest::Close>(request.outcome)) {
        finish(connection);
    } else if (const auto* answer = std::get_if<BridgeRequest::Answer>(&request.outcome)) {
        send(connection, bridgeResponse(answer->statusCode, answer->origin, answer->body,
                                        VelmoraHost::bridgeAllowedOrigins()));
    } else {
        connection->stage = Connection::Stage::answering;
        armDeadline(connection, limits_.answerTimeout);
        QMetaObject::invokeMethod(
            mainContext_.get(),
            [this, id = connection->id, route = std::get<BridgeRequest::Route>(request.outcome)] {
                this->route(id, route);
            },
            Qt::QueuedConnection);
    }
}

void MacHostBridgeServer::route(std::uint64_t connectionId, const BridgeRequest::Route& request) {
    const auto status = [this] { return status_ ? status_() : unavailableBridgeStatus(); };
    const auto act = [&](const Operation& operation) {
        if (operation) operation();
        respond(connectionId, 202, request.origin, encode(status()));
    };
    if (request.method == "GET" && request.path == "/status") {
        respond(connectionId, 200, request.origin, encode(status()));
    } else if (request.method == "POST" && request.path == "/start") {
        act(start_);
    } else if (request.method == "POST" && request.path == "/stop") {
        act(stopSharing_);
    } else if (request.method == "POST" && request.path == "/mute") {
        act(toggleMute_);
    } else {
        respond(connectionId, 404, request.origin, errorBody("Not found"));
    }
}

void MacHostBridgeServer::respond(std::uint64_t connectionId, int statusCode,
                                  const std::optional<std::string>& origin, std::string_view data) {
    auto message = bridgeResponse(statusCode, origin, data, VelmoraHost::bridgeAllowedOrigins());
    asio::post(queue_, [this, connectionId, message = std::move(message)]() mutable {
        const auto found = connections_.find(connectionId);
        if (found == connections_.end()) return;  // timed out or made room for another
        send(found->second, std::move(message));
    });
}

void MacHostBridgeServer::send(const std::shared_ptr<Connection>& connection, std::string message) {
    connection->stage = Connection::Stage::answering;
    connection->answer = std::move(message);
    asio::async_write(connection->socket, asio::buffer(connection->answer),
                      [this, connection](error_code, std::size_t) { linger(connection); });
}

void MacHostBridgeServer::linger(const std::shared_ptr<Connection>& connection) {
    if (!connection->socket.is_open()) return;
    // Closing with unread request bytes (a body, or a request past the one receive) would
    // reset the connection and could destroy the answer before the client reads it. So the
    // send side is shut down and whatever else arrives is discarded until the client closes.
    if (connection->stage != Connection::Stage::closing) {
        connection->stage = Connection::Stage::closing;
        error_code ignored;
        connection->socket.shutdown(tcp::socket::shutdown_send, ignored);
        armDeadline(connection, limits_.lingerTimeout);
    }
    connection->socket.async_wait(tcp::socket::wait_read, [this, connection](error_code error) {
        if (error || !connection->socket.is_open()) {
            finish(connection);
            return;
        }
        error_code readError;
        const auto size = connection->socket.read_some(
            asio::buffer(receiveBuffer_.get(), maximumRequestSize), readError);
        if (readError == asio::error::would_block || readError == asio::error::try_again ||
            (!readError && size > 0)) {
            linger(connection);
        } else {
            finish(connection);
        }
    });
}

void MacHostBridgeServer::armDeadline(const std::shared_ptr<Connection>& connection,
                                      std::chrono::milliseconds limit) {
    connection->deadline.expires_after(limit);
    connection->deadline.async_wait([this, connection](error_code error) {
        // A wait that completed just before the deadline was moved must not end the connection.
        if (error || connection->deadline.expiry() > asio::steady_timer::clock_type::now()) return;
        finish(connection);
    });
}

// By value: the caller's pointer may be the one in `connections_`, which the erase destroys.
void MacHostBridgeServer::finish(std::shared_ptr<Connection> connection) {
    if (connections_.erase(connection->id) == 0) return;
    error_code ignored;
    connection->socket.close(ignored);
    connection->deadline.cancel();
}

}  // namespace velmora
