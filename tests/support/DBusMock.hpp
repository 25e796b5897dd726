#pragma once

// Desktop services for tests on real D-Bus: a private dbus-daemon per suite, and python3-dbusmock
// services on it built from dbusmock's own templates ("logind", "notification_daemon"). The
// test reads what a service was asked through dbusmock's call log and makes it emit signals.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>
#include <QVariantList>

extern char** environ;

namespace velmora::testing {

/// Spawns `arguments` with `extraEnvironment` added; stdout to `stdoutFd` when it is not -1.
inline pid_t spawnWith(const std::vector<std::string>& arguments,
                       const std::vector<std::string>& extraEnvironment, int stdoutFd = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    std::vector<std::string> environment(extraEnvironment);
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // Whatever this test process ignores or handles, the child starts with the defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) {
        pid = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

inline void endProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

/// A dbus-daemon of our own, listening on a fresh socket under /tmp; anyone may own any name
/// on it. Ended on destruction.
class PrivateBus {
public:
    enum class Kind { session, system };

    explicit PrivateBus(Kind kind) : kind_(kind) {
        const char* directory = std::getenv("TMPDIR");
        const std::string config = std::string(directory ? directory : "/tmp") +
                                   "/velmora-test-bus-" + std::to_string(getpid()) + "-" +
                                   std::to_string(++counter()) + ".conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>"
            << (kind == Kind::system ? "system" : "session")
            << "</type><listen>unix:tmpdir=/tmp</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid_ =
            spawnWith({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config},
                      {}, fds[1]);
        close(fds[1]);
        char byte;
        pollfd entry{fds[0], POLLIN, 0};
        while (pid_ > 0 && poll(&entry, 1, 10000) == 1 && read(fds[0], &byte, 1) == 1 &&
               byte != '\n') {
            address_.push_back(byte);
        }
        close(fds[0]);
        unlink(config.c_str());
    }

    ~PrivateBus() { endProcess(pid_); }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool started() const { return pid_ > 0 && !address_.empty(); }
    Kind kind() const { return kind_; }
    const std::string& address() const { return address_; }
    /// The variable that points a process's bus of this kind here.
    std::string environmentEntry() const {
        return std::string(kind_ == Kind::system ? "DBUS_SYSTEM_BUS_ADDRESS="
                                                 : "DBUS_SESSION_BUS_ADDRESS=") +
               address_;
    }
    /// A connection of this process to the bus, under `name` (unique per connection).
    QDBusConnection connect(const QString& name) const {
        return QDBusConnection::connectToBus(QString::fromStdString(address_), name);
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }

    Kind kind_;
    pid_t pid_ = -1;
    std::string address_;
};

/// A python3-dbusmock service from one of its templates on `bus`. Ended on destruction.
class MockService {
public:
    MockService(const PrivateBus& bus, const std::string& templateName, QString busName,
                QString objectPath, const std::string& parametersJson = "{}")
        : busName_(std::move(busName)), objectPath_(std::move(objectPath)) {
        static int connections = 0;
        connectionName_ = QStringLiteral("mock-client-%1").arg(++connections);
        connection_ = bus.connect(connectionName_);
        // dbusmock lives in the system's Python, whatever else is first on PATH.
        pid_ = spawnWith({"/usr/bin/python3", "-m", "dbusmock",
                          bus.kind() == PrivateBus::Kind::system ? "--system" : "--session", "-t",
                          templateName, "-p", parametersJson},
                         {bus.environmentEntry()});
        started_ =
            pid_ > 0 && connection_.isConnected() &&
            QTest::qWaitFor(
                [this] { return connection_.interface()->isServiceRegistered(busName_).value(); },
                20000);
    }

    ~MockService() {
        endProcess(pid_);
        QDBusConnection::disconnectFromBus(connectionName_);
    }
    MockService(const MockService&) = delete;
    MockService& operator=(const MockService&) = delete;

    bool started() const { return started_; }

    /// Calls `member` of `interface` on the main object and returns the reply.
    QDBusMessage call(const QString& interface, const QString& member,
                      const QVariantList& arguments = {}) const {
        QDBusMessage message =
            QDBusMessage::createMethodCall(busName_, objectPath_, interface, member);
        message.setArguments(arguments);
        return connection_.call(message, QDBus::Block, 10000);
    }

    /// The arguments of every call of `method` received so far, in order.
    std::vector<QVariantList> calls(const QString& method) const {
        std::vector<QVariantList> result;
        const QDBusMessage reply =
            call(mockInterface(), QStringLiteral("GetMethodCalls"), {method});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return result;
        }
        const auto records = reply.arguments().first().value<QDBusArgument>();
        records.beginArray();
        while (!records.atEnd()) {
            records.beginStructure();
            quint64 time = 0;
            records >> time;
            QVariantList arguments;
            records.beginArray();
            while (!records.atEnd()) {
                QDBusVariant argument;
                records >> argument;
                arguments << argument.variant();
            }
            records.endArray();
            records.endStructure();
            result.push_back(arguments);
        }
        records.endArray();
        return result;
    }

    /// Emits a signal from the main object.
    void emitSignal(const QString& interface, const QString& name, const QString& signature,
                    const QVariantList& arguments) const {
        call(mockInterface(), QStringLiteral("EmitSignal"),
             {interface, name, signature, QVariant::fromValue(arguments)});
    }

private:
    static QString mockInterface() { return QStringLiteral("org.freedesktop.DBus.Mock"); }

    QString busName_;
    QString objectPath_;
    QString connectionName_;
    QDBusConnection connection_{QString()};
    pid_t pid_ = -1;
    bool started_ = false;
};

/// dbusmock's logind on a private system bus.
class LogindMock {
public:
    LogindMock()
        : service(bus, "logind", QStringLiteral("org.freedesktop.login1"),
                  QStringLiteral("/org/freedesktop/login1")) {}

