#pragma once

// What tests read off a `velmora-relay` process from outside: a free port to start it on, its
// CPU time and memory from /proc, and its /healthz over a fresh connection.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velmora::test {

inline std::uint16_t freePort() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

/// User plus system CPU time of a process, in seconds.
inline double cpuSeconds(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends at the last ')': state is field 3, utime 14.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/// A process's resident memory (VmRSS), in bytes; 0 once it is gone.
inline std::uint64_t residentBytes(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with("VmRSS:")) continue;
        std::istringstream words(line.substr(6));
        std::uint64_t kib = 0;
        words >> kib;
        return kib * 1024;
    }
    return 0;
}

/// How long (ms) the threads of a process have waited, in all, for a core while ready to run:
/// what a busy machine took from it.
inline double runQueueWaitMs(pid_t pid) {
    double total = 0.0;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream file(task.path() / "schedstat");
        std::uint64_t runningNs = 0;
        std::uint64_t waitingNs = 0;
        if (file >> runningNs >> waitingNs) total += static_cast<double>(waitingNs) / 1e6;
    }
    return total;
}

/// GET /healthz on a fresh connection; the body, or none when the relay does not answer with
/// 200 within two seconds.
inline std::optional<nlohmann::json> healthOf(std::uint16_t port) {
    namespace http = boost::beast::http;
    try {
        boost::asio::io_context io;
        boost::beast::tcp_stream stream(io);
        stream.expires_after(std::chrono::seconds(2));
        stream.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        http::request<http::empty_body> request(http::verb::get, "/healthz", 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(stream, request);
        boost::beast::flat_buffer buffer;
        http::response<http::string_body> response;
        http::read(stream, buffer, response);
        if (response.result() != http::status::ok) return std::nullopt;
        auto body = nlohmann::json::parse(response.body(), nullptr, false);
        if (body.is_discarded()) return std::nullopt;
        return body;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velmora::test
