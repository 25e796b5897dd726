/*
 * Holds a blocking logind lock on both sleep and idle, over the system bus, until the activity is
 * destroyed.
 */
#include "platform/system/LogindKeepAwake.hpp"

#include <QDBusConnection>

#include "platform/system/LogindInhibitor.hpp"

namespace velmora {

std::unique_ptr<KeepAwakeActivity> LogindKeepAwake::begin(const std::string& reason) {
    return logindInhibit(QDBusConnection::systemBus(), "sleep:idle", reason, "block");
}

}  // namespace velmora
