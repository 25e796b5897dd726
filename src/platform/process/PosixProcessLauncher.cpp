#include "platform/process/PosixProcessLauncher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora {
namespace {

/// Shared by the handle and the waiter thread. `reaped` turns true under `lock` at the moment
/// the pid is released, so a signal is never sent to a recycled pid.
struct ProcessState {
    explicit ProcessState(pid_t pid) : pid(pid) {}
    const pid_t pid;
    std::mutex lock;
    bool reaped = false;
};

class PosixChildProcess final : public ChildProcess {
public:
    explicit PosixChildProcess(std::shared_ptr<ProcessState> state) : state_(std::move(state)) {}

    bool isRunning() const override {
        std::lock_guard guard(state_->lock);
        return !state_->reaped;
    }

    int processIdentifier() const override { return state_->pid; }

    bool sendSignal(int signalNumber) override {
        std::lock_guard guard(state_->lock);
        if (state_->reaped) return false;
        return kill(state_->pid, signalNumber) == 0;
    }

private:
    std::shared_ptr<ProcessState> state_;
};

/// The request's callbacks, shared by the two threads. `abandoned` is set when the launch is
/// reported as failed after a thread had already started, so that thread stays silent.
struct Callbacks {
    std::function<void(std::string)> onOutput;
    std::function<void(int, bool)> onExit;
    std::atomic<bool> abandoned{false};
};

std::string describeSpawnFailure(const std::string& executable, int error) {
    return "Couldn’t launch “" + executable + "”: " + std::strerror(error) + ".";
}

void readOutput(int fd, const std::shared_ptr<Callbacks>& callbacks) {
    std::array<char, 16384> buffer;
    for (;;) {
        const ssize_t size = read(fd, buffer.data(), buffer.size());
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) break;
        if (!callbacks->abandoned) {
            callbacks->onOutput(std::string(buffer.data(), static_cast<std::size_t>(size)));
        }
    }
    close(fd);
    if (!callbacks->abandoned) callbacks->onOutput(std::string());
}

void awaitExit(const std::shared_ptr<ProcessState>& state,
               const std::shared_ptr<Callbacks>& callbacks) {
    // Wait without reaping first, so the pid stays ours until `reaped` is set.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    int status = 0;
    {
        std::lock_guard guard(state->lock);
        while (waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
        }
        state->reaped = true;
    }
    if (callbacks->abandoned) return;
    if (WIFSIGNALED(status)) {
        callbacks->onExit(WTERMSIG(status), true);
    } else {
        callbacks->onExit(WIFEXITED(status) ? WEXITSTATUS(status) : status, false);
    }
}

}  // namespace

LaunchOutcome PosixProcessLauncher::launch(LaunchRequest request) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return {nullptr, describeSpawnFailure(request.executable, errno)};
    const int readEnd = fds[0];
    const int writeEnd = fds[1];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, writeEnd, STDERR_FILENO);
    // The child gets its output pipe and nothing else of ours: an inherited listening socket
    // (the bridge's) or inhibitor descriptor would outlive us in the worker.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&blocked, number);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argumentStorage;
    argumentStorage.reserve(request.arguments.size() + 1);
    argumentStorage.push_back(request.executable);
    for (const auto& argument : request.arguments) argumentStorage.push_back(argument);
    std::vector<char*> argv;
    for (auto& argument : argumentStorage) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // The inherited environment, less every variable the request sets itself.
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view inherited(*entry);
        const std::string_view name = inherited.substr(0, inherited.find('='));
        const bool replaced = std::any_of(
            request.environment.begin(), request.environment.end(),
            [&](const std::string& own) { return own.substr(0, own.find('=')) == name; });
        if (!replaced) envp.push_back(*entry);
    }
    for (auto& own : request.environment) envp.push_back(own.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawnError = posix_spawn(&pid, request.executable.c_str(), &actions, &attributes,
                                       argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(writeEnd);  // the child holds its own copies now
    if (spawnError != 0) {
        close(readEnd);
        return {nullptr, describeSpawnFailure(request.executable, spawnError)};
    }

    auto state = std::make_shared<ProcessState>(pid);
    auto callbacks = std::make_shared<Callbacks>();
    callbacks->onOutput = std::move(request.onOutput);
    callbacks->onExit = std::move(request.onExit);
    bool readerStarted = false;
    try {
        std::thread(readOutput, readEnd, callbacks).detach();
        readerStarted = true;
        std::thread(awaitExit, state, callbacks).detach();
    } catch (const std::system_error& error) {
        // Without both threads the run could never complete: end the child and report the
        // launch as failed, keeping a started reader silent.
        callbacks->abandoned = true;
        if (!readerStarted) close(readEnd);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return {nullptr, describeSpawnFailure(request.executable, error.code().value())};
    }
    return {std::make_unique<PosixChildProcess>(std::move(state)), {}};
}

std::optional<std::string> ownExecutablePath() {
    std::array<char, 4096> buffer;
    const ssize_t size = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(size));
}

}  // namespace velmora
