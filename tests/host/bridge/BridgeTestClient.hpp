#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "support/LoopbackSocket.hpp"

namespace velmora::test {

using namespace std::chrono_literals;

/// What a raw client saw: every byte until the server closed, or until the time ran out.
struct RawExchange {
    std::string bytes;
    bool closedByServer = false;  // end of stream or reset, not a timeout
    bool reset = false;           // the connection was reset (ECONNRESET)
};

/// Sends `request` in one write, then `rest` after `pause` (if any), and reads until the server
/// closes or `timeout` passes.
RawExchange exchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = 3000ms, std::string_view rest = {},
                     std::chrono::milliseconds pause = 0ms);

/// Reads from a connected descriptor until end of stream, reset or `timeout`.
RawExchange readToEnd(int fd, std::chrono::milliseconds timeout);

/// A parsed answer: status line, header lines in order, body.
struct HttpAnswer {
    std::string statusLine;
    std::vector<std::string> headers;
    std::string body;
};

/// Splits an answer at its head's end; nothing when there is no complete head.
std::optional<HttpAnswer> parseAnswer(std::string_view bytes);

/// Exit status and standard output of a program run with `arguments` (no shell).
struct CommandResult {
    int exitStatus = -1;
    std::string output;
};
CommandResult runCommand(const std::vector<std::string>& arguments);

/// Descriptors this process has open.
std::size_t openDescriptorCount();

/// Runs `work` on another thread while this (the Qt main) thread serves its event loop, so
/// that the bridge can route. Bounded: gives up pumping after `limit`.
template <typename Work>
auto whilePumping(Work work, std::chrono::milliseconds limit = 15000ms) {
    auto result = std::async(std::launch::async, std::move(work));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (result.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return result.get();
}

/// Serves the Qt event loop for `duration`.
inline void pumpFor(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(1ms);
    }
}

}  // namespace velmora::test
