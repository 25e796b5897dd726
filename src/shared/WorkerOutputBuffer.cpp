/*
 * Collects the worker's raw bytes in one string and cuts them into lines at line feeds. Decoding
 * waits until a whole line or the final remainder is taken, so a multi-byte character split across
 * two appended blocks still decodes correctly.
 */
#include "shared/WorkerOutputBuffer.hpp"

#include <unicode/unistr.h>

namespace velmora {

std::string decodeUTF8Lossy(std::string_view bytes) {
    // ICU substitutes U+FFFD for each maximal invalid subsequence.
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
    std::string out;
    text.toUTF8String(out);
    return out;
}

void WorkerOutputBuffer::append(std::span<const std::byte> block) {
    bytes_.append(reinterpret_cast<const char*>(block.data()), block.size());
}

void WorkerOutputBuffer::append(std::string_view block) { bytes_.append(block); }

std::optional<std::string> WorkerOutputBuffer::nextLine() {
    auto feed = bytes_.find('\n');
    if (feed == std::string::npos) return std::nullopt;
    std::string line = decodeUTF8Lossy(std::string_view(bytes_).substr(0, feed));
    // The line feed is removed too; an empty line yields an empty string, not none.
    bytes_.erase(0, feed + 1);
    return line;
}

std::optional<std::string> WorkerOutputBuffer::takeRemainder() {
    if (bytes_.empty()) return std::nullopt;
    std::string line = decodeUTF8Lossy(bytes_);
    bytes_.clear();
    return line;
}

}  // namespace velmora
