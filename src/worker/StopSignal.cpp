/*
 * Latches one stop request and passes it to the stored hooks and waiters. The flag and both lists
 * change only under `lock`, so an entry is either queued before the flag flips and taken by
 * fire(), or finds the flag set and runs at once on its caller's thread. Whoever moves a waiter
 * out of the list resumes it.
 */
#include "worker/StopSignal.hpp"

#include <algorithm>

namespace velmora {

void StopSignal::fire() {
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> takenWaiters;
    std::vector<std::function<void()>> takenHooks;
    {
        std::lock_guard guard(lock);
        if (requested) return;
        requested = true;
        // Emptied under the lock, so a cancelWait() arriving later finds nothing and cannot resume
        // a waiter twice.
        takenWaiters.swap(waiters);
        takenHooks.swap(hooks);
    }
    // Hooks first: a hook that aborts a connection attempt has taken effect by the time the
    // waiting session resumes.
    for (auto& hook : takenHooks) hook();
    for (auto& [id, waiter] : takenWaiters) waiter->resume({});
}

void StopSignal::addHook(std::function<void()> hook) {
    {
        std::lock_guard guard(lock);
        if (!requested) {
            hooks.push_back(std::move(hook));
            return;
        }
    }
    // Outside the guard, because a hook calling isRequested() would otherwise lock the
    // non-recursive mutex again.
    hook();
}

bool StopSignal::isRequested() const {
    std::lock_guard guard(lock);
    return requested;
}

void StopSignal::storeWaiter(std::uint64_t id, std::unique_ptr<Waiter> waiter) {
    {
        std::lock_guard guard(lock);
        if (!requested) {
            waiters.emplace_back(id, std::move(waiter));
            return;
        }
    }
    waiter->resume({});
}

void StopSignal::cancelWait(std::uint64_t id) {
    std::unique_ptr<Waiter> cancelled;
    {
        std::lock_guard guard(lock);
        auto found = std::find_if(waiters.begin(), waiters.end(),
                                  [id](const auto& entry) { return entry.first == id; });
        if (found == waiters.end()) return;
        cancelled = std::move(found->second);
        waiters.erase(found);
    }
    cancelled->resume(boost::asio::error::operation_aborted);
}

}  // namespace velmora
