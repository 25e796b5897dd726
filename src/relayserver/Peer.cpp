/*
 * Buffers what one connection has to send and hands it piece by piece to a single writer. Callers
 * add items under `mutex_`; one that finds the writer idle claims it and wakes it after releasing
 * the lock. The writer pulls items until nothing waits, which makes it idle again. Audio for an
 * idle connection can skip the queues and go straight to the socket. A queued close code shuts out
 * new items, and `discarded_` ends the outbox for good.
 */
#include "relayserver/Peer.hpp"

#include <sys/socket.h>

#include "relayserver/WebSocketFrames.hpp"

namespace velmora {
namespace {

/// Pings and pongs that may wait at once.
constexpr std::size_t controlFrameCapacity = 4;

}  // namespace

// The header's length is what framing added: 1000 payload bytes in a 1004-byte wire frame give 4.
// `wire_` must stay declared before `headerBytes_`, which is computed from it.
OutgoingFrame::OutgoingFrame(std::span<const std::uint8_t> payload)
    : wire_(serverFrame(WebSocketOpcode::binary, payload)),
      headerBytes_(wire_.size() - payload.size()) {}

Peer::Peer(std::string address, Limits limits, RelayCounters& counters)
    : counters_(counters), address_(std::move(address)), limits_(limits) {}

// When the writer is already busy no wake is needed: it takes the lock again before going idle and
// finds the new item then.
bool Peer::claimWriterLocked() {
    if (writerActive_) return false;
    writerActive_ = true;
    return true;
}

// `frameRest_` stays, because a close frame written in the middle of a half-sent frame would
// corrupt the stream. `frameQueuedAtMs_` may keep old entries: callers also set `discarded_` or
// `closeCode_`, so no frame is queued or taken afterwards.
void Peer::clearQueuesLocked() {
    controlFrames_.clear();
    texts_.clear();
    plainTexts_ = 0;
    presence_.clear();
    frames_.clear();
}

void Peer::sendText(std::string text) {
    bool wake = false;
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        if (discarded_ || closeCode_) return;
        if (plainTexts_ >= limits_.controlCapacity) {
            overflow = true;
            discarded_ = true;
            clearQueuesLocked();
        } else {
            texts_.push_back({std::make_shared<const std::string>(std::move(text)), {}});
            ++plainTexts_;
            wake = claimWriterLocked();
        }
    }
    // Called without the lock, since `mutex_` is not recursive and an override may call back into
    // this class.
    if (overflow) abort();
    if (wake) wakeWriter();
}

void Peer::sendPresence(const std::string& key, bool present, std::string text) {
    bool wake = false;
    bool overflow = false;
    {
        std::lock_guard lock(mutex_);
        if (discarded_ || closeCode_) return;
        const auto pending = presence_.find(key);
        if (pending != presence_.end()) {
            if (pending->second.lastHeardPresent == present) {
                // Back to what the peer last heard: the news in between never happened for it.
                texts_.erase(pending->second.queued);
                presence_.erase(pending);
            } else {
                pending->second.queued->text = std::make_shared<const std::string>(std::move(text));
            }
        } else if (presence_.size() >= limits_.presenceCapacity) {
            overflow = true;
            discarded_ = true;
            clearQueuesLocked();
        } else {
            texts_.push_back({std::make_shared<const std::string>(std::move(text)), key});
            // News is taken to alternate, so the peer last heard the opposite. A queued join
            // stores false; a leave arriving before it is read matches that and withdraws it,
            // while a second join only replaces the text.
            presence_.emplace(key, PendingPresence{std::prev(texts_.end()), !present});
            wake = claimWriterLocked();
        }
    }
    if (overflow) abort();
    if (wake) wakeWriter();
}

void Peer::sendControlFrame(std::vector<std::uint8_t> frame) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (discarded_ || closeCode_) return;
        if (controlFrames_.size() >= controlFrameCapacity) controlFrames_.pop_front();
        controlFrames_.push_back(std::move(frame));
        wake = claimWriterLocked();
    }
    if (wake) wakeWriter();
}

