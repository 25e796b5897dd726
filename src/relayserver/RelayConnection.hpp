#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relayserver/ClientAddress.hpp"
#include "relayserver/ClientLink.hpp"
#include "relayserver/ConnectionRegistry.hpp"
#include "relayserver/RelayCounters.hpp"
#include "relayserver/RelayServerOptions.hpp"
#include "relayserver/WebRoot.hpp"

/// One accepted TCP connection: TLS when configured, one HTTP request, then either a response
/// (health, web pages) or a WebSocket whose messages a `ClientLink` handles. Everything a
/// connection does runs on its own strand, on the one event loop it was accepted on.
namespace velmora {

class RoomDirectory;

/// The pages being served, replaced whole when they are read again. Any thread.
class WebPagesSlot {
public:
    std::shared_ptr<const WebPages> get() const {
        std::lock_guard lock(mutex_);
        return pages_;
    }
    void set(std::shared_ptr<const WebPages> pages) {
        std::lock_guard lock(mutex_);
        pages_ = std::move(pages);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const WebPages> pages_;
};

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
    /// The web root's pages; none: every page is looked for on the disk.
    WebPagesSlot* pages = nullptr;
    /// Why the relay should not get new clients (the /readyz answer), empty when it should.
    /// Any thread.
    std::function<std::string()> notReadyReason;
    /// Set once the relay drains: new WebSockets are refused (503), answers over HTTP go on.
    const std::atomic<bool>* draining = nullptr;
};

/// Starts serving a socket accepted on a strand of its own over `loop`, the event loop the
/// connection runs on, where a room its host opens runs too (empty: rooms go wherever the
/// directory puts them). Any thread.
void startRelayConnection(boost::asio::ip::tcp::socket socket, ServerContext& context,
                          boost::asio::any_io_executor loop = {});

}  // namespace velmora
