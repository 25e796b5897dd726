/*
 * Launches real programs, mostly /bin/sh scripts, and checks what PosixProcessLauncher reports
 * about them: output, exit status, signals, inherited state and failures. Delivery builds each
 * launch request and records its callbacks, which arrive on background threads, under one mutex. A
 * test launches, waits for both the end of data and the exit, and then reads the recorded fields.
 * Those two come in either order, so waiting for one alone would leave the other racing with the
 * checks.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/process/PosixProcessLauncher.hpp"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

/// Collects what the background threads deliver, in arrival order.
struct Delivery {
    // Guards output, events and exit, which the callbacks write while the test thread waits.
    std::mutex lock;
    std::condition_variable changed;
    std::string output;
    std::vector<std::string> events;  // "data", "end", "exit"
    std::optional<std::pair<int, bool>> exit;

    // The callbacks capture this object by pointer, so it has to outlive the launched process's
    // deliveries. The tests declare it before the launcher for that reason: locals are destroyed
    // in reverse order.
    LaunchRequest request(std::string executable, std::vector<std::string> arguments) {
        LaunchRequest request;
        request.executable = std::move(executable);
        request.arguments = std::move(arguments);
        request.onOutput = [this](std::string bytes) {
            std::lock_guard guard(lock);
            // An empty chunk is how the launcher marks the end of the output, so it is logged as
            // "end" and adds nothing to the text.
            events.push_back(bytes.empty() ? "end" : "data");
            output += bytes;
            changed.notify_all();
        };
        request.onExit = [this](int status, bool crashed) {
            std::lock_guard guard(lock);
            events.push_back("exit");
            exit = {status, crashed};
            changed.notify_all();
        };
        return request;
    }

    /// Waits until both the end of data and the exit have arrived.
    bool waitForCompletion() {
        std::unique_lock guard(lock);
        // Gives false after 10 seconds. The predicate runs with the lock held, so a callback that
        // came before the wait is noticed too.
        return changed.wait_for(guard, 10s, [this] {
            return exit && std::find(events.begin(), events.end(), "end") != events.end();
        });
    }
};

TEST(PosixProcessLauncherTest, JoinsOutputStreamsInWriteOrderAndReportsTheExit) {
    Delivery delivery;
    PosixProcessLauncher launcher;
    auto outcome = launcher.launch(
        delivery.request("/bin/sh", {"-c", "echo one; echo two >&2; echo three; exit 7"}));
    ASSERT_TRUE(outcome.process) << outcome.errorDescription;
    EXPECT_GT(outcome.process->processIdentifier(), 0);
    ASSERT_TRUE(delivery.waitForCompletion());
    // The middle line goes to stderr. It can land between the two stdout lines because both
    // streams are read as one.
    EXPECT_EQ(delivery.output, "one\ntwo\nthree\n");
    EXPECT_EQ(delivery.exit, std::make_pair(7, false));
    EXPECT_FALSE(outcome.process->isRunning());
    // Once reaped, its pid may belong to someone else: no signal goes out.
    EXPECT_FALSE(outcome.process->sendSignal(SIGINT));
}

TEST(PosixProcessLauncherTest, AProcessEndedByASignalIsReportedAsCrashedWithTheSignal) {
    Delivery delivery;
    PosixProcessLauncher launcher;
    // The shell expands $$ to its own pid and kills itself, so the reported status is the signal
    // number, 9, and not an exit code.
    auto outcome = launcher.launch(delivery.request("/bin/sh", {"-c", "kill -KILL $$"}));
    ASSERT_TRUE(outcome.process);
    ASSERT_TRUE(delivery.waitForCompletion());
    EXPECT_EQ(delivery.exit, std::make_pair(SIGKILL, true));
}

TEST(PosixProcessLauncherTest, TheExitIsReportedWhileADescendantStillHoldsTheOutput) {
    Delivery delivery;
    PosixProcessLauncher launcher;
    // The background subshell inherits the output and keeps it open for half a second after the
    // shell has gone. The exit therefore comes first, then "late", and the end of data once the
    // last writer closes.
    auto outcome =
        launcher.launch(delivery.request("/bin/sh", {"-c", "(sleep 0.5; echo late) & exit 0"}));
    ASSERT_TRUE(outcome.process);
    ASSERT_TRUE(delivery.waitForCompletion());
    EXPECT_EQ(delivery.output, "late\n");
    EXPECT_EQ(delivery.events, (std::vector<std::string>{"exit", "data", "end"}));
}

TEST(PosixProcessLauncherTest, TheChildStartsWithStopSignalsBlockedAndNothingIgnored) {
    // Ignored dispositions survive exec unless reset; the host itself may ignore SIGPIPE.
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // Dispositions belong to the whole process, so the old one is put back right after the launch,
    // before an assertion can leave the test early.
    sigaction(SIGPIPE, &ignore, &previous);

    Delivery delivery;
    PosixProcessLauncher launcher;
    auto outcome = launcher.launch(
        delivery.request("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}));
    sigaction(SIGPIPE, &previous, nullptr);
    ASSERT_TRUE(outcome.process);
    ASSERT_TRUE(delivery.waitForCompletion());
    // SIGINT (2), SIGUSR1 (10) and SIGTERM (15): bits 1, 9 and 14.
    ASSERT_EQ(delivery.output.rfind("SigBlk:\t0000000000004202\nSigIgn:\t", 0), 0u)
        << delivery.output;
    // The text after the last tab is the SigIgn mask in hexadecimal; the conversion stops at the
    // newline.
    const auto ignored =
        std::stoull(delivery.output.substr(delivery.output.rfind('\t') + 1), nullptr, 16);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1}) {
        // Signal n is bit n - 1 of the mask: SIGPIPE, 13, is bit 12.
        EXPECT_EQ((ignored >> (number - 1)) & 1u, 0u) << "signal " << number;
    }
}

TEST(PosixProcessLauncherTest, TheChildInheritsOnlyItsStandardStreams) {
    // A descriptor without close-on-exec, as Asio's listening sockets are.
    const int leaked = ::dup(STDIN_FILENO);
    // A copy numbered 0 to 2 would pass for a standard stream and prove nothing.
    ASSERT_GE(leaked, 3);
    Delivery delivery;
    PosixProcessLauncher launcher;
    // The shell lists its own open descriptors (its $$ is the launched process).
    auto outcome = launcher.launch(delivery.request("/bin/sh", {"-c", "ls /proc/$$/fd"}));
    ::close(leaked);
    ASSERT_TRUE(outcome.process);
    ASSERT_TRUE(delivery.waitForCompletion());
    EXPECT_EQ(delivery.output, "0\n1\n2\n");
}

TEST(PosixProcessLauncherTest, PassesExactlyTheGivenArguments) {
    Delivery delivery;
    PosixProcessLauncher launcher;
    // After -c and the script, the shell takes "zero" as $0 and counts the other two. printf
    // repeats its format for each argument, so the empty last one still shows as a bare bar.
    auto outcome = launcher.launch(delivery.request(
        "/bin/sh", {"-c", "printf '%s|' \"$0\" \"$#\" \"$@\"", "zero", "a b", ""}));
    ASSERT_TRUE(outcome.process);
    ASSERT_TRUE(delivery.waitForCompletion());
    EXPECT_EQ(delivery.output, "zero|2|a b||");
}

TEST(PosixProcessLauncherTest, AFailedLaunchIsDescribedAndCallsNothing) {
    Delivery delivery;
    PosixProcessLauncher launcher;
    auto outcome =
        launcher.launch(delivery.request("/nonexistent/velmora", {"--velmora-capture-worker"}));
    EXPECT_EQ(outcome.process, nullptr);
    EXPECT_NE(outcome.errorDescription.find("/nonexistent/velmora"), std::string::npos);
    EXPECT_NE(outcome.errorDescription.find("No such file or directory"), std::string::npos);
    // Leaves time for a stray callback from a background thread, which the lock then lets this
    // thread check for.
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(delivery.lock);
    EXPECT_TRUE(delivery.events.empty());
}

TEST(PosixProcessLauncherTest, OwnExecutablePathIsThisProgram) {
    const auto path = ownExecutablePath();
    ASSERT_TRUE(path);
    EXPECT_NE(path->find("platform_process_tests"), std::string::npos) << *path;
}

}  // namespace
