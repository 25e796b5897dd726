#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QTest>

#include "host/ControllerFixture.hpp"
#include "host/ui/QtHostSurfaces.hpp"

namespace velmora::testing {

/// A controller with the real Qt surfaces, a scripted worker it launches and a scripted
/// permission. The worker's lines and exit are fed by the test.
class SurfacesTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (QCoreApplication::instance()) return;
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "host_ui_tests";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);  // lives for the whole test process
    }

    void TearDown() override {
        controller.reset();
        QCoreApplication::processEvents();
    }

    /// Builds and starts the controller; `trayAvailable` is what the desktop is said to offer
    /// (none: ask the desktop).
    void start(std::optional<bool> trayAvailable = true,
               AudioCapturePermission::Status status = AudioCapturePermission::Status::unknown) {
        HostPlatform platform;
        auto launcher = std::make_unique<ScriptedProcessLauncher>();
        this->launcher = launcher.get();
        platform.launcher = std::move(launcher);
        platform.keepAwake = std::make_unique<RecordingKeepAwake>();
        auto scriptedPermission = std::make_unique<ScriptedPermission>();
        permission = scriptedPermission.get();
        permission->current = status;
        platform.permission = std::move(scriptedPermission);
        std::function<bool()> tray;
        if (trayAvailable) tray = [available = *trayAvailable] { return available; };
        auto qtSurfaces = std::make_unique<QtHostSurfaces>(std::move(tray));
        surfaces = qtSurfaces.get();
        platform.surfaces = std::move(qtSurfaces);
        platform.notifications = std::make_unique<SilentNotifications>();
        platform.workerExecutable = "/velmora";
        platform.workerArguments = {"--velmora-capture-worker"};
        controller = std::make_unique<MacHostAppDelegate>(std::move(platform));
        controller->applicationDidFinishLaunching();
    }

    std::shared_ptr<ScriptedChild> worker() const { return launcher->children().back(); }

    /// Feeds status lines to the running worker and waits until the controller has read them.
    void lines(const std::string& text) {
        const auto before = controller->workerGeneration();
        worker()->emitOutput(text);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        ASSERT_EQ(controller->workerGeneration(), before);
    }

    /// Ends the running worker and waits for the run to end.
    void exitWorker(int status, bool crashed = false) {
        worker()->emitEnd();
        worker()->emitExit(status, crashed);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->hasWorker(); }, 5000));
    }

    /// The most frequent colour among the icon's visible pixels, alpha left out.
    static QColor dominantColor(const QIcon& icon) {
        const QImage image =
            icon.pixmap(QSize(48, 48)).toImage().convertToFormat(QImage::Format_ARGB32);
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb pixel = image.pixel(x, y);
                if (qAlpha(pixel) < 100) continue;
                ++counts[qRgb(qRed(pixel), qGreen(pixel), qBlue(pixel))];
            }
        }
        QRgb best = 0;
        int bestCount = -1;
        for (const auto& [rgb, count] : counts) {
            if (count > bestCount) {
                best = rgb;
                bestCount = count;
            }
        }
        return bestCount < 0 ? QColor() : QColor(best);
    }

    /// The highest alpha of the icon's 48 px pixmap.
    static int maximumAlpha(const QIcon& icon) {
        const QImage image = icon.pixmap(QSize(48, 48)).toImage();
        int alpha = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x)
                alpha = std::max(alpha, qAlpha(image.pixel(x, y)));
        }
        return alpha;
    }

    std::unique_ptr<MacHostAppDelegate> controller;
    QtHostSurfaces* surfaces = nullptr;
    ScriptedProcessLauncher* launcher = nullptr;
    ScriptedPermission* permission = nullptr;
};

}  // namespace velmora::testing
