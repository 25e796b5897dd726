#include "relayserver/RelayServer.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock/MonotonicClock.hpp"
#include "relayserver/AddressLimits.hpp"
#include "relayserver/ConnectionRegistry.hpp"
#include "relayserver/RelayConnection.hpp"
#include "relayserver/RoomDirectory.hpp"
#include "relayserver/cluster/ClusterRoomDirectory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>

namespace velmora {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

std::string defaultNodeName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::string name;
    for (const char c : std::string_view(host)) {
        name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_');
    }
    if (name.empty()) name = "relay";
    return name.substr(0, 40) + "-" + std::to_string(getpid());
}

unsigned threadCount(unsigned configured) {
    if (configured > 0) return configured;
    return std::max(1u, std::thread::hardware_concurrency());
}

/// Raises the descriptor limit to its hard limit (a relay holds a descriptor per client) and
/// says how many connections fit below it: a reserve is left for everything else (the
/// listening socket, the event loop, web pages being read, the cluster's links), so a full
/// relay still accepts and turns clients away instead of failing to accept at all.
std::size_t connectionCap(std::size_t configured) {
    if (configured > 0) return configured;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 768;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    const auto descriptors =
        static_cast<std::size_t>(std::min<rlim_t>(limit.rlim_cur, rlim_t{1} << 30));
    const std::size_t reserve = std::clamp<std::size_t>(descriptors / 4, 16, 256);
    return descriptors > reserve + 1 ? descriptors - reserve : 1;
}

/// Failed accepts that say nothing about the relay's own state: one client's connection went
/// away before it was taken. Anything else (out of descriptors or memory) persists, and
/// accepting again at once would spin on the same error.
bool transientAcceptError(const error_code& error) {
    return error == asio::error::connection_aborted || error == asio::error::connection_reset;
}

nlohmann::ordered_json refusalsJSON(const RelayCounters& counters) {
    return {
        {"connectionsTotal", counters.refusedConnectionsTotal.load()},
        {"connectionsPerAddress", counters.refusedConnectionsPerAddress.load()},
        {"acceptErrors", counters.acceptErrors.load()},
        {"roomsPerAddress", counters.refusedRoomsPerAddress.load()},
        {"failedJoins", counters.failedJoins.load()},
        {"joinsHeld", counters.refusedJoinsHeld.load()},
        {"pings", counters.refusedPings.load()},
        {"audioFrames", counters.refusedAudioFrames.load()},
        {"oversizeMessages", counters.refusedOversizeMessages.load()},
        {"origins", counters.refusedOrigins.load()},
        {"proxyHeaders", counters.refusedProxyHeaders.load()},
    };
}

}  // namespace

struct RelayServer::Impl {
    explicit Impl(RelayServerOptions options)
        : options(std::move(options)),
          io(static_cast<int>(threadCount(this->options.threads))),
          acceptorStrand(asio::make_strand(io)),
          acceptor(acceptorStrand),
          stopTimer(acceptorStrand),
          acceptTimer(acceptorStrand),
          addressLimits(addressLimitSettings(this->options)),
          linkLimits{addressLimits, counters, static_cast<double>(this->options.maxPingsPerSecond)},
          registry(this->options.maxConnectionsPerAddress,
                   connectionCap(this->options.maxConnections)),
          context{this->options,
                  counters,
                  nullptr,
                  registry,
                  this->options.webRoot,
                  [this] { return health(); },
                  nullptr,
                  &linkLimits,
                  {}} {
        for (const auto& proxy : this->options.trustedProxies) {
            if (auto block = readAddressBlock(proxy)) context.trustedProxies.push_back(*block);
        }
    }

    static AddressLimitSettings addressLimitSettings(const RelayServerOptions& options) {
        AddressLimitSettings settings;
        settings.maxRoomsPerAddress = options.maxRoomsPerAddress;
        settings.freeFailedJoins = options.freeFailedJoins;
        settings.joinPenaltyMs = options.joinPenaltyMs;
        settings.maxJoinPenaltyMs = std::max(options.maxJoinPenaltyMs, options.joinPenaltyMs);
        return settings;
    }

    RoomSettings roomSettings() const {
        RoomSettings settings{options.reconnectGraceMs, options.roomIdleMs,
                              options.roomMaxLifetimeMs, options.maxListenersPerRoom,
                              options.listenerStallMs};
        settings.audioRate = static_cast<double>(options.audioRatePercent) / 100.0;
        settings.audioBurstMs = options.audioBurstMs;
        return settings;
    }

    /// The rooms of this relay alone, or of the cluster it joins.
    std::optional<std::string> openDirectory() {
        const RelayClock clock{options.clockOffsetMs};
        if (!options.joinsCluster()) {
            directory = std::make_unique<InMemoryRoomDirectory>(io.get_executor(), roomSettings(),
                                                                counters, options.maxRooms, clock);
        } else {
            ClusterSettings cluster;
            cluster.url = options.clusterURL;
            cluster.nodeName = options.nodeName.empty() ? defaultNodeName() : options.nodeName;
            // A host may resume on another relay for as long as its room waits for it.
            cluster.keyTimeToLive = std::chrono::milliseconds(
                static_cast<std::int64_t>(std::max(options.reconnectGraceMs + 15000.0, 30000.0)));
            std::string error;
            directory = ClusterRoomDirectory::connect(io.get_executor(), roomSettings(), counters,
                                                      options.maxRooms, clock, cluster, error);
            if (!directory) return error;
            clusterNode = cluster.nodeName;
        }
        context.directory = directory.get();
        return std::nullopt;
    }

