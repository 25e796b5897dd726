#pragma once

// Drives a `WebSocketConnection` from a test thread: the connection runs on a private
// io_context thread, and every call here blocks until its operation completes or a
// timeout passes (then it returns nothing and the operation stays pending until the
// connection is cancelled or destroyed).

#include "platform/websocket/WebSocketConnection.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace velmora {

class BlockingWebSocketClient {
public:
    using Received = std::pair<boost::system::error_code, WebSocketMessage>;

    /// Creates the connection and starts it.
    explicit BlockingWebSocketClient(std::string_view url, WebSocketOptions options = {})
        : work_(boost::asio::make_work_guard(io_)),
          connection_(WebSocketConnection::create(io_.get_executor(), url, std::move(options))),
          thread_([this] { io_.run(); }) {
        connection_->start();
    }

    /// Drops the connection and stops the thread at once (no close grace).
    ~BlockingWebSocketClient() {
        connection_.reset();
        work_.reset();
        io_.stop();
        thread_.join();
    }

    BlockingWebSocketClient(const BlockingWebSocketClient&) = delete;
    BlockingWebSocketClient& operator=(const BlockingWebSocketClient&) = delete;

    WebSocketConnection& connection() { return *connection_; }

    std::optional<boost::system::error_code> send(
        WebSocketMessage message, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto promise = std::make_shared<std::promise<boost::system::error_code>>();
        auto result = promise->get_future();
        connection_->asyncSend(std::move(message), [promise](boost::system::error_code error) {
            promise->set_value(error);
        });
        if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    /// Sends `value` (a `nlohmann::json` or `nlohmann::ordered_json`) as one text message.
    template <typename Json>
    std::optional<boost::system::error_code> sendJson(
        const Json& value, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return send(WebSocketMessage::text(value.dump()), timeout);
    }

    std::optional<Received> receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto promise = std::make_shared<std::promise<Received>>();
        auto result = promise->get_future();
        connection_->asyncReceive(
            [promise](boost::system::error_code error, WebSocketMessage message) {
                promise->set_value(Received{error, std::move(message)});
            });
        if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return result.get();
    }

    /// Receives messages until one is a JSON object of `type` and returns it; nothing on
    /// a failed receive or when the time runs out.
    std::optional<nlohmann::json> receiveJsonOfType(
        std::string_view type, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto received = receive(left);
            if (!received || received->first) return std::nullopt;
            auto value = nlohmann::json::parse(received->second.data, nullptr, false);
            if (value.is_object() && value.value("type", "") == type) return value;
        }
    }

    /// Waits until the connection has ended and its socket is closed.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        auto promise = std::make_shared<std::promise<void>>();
        auto result = promise->get_future();
        connection_->asyncWaitClosed([promise] { promise->set_value(); });
        return result.wait_for(timeout) == std::future_status::ready;
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::shared_ptr<WebSocketConnection> connection_;
    std::thread thread_;
};

}  // namespace velmora
