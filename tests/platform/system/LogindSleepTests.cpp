// Sleep and wake against python3-dbusmock's logind on a private system bus: the test emits
// PrepareForSleep and reads the inhibitor locks logind holds.
#include <gtest/gtest.h>

#include <vector>

#include <QCoreApplication>
#include <QTest>

#include "platform/system/LogindSleep.hpp"
#include "support/DBusMock.hpp"

namespace velmora::testing {
namespace {

// Signals and replies from the bus need an application object. It is created once, shared by the
// tests of this process and not deleted; the statics give it arguments that live as long as it
// does.
void ensureApplication() {
    static int argc = 1;
    static char name[] = "platform_system_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

TEST(LogindSleepTest, ReportsSleepAndWakeAndHoldsADelayLock) {
    ensureApplication();
    LogindMock logind;
    ASSERT_TRUE(logind.started());
    LogindSleep sleep(logind.bus.connect(QStringLiteral("sleep-client")));
    std::vector<std::string> events;
    // The first callback is for going to sleep, the second for waking up.
    sleep.observe([&] { events.push_back("will sleep"); }, [&] { events.push_back("did wake"); });

    auto delay = sleep.delaySleep("Ending the room");
    // The lock is requested over the bus, so the test polls until logind lists it before reading
    // its details.
    ASSERT_TRUE(QTest::qWaitFor([&] { return logind.held("delay") == 1; }, 10000));
    const auto inhibitor = logind.inhibitors().at(0);
    EXPECT_EQ(inhibitor.what, "sleep");
    EXPECT_EQ(inhibitor.who, "Velmora");
    EXPECT_EQ(inhibitor.why, "Ending the room");

    logind.prepareForSleep(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 1; }, 10000));
    logind.prepareForSleep(false);
    // Waiting for each event before emitting the next signal ties every callback to its own
    // signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, 10000));
    EXPECT_EQ(events, (std::vector<std::string>{"will sleep", "did wake"}));
    // The lock outlives the signals: only the activity's end lets sleep go on.
    EXPECT_EQ(logind.held("delay"), 1u);

    delay.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return logind.held("delay") == 0; }, 10000));
    // Qt keeps named connections in a global table, so this one has to be removed by name.
    QDBusConnection::disconnectFromBus(QStringLiteral("sleep-client"));
}

TEST(LogindSleepTest, WithoutTheBusNothingHappensSilently) {
    ensureApplication();
    LogindSleep sleep{QDBusConnection(QStringLiteral("never-connected"))};
    int events = 0;
    sleep.observe([&] { ++events; }, [&] { ++events; });
    auto delay = sleep.delaySleep("reason");
    // The caller gets an object even without a bus and can hold and drop it as usual.
    EXPECT_NE(delay, nullptr);
    // Gives the event loop a chance to deliver a callback that should not come.
    QTest::qWait(100);
    delay.reset();
    EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace velmora::testing
