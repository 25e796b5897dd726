#include "host/MacHostApp.hpp"

#include <unistd.h>

#include <csignal>

#include <memory>
#include <string>
#include <string_view>

#include <QApplication>
#include <QIcon>
#include <QStandardPaths>
#include <QTimer>

#include "host/MacHostAppDelegate.hpp"
#include "host/bridge/BridgeRequest.hpp"
#include "host/ui/QtHostSurfaces.hpp"
#include "host/ui/SingleInstance.hpp"
#include "platform/notifications/FreedesktopNotifications.hpp"
#include "platform/process/PosixProcessLauncher.hpp"
#include "platform/system/LogindKeepAwake.hpp"
#include "platform/system/LogindSleep.hpp"
#include "platform/system/TerminationSignals.hpp"
#include "shared/DeploymentSettings.hpp"
#include "shared/HostConfiguration.hpp"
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

void writeStandardErrorLine(const std::string& line) {
    const std::string text = "velmora: " + line + "\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
}

/// Says which relay and web origin this run uses, and why any setting was refused: the window
/// shows the same, but a person starting the app from a terminal reads it here.
void reportDeploymentSettings(const DeploymentSettings& settings) {
    for (const auto& sentence : settings.refusals) writeStandardErrorLine(sentence);
    writeStandardOutputLine("settings relay=" + settings.relayURL.value + " relaySource=\"" +
                            settings.relayURL.source + "\" webOrigin=" + settings.webOrigin.value +
                            " webOriginSource=\"" + settings.webOrigin.source + "\"");
}

}  // namespace

HostPlatform HostPlatform::system() {
    HostPlatform platform;
    platform.launcher = std::make_unique<PosixProcessLauncher>();
    platform.keepAwake = std::make_unique<LogindKeepAwake>();
    platform.permission = std::make_unique<SystemPermissionSource>();
    platform.surfaces = std::make_unique<QtHostSurfaces>();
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
    // Answered like any Linux program, without a display and without starting the app.
    if (argc > 1 && std::string_view(argv[1]) == "--version") {
        writeStandardOutputLine("velmora " + VelmoraHost::version() + " (" + VelmoraHost::build() +
                                ")");
        return 0;
    }
    reportDeploymentSettings(deploymentSettings());
    // Qt sees the program name alone: options after it ("-platform", "-style"...) are not its
    // to read, and a malformed one would abort the app.
    int qtArgumentCount = 1;
    QApplication application(qtArgumentCount, argv);
    // The tray item's name. No display name: Qt would append it to the window's title.
    QApplication::setApplicationName("Velmora");
    QGuiApplication::setDesktopFileName("velmora");
    QApplication::setWindowIcon(QIcon(":/velmora/app/velmora.svg"));
    // A tray application keeps running with its window closed.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation));
    if (!instance.claim()) return 0;
    instance.activated = [] {
        if (retainedAppDelegate) retainedAppDelegate->showWindow();
    };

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
