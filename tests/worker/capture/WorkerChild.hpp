#pragma once

// A worker process for tests: its standard output and error joined in one pipe, read line by
// line with the local uptime at which each line arrived; its standard input a pipe the test
// writes commands to. Killed and reaped when destroyed if it is still there.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock/MonotonicClock.hpp"
#include "worker/TestChild.hpp"

namespace velmora::test {

struct WorkerLine {
    double atMs = 0.0;  ///< local uptime when the test read it
    std::string text;
};

struct WorkerChildOptions {
    /// Start with SIGINT, SIGTERM and SIGUSR1 blocked, as the host launches the worker.
    bool blockStopSignals = true;
    /// Variables to set ("NAME=value") or remove ("NAME") in the child's environment.
    std::vector<std::string> environment;
};

/// Used from one test thread.
class WorkerChild {
public:
    explicit WorkerChild(const std::vector<std::string>& arguments, WorkerChildOptions options = {})
        : child_(arguments, {.blockStopSignals = options.blockStopSignals,
                             .environment = std::move(options.environment),
                             .commandInput = true,
                             .onlyStandardStreams = true}) {}

    WorkerChild(const WorkerChild&) = delete;
    WorkerChild& operator=(const WorkerChild&) = delete;

    bool started() const { return child_.started(); }
    pid_t pid() const { return child_.pid(); }
    void signal(int number) const { child_.signal(number); }

    /// Writes one command line to the child's standard input.
    bool send(const std::string& command) { return child_.send(command); }

    /// Every complete line read so far.
    const std::vector<WorkerLine>& lines() const { return lines_; }
    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const auto& line : lines_) all.push_back(line.text);
        return all;
    }
    /// All output read so far, for failure messages.
    std::string transcript() const {
        std::string all;
        for (const auto& line : lines_) all += line.text + "\n";
        return all + child_.output().substr(cut_);
    }

    /// Reads until a line satisfies `match` (lines already read count), the output ends, or
    /// the timeout passes. Returns the first matching line.
    std::optional<WorkerLine> waitForLine(const std::function<bool(const std::string&)>& match,
                                          std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::size_t checked = 0;
        while (true) {
            for (; checked < lines_.size(); ++checked) {
                if (match(lines_[checked].text)) return lines_[checked];
            }
            if (!readSome(deadline)) {
                for (; checked < lines_.size(); ++checked) {
                    if (match(lines_[checked].text)) return lines_[checked];
                }
                return std::nullopt;
            }
        }
    }
    /// The first line that starts with `prefix`.
    std::optional<WorkerLine> waitForLineStarting(std::string_view prefix,
                                                  std::chrono::milliseconds timeout) {
        return waitForLine([prefix](const std::string& text) { return text.starts_with(prefix); },
                           timeout);
    }

    /// Reads until the output ends; false when the timeout passes first.
    bool readToEnd(std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!child_.ended()) {
            if (!readSome(deadline) && !child_.ended()) return false;
        }
        return true;
    }

    /// The raw wait status once the child has exited, or none after the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        return child_.waitExit(timeout);
    }

    /// The exit status when the child exited normally within the timeout; none otherwise.
    std::optional<int> exitCode(std::chrono::milliseconds timeout) {
        return child_.exitCode(timeout);
    }

private:
    /// Reads the next piece of output and cuts the lines it completes, stamped with the uptime
    /// at which they were read; at the end of the output, an unfinished last line is one too.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        const bool read = child_.readSome(deadline);
        const double now = monotonicUptimeMs();
        const std::string& output = child_.output();
        for (auto end = output.find('\n', cut_); end != std::string::npos;
             end = output.find('\n', cut_)) {
            lines_.push_back({now, output.substr(cut_, end - cut_)});
            cut_ = end + 1;
        }
        if (!read && child_.ended() && cut_ < output.size()) {
            lines_.push_back({now, output.substr(cut_)});
            cut_ = output.size();
        }
        return read;
    }

    velmora::testing::TestChild child_;
    std::size_t cut_ = 0;  ///< where the output not yet cut into lines starts
    std::vector<WorkerLine> lines_;
};

}  // namespace velmora::test
