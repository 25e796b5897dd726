#pragma once

#include <memory>
#include <string>

#include <QDBusConnection>

#include "platform/system/KeepAwake.hpp"

namespace velmora {

/// Takes a logind inhibitor lock on `bus`: Inhibit(what, "Velmora", why, mode), holding the
/// returned file descriptor for as long as the activity lives. The call is asynchronous; an
/// activity ended before logind answers closes the descriptor as soon as it arrives. Without
/// the bus, or when logind refuses, the activity silently holds nothing. Main thread only
/// (the answer arrives through the Qt event loop).
std::unique_ptr<KeepAwakeActivity> logindInhibit(const QDBusConnection& bus,
                                                 const std::string& what, const std::string& why,
                                                 const std::string& mode);

}  // namespace velmora
