/*
 * Covers the two decisions made for a worker process: whether the arguments select the worker
 * role, and which options such a run gets. The role depends on the first argument alone, and the
 * worker's options are fixed rather than parsed.
 */
#include <gtest/gtest.h>

#include "shared/HostConfiguration.hpp"
#include "shared/ProbeOptions.hpp"

namespace {

using velmora::ProcessRole;

TEST(ProcessRoleTest, OnlyTheExactFirstArgumentSelectsTheWorker) {
    struct Case {
        std::vector<std::string_view> arguments;
        ProcessRole role;
    };
    // The flag must match byte for byte and come first. Later arguments are ignored, while other
    // case, a leading space or an appended "=" all leave the process a host.
    const Case cases[] = {
        {{}, ProcessRole::host},
        {{"--velmora-capture-worker"}, ProcessRole::worker},
        {{"--velmora-capture-worker", "--other", "x"}, ProcessRole::worker},
        {{"--verbose", "--velmora-capture-worker"}, ProcessRole::host},
        {{"--VELMORA-CAPTURE-WORKER"}, ProcessRole::host},
        {{"--velmora-capture-worker="}, ProcessRole::host},
        {{"--velmora-capture-worker=1"}, ProcessRole::host},
        {{" --velmora-capture-worker"}, ProcessRole::host},
        {{""}, ProcessRole::host},
    };
    for (const auto& c : cases) {
        // front() on an empty vector is undefined, hence the placeholder for the case without
        // arguments.
        EXPECT_EQ(velmora::processRole(c.arguments), c.role)
            << (c.arguments.empty() ? "<none>" : c.arguments.front());
    }
}

TEST(ProbeOptionsTest, WorkerRunsHaveTheFixedValues) {
    auto options = velmora::ProbeOptions::forWorker();
    EXPECT_FALSE(options.durationSeconds.has_value());
    // Stops the test here if the URL is absent, since the next line dereferences it.
    ASSERT_TRUE(options.streamURL.has_value());
    EXPECT_EQ(*options.streamURL, VelmoraHost::productionRelayURL());
    EXPECT_TRUE(options.monitorSource);
    EXPECT_EQ(options.playbackLeadInMs, 350.0);
    EXPECT_TRUE(options.isWorker);
}

}  // namespace
