#pragma once

#include <mutex>

namespace velmora {

/// A one-shot boolean: set once, never cleared. Callable from any thread.
class OnceFlag {
public:
    /// Sets the flag. Returns true when this call set it (the first time), false when it was
    /// already set.
    bool testAndSet();

    /// Whether the flag has been set.
    bool read() const;

private:
    mutable std::mutex lock;
    bool value = false;
};

}  // namespace velmora
