/*
 * Pins how a finished worker run is turned into the ending reported for it. A row table feeds run
 * outcomes to endingForExit and compares the ending together with its quiet flag, so a change in
 * precedence between crash, stop cause and exit status shows up as a named failing row. A separate
 * test fixes which raw statuses convert to a WorkerExitCode at all.
 */
#include <gtest/gtest.h>

#include "shared/Ending.hpp"
#include "shared/WorkerExitCode.hpp"

namespace {

using namespace velmora;
using Kind = Ending::Kind;

// One table row. The outcome is filled by position: exit status, crash flag, stop cause,
// session-end reason, failure kind, message. The last three all take optional strings, so
// reordering them in WorkerRunOutcome would still compile and quietly change what the rows mean.
// The name becomes the test's suffix, so it must be unique, non-empty and free of spaces and
// punctuation.
struct ExitCase {
    const char* name;
    WorkerRunOutcome outcome;
    Ending ending;
    bool quiet;
};

class EndingForExitTest : public testing::TestWithParam<ExitCase> {};

// Ending and quiet flag are compared as one EndingDecision, so a row with the right ending but the
// wrong quiet flag still fails.
TEST_P(EndingForExitTest, MapsTheExit) {
    const auto& c = GetParam();
    EXPECT_EQ(endingForExit(c.outcome), (EndingDecision{c.ending, c.quiet}));
}

// An empty optional of no particular type, which is why it fits the stop cause column as well as
// the string columns.
const auto none = std::nullopt;
using S = std::string;

// The rows encode an order of precedence. A crash comes first: during a quit it is a quiet stop,
// but after a user stop it is still reported as crashed. Next, a stop cause beats the status, so
// status 5 with "relay-refused" during sleep ends as sleep. Otherwise the status decides, refined
// by the texts: status 3 without a reason means roomLost, and a refusal without a message falls
// back to relayUnreachable, while a capture failure without one keeps its kind with an empty text.
// Unlisted statuses such as 2, 9 and -1 end as unexpected.
INSTANTIATE_TEST_SUITE_P(
    Table, EndingForExitTest,
    testing::Values(
        ExitCase{"crashDuringQuit",
                 {9, true, StopCause::quit, none, none, none},
                 Ending::of(Kind::stopped),
                 true},
        ExitCase{"crashAfterUserStop",
                 {9, true, StopCause::user, none, none, none},
                 Ending::of(Kind::crashed),
                 false},
        ExitCase{
            "crashUnasked", {11, true, none, none, none, none}, Ending::of(Kind::crashed), false},
        ExitCase{"sleepIgnoresStatus",
                 {5, false, StopCause::sleep, none, S("relay-refused"), S("m")},
                 Ending::of(Kind::sleep),
                 true},
        ExitCase{"userIgnoresStatus",
                 {3, false, StopCause::user, S("room-idle"), none, none},
                 Ending::of(Kind::stopped),
                 true},
        ExitCase{"quitStops",
                 {6, false, StopCause::quit, none, none, none},
                 Ending::of(Kind::stopped),
                 true},
        ExitCase{"clean", {0, false, none, none, none, none}, Ending::of(Kind::stopped), true},
        ExitCase{"roomIdle",
                 {3, false, none, S("room-idle"), none, none},
                 Ending::of(Kind::roomIdle),
                 false},
        ExitCase{"roomMaxLifetime",
                 {3, false, none, S("room-max-lifetime"), none, none},
                 Ending::of(Kind::roomMaxLifetime),
                 false},
        ExitCase{"reconnectTimeout",
                 {3, false, none, S("reconnect-timeout"), none, none},
                 Ending::of(Kind::roomLost),
                 false},
        ExitCase{"sessionEndedNoReason",
                 {3, false, none, none, none, none},
                 Ending::of(Kind::roomLost),
                 false},
        ExitCase{"outputChanged",
                 {4, false, none, none, S("output-format-changed"), S("x")},
                 Ending::of(Kind::outputChanged),
                 false},
        ExitCase{"refusedWithMessage",
                 {5, false, none, none, S("relay-refused"), S("Room limit reached.")},
                 Ending::relayRefused("Room limit reached."),
                 false},
        ExitCase{"refusedWithoutMessage",
                 {5, false, none, none, S("relay-refused"), none},
                 Ending::of(Kind::relayUnreachable),
                 false},
        ExitCase{"unreachable",
                 {5, false, none, none, S("relay-unreachable"), S("timed out")},
                 Ending::of(Kind::relayUnreachable),
                 false},
        ExitCase{"captureNoMessage",
                 {6, false, none, none, S("capture"), none},
                 Ending::captureFailed(""),
                 false},
        ExitCase{"captureWithMessage",
                 {6, false, none, none, S("capture"), S("denied")},
                 Ending::captureFailed("denied"),
                 false},
        ExitCase{"status1",
                 {1, false, none, none, S("unexpected"), S("boom")},
                 Ending::of(Kind::unexpected),
                 false},
        ExitCase{
            "status2", {2, false, none, none, none, none}, Ending::of(Kind::unexpected), false},
        ExitCase{
            "status9", {9, false, none, none, none, none}, Ending::of(Kind::unexpected), false},
        ExitCase{
            "negative", {-1, false, none, none, none, none}, Ending::of(Kind::unexpected), false}),
    [](const testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// Status 2 sits between known values yet must convert to nothing, so a range check followed by a
// cast would not pass. The values 7, 255 and -1 cover both sides of the known range.
TEST(WorkerExitCodeTest, ConvertsOnlyKnownStatuses) {
    EXPECT_EQ(workerExitCode(0), WorkerExitCode::clean);
    EXPECT_EQ(workerExitCode(1), WorkerExitCode::unexpectedError);
    EXPECT_EQ(workerExitCode(3), WorkerExitCode::sessionEnded);
    EXPECT_EQ(workerExitCode(4), WorkerExitCode::outputFormatChanged);
    EXPECT_EQ(workerExitCode(5), WorkerExitCode::relayError);
    EXPECT_EQ(workerExitCode(6), WorkerExitCode::captureError);
    for (int status : {2, 7, 255, -1}) EXPECT_FALSE(workerExitCode(status).has_value()) << status;
}

}  // namespace
