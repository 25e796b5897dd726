/*
 * Holding the mutex across test and set lets just one racing caller win.
 */
#include "worker/OnceFlag.hpp"

namespace velmora {

bool OnceFlag::testAndSet() {
    std::lock_guard guard(lock);
    if (value) return false;
    value = true;
    return true;
}

bool OnceFlag::read() const {
    std::lock_guard guard(lock);
    return value;
}

}  // namespace velmora
