#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "relayserver/RelayCounters.hpp"

/// One client connection as rooms and links see it: an outbox that any strand may fill, drained
/// by the connection's own writer on the connection's strand.
namespace velmora {

/// One audio frame exactly as its host sent it, shared by every listener's queue.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

class Peer : public std::enable_shared_from_this<Peer> {
public:
    /// What waits to be written: control texts first, then frames oldest first, then the
    /// close frame.
    struct Limits {
        std::size_t frameCapacity = 32;
        /// Past this many unsent control messages the peer is not reading: it is cut off.
        std::size_t controlCapacity = 256;
    };

    Peer(std::string address, Limits limits, RelayCounters& counters);
    virtual ~Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    /// The remote IP address. Any thread.
    const std::string& address() const { return address_; }
    /// The relay's totals this peer's connection counts into. Any thread.
    RelayCounters& counters() const { return counters_; }

    /// Queues one text message. Any thread; ignored once a close is queued.
    void sendText(std::string text);
    /// Queues one frame, dropping the oldest waiting frame when the queue is full. Returns for
    /// how long (ms) the peer has been losing frames without catching up; 0 while it keeps up.
    /// Any thread.
    double offerFrame(SharedFrame frame, double nowMs);
    /// Sends what is queued, then a close frame with `code`; nothing more is queued after it.
    /// Any thread.
    void closeAfterSending(std::uint16_t code);
    /// Drops what waits and closes with `code` as soon as the writer is free. Any thread.
    void closeNow(std::uint16_t code);

    /// Closes the TCP connection at once: pending reads and writes fail. Any thread.
    virtual void abort() = 0;
    /// The relay is stopping: a WebSocket gets a close frame (1001), anything else is closed.
    /// Any thread.
    virtual void goAway() = 0;
    /// Whether this is a host's WebSocket (on "/"). Any thread.
    virtual bool isHostLink() const { return false; }

protected:
    struct CloseFrame {
        std::uint16_t code;
    };
    using Outgoing = std::variant<std::shared_ptr<const std::string>, SharedFrame, CloseFrame>;

    /// The next thing to write; none when there is nothing, in which case the writer is marked
    /// idle and the next queued item calls `wakeWriter` again. Connection strand only.
    std::optional<Outgoing> nextToWrite();
    /// When the frame `nextToWrite` last returned was queued (relay clock, ms). Connection
    /// strand only.
    double takenFrameQueuedAtMs() const { return takenFrameQueuedAtMs_; }
    /// Nothing is queued any more (the connection ended). Any thread.
    void discardOutbox();
    /// Starts the writer on the connection's strand; called when an item arrives while the
    /// writer is idle. Any thread.
    virtual void wakeWriter() = 0;

    RelayCounters& counters_;

private:
    /// Called with `mutex_` held: marks the writer busy and says whether it must be woken.
    bool claimWriterLocked();

    const std::string address_;
    const Limits limits_;

    std::mutex mutex_;
    std::deque<std::shared_ptr<const std::string>> texts_;
    std::deque<SharedFrame> frames_;
    /// When each of `frames_` was queued, in the same order.
    std::deque<double> frameQueuedAtMs_;
    double takenFrameQueuedAtMs_ = 0.0;
    std::optional<std::uint16_t> closeCode_;
    bool closeTaken_ = false;
    bool discarded_ = false;
    bool writerActive_ = false;
    /// When the peer began losing frames; none while it keeps up.
    std::optional<double> behindSinceMs_;
};

}  // namespace velmora