    bool started() const { return bus.started() && service.started(); }

    void prepareForSleep(bool starting) const {
        service.emitSignal(QStringLiteral("org.freedesktop.login1.Manager"),
                           QStringLiteral("PrepareForSleep"), QStringLiteral("b"), {starting});
    }

    struct Inhibitor {
        QString what, who, why, mode;
    };
    /// The inhibitor locks held now.
    std::vector<Inhibitor> inhibitors() const {
        std::vector<Inhibitor> result;
        const QDBusMessage reply = service.call(QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("ListInhibitors"));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return result;
        }
        const auto records = reply.arguments().first().value<QDBusArgument>();
        records.beginArray();
        while (!records.atEnd()) {
            Inhibitor inhibitor;
            uint uid = 0, pid = 0;
            records.beginStructure();
            records >> inhibitor.what >> inhibitor.who >> inhibitor.why >> inhibitor.mode >> uid >>
                pid;
            records.endStructure();
            result.push_back(inhibitor);
        }
        records.endArray();
        return result;
    }

    /// How many locks of `mode` are held now.
    std::size_t held(const QString& mode) const {
        std::size_t count = 0;
        for (const auto& inhibitor : inhibitors()) count += inhibitor.mode == mode ? 1 : 0;
        return count;
    }

    PrivateBus bus{PrivateBus::Kind::system};
    MockService service;
};

/// dbusmock's notification server on a private session bus, with the given capabilities
/// (space-separated; none for the template's defaults, which do not include "sound").
class NotificationServerMock {
public:
    explicit NotificationServerMock(const std::string& capabilities = {})
        : service(bus, "notification_daemon", QStringLiteral("org.freedesktop.Notifications"),
                  QStringLiteral("/org/freedesktop/Notifications"),
                  capabilities.empty() ? "{}" : "{\"capabilities\": \"" + capabilities + "\"}") {}

    bool started() const { return bus.started() && service.started(); }

    PrivateBus bus{PrivateBus::Kind::session};
    MockService service;
};

}  // namespace velmora::testing
