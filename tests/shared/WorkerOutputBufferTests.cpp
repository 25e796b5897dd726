/*
 * Checks how raw worker output becomes text lines. Bytes are appended in arbitrary pieces,
 * nextLine hands out completed lines, and takeRemainder yields whatever is left without a line
 * feed. Decoding happens per line, so a read boundary inside a character does no harm.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shared/WorkerOutputBuffer.hpp"

namespace {

using velmora::WorkerOutputBuffer;

// Takes lines until none is complete; an unfinished tail stays in the buffer for the next append.
std::vector<std::string> drain(WorkerOutputBuffer& buffer) {
    std::vector<std::string> lines;
    while (auto line = buffer.nextLine()) lines.push_back(*line);
    return lines;
}

TEST(WorkerOutputBufferTest, CutsAtLineFeedsAndKeepsThePartialLine) {
    WorkerOutputBuffer buffer;
    buffer.append(std::string_view("VELMORA_CONNECTING_RELAY\nVELMORA_LIST"));
    EXPECT_EQ(drain(buffer), std::vector<std::string>{"VELMORA_CONNECTING_RELAY"});
    // Completes the line cut off above. Empty lines, padding and the carriage return are kept, as
    // only the line feed is removed.
    buffer.append(std::string_view("ENERS count=2\n\n  padded \r\nVELMORA_FAILURE kind=cap"));
    EXPECT_EQ(drain(buffer),
              (std::vector<std::string>{"VELMORA_LISTENERS count=2", "", "  padded \r"}));
    EXPECT_FALSE(buffer.empty());
    EXPECT_EQ(buffer.takeRemainder(), "VELMORA_FAILURE kind=cap");
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(buffer.takeRemainder(), std::nullopt);
}

TEST(WorkerOutputBufferTest, InvalidUTF8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::string decoded;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // The truncated pair E2 82 yields one replacement character, but C0 can never start a
    // sequence, so C0 AF yields two. The NUL case passes its length, since a plain literal would
    // end at the NUL.
    const Case cases[] = {
        {"ok\xFFgo", "ok" + fffd + "go"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"cut \xE2\x82", "cut " + fffd},
        {"\xC0\xAF", fffd + fffd},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
    };
    for (const auto& c : cases) EXPECT_EQ(velmora::decodeUTF8Lossy(c.bytes), c.decoded);

    // A multi-byte character split across two reads is joined before decoding.
    WorkerOutputBuffer buffer;
    // Ends after the first of é's two bytes; decoding at this point would produce a replacement
    // character.
    buffer.append(std::string_view("name=Caf\xC3"));
    EXPECT_EQ(buffer.nextLine(), std::nullopt);
    buffer.append(std::string_view("\xA9\n"));
    EXPECT_EQ(buffer.nextLine(), "name=Caf\xC3\xA9");
}

}  // namespace
