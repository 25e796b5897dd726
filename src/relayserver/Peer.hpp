#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "relayserver/RelayCounters.hpp"

/// One client connection as rooms and links see it: an outbox that any strand may fill, drained
/// by the connection's own writer on the connection's strand.
namespace velmora {

/// One audio frame exactly as its host sent it.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

/// An audio frame as it leaves for listeners: the WebSocket frame that carries it, header and
/// payload, built once per room and written as it is to every listener's socket (a server's
/// frames are unmasked, so they are the same bytes for everyone).
class OutgoingFrame {
public:
    explicit OutgoingFrame(std::span<const std::uint8_t> payload);

    /// The whole WebSocket frame.
    std::span<const std::uint8_t> wire() const { return wire_; }
    /// The audio frame it carries.
    std::span<const std::uint8_t> payload() const {
        return std::span<const std::uint8_t>(wire_).subspan(headerBytes_);
    }

private:
    std::vector<std::uint8_t> wire_;
    std::size_t headerBytes_;
};
using SharedOutgoingFrame = std::shared_ptr<const OutgoingFrame>;

class Peer : public std::enable_shared_from_this<Peer> {
public:
    /// What waits to be written: control texts first, then frames oldest first, then the
    /// close frame.
    struct Limits {
        std::size_t frameCapacity = 32;
        /// Past this many unsent control messages the peer is not reading: it is cut off.
        std::size_t controlCapacity = 256;
        /// Participants whose news may wait at once (`sendPresence`). A room's joins and leaves
        /// come in bursts as large as the room, so this follows the room's size, not the pace
        /// at which the peer reads.
        std::size_t presenceCapacity = 4096;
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
    /// Queues the news that participant `key` is now `present` or not, as `text`. Only the
    /// latest news of one participant waits: it takes the place of what is still queued for
    /// that participant, and news that undoes unread news (a listener that came and went
    /// before the peer read of its coming) withdraws both. So a burst of a whole room's joins
    /// or leaves costs one message per participant at most and never counts against
    /// `controlCapacity`. Any thread; ignored once a close is queued.
    void sendPresence(const std::string& key, bool present, std::string text);
    struct FrameOffer {
        /// For how long (ms) the peer has been losing frames without catching up; 0 while it
        /// keeps up.
        double behindMs = 0.0;
        /// The whole frame went straight to the socket: nothing was queued.
        bool sent = false;
    };
    /// Hands one frame to the peer. A peer that can take it at once (nothing waits, no write
    /// under way, room in its socket) gets it written right here, on the caller's thread;
    /// otherwise it is queued, dropping the oldest waiting frame when the queue is full. Any
    /// thread.
    FrameOffer offerFrame(const SharedOutgoingFrame& frame, double nowMs);
    /// Queues a ping or pong (`frame`, a whole WebSocket frame), written before anything else
    /// that waits. A link that reads frames itself answers pings and pings the quiet with it.
    /// At most a few wait: a client that floods pings is answered for the latest ones. Any
    /// thread; ignored once a close is queued.
    void sendControlFrame(std::vector<std::uint8_t> frame);
    /// Sends what is queued, then a close frame with `code`; nothing more is queued after it.
    /// Any thread.
    void closeAfterSending(std::uint16_t code);
    /// Drops what waits and closes with `code` (and `reason`, at most 123 bytes) as soon as the
    /// writer is free. Any thread.
    void closeNow(std::uint16_t code, std::string reason = {});
    /// For a peer that may never take another byte: drops what waits, sends the close frame
    /// once the write under way (if any) has gone out, and closes the connection after
    /// `grace` however far that got. Any thread.
    void closeWithin(std::uint16_t code, std::string reason, std::chrono::milliseconds grace);

