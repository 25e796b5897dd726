// The host app's face: what one redraw of the window, tray menu and tray icon costs, and what
// the app costs while it waits (ready) and while it glows (live), measured as a run of the
// real event loop: CPU time over wall time, and resident memory.
//
//   velmora_bench_host_surfaces [--measure-seconds=N] [google benchmark flags]
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "host/MacHostAppDelegate.hpp"
#include "host/ui/QtHostSurfaces.hpp"
#include "platform/process/ScriptedProcessLauncher.hpp"
#include "platform/system/RecordingKeepAwake.hpp"

namespace velmora {
namespace {

struct Host {
    std::unique_ptr<MacHostAppDelegate> controller;
    ScriptedProcessLauncher* launcher = nullptr;
};

Host makeHost() {
    Host host;
    HostPlatform platform;
    auto launcher = std::make_unique<ScriptedProcessLauncher>();
    host.launcher = launcher.get();
    platform.launcher = std::move(launcher);
    platform.keepAwake = std::make_unique<RecordingKeepAwake>();
    platform.permission = std::make_unique<SystemPermissionSource>();
    platform.surfaces = std::make_unique<QtHostSurfaces>();
    platform.notifications = std::make_unique<SilentNotifications>();
    platform.workerExecutable = "/velmora";
    platform.workerArguments = {"--velmora-capture-worker"};
    host.controller = std::make_unique<MacHostAppDelegate>(std::move(platform));
    host.controller->applicationDidFinishLaunching();
    return host;
}

void goLive(Host& host) {
    host.controller->startSharing();
    host.launcher->children().back()->emitOutput(
        "VELMORA_CONNECTING_RELAY\nVELMORA_STREAM_ROOM code=abc123\nVELMORA_LISTENERS count=3\n");
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

void BM_RenderReady(benchmark::State& state) {
    Host host = makeHost();
    for (auto _ : state) host.controller->render();
}
BENCHMARK(BM_RenderReady)->Unit(benchmark::kMicrosecond);

void BM_RenderLive(benchmark::State& state) {
    Host host = makeHost();
    goLive(host);
    for (auto _ : state) host.controller->render();
}
BENCHMARK(BM_RenderLive)->Unit(benchmark::kMicrosecond);

/// The live state alternating with a listener change, so that every redraw changes texts.
void BM_RenderLiveChangingListeners(benchmark::State& state) {
    Host host = makeHost();
    goLive(host);
    int listeners = 0;
    for (auto _ : state) {
        host.launcher->children().back()->emitOutput(
            "VELMORA_LISTENERS count=" + std::to_string(++listeners % 5) + "\n");
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_RenderLiveChangingListeners)->Unit(benchmark::kMicrosecond);

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

/// Runs the event loop for `seconds` and prints the share of one core it used.
void measure(const char* what, int seconds) {
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
    loop.exec();
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%-28s CPU %.3f %% of a core over %.1f s, RSS %ld kB\n", what,
                100.0 * cpu / (wall.elapsed() / 1000.0), wall.elapsed() / 1000.0,
                residentKilobytes());
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int measureSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--measure-seconds=", 18) == 0) {
            measureSeconds = std::atoi(argv[i] + 18);
            for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
            --argc;
            --i;
        }
    }
    int qtArgc = 1;
    QApplication application(qtArgc, argv);
    if (measureSeconds > 0) {
        velmora::Host host = velmora::makeHost();
        // Let start-up work settle before measuring.
        velmora::measure("settling (ready)", 2);
        velmora::measure("ready (idle)", measureSeconds);
        velmora::goLive(host);
        velmora::measure("live (glow running)", measureSeconds);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
