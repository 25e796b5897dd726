#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relayserver/RelayServerOptions.hpp"

/// The relay server: accepts hosts and listeners, owns the rooms, serves /healthz and the web
/// pages. `listen` and `run` on one thread; `stop`, `port` and `healthJSON` from any thread.
namespace velmora {

class RelayServer {
public:
    explicit RelayServer(RelayServerOptions options);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    /// Loads the TLS files and binds the listening socket. A one-line reason when it cannot
    /// (a port in use, an unknown address, an unreadable certificate).
    std::optional<std::string> listen();
    /// The bound port (the chosen one when the options asked for 0).
    std::uint16_t port() const;
    /// Serves on the configured number of threads until `stop` has closed every connection.
    void run();
    /// Stops accepting, sends every WebSocket a close frame (1001, going away) and lets `run`
    /// return once all have closed (at most about 3 s).
    void stop();
    /// The /healthz body: rooms, hosts, listeners, connections, frames in/out/dropped.
    std::string healthJSON() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
