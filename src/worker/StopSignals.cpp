#include "worker/StopSignals.hpp"

#include <pthread.h>
#include <sys/prctl.h>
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

// What the kernel sends when the parent ends; it only makes the parent check run at once.
constexpr int parentDeathSignal = SIGUSR2;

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
    sigaddset(&set, parentDeathSignal);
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

void checkParent(ParentWatch* watch) {
    const pid_t parent = getppid();
    if (parent != watch->rememberedParent || parent <= 1) {
        writeStandardError(StatusLine::parentGone());
        watch->stop->fire();
    }
}

void scheduleParentCheck(ParentWatch* watch) {
    // Fixed one-second cadence measured from the start, so ticks do not drift.
    watch->deadline += std::chrono::seconds(1);
    watch->timer.expires_at(watch->deadline);
    watch->timer.async_wait([watch](const boost::system::error_code& error) {
        if (error) return;
        checkParent(watch);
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

pid_t bindToParentAtStart() {
    // Blocked first, so the signal waits for its handler instead of ending the process.
    blockStopSignalsOnThisThread();
    const pid_t parent = getppid();
    // The kernel follows the thread that started us, which in the host is its main thread.
    prctl(PR_SET_PDEATHSIG, parentDeathSignal);
    return parent;
}

void installStopSignals(asio::io_context& mainQueue, std::shared_ptr<StopSignal> stop,
                        std::shared_ptr<MuteForwarder> mute, bool watchParent,
                        std::optional<pid_t> parentAtStart) {
    // Read first, so that a parent lost during the rest of the installation is still noticed.
    const pid_t parent = parentAtStart.value_or(getppid());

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

    if (watchParent) {
        auto watch = std::make_shared<ParentWatch>(ParentWatch{asio::steady_timer(mainQueue),
                                                               parent, std::move(stop),
                                                               std::chrono::steady_clock::now()});
        scheduleParentCheck(watch.get());
        // The kernel's word that the parent ended (see `bindToParentAtStart`) checks at once
        // rather than at the next tick; a stray signal finds the parent still there and changes
        // nothing.
        auto parentDeath = std::make_shared<asio::signal_set>(mainQueue, parentDeathSignal);
        deliverEach(parentDeath.get(), [raw = watch.get()] { checkParent(raw); });
        retain(watch);
        retain(parentDeath);
    }

    // Every handler exists now: let the main queue's thread take the signals, including one
    // that has been pending since launch. Before this, a signal's default action could end the
    // process.
    asio::post(mainQueue, [] {
        const sigset_t set = stopSignalSet();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    });
}

}  // namespace velmora
