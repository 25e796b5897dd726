#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relayserver/RelayLog.hpp"

/// The relay server's settings and its command line. Pure; read once by the executable.
namespace velmora {

struct RelayServerOptions {
    /// Address and port to listen on; port 0 picks a free one (tests).
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 8787;
    /// PEM files; both set: wss:// and https:// only.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    /// Folder of the web pages; empty: `defaultWebRoot()`.
    std::string webRoot;
    /// Threads running the server; 0: one per core.
    unsigned threads = 0;
    /// The most listeners of one room that one event loop writes a frame to; a room with more
    /// spreads its fan-out over further loops (see `RoomSettings::listenersPerFanOutLoop`).
    std::size_t listenersPerFanOutLoop = 512;
    /// Lets several relays on one machine listen on the same port, the kernel spreading new
    /// connections over them (SO_REUSEPORT).
    bool reusePort = false;

    // Cluster.
    /// nats://HOST:PORT of the cluster's NATS server; empty: a relay of its own.
    std::string clusterURL;
    /// This relay's name in the cluster; empty: the host name and process id.
    std::string nodeName;
    /// Added to this relay's clock (tests only: relays on one machine as if on several).
    double clockOffsetMs = 0.0;

    // Limits.
    std::size_t maxMessageBytes = 256 * 1024;
    std::size_t maxRooms = 1000;
    std::size_t maxListenersPerRoom = 1000;
    std::size_t maxConnectionsPerAddress = 64;
    /// From accepting a connection to its room (host) or its JOIN_ROOM (listener).
    double handshakeTimeoutMs = 10000.0;

    // Limits an attacker cannot get around: each counts per client address (`addressKey`: an
    // IPv6 client by its /64) or per connection.
    /// Open connections in all; 0: the descriptor limit less a reserve for everything else.
    std::size_t maxConnections = 0;
    /// Live rooms opened from one address, rooms waiting for their host included.
    std::size_t maxRoomsPerAddress = 8;
    /// Unknown room codes one address may name before each further one doubles its wait.
    std::size_t freeFailedJoins = 10;
    /// The first of those waits.
    double joinPenaltyMs = 1000.0;
    /// The longest wait those doublings reach.
    double maxJoinPenaltyMs = 60.0 * 60.0 * 1000.0;
    /// PINGs a connection may send per second (twice as many in a burst).
    std::size_t maxPingsPerSecond = 20;
    /// Largest message a listener may send: it only sends small control messages.
    std::size_t maxListenerMessageBytes = 4096;
    /// A room's audio may arrive at most this fast against real time, plus a burst (a host
    /// catching up after a reconnect).
    std::size_t audioRatePercent = 110;
    double audioBurstMs = 2000.0;
    /// The bitrate of each room's Opus stream for listeners that take Opus (bit/s).
    std::size_t opusBitrate = 128000;
    /// Browser origins allowed to open listener links besides the relay's own (canonical
    /// "scheme://host[:port]").
    std::vector<std::string> allowedOrigins;
    /// Proxies ("10.0.0.0/8", "::1") whose X-Forwarded-For or PROXY header names the client.
    std::vector<std::string> trustedProxies;
    /// Connections from a trusted proxy begin with a PROXY protocol header (v1 or v2).
    bool proxyProtocol = false;

    // Rooms.
    /// How long a room waits for a host that dropped without LEAVE.
    double reconnectGraceMs = 45000.0;
    /// A room with no audio and no listener for this long ends ("room-idle").
    double roomIdleMs = 10.0 * 60.0 * 1000.0;
    /// A room older than this ends ("room-max-lifetime").
    double roomMaxLifetimeMs = 12.0 * 60.0 * 60.0 * 1000.0;

    // Listener queues.
    /// Frames a listener may have waiting; past it the oldest is dropped.
    std::size_t listenerQueueFrames = 32;
    /// A listener that keeps losing frames for this long is disconnected.
    double listenerStallMs = 3000.0;
    /// A listener that sends nothing for this long is gone (its network vanished); at half of
    /// it, it is pinged.
    double listenerIdleMs = 20000.0;

    // Operators.
    /// Lines below this level are not logged.
    LogLevel logLevel = LogLevel::info;
    /// Where GET /metrics answers in Prometheus's text format; none (the default): nowhere.
    /// Port 0 picks a free one (tests; the start line names it).
    std::string metricsListenAddress = "127.0.0.1";
    std::optional<std::uint16_t> metricsListenPort;
    bool servesMetrics() const { return metricsListenPort.has_value(); }
    /// After SIGTERM, how long rooms may go on before the relay closes what is left.
    double drainTimeoutMs = 30000.0;
    /// A file whose one line "USER:PASSWORD" (or a token) the relay gives the cluster's NATS
    /// server, so that no password needs to be on the command line.
    std::string clusterCredentialsFile;

    bool usesTLS() const { return !tlsCertificateFile.empty(); }
    bool joinsCluster() const { return !clusterURL.empty(); }
};

/// The outcome of reading the command line: options, a request for help or for the version, or
/// a one-line error.
struct HelpRequested {};
struct VersionRequested {};
struct CommandLineError {
    std::string message;
};
using ParsedCommandLine =
    std::variant<RelayServerOptions, HelpRequested, VersionRequested, CommandLineError>;

/// Reads the arguments after the program name. `natsURL` (the environment's NATS_URL) is the
/// cluster's URL when --cluster is not given, so that a URL with a password need not be in argv.
ParsedCommandLine parseRelayCommandLine(const std::vector<std::string>& arguments,
                                        const char* natsURL = nullptr);

/// Puts the user and password (or token) of --cluster-credentials into the cluster's URL. The
/// file must not be readable by every user. A one-line error.
std::optional<std::string> applyClusterCredentials(RelayServerOptions& options);

/// The text of --help.
std::string relayUsage();

/// The line --version prints: "velmora-relay <version>", the CMake project's version.
std::string relayVersionLine();

/// The web/ folder of an installation (`<prefix>/share/velmora/web` beside `bin/`) when it
/// exists, otherwise the source tree's.
std::string defaultWebRoot(const std::string& executablePath);

}  // namespace velmora
