/*
 * Exercises the pieces that end or steer a capture session: `StopSignal`, `MuteForwarder`,
 * `OnceFlag` and `waitForCaptureEnd`. A stop runs its hooks on the firing thread and then resumes
 * a coroutine suspended in `wait()`, so the tests pair plain threads that fire with an Asio
 * context or pool that runs the waiter. Hooks and coroutines capture test locals by reference, so
 * threads are joined before those locals are read or destroyed. The multi-second limits are upper
 * bounds for a failing run, not expected durations.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "worker/MuteForwarder.hpp"
#include "worker/OnceFlag.hpp"
#include "worker/StopSignal.hpp"
#include "worker/WorkerExit.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmora;
using namespace std::chrono_literals;

// Records events from several threads in order.
struct Journal {
    std::mutex lock;
    std::vector<std::string> events;
    void add(std::string event) {
        std::lock_guard guard(lock);
        events.push_back(std::move(event));
    }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> snapshot() {
        std::lock_guard guard(lock);
        return events;
    }
};

TEST(StopSignalTest, FireRunsHooksOnceInOrderOnTheFiringThreadBeforeTheWaiterResumes) {
    auto stop = std::make_shared<StopSignal>();
    Journal journal;
    std::thread::id hookThread;
    stop->addHook([&] {
        hookThread = std::this_thread::get_id();
        journal.add("hook 1");
    });
    stop->addHook([&] { journal.add("hook 2"); });

    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await stop->wait(asio::use_awaitable);
            journal.add("resumed");
        },
        asio::detached);
    // The pending wait counts as work, so `poll()` returns without marking the context as stopped
    // and `run_for` below can carry on without a `restart()`.
    context.poll();  // the coroutine is now suspended in wait()
    ASSERT_TRUE(journal.snapshot().empty());

    std::thread firing([&] {
        stop->fire();
        stop->fire();  // a second request has no effect
    });
    // Taken before `join()`, after which the thread object no longer has an ID to compare with.
    const auto firingID = firing.get_id();
    firing.join();
    context.run_for(5s);

    EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"hook 1", "hook 2", "resumed"}));
    EXPECT_EQ(hookThread, firingID);
    EXPECT_TRUE(stop->isRequested());
}

TEST(StopSignalTest, AfterTheStopWaitReturnsAtOnceAndNewHooksRunImmediately) {
    StopSignal stop;
    EXPECT_FALSE(stop.isRequested());
    stop.fire();

    int lateHookRuns = 0;
    // No later `fire()` would run this hook, so `addHook` itself has to call it before returning.
    stop.addHook([&] { ++lateHookRuns; });
    EXPECT_EQ(lateHookRuns, 1);
    stop.fire();
    EXPECT_EQ(lateHookRuns, 1);

    asio::io_context context;
    bool resumed = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await stop.wait(asio::use_awaitable);
            resumed = true;
        },
        asio::detached);
    context.run_for(5s);
    EXPECT_TRUE(resumed);
}

TEST(StopSignalTest, APendingWaitKeepsItsContextRunningUntilTheStop) {
    // io_context::run() must not return while the session waits for the stop.
    StopSignal stop;
    asio::io_context context;
    bool resumed = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await stop.wait(asio::use_awaitable);
            resumed = true;
        },
        asio::detached);
    // The delay gives `run()` time to go idle with nothing but the wait outstanding. If the wait
    // did not count as work, `run()` would return early and `resumed` would still be false.
    std::thread firing([&] {
        std::this_thread::sleep_for(50ms);
        stop.fire();
    });
    context.run();  // returns only once the coroutine has finished
    firing.join();
    EXPECT_TRUE(resumed);
}

// Races `addHook` against `fire()`. A hook may land before, during or after the firing, and each
// of the 200 counters must still end at 1: 0 means a hook was lost, 2 that both sides ran it. The
// rounds repeat the race because one run may not hit the narrow window.
TEST(StopSignalTest, HooksAddedWhileFiringRunExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        StopSignal stop;
        constexpr int adders = 4;
        constexpr int hooksPerAdder = 50;
        std::atomic<int> runs[adders * hooksPerAdder] = {};
        // Holds all threads at the start so that adding and firing overlap instead of following
        // thread creation order.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int adder = 0; adder < adders; ++adder) {
            threads.emplace_back([&, adder] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < hooksPerAdder; ++i) {
                    // The index is captured by value because `i` moves on while the hook may still
                    // be waiting to run. Adder 2 with `i` 7 owns counter 107.
                    stop.addHook([&runs, index = adder * hooksPerAdder + i] { ++runs[index]; });
                }
            });
        }
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            stop.fire();
        });
        go = true;
        for (auto& thread : threads) thread.join();
        for (const auto& count : runs) ASSERT_EQ(count.load(), 1) << "round " << round;
    }
}

TEST(StopSignalTest, AWaitThatLosesARaceIsCancelledAndTheStopStillWorks) {
    auto stop = std::make_shared<StopSignal>();
    asio::io_context context;
    auto strand = asio::make_strand(context);
    std::optional<std::size_t> winner;
    boost::system::error_code waitError;
    asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(strand, 20ms);
            // `wait_for_one` cancels the remaining operation once the first completes, but the
            // group resumes the coroutine only after both have finished. That is why the stop's
            // error is already known here. `order` lists the operations by completion: 0 is the
            // stop, 1 the timer.
            auto [order, stopError, timerError] =
                co_await asio::experimental::make_parallel_group(stop->wait(asio::deferred),
                                                                 timer.async_wait(asio::deferred))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            winner = order[0];
            waitError = stopError;
        },
        asio::detached);
    context.run_for(5s);
    ASSERT_EQ(winner, 1u);  // the timer
    EXPECT_EQ(waitError, asio::error::operation_aborted);

    // The cancelled wait must leave the signal usable: it was not a stop, so this hook stays
    // pending until `fire()`.
    int hookRuns = 0;
    stop->addHook([&] { ++hookRuns; });
    stop->fire();
    EXPECT_EQ(hookRuns, 1);
}

TEST(MuteForwarderTest, ARequestWithoutHandlerIsDroppedNotRemembered) {
    MuteForwarder mute;
    mute.invoke();
    int toggles = 0;
    mute.setHandler([&] { ++toggles; });
    EXPECT_EQ(toggles, 0);
    mute.invoke();
    mute.invoke();
    EXPECT_EQ(toggles, 2);

    int replacementToggles = 0;
    mute.setHandler([&] { ++replacementToggles; });
    mute.invoke();
    // `setHandler` replaces the handler rather than adding one, so the old count stays at 2.
    EXPECT_EQ(toggles, 2);
    EXPECT_EQ(replacementToggles, 1);
}

TEST(MuteForwarderTest, TheHandlerRunsOutsideTheLock) {
    // A handler that replaces itself would deadlock if it ran under the forwarder's lock.
    MuteForwarder mute;
    int runs = 0;
    mute.setHandler([&] {
        ++runs;
        mute.setHandler([&] { runs += 10; });
    });
    mute.invoke();
    mute.invoke();
    // The first call adds 1 and swaps the handler, the second adds 10. A total of 2 would mean
    // that the replacement never took effect.
    EXPECT_EQ(runs, 11);
}

TEST(OnceFlagTest, OnlyTheFirstSetReportsItAndTheValueStays) {
    OnceFlag flag;
    EXPECT_FALSE(flag.read());
    std::atomic<int> firsts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            // True means that this call set the flag, the reverse of
            // `std::atomic_flag::test_and_set`, which returns the previous value.
            if (flag.testAndSet()) ++firsts;
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(firsts.load(), 1);
    EXPECT_TRUE(flag.read());
    EXPECT_FALSE(flag.testAndSet());
}

TEST(WaitForCaptureEndTest, ReturnsOnTheStopOrAtTheEndOfTheDuration) {
    asio::thread_pool pool(2);
    auto run = [&](std::optional<double> duration, std::shared_ptr<StopSignal> stop) {
        // Shared with the completion handler, which runs on a pool thread after this lambda has
        // returned.
        auto done = std::make_shared<std::promise<void>>();
        asio::co_spawn(pool, waitForCaptureEnd(duration, stop), [done](std::exception_ptr error) {
            if (error) {
                done->set_exception(error);
            } else {
                done->set_value();
            }
        });
        return done->get_future();
    };

    {  // no duration: only the stop ends it
        auto stop = std::make_shared<StopSignal>();
        auto finished = run(std::nullopt, stop);
        EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
        stop->fire();
        // Must be fatal: `get()` below would block forever on a wait that never ends.
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        // `get()` rethrows whatever the coroutine threw, so this checks that a stop is a normal
        // end and not an error.
        EXPECT_NO_THROW(finished.get());
    }
    {  // a long duration cut short by a stop
        auto stop = std::make_shared<StopSignal>();
        auto finished = run(600.0, stop);
        EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout);
        stop->fire();
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        EXPECT_NO_THROW(finished.get());
    }
    {  // a short duration without a stop
        auto stop = std::make_shared<StopSignal>();
        auto finished = run(0.2, stop);
        ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);
        EXPECT_NO_THROW(finished.get());
        // Reaching the duration ends the wait without firing the stop on the caller's behalf.
        EXPECT_FALSE(stop->isRequested());
    }
}

}  // namespace
