#pragma once

#include <atomic>
#include <cstdint>

/// The relay's running totals for operators (GET /healthz). Each counter is its own atomic:
/// updated from any strand, read from any thread.
namespace velmora {

struct RelayCounters {
    std::atomic<std::int64_t> connections{0};
    std::atomic<std::int64_t> hosts{0};
    std::atomic<std::int64_t> listeners{0};
    /// Audio frames accepted from hosts.
    std::atomic<std::uint64_t> framesIn{0};
    /// Frame copies written to listeners.
    std::atomic<std::uint64_t> framesOut{0};
    /// Frame copies a listener's full queue dropped.
    std::atomic<std::uint64_t> framesDropped{0};
    /// Listeners disconnected for staying behind.
    std::atomic<std::uint64_t> listenersDropped{0};

    // Refusals by reason: each counts the attempts the relay turned away, one per attempt.
    // "Address" is the client's `addressKey` (an IPv6 client's /64).
    /// Connections closed at once because the relay holds --max-connections.
    std::atomic<std::uint64_t> refusedConnectionsTotal{0};
    /// Connections closed at once because their address holds --max-connections-per-address.
    std::atomic<std::uint64_t> refusedConnectionsPerAddress{0};
    /// accept() failures (out of descriptors, out of memory); each one pauses accepting.
    std::atomic<std::uint64_t> acceptErrors{0};
    /// CREATE_ROOM refused with TOO_MANY_ROOMS (--max-rooms-per-address).
    std::atomic<std::uint64_t> refusedRoomsPerAddress{0};
    /// JOIN_ROOM naming a code that is no live room.
    std::atomic<std::uint64_t> failedJoins{0};
    /// JOIN_ROOM refused with TOO_MANY_ATTEMPTS while its address waits out its penalty.
    std::atomic<std::uint64_t> refusedJoinsHeld{0};
    /// PINGs beyond --max-pings-per-second, answered with RATE_LIMITED instead of PONG.
    std::atomic<std::uint64_t> refusedPings{0};
    /// Host frames beyond real time (--audio-rate-percent, --audio-burst-ms), refused with
    /// RATE_LIMITED and not forwarded.
    std::atomic<std::uint64_t> refusedAudioFrames{0};
    /// Messages over --max-message-bytes or, from listeners, --max-listener-message-bytes
    /// (the connection is closed with 1009).
    std::atomic<std::uint64_t> refusedOversizeMessages{0};
    /// Listener upgrades refused (403) for an Origin that is neither the relay's nor allowed.
    std::atomic<std::uint64_t> refusedOrigins{0};
    /// Connections from a trusted proxy closed for a missing or malformed PROXY header.
    std::atomic<std::uint64_t> refusedProxyHeaders{0};
};

}  // namespace velmora