    /// Closes the TCP connection at once: pending reads and writes fail. Any thread.
    virtual void abort() = 0;
    /// Closes the TCP connection after `grace` unless it ended before. Any thread. A peer
    /// without a clock of its own is closed at once.
    virtual void abortAfter(std::chrono::milliseconds grace) {
        static_cast<void>(grace);
        abort();
    }
    /// The relay is stopping: a WebSocket gets a close frame (1001), anything else is closed.
    /// Any thread.
    virtual void goAway() = 0;
    /// Runs `task` on the connection's strand, where its link runs, after what runs there now.
    /// Any thread. A peer without a strand of its own runs it at once.
    virtual void post(std::function<void()> task) { task(); }
    /// Whether this is a host's WebSocket (on "/"). Any thread.
    virtual bool isHostLink() const { return false; }

protected:
    struct CloseFrame {
        std::uint16_t code;
        std::string reason;
    };
    /// A ping or pong, ready for the wire.
    struct ControlFrame {
        std::vector<std::uint8_t> wire;
    };
    /// What is left of a frame that went out only in part: it goes before anything else.
    struct FrameRest {
        SharedOutgoingFrame frame;
        std::size_t offset;
        double queuedAtMs;
    };
    using Outgoing = std::variant<std::shared_ptr<const std::string>, SharedOutgoingFrame,
                                  CloseFrame, ControlFrame, FrameRest>;

    /// The next thing to write; none when there is nothing, in which case the writer is marked
    /// idle and the next queued item calls `wakeWriter` again. Connection strand only.
    std::optional<Outgoing> nextToWrite();
    /// The next thing to write into a write that already holds what `nextToWrite` returned;
    /// none when nothing more waits, and the writer stays busy: the write under way calls
    /// `nextToWrite` when it is done. Connection strand only.
    std::optional<Outgoing> moreToWrite();
    /// When the frame `nextToWrite` last returned was queued (relay clock, ms). Connection
    /// strand only.
    double takenFrameQueuedAtMs() const { return takenFrameQueuedAtMs_; }
    /// Nothing is queued any more (the connection ended). Any thread.
    void discardOutbox();
    /// From now on `offerFrame` may write frames to `socket` itself, without a send buffer of
    /// its own and without ever waiting (a plain TCP socket of a link whose writer owns its
    /// frames). Any thread.
    void allowDirectSends(int socket);
    /// No more direct writes: called before the socket is closed, so that no write can reach a
    /// descriptor number the system has handed to someone else. Waits for a write under way.
    /// Any thread.
    void stopDirectSends();
    /// Starts the writer on the connection's strand; called when an item arrives while the
    /// writer is idle. Any thread.
    virtual void wakeWriter() = 0;

    RelayCounters& counters_;

private:
    /// One queued control message; `presenceKey` names the participant it tells of, empty for
    /// any other message.
    struct QueuedText {
        std::shared_ptr<const std::string> text;
        std::string presenceKey;
    };
    /// A participant's unread news: where it waits, and what the peer last heard of it.
    struct PendingPresence {
        std::list<QueuedText>::iterator queued;
        bool lastHeardPresent;
    };

    /// Called with `mutex_` held: takes the next thing to write, if anything waits.
    std::optional<Outgoing> takeLocked();
    /// Called with `mutex_` held: marks the writer busy and says whether it must be woken.
    bool claimWriterLocked();
    /// Called with `mutex_` held: nothing more is sent but, perhaps, a close frame.
    void clearQueuesLocked();

    const std::string address_;
    const Limits limits_;

    std::mutex mutex_;
    /// A list, so that withdrawn news leaves from the middle and the rest keeps its order.
    std::list<QueuedText> texts_;
    /// How many of `texts_` are not presence news.
    std::size_t plainTexts_ = 0;
    std::unordered_map<std::string, PendingPresence> presence_;
    std::deque<std::vector<std::uint8_t>> controlFrames_;
    std::deque<SharedOutgoingFrame> frames_;
    /// When each of `frames_` was queued, in the same order.
    std::deque<double> frameQueuedAtMs_;
    double takenFrameQueuedAtMs_ = 0.0;
    std::optional<std::uint16_t> closeCode_;
    std::string closeReason_;
    bool closeTaken_ = false;
    bool discarded_ = false;
    bool writerActive_ = false;
    /// The socket `offerFrame` may write to itself; -1: none.
    int directSocket_ = -1;
    std::optional<FrameRest> frameRest_;
    /// When the peer began losing frames; none while it keeps up.
    std::optional<double> behindSinceMs_;
};

}  // namespace velmora