    std::string health() const {
        nlohmann::ordered_json body = {
            {"status", stopping ? "stopping" : "ok"},
            {"rooms", directory ? directory->roomCount() : std::size_t{0}},
            {"hosts", counters.hosts.load()},
            {"listeners", counters.listeners.load()},
            {"connections", counters.connections.load()},
            {"framesIn", counters.framesIn.load()},
            {"framesOut", counters.framesOut.load()},
            {"framesDropped", counters.framesDropped.load()},
            {"listenersDropped", counters.listenersDropped.load()},
        };
        body["maxConnections"] = registry.maxTotal();
        body["refused"] = refusalsJSON(counters);
        if (!clusterNode.empty()) {
            body["node"] = clusterNode;
            body["cluster"] = directory->opensRooms() ? "connected" : "unreachable";
        }
        return body.dump() + "\n";
    }

    void accept() {
        acceptor.async_accept(asio::make_strand(io), [this](error_code error, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (!error || transientAcceptError(error)) {
                acceptPauseMs = 0.0;
                if (!error) startRelayConnection(std::move(socket), context);
                accept();
                return;
            }
            // The connection stays queued and the error with it: pause, 50 ms growing to 1 s,
            // so that a relay out of descriptors waits for some to free instead of spinning.
            counters.acceptErrors.fetch_add(1, std::memory_order_relaxed);
            acceptPauseMs = std::clamp(acceptPauseMs * 2.0, 50.0, 1000.0);
            acceptTimer.expires_after(
                std::chrono::microseconds(static_cast<std::int64_t>(acceptPauseMs * 1000.0)));
            acceptTimer.async_wait([this](error_code timerError) {
                if (!timerError && acceptor.is_open()) accept();
            });
        });
    }

    void waitForConnectionsToClose(double deadlineMs) {
        stopTimer.expires_after(std::chrono::milliseconds(25));
        stopTimer.async_wait([this, deadlineMs](error_code error) {
            if (error) return;
            if (registry.size() == 0 || monotonicUptimeMs() >= deadlineMs) {
                io.stop();
                return;
            }
            waitForConnectionsToClose(deadlineMs);
        });
    }

    RelayServerOptions options;
    asio::io_context io;
    asio::strand<asio::io_context::executor_type> acceptorStrand;
    tcp::acceptor acceptor;
    asio::steady_timer stopTimer;
    /// Accepting paused after an accept error, and for how long this time (acceptor strand).
    asio::steady_timer acceptTimer;
    double acceptPauseMs = 0.0;
    std::optional<asio::ssl::context> tls;
    RelayCounters counters;
    /// Before the directory: its rooms hold charges against it until they end.
    AddressLimits addressLimits;
    LinkLimits linkLimits;
    std::unique_ptr<RoomDirectory> directory;
    /// This relay's name in its cluster; empty for a relay of its own.
    std::string clusterNode;
    ConnectionRegistry registry;
    ServerContext context;
    std::atomic<bool> stopping{false};
};

RelayServer::RelayServer(RelayServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

RelayServer::~RelayServer() = default;

std::optional<std::string> RelayServer::listen() {
    auto& options = impl_->options;
    if (!impl_->directory) {
        if (auto problem = impl_->openDirectory()) return problem;
    }
    if (options.usesTLS()) {
        auto& tls = impl_->tls.emplace(asio::ssl::context::tls_server);
        tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
        error_code error;
        tls.use_certificate_chain_file(options.tlsCertificateFile, error);
        if (error)
            return "cannot use the certificate " + options.tlsCertificateFile + ": " +
                   error.message();
        tls.use_private_key_file(options.tlsKeyFile, asio::ssl::context::pem, error);
        if (error) return "cannot use the key " + options.tlsKeyFile + ": " + error.message();
        impl_->context.tls = &tls;
    }
    error_code error;
    const auto address = asio::ip::make_address(options.listenAddress, error);
    if (error) return "\"" + options.listenAddress + "\" is not an IP address";
    const tcp::endpoint endpoint(address, options.listenPort);
    auto& acceptor = impl_->acceptor;
    const std::string where =
        (address.is_v6() ? "[" + options.listenAddress + "]" : options.listenAddress) + ":" +
        std::to_string(options.listenPort);
    acceptor.open(endpoint.protocol(), error);
    if (error) return "cannot listen on " + where + ": " + error.message();
    acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && options.reusePort) {
        acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true),
                            error);
    }
    acceptor.bind(endpoint, error);
    if (error) {
        if (error == asio::error::address_in_use)
            return "port " + std::to_string(options.listenPort) + " is already in use on " +
                   options.listenAddress;
        return "cannot listen on " + where + ": " + error.message();
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        return "cannot listen on " + where + ": " + error.message();
    }
    return std::nullopt;
}

std::uint16_t RelayServer::port() const {
    error_code error;
    const auto endpoint = impl_->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

void RelayServer::run() {
    asio::post(impl_->acceptorStrand, [impl = impl_.get()] { impl->accept(); });
    std::vector<std::thread> helpers;
    const unsigned threads = threadCount(impl_->options.threads);
    for (unsigned i = 1; i < threads; ++i) helpers.emplace_back([this] { impl_->io.run(); });
    impl_->io.run();
    for (auto& helper : helpers) helper.join();
}

void RelayServer::stop() {
    asio::post(impl_->acceptorStrand, [impl = impl_.get()] {
        if (impl->stopping.exchange(true)) return;
        error_code ignored;
        impl->acceptor.close(ignored);
        impl->acceptTimer.cancel();
        if (impl->directory) impl->directory->closeAll();
        for (auto& peer : impl->registry.snapshot()) peer->goAway();
        impl->waitForConnectionsToClose(monotonicUptimeMs() + 3000.0);
    });
}

std::string RelayServer::healthJSON() const { return impl_->health(); }

}  // namespace velmora
