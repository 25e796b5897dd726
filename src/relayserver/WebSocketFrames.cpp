/*
 * Builds whole server frames and turns a client's byte stream into events. Bytes enter through
 * append, and next is then called until it yields nothing. A frame that has only partly arrived
 * changes no state, so it is parsed again from its header once more bytes come. Fragments gather
 * in message_, while messageOpcode_ keeps the open message's type and utf8_ carries the text check
 * across fragment borders. A failure or a close frame sets ended_, after which append drops its
 * input and next returns nothing.
 */
#include "relayserver/WebSocketFrames.hpp"

#include <algorithm>
#include <utility>

namespace velmora {
namespace {

constexpr std::size_t maxControlPayload = 125;
constexpr std::uint16_t protocolError = 1002;
constexpr std::uint16_t invalidPayload = 1007;
constexpr std::uint16_t messageTooBig = 1009;

bool isControl(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Refuses the reserved values 0x3–0x7 and 0xB–0xF, so next may cast what passes to
// WebSocketOpcode.
bool isKnown(std::uint8_t opcode) {
    switch (opcode) {
        case 0x0:
        case 0x1:
        case 0x2:
        case 0x8:
        case 0x9:
        case 0xA: return true;
        default: return false;
    }
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::vector<std::uint8_t> serverFrame(WebSocketOpcode opcode,
                                      std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    // The longest header is 10 bytes: two, then an eight-byte length. Reserving it means no
    // reallocation.
    frame.reserve(payload.size() + 10);
    frame.push_back(static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode)));
    const std::uint64_t size = payload.size();
    // The length takes its shortest form, high byte first: 125 is one byte, 300 becomes 126, 0x01,
    // 0x2C, and 65536 needs 127 and eight bytes. The mask bit stays clear because none of these
    // first values exceeds 127.
    if (size < 126) {
        frame.push_back(static_cast<std::uint8_t>(size));
    } else if (size <= 0xFFFF) {
        frame.push_back(126);
        frame.push_back(static_cast<std::uint8_t>(size >> 8));
        frame.push_back(static_cast<std::uint8_t>(size));
    } else {
        frame.push_back(127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<std::uint8_t>(size >> shift));
        }
    }
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> serverFrame(WebSocketOpcode opcode, std::string_view payload) {
    return serverFrame(opcode, bytesOf(payload));
}

std::vector<std::uint8_t> serverCloseFrame(std::uint16_t code, std::string_view reason) {
    std::string payload;
    payload += static_cast<char>(code >> 8);
    payload += static_cast<char>(code & 0xFF);
    // Cut on a character boundary, so the reason stays UTF-8.
    std::size_t length = std::min(reason.size(), maxControlPayload - 2);
    // A reason that fits skips the loop. With 124 bytes whose last two form one character, length
    // starts at 123, on a continuation byte, and drops to 122, so that character goes whole.
    while (length > 0 && length < reason.size() &&
           (static_cast<std::uint8_t>(reason[length]) & 0xC0) == 0x80) {
        --length;
    }
    payload.append(reason.substr(0, length));
    return serverFrame(WebSocketOpcode::close, payload);
}

// needed_ counts the continuation bytes still due, and lowest_ and highest_ bound the next one.
// They outlive the call, so a character may be split between calls: after 0xE2 0x82 one byte is
// still due, and 0xAC completes it.
bool Utf8Checker::write(std::span<const std::uint8_t> bytes) {
    for (const auto byte : bytes) {
        if (needed_ == 0) {
            if (byte < 0x80) continue;
            lowest_ = 0x80;
            highest_ = 0xBF;
            if (byte >= 0xC2 && byte <= 0xDF) {
                needed_ = 1;
            } else if (byte == 0xE0) {
                needed_ = 2;
                lowest_ = 0xA0;  // shorter forms are overlong
            } else if ((byte >= 0xE1 && byte <= 0xEC) || byte == 0xEE || byte == 0xEF) {
                needed_ = 2;
            } else if (byte == 0xED) {
                needed_ = 2;
                highest_ = 0x9F;  // past it lie the surrogates
            } else if (byte == 0xF0) {
                needed_ = 3;
                lowest_ = 0x90;
            } else if (byte >= 0xF1 && byte <= 0xF3) {
                needed_ = 3;
            } else if (byte == 0xF4) {
                needed_ = 3;
                highest_ = 0x8F;  // nothing past U+10FFFF
            } else {
                // Reached by 0x80–0xC1 and 0xF5–0xFF: continuation bytes with no lead, leads of
                // overlong forms, and leads past the Unicode range.
                return false;
            }
            continue;
        }
        if (byte < lowest_ || byte > highest_) return false;
        // Only the byte right after the lead has a narrowed range; later ones take the full one.
        lowest_ = 0x80;
        highest_ = 0xBF;
        --needed_;
    }
    return true;
}

bool closeCodeAllowedOnTheWire(std::uint16_t code) {
    if (code >= 3000 && code <= 4999) return true;
    // 1004, 1005, 1006 and 1015 are reserved for saying what happened without a close frame.
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

void ClientFrameReader::append(std::span<const std::uint8_t> bytes) {
    if (ended_) return;
    // What was read into events goes; what waits is at most one frame.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<ClientFrameReader::Event> ClientFrameReader::fail(std::uint16_t code) {
    ended_ = true;
    buffer_.clear();
    consumed_ = 0;
    message_.clear();
    return Event{Event::Kind::failed, {}, code};
}

std::optional<ClientFrameReader::Event> ClientFrameReader::next() {
    while (!ended_) {
        const std::span<const std::uint8_t> input(buffer_.data() + consumed_,
                                                  buffer_.size() - consumed_);
        if (input.size() < 2) return std::nullopt;
        const std::uint8_t first = input[0];
        const std::uint8_t second = input[1];
        const bool fin = (first & 0x80) != 0;
        const std::uint8_t opcode = first & 0x0F;
        // The three bits under the final flag are reserved, and no extension is supported here
        // that would give them a meaning.
        if ((first & 0x70) != 0 || !isKnown(opcode)) return fail(protocolError);
        if ((second & 0x80) == 0) return fail(protocolError);  // a client masks every frame
        std::uint64_t length = second & 0x7F;
        std::size_t header = 2;
        if (length == 126) {
            if (input.size() < 4) return std::nullopt;
            length = (std::uint64_t{input[2]} << 8) | input[3];
            header = 4;
            if (length < 126) return fail(protocolError);  // not the shortest form
        } else if (length == 127) {
            if (input.size() < 10) return std::nullopt;
            length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | input[i];
            header = 10;
            // The eight-byte form is valid only above 65535, and its top bit must be zero.
            if (length <= 0xFFFF || (length >> 63) != 0) return fail(protocolError);
        }
        if (isControl(opcode)) {
            if (!fin || length > maxControlPayload) return fail(protocolError);
        } else if (opcode == 0x0) {
            if (!messageOpcode_) return fail(protocolError);
        } else if (messageOpcode_) {
            return fail(protocolError);  // a new message before the last one ended
        }
        // Refused on its header: a client that claims more than the limit sends no more of it.
        if (!isControl(opcode) &&
            length > maxMessageBytes_ - std::min(maxMessageBytes_, message_.size())) {
            // Comparing with the room left avoids adding to a length the client chose, which could
            // overflow. With a limit of 1000 and 900 bytes held, a claim of 101 fails.
            return fail(messageTooBig);
        }
        // The 4 is the masking key. Nothing has been consumed or changed before this point, so
        // returning here is harmless.
        if (input.size() < header + 4 + length) return std::nullopt;
        const std::uint8_t* mask = input.data() + header;
        const std::uint8_t* data = mask + 4;
        std::string payload(static_cast<std::size_t>(length), '\0');
        for (std::size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<char>(data[i] ^ mask[i % 4]);
        }
        consumed_ += header + 4 + static_cast<std::size_t>(length);

        // Control frames return before the message state is touched, so a ping between two
        // fragments leaves the message intact.
        if (opcode == 0x9) return Event{Event::Kind::ping, std::move(payload)};
        if (opcode == 0xA) return Event{Event::Kind::pong, std::move(payload)};
        if (opcode == 0x8) {
            // A close payload is either empty or starts with a two-byte code.
            if (payload.size() == 1) return fail(protocolError);
            std::uint16_t code = 1005;
            std::string reason;
            if (payload.size() >= 2) {
                // The unsigned casts matter where char is signed: in 0x03 0xE8 (1000) the second
                // byte would otherwise sign-extend and overwrite the high one.
                code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                                  static_cast<std::uint8_t>(payload[1]));
                if (!closeCodeAllowedOnTheWire(code)) return fail(protocolError);
                reason = payload.substr(2);
                Utf8Checker reasonText;
                if (!reasonText.write(bytesOf(reason)) || !reasonText.finished()) {
                    return fail(invalidPayload);
                }
            }
            ended_ = true;
            return Event{Event::Kind::close, std::move(reason), code};
        }
        // A continuation keeps the opcode and UTF-8 state its first fragment set.
        if (opcode != 0x0) {
            messageOpcode_ = static_cast<WebSocketOpcode>(opcode);
            utf8_.reset();
        }
        // Each fragment is checked as it arrives, so bad text fails before the message ends. Only
        // the final one must end on a whole character.
        if (*messageOpcode_ == WebSocketOpcode::text &&
            (!utf8_.write(bytesOf(payload)) || (fin && !utf8_.finished()))) {
            return fail(invalidPayload);
        }
        message_ += payload;
        if (!fin) continue;
        const auto kind =
            *messageOpcode_ == WebSocketOpcode::text ? Event::Kind::text : Event::Kind::binary;
        messageOpcode_.reset();
        // The exchange leaves message_ empty, which the next message's size check counts on.
        return Event{kind, std::exchange(message_, {})};
    }
    return std::nullopt;
}

}  // namespace velmora
