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

    /// SIGTERM: new WebSockets are refused and /readyz answers 503 "draining"; rooms go on until
    /// no host is connected here (in a cluster hosts are asked to move at once, their rooms
    /// staying in the cluster for them) or `drainTimeoutMs` has passed, then as `stop`. Any
    /// thread; a second call does nothing.
    void drain();
    /// SIGHUP: reads the TLS certificate and key (new connections get them; open ones keep
    /// theirs) and the web pages again. What cannot be read is logged and the old is kept. Any
    /// thread.
    void reload();
    /// Why the relay should not get new clients, or empty when it should (/readyz). Any thread.
    std::string notReadyReason() const;
    /// The Prometheus text the metrics address serves. Any thread.
    std::string metricsText() const;
    /// The bound metrics port (0 without --metrics-listen).
    std::uint16_t metricsPort() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
