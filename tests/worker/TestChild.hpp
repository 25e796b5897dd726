#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing {

struct TestChildOptions {
    /// Start with SIGINT, SIGTERM and SIGUSR1 blocked, as the host launches the worker.
    bool blockStopSignals = false;
    /// Variables to set ("NAME=value") or remove ("NAME") in the child's environment.
    std::vector<std::string> environment{};
    /// Give the child a pipe as its standard input, written with `send`; otherwise it shares
    /// the test process's. Also makes the test process ignore SIGPIPE, so that a command written
    /// after the child has gone fails instead of ending the test.
    bool commandInput = false;
    /// Let the child inherit nothing of the test process (a relay's listening socket, say)
    /// beyond its standard streams.
    bool onlyStandardStreams = false;
};

/// A child process for tests: its stdout and stderr joined in one pipe that the test reads with
/// deadlines. Killed and reaped on destruction if still there. Used from one test thread.
class TestChild {
public:
    explicit TestChild(const std::vector<std::string>& arguments, TestChildOptions options = {}) {
        if (options.commandInput) ::signal(SIGPIPE, SIG_IGN);
        int output[2];
        int input[2] = {-1, -1};
        if (pipe2(output, O_CLOEXEC) != 0) return;
        if (options.commandInput && pipe2(input, O_CLOEXEC) != 0) {
            close(output[0]);
            close(output[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (input[0] >= 0) posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
        if (options.onlyStandardStreams) posix_spawn_file_actions_addclosefrom_np(&actions, 3);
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
        if (input[0] >= 0) close(input[0]);
        fd_ = output[0];
        input_ = input[1];
    }

    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    ~TestChild() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
        if (input_ >= 0) close(input_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    /// All output read so far.
    const std::string& output() const { return output_; }
    /// True once the output pipe has ended.
    bool ended() const { return ended_; }

    /// Sends `number` to the child unless it never started or has been reaped.
    void signal(int number) const {
        if (pid_ > 0 && !status_) kill(pid_, number);
    }

    /// Writes one command line to the child's standard input (`commandInput` children only).
    bool send(const std::string& command) {
        const std::string line = command + "\n";
        return input_ >= 0 &&
               write(input_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    /// Reads until the output contains `needle`, the pipe ends, or the timeout passes.
    bool readUntil(std::string_view needle,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (output_.find(needle) == std::string::npos) {
            if (!readSome(deadline)) return output_.find(needle) != std::string::npos;
        }
        return true;
    }

    /// Reads everything until the pipe ends; false when the timeout passes first.
    bool readToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!ended_) {
            if (!readSome(deadline) && !ended_) return false;
        }
        return true;
    }

    /// Appends to `output()` the next piece of output that arrives before `deadline`. False
    /// when none did: the pipe has ended (see `ended()`) or the deadline passed.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (ended_ || fd_ < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[8192];
        const ssize_t size = read(fd_, buffer, sizeof buffer);
        if (size <= 0) {
            ended_ = true;
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(size));
        return true;
    }

    /// The raw wait status once the child has exited, or none after the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
    std::optional<int> exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto status = waitExit(timeout);
        if (!status || !WIFEXITED(*status)) return std::nullopt;
        return WEXITSTATUS(*status);
    }

    /// Whether the child exited normally with `code`.
    bool exitedWith(int code, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return exitCode(timeout) == code;
    }

    /// Whether the child currently catches `number` (its handler is installed).
    bool catches(int number) const { return catchesSignal(pid_, number); }

    static bool catchesSignal(pid_t pid, int number) {
        const std::string path = "/proc/" + std::to_string(pid) + "/status";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buffer[4096];
        const ssize_t size = read(fd, buffer, sizeof buffer - 1);
        close(fd);
        if (size <= 0) return false;
        const std::string status(buffer, static_cast<std::size_t>(size));
        const auto field = status.find("SigCgt:");
        if (field == std::string::npos) return false;
        const unsigned long long caught = std::stoull(status.substr(field + 7), nullptr, 16);
        return (caught >> (number - 1)) & 1ULL;
    }

    /// Waits until the child has a handler for `number`.
    bool waitUntilCatches(int number,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (catches(number)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    int input_ = -1;
    bool ended_ = false;
    std::string output_;
    std::optional<int> status_;
};

}  // namespace velmora::testing
