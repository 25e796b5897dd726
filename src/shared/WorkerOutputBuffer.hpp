#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

/// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

/// The host's line buffer for one worker run: cuts the worker's joined output into lines.
/// Owned by the host controller; main thread only.
class WorkerOutputBuffer {
public:
    /// Appends the next block read from the pipe.
    void append(std::span<const std::byte> block);
    void append(std::string_view block);
    /// The next complete line (without its line feed), decoded; none until a line feed arrives.
    std::optional<std::string> nextLine();
    /// Everything after the last line feed as one decoded line, emptying the buffer;
    /// none when nothing is left.
    std::optional<std::string> takeRemainder();
    void clear() { bytes_.clear(); }
    bool empty() const { return bytes_.empty(); }

private:
    std::string bytes_;
};

}  // namespace velmora
