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
};

}  // namespace velmora
