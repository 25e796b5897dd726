/*
 * Pins the text and exit status that the worker's errors turn into. The first test covers
 * `fourCC`, which renders a 32-bit status as four quoted characters. The table test then takes
 * errors built by the `ProbeError` factories through `errorDescription()`, `what()` and
 * `captureErrorExit`, the last both directly and from an exception pointer. The remaining tests
 * cover line breaks in messages and errors of other types. Nearly all text is compared literally,
 * so a change of wording or spacing in the worker must be matched here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>

#include "worker/ProbeError.hpp"
#include "worker/StandardError.hpp"
#include "worker/WorkerExit.hpp"

namespace {

using namespace velmora;

// Bytes 0x20 to 0x7E stay as characters and the others become dots. 0x207E1F7F pins both ends of
// that range: space and tilde are kept, 0x1F and 0x7F are not.
TEST(FourCCTest, RendersBytesMostSignificantFirstAndDotsTheUnprintable) {
    const struct {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {0x216F626A, "'!obj'"}, {0x77686174, "'what'"}, {0x6C70636D, "'lpcm'"},
        {0x00000000, "'....'"}, {0xFFFFFFFF, "'....'"}, {0x207E1F7F, "' ~..'"},
        {0x6E6F7065, "'nope'"},
    };
    for (const auto& c : cases) EXPECT_EQ(fourCC(c.code), c.text) << std::hex << c.code;
    // Negative statuses render from their two's-complement bit pattern.
    EXPECT_EQ(fourCC(std::int32_t{-1}), "'....'");
    EXPECT_EQ(fourCC(static_cast<std::int32_t>(0xA1626364u)), "'.bcd'");
}

// Only the format ID, flags and bit depth show up in the expected description; the sample rate and
// channel count do not.
AudioStreamBasicDescription integer24() {
    AudioStreamBasicDescription format;
    format.sampleRate = 48000.0;
    format.formatID = audioFormatLinearPCM;
    format.formatFlags = 12;
    format.bitsPerChannel = 24;
    format.channelsPerFrame = 2;
    return format;
}

TEST(ProbeErrorTest, DescriptionsAndTheirFailureExits) {
    const struct {
        ProbeError error;
        const char* description;
        const char* line;  // null: nothing is written
        int status;
    } cases[] = {
        {ProbeError::osStatus("AudioDeviceStart", 560947818),
         "AudioDeviceStart failed ('!obj'; OSStatus 560947818).",
         "VELMORA_FAILURE kind=capture AudioDeviceStart failed ('!obj'; OSStatus 560947818).\n", 6},
        {ProbeError::osStatus("AudioObjectGetPropertyData", -50),
         "AudioObjectGetPropertyData failed ('....'; OSStatus -50).",
         "VELMORA_FAILURE kind=capture AudioObjectGetPropertyData failed ('....'; OSStatus -50).\n",
         6},
        {ProbeError::unsupportedFormat(integer24()),
         "Unsupported tap format: formatID='lpcm' flags=12 bits=24.",
         "VELMORA_FAILURE kind=capture Unsupported tap format: formatID='lpcm' flags=12 bits=24.\n",
         6},
        {ProbeError::monitor("engine failed"), "Mac source monitor error: engine failed",
         "VELMORA_FAILURE kind=capture Mac source monitor error: engine failed\n", 6},
        {ProbeError::relay("closed"), "Relay error: closed",
         "VELMORA_FAILURE kind=relay-unreachable Relay error: closed\n", 5},
        {ProbeError::relayUnreachable("timed out"), "Relay unreachable: timed out",
         "VELMORA_FAILURE kind=relay-unreachable Relay unreachable: timed out\n", 5},
        {ProbeError::relayRefused("room-limit", "Too many rooms right now."),
         "Too many rooms right now.",
         "VELMORA_FAILURE kind=relay-refused Too many rooms right now.\n", 5},
        {ProbeError::cancelled(), "Stopped before the room opened.", nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        // A null `line` has to become an empty optional, because a `std::string` can't be built
        // from a null pointer. Only the cancelled row takes that branch, with status 0.
        const CaptureErrorExit expected{c.line ? std::optional<std::string>(c.line) : std::nullopt,
                                        c.status};
        EXPECT_EQ(captureErrorExit(c.error), expected) << c.description;
        // Thrown and caught as an exception, it still takes its own row, not "unexpected".
        EXPECT_EQ(captureErrorExit(std::make_exception_ptr(c.error)), expected) << c.description;
    }
}

TEST(ProbeErrorTest, LineBreaksInDescriptionsNeverBreakTheFailureLine) {
    const auto exit =
        captureErrorExit(ProbeError::osStatus("AudioDeviceStart\nretry 2", 0x77686174));
    EXPECT_EQ(exit.line,
              "VELMORA_FAILURE kind=capture AudioDeviceStart retry 2 failed ('what'; "
              "OSStatus 2003329396).\n");
    const auto refused = captureErrorExit(ProbeError::relayRefused("x", "Line one\nline two\n"));
    // Each line break turns into one space, the trailing one included, hence the space before the
    // final newline. The refusal code "x" is not part of the line.
    EXPECT_EQ(refused.line, "VELMORA_FAILURE kind=relay-refused Line one line two \n");
}

TEST(ProbeErrorTest, OtherErrorsEndAsUnexpectedWithStatusOne) {
    const std::runtime_error failure("engine\nfailed");
    EXPECT_EQ(captureErrorExit(failure),
              (CaptureErrorExit{"VELMORA_FAILURE kind=unexpected engine failed\n", 1}));
    // An `int` has no `what()` to quote, so only the status and the start of the line are pinned.
    const auto thrownOther = captureErrorExit(std::make_exception_ptr(42));
    EXPECT_EQ(thrownOther.status, 1);
    ASSERT_TRUE(thrownOther.line);
    // `rfind` with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(thrownOther.line->rfind("VELMORA_FAILURE kind=unexpected ", 0), 0u);
}

}  // namespace
