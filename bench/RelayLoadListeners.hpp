#pragma once

// The fan-out benchmark's listeners: many WebSocket listeners driven by a few threads, light
// enough that the relay, not this client, is what gets measured. After a blocking handshake and
// JOIN_ROOM each connection is a plain non-blocking socket on one thread's epoll; WebSocket
// frames are parsed by hand as they stream in, and of each audio frame only its 36-byte header
// is looked at (sequence and play-at). Nothing is copied or allocated per frame but a latency
// sample.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::bench {

/// A blocking TCP connection to 127.0.0.1:`port` with Nagle off; -1 when refused.
int connectToLoopback(std::uint16_t port);

/// What the listeners saw, summed over all of them.
struct LoadListenerTotals {
    std::size_t joined = 0;
    /// Listeners the relay closed or cut before the end.
    std::size_t closedEarly = 0;
    std::uint64_t frames = 0;
    /// Frames missing between the first and the last frame a listener got (sequence gaps).
    std::uint64_t gaps = 0;
    /// Frames missing after a listener's last frame, up to the last one the host sent.
    std::uint64_t missingAtEnd = 0;
    /// Frames that came with a sequence not above the previous one's.
    std::uint64_t outOfOrder = 0;
    /// Listeners that never got a frame.
    std::size_t silent = 0;
    /// Bytes the reading listeners took off their sockets (WebSocket framing included).
    std::uint64_t wireBytes = 0;
    /// Host send → listener receive, per frame, in ms.
    std::vector<double> latenciesMs;
};

class LoadListeners {
public:
    /// `stalledCount` of the `count` listeners join and then never read. With `acceptOpus`
    /// they join accepting Opus (SBO1 frames keep SBP1's sequence and play-at offsets).
    LoadListeners(std::uint16_t port, std::string roomCode, std::size_t count, unsigned threads,
                  std::size_t stalledCount, bool acceptOpus = false);
    ~LoadListeners();
    LoadListeners(const LoadListeners&) = delete;
    LoadListeners& operator=(const LoadListeners&) = delete;

    /// Connects and joins every listener, one after another, on the calling thread. Returns how
    /// many got ROOM_STATE.
    std::size_t joinAll();
    /// Starts the reading threads.
    void start();
    /// Stops and joins the reading threads.
    void stop();
    /// The reading listeners' figures (the stalled ones are left out); `sent` is how many
    /// frames the host sent, numbered from 0. Call after `stop`.
    LoadListenerTotals totals(std::uint32_t sent) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::bench
