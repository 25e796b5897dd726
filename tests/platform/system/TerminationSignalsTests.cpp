// The termination signals, raised in this process: each reaches the event loop, none runs code
// inside the handler.
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include <QCoreApplication>
#include <QTest>

#include "platform/system/TerminationSignals.hpp"

namespace velmora {
namespace {

TEST(TerminationSignalsTest, EachSignalArrivesOnTheEventLoopInOrder) {
    static int argc = 1;
    static char name[] = "platform_system_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    std::vector<int> received;
    {
        TerminationSignals signals([&](int number) { received.push_back(number); });
        ASSERT_TRUE(signals.installed());
        // Without the handlers each of these would end the test process.
        for (int number : {SIGTERM, SIGINT, SIGHUP, SIGTERM}) raise(number);
        EXPECT_TRUE(received.empty());  // nothing runs inside the handler
        ASSERT_TRUE(QTest::qWaitFor([&] { return received.size() == 4; }, 5000));
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP, SIGTERM}));

    // Gone with the object: the previous dispositions are back.
    struct sigaction current {};
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        sigaction(number, nullptr, &current);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << number;
    }
}

}  // namespace
}  // namespace velmora
