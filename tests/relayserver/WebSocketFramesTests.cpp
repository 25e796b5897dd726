// The listener link's framing on its own: the bytes of the frames the relay sends, UTF-8 read in
// pieces, and the reader of a client's frames, case by case.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relayserver/WebSocketFrames.hpp"

namespace velmora {
namespace {

using Kind = ClientFrameReader::Event::Kind;

std::span<const std::uint8_t> bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// A client's frame: masked with a key that changes every byte, unless told otherwise.
std::string clientFrame(std::uint8_t opcode, const std::string& payload, bool fin = true,
                        bool masked = true, std::uint8_t reserved = 0) {
    std::string frame;
    frame += static_cast<char>((fin ? 0x80 : 0) | reserved | opcode);
    const char maskBit = masked ? char(0x80) : char(0);
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(size));
    } else if (size <= 0xFFFF) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>(size >> 8);
        frame += static_cast<char>(size & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift);
    }
    const std::string key = "\x37\xFA\x21\x3D";
    if (masked) frame += key;
    for (std::size_t i = 0; i < payload.size(); ++i) {
        frame += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
    }
    return frame;
}

TEST(ServerFrames, HeadersTakeTheShortestLengthAndCloseReasonsStayWholeCharacters) {
    struct Case {
        std::size_t payload;
        std::vector<std::uint8_t> header;
    };
    for (const auto& c :
         {Case{0, {0x82, 0}}, Case{125, {0x82, 125}}, Case{126, {0x82, 126, 0, 126}},
          Case{65535, {0x82, 126, 0xFF, 0xFF}}, Case{65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}}}) {
        SCOPED_TRACE(c.payload);
        const std::vector<std::uint8_t> payload(c.payload, 0xAB);
        const auto frame = serverFrame(WebSocketOpcode::binary, payload);
        ASSERT_EQ(frame.size(), c.header.size() + c.payload);
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + c.header.size()),
                  c.header);
        EXPECT_EQ(std::vector<std::uint8_t>(frame.begin() + c.header.size(), frame.end()), payload);
    }
    EXPECT_EQ(serverCloseFrame(4013, "slow"),
              (std::vector<std::uint8_t>{0x88, 6, 0x0F, 0xAD, 's', 'l', 'o', 'w'}));
    // 61 two-byte characters are 122 bytes; a 62nd would pass the 123 a reason may have.
    std::string accents;
    for (int i = 0; i < 70; ++i) accents += "é";
    const auto close = serverCloseFrame(1008, accents);
    EXPECT_EQ(close[1], 2 + 122);
    Utf8Checker reason;
    EXPECT_TRUE(reason.write({close.data() + 4, close.size() - 4}) && reason.finished());
}

TEST(Utf8Checker, AcceptsWhatUtf8IsAndNothingElseWhereverThePiecesSplit) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"ASCII", "hello", true},
        {"two, three and four bytes", "é€𝄞", true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"past the last code point", "\xF4\x90\x80\x80", false},
        {"an overlong slash", "\xC0\xAF", false},
        {"an overlong three-byte form", "\xE0\x80\xAF", false},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF", false},
        {"a surrogate", "\xED\xA0\x80", false},
        {"a lone continuation byte", "\x80", false},
        {"a lead byte followed by ASCII", "\xC3(", false},
        {"0xFF", "\xFF", false},
        {"a character cut short at the end", "ab\xE2\x82", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and split at every byte: the answer must not depend on where the pieces end.
        for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
            Utf8Checker checker;
            const auto all = bytes(c.text);
            const bool ok = checker.write(all.first(cut)) && checker.write(all.subspan(cut)) &&
                            checker.finished();
            EXPECT_EQ(ok, c.valid) << "split at " << cut;
        }
    }
}

