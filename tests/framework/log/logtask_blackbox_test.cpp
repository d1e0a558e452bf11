// The log task in the running daemon.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness/daemon_harness.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

// The daemon runs with syslog off, so records go to agent.log in the temp folder and the test
// reads them from there.
TEST(LogTaskBlackbox, RecordsAfterTheKickOffReachTheLogFile)
{
    arbtest::TempDir logs;
    arbtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--logsyslog", "0", "--logpath", logs.path(), "--logfile", "agent.log"}));
    const std::string file = logs.file("agent.log");
    // Logged after main's last drain: only the log task can write it.
    ASSERT_TRUE(arbtest::WaitFor(
        [&] { return arbtest::ReadFile(file).find("[PROCESS IS RUNNING]") != std::string::npos; }, 10s))
        << daemon.Stdout() << arbtest::ReadFile(file);
    const std::string text = arbtest::ReadFile(file);
    // The start record must come before the running record, and the file must end in a newline, so
    // the last record in it was written whole.
    const size_t starting = text.find("[PROCESS IS STARTING, VERSION : 1.2.3.2]");
    ASSERT_NE(starting, std::string::npos) << text;
    EXPECT_LT(starting, text.find("[PROCESS IS RUNNING]"));
    EXPECT_EQ(text.back(), '\n');
    daemon.Stop();
}

// Without --logsyslog 0 the daemon logs to syslog, which the sink catches; the task's exit record,
// with code 0, shows the log task ended as soon as it started.
TEST(LogTaskBlackbox, SyslogModeEndsTheLogTaskAtOnce)
{
    if (!arbtest::CanIsolateSyslog()) {
        GTEST_SKIP() << "needs permission to make a mount namespace";
    }
    arbtest::TempDir dir;
    arbtest::SyslogSink sink(dir);
    ASSERT_TRUE(sink.ok());
    arbtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--loglevel", "DEBUG", "--logpath", dir.path(), "--logfile", "never.log"}, &sink));
    arbtest::SyslogRecord rec;
    ASSERT_TRUE(sink.WaitFor("[DEBUG][A self-processing task exited(2, ", 10s, &rec)) << daemon.Stdout();
    EXPECT_NE(rec.text.find(") with code 0.]"), std::string::npos) << rec.text;
    EXPECT_NE(rec.text.find(",2]"), std::string::npos) << rec.text;
    daemon.Stop();
    // The file named by --logfile gets nothing, because in syslog mode no record is written to a
    // file.
    EXPECT_TRUE(arbtest::ReadFile(dir.file("never.log")).empty());
}

} // namespace
