#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The WebSocket framing (RFC 6455) of a listener's link once its upgrade is done: frames the
/// relay sends, built once and written as they are to every socket, and the reader of what a
/// listener sends. Pure: no I/O, no clock, any thread that owns the object.
namespace velmora {

enum class WebSocketOpcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

/// A complete frame as a server sends it (final, unmasked): header then payload. A server's
/// frames are the same bytes for every client, so a room builds each audio frame once.
std::vector<std::uint8_t> serverFrame(WebSocketOpcode opcode,
                                      std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> serverFrame(WebSocketOpcode opcode, std::string_view payload);
/// A close frame with `code` and `reason` (cut to the 123 bytes a control frame leaves it).
std::vector<std::uint8_t> serverCloseFrame(std::uint16_t code, std::string_view reason = {});

/// Checks UTF-8 as it arrives in pieces: overlong forms, surrogates and code points past
/// U+10FFFF are refused.
class Utf8Checker {
public:
    /// False once anything so far is not UTF-8.
    bool write(std::span<const std::uint8_t> bytes);
    /// Whether the text ends on a whole character.
    bool finished() const { return needed_ == 0; }
    void reset() { needed_ = 0; }

private:
    int needed_ = 0;
    std::uint8_t lowest_ = 0x80;
    std::uint8_t highest_ = 0xBF;
};

/// Whether a close frame may carry `code`: the ones RFC 6455 and IANA define for the wire, and
/// 3000–4999 for libraries and applications.
bool closeCodeAllowedOnTheWire(std::uint16_t code);

/// Reads a client's frames from bytes as they arrive. A client must mask every frame; control
/// frames are final and at most 125 bytes; a message's fragments follow each other with only
/// control frames between; text is UTF-8; no reserved bit or opcode; a message no longer than
/// the limit. Whatever breaks a rule ends the reading with the close code to fail the link
/// with (1002, 1007 or 1009).
class ClientFrameReader {
public:
    struct Event {
        enum class Kind { text, binary, ping, pong, close, failed };
        Kind kind;
        /// A whole message, a ping's or pong's data, or a close frame's reason.
        std::string payload;
        /// close: the client's code (1005 when it sent none); failed: the code to close with.
        std::uint16_t code = 0;
    };

    explicit ClientFrameReader(std::size_t maxMessageBytes) : maxMessageBytes_(maxMessageBytes) {}

    /// Takes bytes read from the socket.
    void append(std::span<const std::uint8_t> bytes);
    /// The next event the bytes so far make; none until more arrive. After `failed` or
    /// `close` there is nothing more.
    std::optional<Event> next();
    /// Bytes taken but not yet read into events (at most a frame's header and payload).
    std::size_t pendingBytes() const { return buffer_.size() - consumed_; }

private:
    std::optional<Event> fail(std::uint16_t code);

    const std::size_t maxMessageBytes_;
    std::vector<std::uint8_t> buffer_;
    std::size_t consumed_ = 0;
    /// The message whose fragments are being read, if any.
    std::optional<WebSocketOpcode> messageOpcode_;
    std::string message_;
    Utf8Checker utf8_;
    bool ended_ = false;
};

}  // namespace velmora
