#include "worker/StopSignals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "shared/StatusLine.hpp"
#include "worker/StandardError.hpp"

namespace velmora {
namespace {

namespace asio = boost::asio;

std::mutex& retainedSourcesLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

void retain(std::shared_ptr<void> source) {
    std::lock_guard guard(retainedSourcesLock());
    retainedDispatchSources().push_back(std::move(source));
}

sigset_t stopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}

void ignoreSignal(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

// Re-arms itself after every delivery. The set is retained for the life of the process, so
// the raw pointer stays valid.
void deliverEach(asio::signal_set* source, std::function<void()> handler) {
    source->async_wait([source, handler = std::move(handler)](
                           const boost::system::error_code& error, int) mutable {
        if (error) return;
        handler();
        deliverEach(source, std::move(handler));
    });
}

struct ParentWatch {
    asio::steady_timer timer;
    pid_t rememberedParent;
    std::shared_ptr<StopSignal> stop;
    std::chrono::steady_clock::time_point deadline;
};

void scheduleParentCheck(ParentWatch* watch) {
    // Fixed one-second cadence measured from the start, so ticks do not drift.
    watch->deadline += std::chrono::seconds(1);
    watch->timer.expires_at(watch->deadline);
    watch->timer.async_wait([watch](const boost::system::error_code& error) {
        if (error) return;
        const pid_t parent = getppid();
        if (parent != watch->rememberedParent || parent <= 1) {
            writeStandardError(StatusLine::parentGone());
            watch->stop->fire();
        }
        scheduleParentCheck(watch);
    });
}

}  // namespace

std::vector<std::shared_ptr<void>>& retainedDispatchSources() {
    // Deliberately never destroyed: the worker ends with _Exit while handlers may still run.
    static auto* sources = new std::vector<std::shared_ptr<void>>;
    return *sources;
}

void blockStopSignalsOnThisThread() {
    const sigset_t set = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void installStopSignals(asio::io_context& mainQueue, std::shared_ptr<StopSignal> stop,
                        std::shared_ptr<MuteForwarder> mute, bool watchParent) {
    // Read first, so that a parent lost during the rest of the installation is still noticed.
    const pid_t parent = getppid();

    // A write to a closed pipe then fails with EPIPE instead of killing the worker.
    ignoreSignal(SIGPIPE);
    // SIGINT, SIGTERM and SIGUSR1 are not set to SIG_IGN first: that would discard a stop
    // already pending since launch (they are blocked until the handlers exist). The handlers
    // installed here replace their default action, so none of them can end the process.

    auto interrupt = std::make_shared<asio::signal_set>(mainQueue, SIGINT);
    deliverEach(interrupt.get(), [stop] { stop->fire(); });
    auto terminate = std::make_shared<asio::signal_set>(mainQueue, SIGTERM);
    deliverEach(terminate.get(), [stop] { stop->fire(); });
    auto userSignal = std::make_shared<asio::signal_set>(mainQueue, SIGUSR1);
    deliverEach(userSignal.get(), [mute] { mute->invoke(); });
    retain(interrupt);
    retain(terminate);
    retain(userSignal);

    // The handlers exist now: let the main queue's thread take the signals, including one
    // that has been pending since launch.
    asio::post(mainQueue, [] {
        const sigset_t set = stopSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    });

    if (!watchParent) return;
    auto watch = std::make_shared<ParentWatch>(ParentWatch{
        asio::steady_timer(mainQueue), parent, std::move(stop), std::chrono::steady_clock::now()});
    scheduleParentCheck(watch.get());
    retain(watch);
}

}  // namespace velmora
