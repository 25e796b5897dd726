#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace velmora {

/// Carries one stop request through the worker: from the signal handlers, the parent watch,
/// the tap-format listener or the streamer to the capture session waiting for it.
///
/// Every operation is callable from any thread. The internal lock is a leaf lock: hooks and
/// waiters always run outside it.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    /// Requests the stop. The first call runs the hooks in the order they were added, on the
    /// calling thread, then resumes the waiters; later calls do nothing.
    void fire();

    /// Completes once the stop has been requested (soon, if it already was), on the
    /// waiter's associated executor, after every hook has run. Signature
    /// `void(boost::system::error_code)`: no error for a stop; `operation_aborted` when
    /// the wait itself was cancelled through its cancellation slot (for example as the
    /// losing branch of a parallel group). With `use_awaitable` a stop simply resumes the
    /// coroutine. The signal must outlive every pending wait.
    template <typename CompletionToken>
    auto wait(CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
            [this](auto handler) { beginWait(std::move(handler)); }, token);
    }

    /// Adds an action to run once when the stop is requested; runs it at once, on the calling
    /// thread, when the stop was already requested. Never lost, never run twice.
    void addHook(std::function<void()> hook);

    /// Whether the stop has been requested (read under the lock).
    bool isRequested() const;

private:
    class Waiter {
    public:
        virtual ~Waiter() = default;
        /// Hands the result to the waiter's executor.
        virtual void resume(boost::system::error_code error) = 0;
    };

    template <typename Handler>
    class WaiterFor final : public Waiter {
    public:
        explicit WaiterFor(Handler handler)
            : handler_(std::move(handler)),
              // Holds the waiter's execution context open while the wait is pending, as
              // any outstanding asynchronous operation does.
              work_(boost::asio::prefer(boost::asio::get_associated_executor(handler_),
                                        boost::asio::execution::outstanding_work.tracked)) {}

        void resume(boost::system::error_code error) override {
            boost::asio::post(work_, [handler = std::move(handler_), error]() mutable {
                // Cleared on the waiter's own executor, where cancellations are emitted.
                boost::asio::get_associated_cancellation_slot(handler).clear();
                std::move(handler)(error);
            });
        }

    private:
        Handler handler_;
        std::decay_t<decltype(boost::asio::prefer(
            std::declval<boost::asio::associated_executor_t<Handler>>(),
            boost::asio::execution::outstanding_work.tracked))>
            work_;
    };

    template <typename Handler>
    void beginWait(Handler handler) {
        const std::uint64_t id = nextWaitID.fetch_add(1, std::memory_order_relaxed);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([this, id](boost::asio::cancellation_type type) {
                if (type != boost::asio::cancellation_type::none) cancelWait(id);
            });
        }
        storeWaiter(id, std::make_unique<WaiterFor<Handler>>(std::move(handler)));
    }

    /// Keeps the waiter until the stop, or resumes it at once when the stop was requested.
    void storeWaiter(std::uint64_t id, std::unique_ptr<Waiter> waiter);
    /// Resumes one pending waiter with `operation_aborted`; nothing when it was already taken.
    void cancelWait(std::uint64_t id);

    mutable std::mutex lock;
    bool requested = false;
    // The pending waits. Normally one: the capture-end wait.
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Waiter>>> waiters;
    std::vector<std::function<void()>> hooks;
    std::atomic<std::uint64_t> nextWaitID{1};
};

}  // namespace velmora
