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
};

/// A child process for worker tests: its stdout and stderr joined in one pipe that the test
/// reads with deadlines. Killed and reaped on destruction if still there.
class TestChild {
public:
    explicit TestChild(const std::vector<std::string>& arguments, TestChildOptions options = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t mask;
        sigemptyset(&mask);
        if (options.blockStopSignals) {
            sigaddset(&mask, SIGINT);
            sigaddset(&mask, SIGTERM);
            sigaddset(&mask, SIGUSR1);
        }
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int number : {SIGINT, SIGTERM, SIGUSR1, SIGPIPE}) sigaddset(&defaults, number);
        posix_spawnattr_setsigmask(&attributes, &mask);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(fds[1]);
        fd_ = fds[0];
    }

    TestChild(const TestChild&) = delete;
    TestChild& operator=(const TestChild&) = delete;

    ~TestChild() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    void signal(int number) const { kill(pid_, number); }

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

    /// The raw wait status once the child has exited, or none after the timeout.
    std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (status_) return status_;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                status_ = status;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    /// Whether the child exited normally with `code`.
    bool exitedWith(int code, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto status = waitExit(timeout);
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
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
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (ended_) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t size = read(fd_, buffer, sizeof buffer);
        if (size <= 0) {
            ended_ = true;
            return false;
        }
        output_.append(buffer, static_cast<std::size_t>(size));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool ended_ = false;
    std::string output_;
    std::optional<int> status_;
};

}  // namespace velmora::testing