TEST(ClientFrameReader, ReadsWhatAClientMaySendAndFailsTheRestWithItsCode) {
    const std::string ping = clientFrame(0x9, "abc");
    struct Expected {
        Kind kind;
        std::string payload;
        std::uint16_t code = 0;
    };
    struct Case {
        const char* name;
        std::string wire;
        std::vector<Expected> events;
    };
    const Case cases[] = {
        {"a text message", clientFrame(0x1, "{\"a\":1}"), {{Kind::text, "{\"a\":1}"}}},
        {"a binary message",
         clientFrame(0x2, std::string("\0\1", 2)),
         {{Kind::binary, std::string("\0\1", 2)}}},
        {"a message in fragments with a ping between",
         clientFrame(0x1, "ab", false) + ping + clientFrame(0x0, "cd", false) +
             clientFrame(0x0, "é", true),
         {{Kind::ping, "abc"}, {Kind::text, "abcdé"}}},
        {"a pong, then a close with a reason",
         clientFrame(0xA, "p") + clientFrame(0x8,
                                             "\x03\xE8"
                                             "bye"),
         {{Kind::pong, "p"}, {Kind::close, "bye", 1000}}},
        {"a close without a code", clientFrame(0x8, ""), {{Kind::close, "", 1005}}},
        {"nothing after a close is read",
         clientFrame(0x8, "\x03\xE8") + clientFrame(0x1, "x"),
         {{Kind::close, "", 1000}}},
        {"an unmasked frame", clientFrame(0x1, "x", true, false), {{Kind::failed, "", 1002}}},
        {"a reserved bit", clientFrame(0x1, "x", true, true, 0x40), {{Kind::failed, "", 1002}}},
        {"a reserved opcode", clientFrame(0x3, "x"), {{Kind::failed, "", 1002}}},
        {"a fragmented ping", clientFrame(0x9, "x", false), {{Kind::failed, "", 1002}}},
        {"a ping of 126 bytes",
         clientFrame(0x9, std::string(126, 'p')),
         {{Kind::failed, "", 1002}}},
        {"a continuation of nothing", clientFrame(0x0, "x"), {{Kind::failed, "", 1002}}},
        {"a message inside a message",
         clientFrame(0x1, "a", false) + clientFrame(0x1, "b"),
         {{Kind::failed, "", 1002}}},
        {"a length not in its shortest form",
         std::string("\x81\xFE\x00\x05", 4) + "\0\0\0\0" + "hello",
         {{Kind::failed, "", 1002}}},
        {"text that is not UTF-8", clientFrame(0x1, "\xC3("), {{Kind::failed, "", 1007}}},
        {"text ending inside a character",
         clientFrame(0x1, "a\xC3", false) + clientFrame(0x0, "", true),
         {{Kind::failed, "", 1007}}},
        {"a close with one byte", clientFrame(0x8, "\x03"), {{Kind::failed, "", 1002}}},
        {"close 1005, which no frame may carry",
         clientFrame(0x8, "\x03\xED"),
         {{Kind::failed, "", 1002}}},
        {"close 5000", clientFrame(0x8, "\x13\x88"), {{Kind::failed, "", 1002}}},
        {"a close reason that is not UTF-8",
         clientFrame(0x8, "\x0F\xA0\xC3("),
         {{Kind::failed, "", 1007}}},
        {"a message one byte over the limit",
         clientFrame(0x1, std::string(65, ' ')),
         {{Kind::failed, "", 1009}}},
        {"fragments that together pass the limit",
         clientFrame(0x1, std::string(40, ' '), false) + clientFrame(0x0, std::string(25, ' ')),
         {{Kind::failed, "", 1009}}},
        {"a header claiming 2^63 bytes",
         std::string("\x82\xFF\x80\0\0\0\0\0\0\0", 10),
         {{Kind::failed, "", 1002}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Whole, and a byte at a time: a reader that needs its frame in one read fails here.
        for (const bool byteByByte : {false, true}) {
            ClientFrameReader reader(64);
            std::vector<ClientFrameReader::Event> events;
            const auto drain = [&] {
                while (auto event = reader.next()) events.push_back(*event);
            };
            if (byteByByte) {
                for (const char byte : c.wire) {
                    reader.append(bytes(std::string(1, byte)));
                    drain();
                }
            } else {
                reader.append(bytes(c.wire));
                drain();
            }
            ASSERT_EQ(events.size(), c.events.size()) << (byteByByte ? "byte by byte" : "whole");
            for (std::size_t i = 0; i < events.size(); ++i) {
                EXPECT_EQ(events[i].kind, c.events[i].kind) << i;
                EXPECT_EQ(events[i].payload, c.events[i].payload) << i;
                EXPECT_EQ(events[i].code, c.events[i].code) << i;
            }
        }
    }
}

TEST(ClientFrameReader, HoldsNoMoreThanTheFrameItIsReading) {
    ClientFrameReader reader(4096);
    const std::string frame = clientFrame(0x1, std::string(1000, 'x'));
    for (int i = 0; i < 1000; ++i) {
        reader.append(bytes(frame));
        ASSERT_TRUE(reader.next());
        EXPECT_EQ(reader.pendingBytes(), 0u);
    }
    // Half a frame waits for the rest, and no more than that is kept.
    reader.append(bytes(frame.substr(0, 500)));
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.pendingBytes(), 500u);
}

}  // namespace
}  // namespace velmora