Peer::FrameOffer Peer::offerFrame(const SharedOutgoingFrame& frame, double nowMs) {
    bool wake = false;
    bool partlySent = false;
    FrameOffer offer;
    {
        std::lock_guard lock(mutex_);
        if (discarded_ || closeCode_) return offer;
        // A listener that keeps up costs one send and no hop to its strand. Nothing of its
        // writer's can interleave: the writer only starts under this lock, and it is idle.
        if (directSocket_ >= 0 && !writerActive_ && texts_.empty() && controlFrames_.empty() &&
            frames_.empty()) {
            const auto wire = frame->wire();
            // The flags keep this call from blocking while `mutex_` is held, and from raising
            // SIGPIPE when the other end is gone.
            const auto sent =
                ::send(directSocket_, wire.data(), wire.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent == static_cast<ssize_t>(wire.size())) {
                offer.sent = true;
                return offer;
            }
            if (sent > 0) {
                // The socket took part of it: the writer sends the rest before anything else.
                frameRest_ = FrameRest{frame, static_cast<std::size_t>(sent), nowMs};
                partlySent = true;
            }
            // Otherwise (full, or failed) it is queued like any other: the writer's own write
            // waits for room, or meets the error and ends the connection.
        }
        if (!partlySent) {
            if (frames_.size() >= limits_.frameCapacity) {
                counters_.bytesDropped.fetch_add(frames_.front()->payload().size(),
                                                 std::memory_order_relaxed);
                frames_.pop_front();
                frameQueuedAtMs_.pop_front();
                counters_.framesDropped.fetch_add(1, std::memory_order_relaxed);
                // Only the first loss sets the time. With a loss at 1000 ms, a frame queued at
                // 1500 reports 500 ms behind, even if that one displaced nothing.
                if (!behindSinceMs_) behindSinceMs_ = nowMs;
            }
            frames_.push_back(frame);
            frameQueuedAtMs_.push_back(nowMs);
            if (behindSinceMs_) offer.behindMs = nowMs - *behindSinceMs_;
        }
        wake = claimWriterLocked();
    }
    if (wake) wakeWriter();
    return offer;
}

void Peer::allowDirectSends(int socket) {
    std::lock_guard lock(mutex_);
    if (!discarded_) directSocket_ = socket;
}

void Peer::stopDirectSends() {
    std::lock_guard lock(mutex_);
    directSocket_ = -1;
}

void Peer::closeAfterSending(std::uint16_t code) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (discarded_ || closeCode_) return;
        closeCode_ = code;
        wake = claimWriterLocked();
    }
    if (wake) wakeWriter();
}

void Peer::closeNow(std::uint16_t code, std::string reason) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // Tests `closeTaken_` rather than `closeCode_`, so this can still replace the code of a
        // close that waits behind queued items.
        if (discarded_ || closeTaken_) return;
        clearQueuesLocked();
        closeCode_ = code;
        closeReason_ = std::move(reason);
        wake = claimWriterLocked();
    }
    if (wake) wakeWriter();
}

void Peer::closeWithin(std::uint16_t code, std::string reason, std::chrono::milliseconds grace) {
    closeNow(code, std::move(reason));
    abortAfter(grace);
}

std::optional<Peer::Outgoing> Peer::takeLocked() {
    if (discarded_) return std::nullopt;
    // The order of these checks is the sending order; the rest of a cut frame must come first to
    // complete it on the wire.
    if (frameRest_) {
        auto rest = std::move(*frameRest_);
        frameRest_.reset();
        return rest;
    }
    if (!controlFrames_.empty()) {
        auto frame = std::move(controlFrames_.front());
        controlFrames_.pop_front();
        return ControlFrame{std::move(frame)};
    }
    if (!texts_.empty()) {
        auto text = std::move(texts_.front().text);
        if (texts_.front().presenceKey.empty()) {
            --plainTexts_;
        } else {
            // Erased before `pop_front`, which destroys the key. Later news of this participant
            // then starts a new entry, measured against what was just taken.
            presence_.erase(texts_.front().presenceKey);
        }
        texts_.pop_front();
        return text;
    }
    if (!frames_.empty()) {
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        takenFrameQueuedAtMs_ = frameQueuedAtMs_.front();
        frameQueuedAtMs_.pop_front();
        return frame;
    }
    if (closeCode_ && !closeTaken_) {
        closeTaken_ = true;
        return CloseFrame{*closeCode_, closeReason_};
    }
    return std::nullopt;
}

std::optional<Peer::Outgoing> Peer::nextToWrite() {
    std::lock_guard lock(mutex_);
    if (auto next = takeLocked()) return next;
    // An empty queue is a listener that caught up.
    behindSinceMs_.reset();
    // Cleared under the same lock that found the outbox empty, so an item added right after sees
    // an idle writer and wakes it.
    writerActive_ = false;
    return std::nullopt;
}

std::optional<Peer::Outgoing> Peer::moreToWrite() {
    // `writerActive_` stays set, which keeps `offerFrame` from sending directly into the middle of
    // a batch.
    std::lock_guard lock(mutex_);
    return takeLocked();
}

void Peer::discardOutbox() {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    directSocket_ = -1;
    // The connection is over, so the cut frame need not be completed.
    frameRest_.reset();
    clearQueuesLocked();
}

}  // namespace velmora
