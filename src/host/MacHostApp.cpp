#include "host/MacHostApp.hpp"

#include <unistd.h>

#include <memory>

#include <QApplication>
#include <QTimer>

#include "host/MacHostAppDelegate.hpp"
#include "host/bridge/BridgeRequest.hpp"
#include "platform/process/PosixProcessLauncher.hpp"
#include "platform/system/LogindKeepAwake.hpp"
#include "shared/ProbeOptions.hpp"

namespace velmora {

/// The one controller, for the life of the application.
std::unique_ptr<MacHostAppDelegate> retainedAppDelegate;

namespace {

void writeStandardOutputLine(const std::string& line) {
    const std::string text = line + "\n";
    // One write per line, unbuffered, like the worker's status lines.
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

}  // namespace

HostPlatform HostPlatform::system() {
    HostPlatform platform;
    platform.launcher = std::make_unique<PosixProcessLauncher>();
    platform.keepAwake = std::make_unique<LogindKeepAwake>();
    platform.permission = std::make_unique<SystemPermissionSource>();
    platform.surfaces = std::make_unique<HeadlessSurfaces>();
    platform.notifications = std::make_unique<SilentNotifications>();
    platform.workerExecutable = ownExecutablePath();
    platform.workerArguments = {std::string(captureWorkerArgument)};
    platform.log = writeStandardOutputLine;
    platform.bridgePort = velmora::bridgePort;
    return platform;
}

int runVelmoraMacApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    // A tray application keeps running with its window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    retainedAppDelegate = std::make_unique<MacHostAppDelegate>(HostPlatform::system());
    // Start-up runs once the event loop is running, as a finished launch does.
    QTimer::singleShot(0, retainedAppDelegate.get(),
                       [] { retainedAppDelegate->applicationDidFinishLaunching(); });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, retainedAppDelegate.get(),
                     [] { retainedAppDelegate->applicationWillTerminate(); });
    const int status = QApplication::exec();
    retainedAppDelegate.reset();
    return status;
}

}  // namespace velmora
