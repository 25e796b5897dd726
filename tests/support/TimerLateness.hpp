#pragma once

// How late this machine woke sleepers while a test ran. A test that bounds a wait of the code
// under test from above (a back-off, a deadline) allows the wait, a small fixed slack, and what
// this probe saw between the same two instants: on a machine busy with other work both are
// woken late alike, and a wait that is really too long still shows on a quiet one.
//
//     TimerLateness lateness;                 // before the waits to judge
//     ...
//     EXPECT_LE(retry - failedAt, 480.0 + 60.0 + lateness.between(failedAt, retry));
//
// Times are `velmora::monotonicUptimeMs()` values, as the test relay records them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock/MonotonicClock.hpp"

namespace velmora {

class TimerLateness {
public:
    TimerLateness() : thread_([this] { run(); }) {}
    ~TimerLateness() {
        stop_ = true;
        thread_.join();
    }
    TimerLateness(const TimerLateness&) = delete;
    TimerLateness& operator=(const TimerLateness&) = delete;

    /// The total lateness (ms) of the probe's wake-ups that fell between `fromMs` and `toMs`,
    /// plus the one that spans `toMs`. Any thread.
    double between(double fromMs, double toMs) const {
        std::lock_guard guard(lock_);
        double total = 0.0;
        for (const auto& sample : samples_) {
            if (sample.wokeAtMs < fromMs) continue;
            total += sample.latenessMs;
            if (sample.wokeAtMs > toMs) break;
        }
        return total;
    }

    /// The latest single wake-up (ms) of those `between` counts: how late this machine woke a
    /// sleeper around an instant, for a figure that one late cycle can throw off. Any thread.
    double worst(double fromMs, double toMs) const {
        std::lock_guard guard(lock_);
        double most = 0.0;
        for (const auto& sample : samples_) {
            if (sample.wokeAtMs < fromMs) continue;
            most = std::max(most, sample.latenessMs);
            if (sample.wokeAtMs > toMs) break;
        }
        return most;
    }

private:
    static constexpr double periodMs = 5.0;

    struct Sample {
        double wokeAtMs;
        double latenessMs;
    };

    void run() {
        while (!stop_) {
            const double before = monotonicUptimeMs();
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<int>(periodMs * 1000)));
            const double after = monotonicUptimeMs();
            std::lock_guard guard(lock_);
            samples_.push_back({after, std::max(0.0, after - before - periodMs)});
        }
    }

    mutable std::mutex lock_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velmora
