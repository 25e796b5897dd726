// A stand-in worker for the signal and exit tests. It runs the real worker runtime, signal
// handlers and exit path with a scripted session chosen by its first argument:
//   idle           what a worker does before capture exists: handlers and parent watch, no
//                  mute handler, wait for the stop, exit 0 without a word
//   hooks          two stop hooks, then wait for the stop
//   mute           a mute handler that toggles and reports, then wait for the stop
//   fail <case>    end through the failure exit (osStatus-multiline, cancelled,
//                  thrown-unexpected, thrown-refused)
//   orphan <path> [arguments...]
//                  start <path> on this process's output, wait until it handles SIGINT,
//                  print its pid and exit, leaving it without its parent
//   host <path> [arguments...]
//                  start <path> as the host app starts the worker (stop signals blocked, this
//                  process's output), print its pid once it runs more than one thread (a
//                  worker has then read its parent), and wait to be killed
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "shared/StatusLine.hpp"
#include "worker/MuteForwarder.hpp"
#include "worker/StandardError.hpp"
#include "worker/StopSignal.hpp"
#include "worker/StopSignals.hpp"
#include "worker/TestChild.hpp"
#include "worker/WorkerExit.hpp"
#include "worker/WorkerRuntime.hpp"

namespace {

using namespace velmora;

boost::asio::awaitable<void> idleSession(WorkerQueues queues) {
    auto stop = std::make_shared<StopSignal>();
    installStopSignals(queues.mainQueue, stop, std::make_shared<MuteForwarder>(), true);
    co_await waitForCaptureEnd(std::nullopt, stop);
    exitWorker(0);
}

boost::asio::awaitable<void> hooksSession(WorkerQueues queues) {
    auto stop = std::make_shared<StopSignal>();
    auto mute = std::make_shared<MuteForwarder>();
    installStopSignals(queues.mainQueue, stop, mute, false);
    stop->addHook([] { writeStandardError("HOOK first\n"); });
    stop->addHook([] { writeStandardError("HOOK second\n"); });
    writeStandardError("READY\n");
    co_await waitForCaptureEnd(std::nullopt, stop);
    writeStandardError("ENDED\n");
    stop->addHook([] { writeStandardError("HOOK late\n"); });
    exitWorker(0);
}

boost::asio::awaitable<void> muteSession(WorkerQueues queues) {
    auto stop = std::make_shared<StopSignal>();
    auto mute = std::make_shared<MuteForwarder>();
    installStopSignals(queues.mainQueue, stop, mute, false);
    auto muted = std::make_shared<std::atomic<bool>>(false);
    mute->setHandler([muted] {
        const bool now = !muted->load();
        muted->store(now);
        writeStandardError(StatusLine::streamMuted(now));
    });
    writeStandardError("READY\n");
    co_await waitForCaptureEnd(std::nullopt, stop);
    exitWorker(0);
}

boost::asio::awaitable<void> failSession(WorkerQueues queues, std::string which) {
    auto stop = std::make_shared<StopSignal>();
    installStopSignals(queues.mainQueue, stop, std::make_shared<MuteForwarder>(), false);
    if (which == "osStatus-multiline") {
        exitForCaptureError(ProbeError::osStatus("AudioDeviceStart\nafter restart", 560947818));
    }
    if (which == "cancelled") exitForCaptureError(ProbeError::cancelled());
    if (which == "thrown-refused") throw ProbeError::relayRefused("room-limit", "Too many rooms.");
    if (which == "thrown-unexpected") throw std::runtime_error("engine failed\nto start");
    co_return;
}

int orphan(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 2, argv + argc);
    pid_t child = -1;
    std::vector<char*> childArgv;
    for (auto& argument : arguments) childArgv.push_back(argument.data());
    childArgv.push_back(nullptr);
    if (posix_spawn(&child, childArgv[0], nullptr, nullptr, childArgv.data(), environ) != 0) {
        return 2;
    }
    // Leave only once the child watches its parent, so it remembered this process.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (velmora::testing::TestChild::catchesSignal(child, SIGINT)) break;
        usleep(5000);
    }
    const std::string line = "WORKER_PID=" + std::to_string(child) + "\n";
    writeStandardError(line);
    return 0;
}

int threadCount(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    int threads = 0;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    std::fclose(file);
    return threads;
}

int host(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 2, argv + argc);
    std::vector<char*> childArgv;
    for (auto& argument : arguments) childArgv.push_back(argument.data());
    childArgv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int number : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&blocked, number);
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, childArgv[0], nullptr, &attributes, childArgv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return 2;
    for (int attempt = 0; attempt < 2000 && threadCount(child) < 2; ++attempt) usleep(1000);
    writeStandardError("WORKER_PID=" + std::to_string(child) + "\n");
    while (true) pause();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "orphan") return orphan(argc, argv);
    if (mode == "host") return host(argc, argv);
    if (mode == "idle") runWorkerRuntime(idleSession);
    if (mode == "hooks") runWorkerRuntime(hooksSession);
    if (mode == "mute") runWorkerRuntime(muteSession);
    if (mode == "fail" && argc > 2) {
        std::string which = argv[2];
        runWorkerRuntime([which](WorkerQueues queues) { return failSession(queues, which); });
    }
    return 2;
}
