#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>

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

    // For metrics (GET /metrics on --metrics-listen) and the log.
    /// Bytes of audio frames accepted from hosts, written to listeners, dropped from full queues.
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> bytesDropped{0};
    /// Rooms encoding Opus now (those with an Opus listener), frames they encoded (once per
    /// room and frame, whatever the number of listeners) and the time it took.
    std::atomic<std::int64_t> opusEncoders{0};
    std::atomic<std::uint64_t> opusFramesEncoded{0};
    std::atomic<std::uint64_t> opusEncodeMicros{0};
    /// Times the cluster's bus came back after being unreachable.
    std::atomic<std::uint64_t> busReconnects{0};
    /// Refusals, each counted once where the relay answers it; `refusalCounters` names them.
    std::atomic<std::uint64_t> refusedRoomLimit{0};
    std::atomic<std::uint64_t> refusedRoomFull{0};
    std::atomic<std::uint64_t> refusedJoinNotFound{0};
    std::atomic<std::uint64_t> refusedResume{0};
    std::atomic<std::uint64_t> refusedBadMessage{0};
    std::atomic<std::uint64_t> refusedUnknownType{0};
    std::atomic<std::uint64_t> refusedOutOfOrder{0};
    std::atomic<std::uint64_t> refusedBadFrame{0};
    std::atomic<std::uint64_t> refusedDraining{0};

    /// From a frame reaching its room to its write to a listener's socket completing: counts
    /// per bucket (upper bounds in `fanOutBucketsMs`, the last one unbounded) and the sum.
    static constexpr std::array<double, 12> fanOutBucketsMs = {
        0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 25.0, 50.0, 100.0, 250.0, 1000.0};
    std::array<std::atomic<std::uint64_t>, fanOutBucketsMs.size() + 1> fanOutLatency{};
    std::atomic<std::uint64_t> fanOutLatencySumMicros{0};

    /// `deliveries` frames that each took `ms` at most.
    void recordFanOutLatency(double ms, std::uint64_t deliveries = 1) {
        std::size_t bucket = 0;
        while (bucket < fanOutBucketsMs.size() && ms > fanOutBucketsMs[bucket]) ++bucket;
        fanOutLatency[bucket].fetch_add(deliveries, std::memory_order_relaxed);
        fanOutLatencySumMicros.fetch_add(
            deliveries * static_cast<std::uint64_t>(ms > 0.0 ? ms * 1000.0 : 0.0),
            std::memory_order_relaxed);
    }
};

/// Every refusal counter under the reason its metric label and log summary carry: one line
/// here puts a new counter in both.
struct RefusalCounter {
    std::string_view reason;
    std::atomic<std::uint64_t> RelayCounters::*counter;
};
inline constexpr RefusalCounter refusalCounters[] = {
    {"address-limit", &RelayCounters::refusedConnectionsPerAddress},
    {"room-limit", &RelayCounters::refusedRoomLimit},
    {"room-full", &RelayCounters::refusedRoomFull},
    {"join-not-found", &RelayCounters::refusedJoinNotFound},
    {"resume-refused", &RelayCounters::refusedResume},
    {"bad-message", &RelayCounters::refusedBadMessage},
    {"unknown-type", &RelayCounters::refusedUnknownType},
    {"out-of-order", &RelayCounters::refusedOutOfOrder},
    {"bad-frame", &RelayCounters::refusedBadFrame},
    {"draining", &RelayCounters::refusedDraining},
    {"connection-limit", &RelayCounters::refusedConnectionsTotal},
    {"rooms-per-address", &RelayCounters::refusedRoomsPerAddress},
    {"join-held", &RelayCounters::refusedJoinsHeld},
    {"ping-rate", &RelayCounters::refusedPings},
    {"audio-rate", &RelayCounters::refusedAudioFrames},
    {"oversize-message", &RelayCounters::refusedOversizeMessages},
    {"origin", &RelayCounters::refusedOrigins},
    {"proxy-header", &RelayCounters::refusedProxyHeaders},
};

}  // namespace velmora
