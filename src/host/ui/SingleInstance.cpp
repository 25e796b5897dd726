#include "host/ui/SingleInstance.hpp"

#include <QDir>
#include <QLocalSocket>
#include <QThread>

namespace velmora {
namespace {

constexpr int connectAttempts = 10;
constexpr int connectTimeoutMs = 300;

}  // namespace

SingleInstance::SingleInstance(const QString& directory)
    : socketPath_(QDir(directory).filePath("velmora.socket")),
      lock_(QDir(directory).filePath("velmora.lock")) {
    // A lock is stale only when its holder is gone, however old it is.
    lock_.setStaleLockTime(0);
}

bool SingleInstance::claim() {
    if (!lock_.tryLock(0)) {
        if (lock_.error() != QLockFile::LockFailedError) {
            // The directory is unusable: run rather than leave the user without an app.
            return true;
        }
        // The holder may still be starting: give it a moment to listen.
        for (int attempt = 0; attempt < connectAttempts; ++attempt) {
            QLocalSocket socket;
            socket.connectToServer(socketPath_);
            if (socket.waitForConnected(connectTimeoutMs)) {
                socket.write("show\n");
                socket.waitForBytesWritten(connectTimeoutMs);
                socket.disconnectFromServer();
                return false;
            }
            QThread::msleep(connectTimeoutMs);
        }
        return false;
    }
    // We hold the lock, so a socket left behind belongs to a host that is gone.
    QLocalServer::removeServer(socketPath_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    server_.listen(socketPath_);
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            // The request carries nothing but itself.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromServer();
            if (activated) activated();
        }
    });
    return true;
}

}  // namespace velmora
