#include "host/MacHostApp.hpp"

#include <QApplication>

namespace velmora {

int runVelmoraMacApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    // A tray application keeps running with its window closed.
    QApplication::setQuitOnLastWindowClosed(false);
    return QApplication::exec();
}

}  // namespace velmora
