// Notifications as a desktop notification server receives them: python3-dbusmock's
// notification_daemon on a private session bus records every call.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "platform/notifications/FreedesktopNotifications.hpp"
#include "support/DBusMock.hpp"

namespace velmora::testing {
namespace {

class FreedesktopNotificationsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "platform_notifications_tests";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    /// A connection of the layer's own to `bus`, like the product's session bus.
    static QDBusConnection clientOf(const PrivateBus& bus) {
        static int count = 0;
        return bus.connect(QStringLiteral("notifications-client-%1").arg(++count));
    }
};

struct Posted {
    QString appName;
    uint replacesId = 0;
    QString icon;
    QString title;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int expiry = 0;
};

Posted readNotify(const QVariantList& arguments) {
    Posted posted;
    if (arguments.size() != 8) return posted;
    posted.appName = arguments[0].toString();
    posted.replacesId = arguments[1].toUInt();
    posted.icon = arguments[2].toString();
    posted.title = arguments[3].toString();
    posted.body = arguments[4].toString();
    posted.actions = arguments[5].toStringList();
    posted.hints = qdbus_cast<QVariantMap>(arguments[6]);
    posted.expiry = arguments[7].toInt();
    return posted;
}

TEST_F(FreedesktopNotificationsTest, PostsWithHintsAndReplacesByIdentifier) {
    struct Case {
        const char* name;
        std::string capabilities;
        bool sound;
    };
    const Case cases[] = {
        {"server without sounds (the template's defaults)", "", false},
        {"server that plays sounds", "body sound actions", true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        NotificationServerMock server(each.capabilities);
        ASSERT_TRUE(server.started());
        FreedesktopNotifications notifications(clientOf(server.bus));

        notifications.requestAuthorization();
        notifications.post("Velmora is sharing this Mac’s sound", "Room QX7-K2M is open.",
                           "velmora-sharing-started");
        notifications.post("Velmora stopped sharing", "first ending", "velmora-sharing-stopped");
        // Posted before the first "stopped" is on screen: it must still replace it.
        notifications.post("Velmora stopped sharing", "second ending", "velmora-sharing-stopped");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.service.calls(QStringLiteral("Notify")).size() == 3; }, 10000));
        QTest::qWait(200);  // nothing more arrives
        EXPECT_EQ(server.service.calls(QStringLiteral("GetCapabilities")).size(), 4u);

        const auto calls = server.service.calls(QStringLiteral("Notify"));
        ASSERT_EQ(calls.size(), 3u);
        const Posted started = readNotify(calls[0]);
        const Posted firstStop = readNotify(calls[1]);
        const Posted secondStop = readNotify(calls[2]);
        for (const Posted& posted : {started, firstStop, secondStop}) {
            EXPECT_EQ(posted.appName, "Velmora");
            EXPECT_EQ(posted.icon, "velmora");
            EXPECT_TRUE(posted.actions.isEmpty());
            EXPECT_EQ(posted.hints.value("desktop-entry").toString(), "velmora");
            EXPECT_EQ(posted.hints.contains("sound-name"), each.sound);
            if (each.sound) {
                EXPECT_EQ(posted.hints.value("sound-name"), "message-new-instant");
            }
            EXPECT_EQ(posted.expiry, -1);
        }
        EXPECT_EQ(started.title, "Velmora is sharing this Mac’s sound");
        EXPECT_EQ(started.body, "Room QX7-K2M is open.");
        EXPECT_EQ(started.replacesId, 0u);
        EXPECT_EQ(firstStop.title, "Velmora stopped sharing");
        EXPECT_EQ(firstStop.body, "first ending");
        EXPECT_EQ(firstStop.replacesId, 0u);
        EXPECT_EQ(secondStop.body, "second ending");
        // The mock numbers notifications 1, 2, ... in the order it shows them.
        EXPECT_EQ(secondStop.replacesId, 2u);

        // A later "started" replaces the first one, not a "stopped".
        notifications.post("Velmora is sharing this Mac’s sound", "again",
                           "velmora-sharing-started");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.service.calls(QStringLiteral("Notify")).size() == 4; }, 10000));
        EXPECT_EQ(readNotify(server.service.calls(QStringLiteral("Notify"))[3]).replacesId, 1u);
    }
}

TEST_F(FreedesktopNotificationsTest, NoServerNoBusOrAStuckServerNeverBlocks) {
    // A bus without a notification server answers at once that nobody owns the name; no bus
    // at all means no call is made.
    PrivateBus bus(PrivateBus::Kind::session);
    ASSERT_TRUE(bus.started());
    struct Case {
        const char* name;
        QDBusConnection connection;
    };
    const Case cases[] = {
        {"no server", clientOf(bus)},
        {"no bus", QDBusConnection(QStringLiteral("never-connected"))},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        auto notifications = std::make_unique<FreedesktopNotifications>(each.connection);
        notifications->requestAuthorization();
        notifications->post("Velmora stopped sharing", "detail", "velmora-sharing-stopped");
        notifications->post("Velmora stopped sharing", "detail", "velmora-sharing-stopped");
        // Posting returns without waiting for the bus, and the event loop keeps turning.
        bool ticked = false;
        QTimer::singleShot(50, [&] { ticked = true; });
        EXPECT_TRUE(QTest::qWaitFor([&] { return ticked; }, 2000));
        // Dropping the layer with calls still out is safe.
        notifications.reset();
        QTest::qWait(200);
    }

    // A server that is stuck (it answers nothing for seconds) holds up nothing either.
    {
        NotificationServerMock stuck;
        ASSERT_TRUE(stuck.started());
        stuck.service.call(QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("AddMethod"),
                           {QStringLiteral("org.freedesktop.Notifications"),
                            QStringLiteral("GetCapabilities"), QString(), QStringLiteral("as"),
                            QStringLiteral("import time; time.sleep(3); ret = []")});
        FreedesktopNotifications notifications(clientOf(stuck.bus));
        QElapsedTimer clock;
        clock.start();
        notifications.post("Velmora stopped sharing", "detail", "velmora-sharing-stopped");
        // Waiting for the server would have taken its three seconds: anything shorter shows
        // that the post did not wait, however slowly this machine ran it.
        EXPECT_LT(clock.elapsed(), 3000);
        // Once it answers, the notification still goes out.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return stuck.service.calls(QStringLiteral("Notify")).size() == 1; }, 10000));
    }

    // A server that appears later gets the next post.
    MockService server(bus, "notification_daemon", QStringLiteral("org.freedesktop.Notifications"),
                       QStringLiteral("/org/freedesktop/Notifications"));
    ASSERT_TRUE(server.started());
    FreedesktopNotifications notifications(cases[0].connection);
    notifications.post("Velmora stopped sharing", "detail", "velmora-sharing-stopped");
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server.calls(QStringLiteral("Notify")).size() == 1; }, 10000));
}

}  // namespace
}  // namespace velmora::testing
