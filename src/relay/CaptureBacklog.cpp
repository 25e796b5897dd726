/*
 * Carries captured bytes from one producer thread to one consumer through a ring addressed by
 * ever-growing 64-bit stream positions, reduced modulo the capacity on access. Marks travel in a
 * second ring with counters of their own. The producer fills a slot and then advances its written
 * counter with release order; the consumer reads that counter with acquire order, copies, and then
 * advances its taken counter, which hands the space back.
 */
#include "relay/CaptureBacklog.hpp"

#include <algorithm>
#include <cstring>

namespace velmora {

// The minimum of 1 keeps the modulo operations from dividing by zero. Later members are computed
// from earlier ones, so their declaration order matters.
CaptureBacklog::CaptureBacklog(std::size_t boundBytes, std::size_t markCapacity,
                               std::size_t largestBufferBytes)
    : bound_(std::max<std::size_t>(boundBytes, 1)),
      capacity_(std::max(bound_, largestBufferBytes)),
      markCapacity_(std::max<std::size_t>(markCapacity, 1)),
      ring_(std::make_unique<std::uint8_t[]>(capacity_)),
      staging_(std::make_unique<std::uint8_t[]>(capacity_)),
      marks_(std::make_unique<Mark[]>(markCapacity_)) {}

void CaptureBacklog::copyIn(std::uint64_t position, const std::uint8_t* data,
                            std::size_t bytes) noexcept {
    // With capacity 10, position 28 and 5 bytes, 2 bytes go to offset 8 and 3 to offset 0.
    const std::size_t start = static_cast<std::size_t>(position % capacity_);
    const std::size_t first = std::min(bytes, capacity_ - start);
    std::memcpy(ring_.get() + start, data, first);
    std::memcpy(ring_.get(), data + first, bytes - first);
}

void CaptureBacklog::publishMark(std::uint64_t position, std::uint64_t capturedAtNs) noexcept {
    const std::uint64_t index = marksWritten_.load(std::memory_order_relaxed);
    // The remembered count can only lag, so it may overstate the fill but never hide it; the
    // shared counter is read only when the ring looks full.
    if (index - marksTakenSeen_ >= markCapacity_) {
        marksTakenSeen_ = marksTaken_.load(std::memory_order_acquire);
        if (index - marksTakenSeen_ >= markCapacity_) return;
    }
    marks_[index % markCapacity_] = Mark{position, capturedAtNs};
    marksWritten_.store(index + 1, std::memory_order_release);
}

std::size_t CaptureBacklog::takeInto(std::vector<std::uint8_t>& out, std::deque<Mark>& marks) {
    // Bytes first: every mark published before them is then visible too, and a mark that
    // arrives for bytes not yet visible waits in `marks` until they come.
    const std::uint64_t end = written_.load(std::memory_order_acquire);
    const std::uint64_t begin = taken_.load(std::memory_order_relaxed);
    const std::uint64_t markEnd = marksWritten_.load(std::memory_order_acquire);
    for (std::uint64_t index = marksTaken_.load(std::memory_order_relaxed); index < markEnd;
         ++index) {
        marks.push_back(marks_[index % markCapacity_]);
    }
    // Released after the copy, because the producer may then overwrite these slots.
    marksTaken_.store(markEnd, std::memory_order_release);

    const auto bytes = static_cast<std::size_t>(end - begin);
    if (bytes == 0) return 0;
    const std::size_t start = static_cast<std::size_t>(begin % capacity_);
    const std::size_t first = std::min(bytes, capacity_ - start);
    out.insert(out.end(), ring_.get() + start, ring_.get() + start + first);
    out.insert(out.end(), ring_.get(), ring_.get() + (bytes - first));
    taken_.store(end, std::memory_order_release);
    return bytes;
}

void CaptureBacklog::discard() {
    marksTaken_.store(marksWritten_.load(std::memory_order_acquire), std::memory_order_release);
    taken_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
}

std::size_t CaptureBacklog::pendingBytes() const noexcept {
    // Reading taken first keeps the difference from going below zero while both sides move.
    const std::uint64_t taken = taken_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(written_.load(std::memory_order_acquire) - taken);
}

}  // namespace velmora
