// The keep-awake activity against a private D-Bus daemon standing in for the system bus, with
// an in-process stand-in for logind's Inhibit method that hands out one pipe per lock: the
// pipe's other end sees a hang-up exactly when the activity lets go of its lock.
#include <gtest/gtest.h>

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

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QTest>

#include "platform/system/LogindKeepAwake.hpp"

extern char** environ;

namespace {

using namespace velmora;

// Answers Inhibit with the write end of a new pipe and keeps the read end. Nothing is ever written
// to the pipe, so the one event the read end can show is the hang-up that follows when the last
// copy of the write end closes.
class FakeLogind final : public QDBusVirtualObject {
public:
    struct Call {
        QStringList arguments;
        int lockEnd;  // our end of the pipe handed out as the inhibitor lock
    };
    std::vector<Call> calls;

    // The calls hold plain descriptors, so the read ends have to be closed by hand.
    ~FakeLogind() override {
        for (const auto& call : calls) close(call.lockEnd);
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Returning false tells QtDBus that the message was not handled here, which also covers a
        // pipe that could not be created.
        if (message.interface() != QStringLiteral("org.freedesktop.login1.Manager") ||
            message.member() != QStringLiteral("Inhibit")) {
            return false;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        QStringList arguments;
        for (const QVariant& argument : message.arguments()) arguments << argument.toString();
        // The call's index in this list is the one released() takes, so locks are numbered from 0
        // in the order they were asked for.
        calls.push_back({arguments, fds[0]});
        QDBusUnixFileDescriptor lock(fds[1]);  // duplicates it
        // Our own write end must go, or the pipe would stay open on this side and released() could
        // not become true.
        close(fds[1]);
        connection.send(message.createReply(QVariant::fromValue(lock)));
        return true;
    }

    /// Whether every copy of the lock handed out by call `index` has been closed.
    bool released(std::size_t index) const {
        // A timeout of 0 makes this a look at the present state, without waiting. Callers poll it
        // through qWaitFor, which keeps the event loop running in between.
        pollfd entry{calls.at(index).lockEnd, POLLIN, 0};
        return poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP);
    }
};

class LogindKeepAwakeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The pid in the name keeps test processes that run at the same time from overwriting each
        // other's configuration.
        const std::string config =
            std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
            "/velmora-keepawake-bus-" + std::to_string(getpid()) + ".conf";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the daemon is started to read it.
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:tmpdir=/tmp</listen>"
               "<auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
               "</policy></busconfig>\n";
        // Both ends close on exec. The child keeps just the copy that the dup2 action puts on its
        // standard output, where --print-address=1 writes the address.
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        const std::string configArgument = "--config-file=" + config;
        std::vector<char*> argv{const_cast<char*>("dbus-daemon"), const_cast<char*>("--nofork"),
                                const_cast<char*>("--print-address=1"),
                                const_cast<char*>(configArgument.c_str()), nullptr};
        const int spawned =
            posix_spawnp(&daemon, "dbus-daemon", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a daemon that dies early gives end of file below
        // instead of a wait for the timeout.
        close(fds[1]);
        // Without a daemon the suite is not failed: SetUp sees -1 and skips each test.
        if (spawned != 0) {
            close(fds[0]);
            daemon = -1;
            return;
        }
        std::string address;
        char byte;
        pollfd entry{fds[0], POLLIN, 0};
        // Reads one byte at a time up to the newline, waiting at most 10 seconds for each. If
        // nothing arrives the address stays empty, and SetUp skips on that too.
        while (poll(&entry, 1, 10000) == 1 && read(fds[0], &byte, 1) == 1 && byte != '\n') {
            address.push_back(byte);
        }
        close(fds[0]);
        // The daemon has parsed its configuration by the time it prints an address, so the file is
        // no longer needed.
        unlink(config.c_str());
        // Read by the product's first use of the system bus, which is in this process.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
        busAddress = QString::fromStdString(address);

        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, hence
        // the statics.
        static int argc = 1;
        static char name[] = "platform_system_tests";
        static char* args[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, args);
    }

    static void TearDownTestSuite() {
        if (daemon > 0) {
            kill(daemon, SIGTERM);
            // Collects the ended daemon so that it does not remain as a zombie.
            waitpid(daemon, nullptr, 0);
        }
    }

    void SetUp() override {
        if (daemon <= 0 || busAddress.isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
        // A named connection of its own, apart from the system bus connection that the code under
        // test opens, so the calls really travel through the daemon.
        service = QDBusConnection::connectToBus(busAddress, QStringLiteral("fake-logind"));
        ASSERT_TRUE(service.isConnected());
        ASSERT_TRUE(service.registerService(QStringLiteral("org.freedesktop.login1")));
        ASSERT_TRUE(
            service.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind));
    }

    // The virtual object is registered by pointer, so it is taken off the bus before the fixture's
    // logind member is destroyed. Disconnecting frees the connection name for the next test's
    // SetUp.
    void TearDown() override {
        if (daemon <= 0) return;
        service.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
        service.unregisterService(QStringLiteral("org.freedesktop.login1"));
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-logind"));
    }

    static inline pid_t daemon = -1;
    static inline QString busAddress;
    // QDBusConnection has no default constructor; this is a placeholder until SetUp assigns the
    // real connection.
    QDBusConnection service{QString()};
    FakeLogind logind;
};

TEST_F(LogindKeepAwakeTest, HoldsAnIdleSleepInhibitorUntilTheActivityEnds) {
    LogindKeepAwake keepAwake;
    auto activity = keepAwake.begin("Sharing this Mac's audio with Velmora listeners");
    ASSERT_NE(activity, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !logind.calls.empty(); }, 10000));
    // Inhibit takes, in this order, what is blocked, who asks, why, and the mode.
    EXPECT_EQ(logind.calls[0].arguments,
              (QStringList{"sleep:idle", "Velmora",
                           "Sharing this Mac's audio with Velmora listeners", "block"}));
    // Let the answer arrive and settle: the lock must still be held afterwards.
    QTest::qWait(300);
    EXPECT_FALSE(logind.released(0));

    activity.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return logind.released(0); }, 10000));
}

// The activity ends before the event loop has run, so the answer carrying the lock arrives when
// nobody wants it any more. The lock must be closed all the same, or sleep would stay blocked.
TEST_F(LogindKeepAwakeTest, AnActivityEndedBeforeLogindAnswersReleasesTheLateLock) {
    LogindKeepAwake keepAwake;
    auto activity = keepAwake.begin("reason");
    activity.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !logind.calls.empty(); }, 10000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return logind.released(0); }, 10000));
}

}  // namespace
