#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "relayserver/ClientAddress.hpp"
#include "relayserver/ClientLink.hpp"
#include "relayserver/ConnectionRegistry.hpp"
#include "relayserver/RelayCounters.hpp"
#include "relayserver/RelayServerOptions.hpp"

/// One accepted TCP connection: TLS when configured, one HTTP request, then either a response
/// (health, web pages) or a WebSocket whose messages a `ClientLink` handles. Everything a
/// connection does runs on its own strand.
namespace velmora {

class RoomDirectory;

/// What every connection shares with the server. Outlives every connection.
struct ServerContext {
    const RelayServerOptions& options;
    RelayCounters& counters;
    /// Set before the first connection is accepted.
    RoomDirectory* directory = nullptr;
    ConnectionRegistry& registry;
    std::filesystem::path webRoot;
    /// The /healthz body. Any thread.
    std::function<std::string()> health;
    /// Set when the relay serves TLS.
    boost::asio::ssl::context* tls = nullptr;
    /// Rooms and failed joins per address, PING rate. Set before the first connection.
    const LinkLimits* linkLimits = nullptr;
    /// Proxies whose word about the client is believed (`options.trustedProxies`, read).
    std::vector<AddressBlock> trustedProxies;
};

/// Starts serving a socket accepted on a strand of its own. Any thread.
void startRelayConnection(boost::asio::ip::tcp::socket socket, ServerContext& context);

}  // namespace velmora
