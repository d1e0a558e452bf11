// The daemon as the agent configures it: no links, so the layer says once that it is off.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/daemon_harness.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

TEST(Q922Blackbox, AgentConfigurationReportsTheLayerOffOnceAtNotice)
{
    if (!arbtest::CanIsolateSyslog()) {
        GTEST_SKIP() << "needs permission to make a mount namespace";
    }
    arbtest::TempDir dir;
    arbtest::SyslogSink sink(dir);
    ASSERT_TRUE(sink.ok());
    arbtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start({}, &sink));
    // The layer starts before the loop's first record: everything it writes at start is in by then.
    ASSERT_TRUE(sink.WaitFor("PROCESS IS RUNNING", 10s)) << daemon.Stdout();
    unsigned found = 0;
    for (const auto &rec : sink.records()) {
        if (rec.text.find("Q922 is not activated.") != std::string::npos) {
            ++found;
            EXPECT_EQ(rec.priority & 7, 5) << rec.text;
            EXPECT_NE(rec.text.find("[NOTICE][Q922 is not activated.]"), std::string::npos) << rec.text;
        }
    }
    EXPECT_EQ(found, 1u);
    daemon.Stop();
}

} // namespace
