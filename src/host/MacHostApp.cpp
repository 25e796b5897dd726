#include "host/MacHostApp.hpp"

#include <unistd.h>

#include <csignal>

#include <memory>

#include <QApplication>
#include <QTimer>

#include "host/MacHostAppDelegate.hpp"
#include "host/bridge/BridgeRequest.hpp"
#include "platform/notifications/FreedesktopNotifications.hpp"
#include "platform/process/PosixProcessLauncher.hpp"
#include "platform/system/LogindKeepAwake.hpp"
#include "platform/system/LogindSleep.hpp"
#include "platform/system/TerminationSignals.hpp"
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
    platform.notifications = std::make_unique<FreedesktopNotifications>();
    platform.workerExecutable = ownExecutablePath();
    platform.workerArguments = {std::string(captureWorkerArgument)};
    platform.log = writeStandardOutputLine;
    platform.bridgePort = velmora::bridgePort;
    platform.sleep = std::make_unique<LogindSleep>();
    return platform;
}

int runVelmoraMacApplication(int argc, char** argv) {
    // Diagnostics go to standard output; a reader that went away (a closed pipe) must not
    // end the app with a live worker behind it.
    std::signal(SIGPIPE, SIG_IGN);
    QApplication application(argc, argv);
    // A tray application keeps running with its window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    retainedAppDelegate = std::make_unique<MacHostAppDelegate>(HostPlatform::system());
    // Start-up runs once the event loop is running, as a finished launch does.
    QTimer::singleShot(0, retainedAppDelegate.get(),
                       [] { retainedAppDelegate->applicationDidFinishLaunching(); });
    QObject::connect(&application, &QCoreApplication::aboutToQuit, retainedAppDelegate.get(),
                     [] { retainedAppDelegate->applicationWillTerminate(); });
    // Logout, `kill`, Ctrl+C and a closed terminal quit the way the Quit item does.
    const TerminationSignals terminationSignals(
        [](int) { retainedAppDelegate->systemAskedToTerminate(); });
    const int status = QApplication::exec();
    retainedAppDelegate.reset();
    return status;
}

}  // namespace velmora
