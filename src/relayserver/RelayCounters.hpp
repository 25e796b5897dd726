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

    // For metrics (GET /metrics on --metrics-listen) and the log.
    /// Bytes of audio frames accepted from hosts, written to listeners, dropped from full queues.
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> bytesDropped{0};
    /// Times the cluster's bus came back after being unreachable.
    std::atomic<std::uint64_t> busReconnects{0};
    /// Refusals, each counted once where the relay answers it; `refusalCounters` names them.
    std::atomic<std::uint64_t> refusedAddressLimit{0};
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

    void recordFanOutLatency(double ms) {
        std::size_t bucket = 0;
        while (bucket < fanOutBucketsMs.size() && ms > fanOutBucketsMs[bucket]) ++bucket;
        fanOutLatency[bucket].fetch_add(1, std::memory_order_relaxed);
        fanOutLatencySumMicros.fetch_add(static_cast<std::uint64_t>(ms > 0.0 ? ms * 1000.0 : 0.0),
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
    {"address-limit", &RelayCounters::refusedAddressLimit},
    {"room-limit", &RelayCounters::refusedRoomLimit},
    {"room-full", &RelayCounters::refusedRoomFull},
    {"join-not-found", &RelayCounters::refusedJoinNotFound},
    {"resume-refused", &RelayCounters::refusedResume},
    {"bad-message", &RelayCounters::refusedBadMessage},
    {"unknown-type", &RelayCounters::refusedUnknownType},
    {"out-of-order", &RelayCounters::refusedOutOfOrder},
    {"bad-frame", &RelayCounters::refusedBadFrame},
    {"draining", &RelayCounters::refusedDraining},
};

}  // namespace velmora
