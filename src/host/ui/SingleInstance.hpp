#pragma once

#include <functional>

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace velmora {

/// One host app per user session: the first instance holds a lock file and listens on a local
/// socket beside it; a later one finds the lock held, asks the first to show its window and
/// steps aside. A second host would fight the first over the bridge's fixed port.
/// Main thread.
class SingleInstance final : public QObject {
public:
    /// `directory` is the user's runtime directory.
    explicit SingleInstance(const QString& directory);

    /// True when this process is now the one instance. False when another instance runs (it
    /// has been asked to show its window).
    bool claim();

    /// Runs on the main thread whenever a later instance asks for the window.
    std::function<void()> activated;

private:
    QString socketPath_;
    QLockFile lock_;
    QLocalServer server_;
};

}  // namespace velmora
