#pragma once

// A worker process for tests: its standard output and error joined in one pipe, read line by
// line with the local uptime at which each line arrived; its standard input a pipe the test
// writes commands to. Killed and reaped when destroyed if it is still there.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock/MonotonicClock.hpp"

extern char** environ;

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

class WorkerChild {
public:
    explicit WorkerChild(const std::vector<std::string>& arguments,
                         WorkerChildOptions options = {}) {
        // A command written after the child has gone must fail, not end the test process.
        ::signal(SIGPIPE, SIG_IGN);
        int output[2];
        int input[2];
        if (pipe2(output, O_CLOEXEC) != 0) return;
        if (pipe2(input, O_CLOEXEC) != 0) {
            close(output[0]);
            close(output[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        // Nothing else of the test process (a relay's listening socket, say) goes with it.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t mask;
        sigemptyset(&mask);
        if (options.blockStopSignals) {
            for (int number : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&mask, number);
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int number : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&defaults, number);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        for (const auto& change : options.environment) {
            const std::string name = change.substr(0, change.find('='));
            std::erase_if(environment, [&](const std::string& entry) {
                return entry.compare(0, name.size() + 1, name + "=") == 0;
            });
            if (change.find('=') != std::string::npos) environment.push_back(change);
        }
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(output[1]);
        close(input[0]);
        output_ = output[0];
        input_ = input[1];
    }

    WorkerChild(const WorkerChild&) = delete;
    WorkerChild& operator=(const WorkerChild&) = delete;

    ~WorkerChild() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
        if (input_ >= 0) close(input_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number) const {
        if (pid_ > 0 && !status_) kill(pid_, number);
    }

    /// Writes one command line to the child's standard input.
    bool send(const std::string& command) {
        const std::string line = command + "\n";
        return input_ >= 0 &&
               write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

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
        return all + pending_;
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
        while (!ended_) {
            if (!readSome(deadline) && !ended_) return false;
        }
        return true;
    }

    /// The raw wait status once the child has exited, or none after the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (pid_ > 0) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                return status_;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    /// The exit status when the child exited normally within the timeout; none otherwise.
    std::optional<int> exitCode(std::chrono::milliseconds timeout) {
        auto status = waitExit(timeout);
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (ended_ || output_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{output_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[8192];
        const ssize_t size = read(output_, buffer, sizeof buffer);
        if (size <= 0) {
            ended_ = true;
            if (!pending_.empty()) lines_.push_back({monotonicUptimeMs(), std::move(pending_)});
            pending_.clear();
            return false;
        }
        const double now = monotonicUptimeMs();
        pending_.append(buffer, static_cast<std::size_t>(size));
        for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
            lines_.push_back({now, pending_.substr(0, end)});
            pending_.erase(0, end + 1);
        }
        return true;
    }

    pid_t pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    bool ended_ = false;
    std::string pending_;
    std::vector<WorkerLine> lines_;
    std::optional<int> status_;
};

}  // namespace velmora::test
