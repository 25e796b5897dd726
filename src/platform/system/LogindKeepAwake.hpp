#pragma once

#include "platform/system/KeepAwake.hpp"

namespace velmora {

/// Idle-sleep inhibitor from systemd-logind on the system D-Bus: Inhibit("sleep:idle",
/// "Velmora", reason, "block"), holding the returned file descriptor for as long as the
/// activity lives. The call is asynchronous; an activity ended before logind answers closes
/// the descriptor as soon as it arrives. Without a system bus, or when logind refuses, the
/// activity silently holds nothing. Main thread only (needs the Qt event loop).
class LogindKeepAwake final : public KeepAwake {
public:
    std::unique_ptr<KeepAwakeActivity> begin(const std::string& reason) override;
};

}  // namespace velmora
