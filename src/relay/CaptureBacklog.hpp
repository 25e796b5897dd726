#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace velmora {

/// The PCM waiting between the real-time capture thread and the streamer's queue: a ring of
/// fixed size holding converted capture buffers, with the capture time of each buffer.
///
/// One producer (the capture thread) and one consumer (the streamer's queue). The producer
/// never waits, allocates or makes a system call: handing a buffer over to a queue that has
/// to be woken costs a thread wake-up per buffer, which on a loaded or virtual machine takes
/// 100 µs and more, far beyond what a capture callback may spend. The queue collects the
/// ring on its own schedule instead.
class CaptureBacklog {
public:
    /// Where a buffer begins in the stream of bytes handed over, and the host time
    /// (CLOCK_MONOTONIC ns) at which its first frame was captured.
    struct Mark {
        std::uint64_t position = 0;
        std::uint64_t capturedAtNs = 0;
    };

    /// A ring on which at most `boundBytes` (at least 1) wait, with room for `markCapacity`
    /// marks. A single buffer larger than the bound still goes in while nothing else waits, up
    /// to `largestBufferBytes`: a sound server running long cycles hands over more than the
    /// bound at once, and refusing every such buffer would leave listeners with nothing.
    explicit CaptureBacklog(std::size_t boundBytes, std::size_t markCapacity = 64,
                            std::size_t largestBufferBytes = 0);

    CaptureBacklog(const CaptureBacklog&) = delete;
    CaptureBacklog& operator=(const CaptureBacklog&) = delete;

    // --- Producer (capture thread) --------------------------------------------------------

    /// Appends a buffer of `bytes` bytes that `write(std::span<std::uint8_t>)` fills in
    /// place (it must not throw), captured at
    /// `capturedAtNs`. False, with nothing written, when the waiting bytes plus `bytes`
    /// would exceed the bound (unless nothing waits and `bytes` fits the ring). Without room
    /// for its mark the buffer still goes in; its time then follows from the previous mark
    /// and the byte count.
    template <typename Write>
    bool push(std::size_t bytes, std::uint64_t capturedAtNs, Write&& write) noexcept;

    // --- Consumer (streamer queue) --------------------------------------------------------

    /// Moves every waiting byte to the end of `out` and every published mark to the end of
    /// `marks`; returns the number of bytes moved.
    std::size_t takeInto(std::vector<std::uint8_t>& out, std::deque<Mark>& marks);

    /// Drops every waiting byte and mark.
    void discard();

    /// Stream position just past the last byte taken (or dropped).
    std::uint64_t takenPosition() const noexcept { return taken_.load(std::memory_order_relaxed); }

    // --- Any thread -----------------------------------------------------------------------

    /// Bytes handed over and not yet taken.
    std::size_t pendingBytes() const noexcept;
    /// The most a single buffer may bring: max(bound, largest buffer).
    std::size_t capacityBytes() const noexcept { return capacity_; }
    std::size_t boundBytes() const noexcept { return bound_; }

private:
    /// Whether `bytes` more may go in while `pending` wait.
    bool admits(std::uint64_t pending, std::size_t bytes) const noexcept {
        return (pending <= bound_ && bytes <= bound_ - pending) ||
               (pending == 0 && bytes <= capacity_);
    }

    void publishMark(std::uint64_t position, std::uint64_t capturedAtNs) noexcept;
    void copyIn(std::uint64_t position, const std::uint8_t* data, std::size_t bytes) noexcept;

    const std::size_t bound_;
    const std::size_t capacity_;
    const std::size_t markCapacity_;
    std::unique_ptr<std::uint8_t[]> ring_;
    /// The producer's staging area for a buffer that would wrap around the ring's end.
    std::unique_ptr<std::uint8_t[]> staging_;
    std::unique_ptr<Mark[]> marks_;

    // Each counter only grows and has one writer; the other side reads it. The producer's
    // and the consumer's counters sit on separate cache lines, and the producer remembers
    // how far the consumer had got, so that a call normally touches no line the other
    // thread wrote since: on this path every cross-core transfer costs a capture callback
    // about 0.1 µs.
    alignas(64) std::atomic<std::uint64_t> written_{0};
    std::atomic<std::uint64_t> marksWritten_{0};
    std::uint64_t takenSeen_ = 0;
    std::uint64_t marksTakenSeen_ = 0;
    alignas(64) std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::uint64_t> marksTaken_{0};
};

template <typename Write>
bool CaptureBacklog::push(std::size_t bytes, std::uint64_t capturedAtNs, Write&& write) noexcept {
    const std::uint64_t position = written_.load(std::memory_order_relaxed);
    if (!admits(position - takenSeen_, bytes)) {
        takenSeen_ = taken_.load(std::memory_order_acquire);
        if (!admits(position - takenSeen_, bytes)) return false;
    }
    if (bytes == 0) return true;
    const std::size_t start = static_cast<std::size_t>(position % capacity_);
    if (start + bytes <= capacity_) {
        write(std::span<std::uint8_t>(ring_.get() + start, bytes));
    } else {
        write(std::span<std::uint8_t>(staging_.get(), bytes));
        copyIn(position, staging_.get(), bytes);
    }
    publishMark(position, capturedAtNs);
    written_.store(position + bytes, std::memory_order_release);
    return true;
}

}  // namespace velmora
