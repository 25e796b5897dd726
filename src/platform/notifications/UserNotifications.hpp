#pragma once

#include <string>

namespace velmora {

/// User notifications. Main thread; failures are not reported.
class UserNotifications {
public:
    virtual ~UserNotifications() = default;
    /// Asks for permission to show alerts with sound; the answer is not used.
    virtual void requestAuthorization() = 0;
    /// Posts a notification at once, with the default sound. A later post with the same
    /// identifier replaces it.
    virtual void post(const std::string& title, const std::string& body,
                      const std::string& identifier) = 0;
};

/// No notifications are shown.
class SilentNotifications final : public UserNotifications {
public:
    void requestAuthorization() override {}
    void post(const std::string&, const std::string&, const std::string&) override {}
};

}  // namespace velmora
