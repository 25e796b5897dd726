#pragma once

#include <string_view>

/// Tells systemd how the relay's start and stop go (a `Type=notify` unit): "READY=1" once it
/// listens, "STOPPING=1" when it begins to stop. The datagram protocol of sd_notify(3), spoken
/// here directly: a few lines instead of linking libsystemd into a program that needs nothing
/// else from it.
namespace velmora {

/// Sends `state` to $NOTIFY_SOCKET (a path, or "@name" for an abstract socket). False when
/// the variable is unset (not started by systemd) or the datagram could not be sent.
bool notifySystemd(std::string_view state);

}  // namespace velmora
