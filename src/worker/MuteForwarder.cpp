#include "worker/MuteForwarder.hpp"

#include <utility>

namespace velmora {

void MuteForwarder::setHandler(std::function<void()> newHandler) {
    std::function<void()> previous;
    {
        std::lock_guard guard(lock);
        previous = std::exchange(handler, std::move(newHandler));
    }
    // The previous action is released here, outside the lock.
}

void MuteForwarder::invoke() {
    std::function<void()> current;
    {
        std::lock_guard guard(lock);
        current = handler;
    }
    if (current) current();
}

}  // namespace velmora
