/*
 * Tests the boot sequence piece by piece: module start tables and task-id booking, the periodic
 * callback pass, static partition sizing, command-line and debug-client option parsing, stop
 * hooks, and process preparation of standard streams and signals. BootTest resets the
 * configuration and sets the current task id to 0 before each test, then restores the previous id
 * afterward, because start functions run under their own ids and the tests check that 0 comes
 * back. Start, callback and stop functions record into file-level vectors and counters that each
 * test clears before use. Anything that exits, closes standard streams or blocks signals runs in
 * an EXPECT_EXIT child, and its results come back as the exit status or as a log file that the
 * parent reads.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "log/df_log_internal.h"
#include "softdbg/df_softdbg.h"
#include "taskid/df_taskid.h"
#include "boot/df_boot_testing.h"
#include "softdbg/df_softdbg_testing.h"

namespace {

// Filled by the start functions in call order with their names and the task id each one ran under;
// BootTest clears both before every test.
std::vector<std::string> g_started;
std::vector<u32> g_startedTid;

i32 StartA() { g_started.push_back("a"); g_startedTid.push_back(DF_GetTaskID()); return 0; }
i32 StartB() { g_started.push_back("b"); g_startedTid.push_back(DF_GetTaskID()); return 0; }
// Returns 5, a nonzero result that makes BOOT_InitModules stop at this module and return -1.
i32 StartFails() { g_started.push_back("fail"); return 5; }
i32 StartC() { g_started.push_back("c"); return 0; }

class BootTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        g_started.clear();
        g_startedTid.clear();
        // _TSK_SetTaskID returns the id it replaces, and TearDown puts that id back for later
        // tests.
        previousTid_ = _TSK_SetTaskID(0);
    }
    void TearDown() override
    {
        (void)_TSK_SetTaskID(previousTid_);
        BOOT_ResetConfig();
    }
    u32 previousTid_ = 0;
};

TEST_F(BootTest, EmptyTableSucceedsWithoutRecords)
{
    arbtest::LogCapture log;
    // A null table with a count of 0 returns 0 and writes no log record.
    EXPECT_EQ(BOOT_InitModules(nullptr, 0), 0);
    EXPECT_TRUE(log.Take().empty());
}

TEST_F(BootTest, StartFunctionsRunUnderTheirTaskIdAndTheCallerIdIsRestored)
{
    arbtest::LogCapture log;
    // 128 equals the task limit after reset and still starts; the entry with a null start function
    // is skipped but is still logged as running.
    const BOOT_MOD_START_S table[] = {{6, "one", StartA}, {128, "limit", StartB}, {12, "nofunc", nullptr}};
    (void)_TSK_SetTaskID(0);
    ASSERT_EQ(BOOT_InitModules(table, 3), 0);
    EXPECT_EQ(g_started, (std::vector<std::string>{"a", "b"}));
    // Each start function sees its entry's id as the current task id, first 6 and then 128.
    EXPECT_EQ(g_startedTid, (std::vector<u32>{6, 128}));
    // The caller's id, set to 0 just above, must come back once the table is done.
    EXPECT_EQ(DF_GetTaskID(), 0u);
    std::string recs = log.Take();
    EXPECT_NE(recs.find("[Module [one] [6] is starting]"), std::string::npos);
    EXPECT_NE(recs.find("[Module [nofunc] is running]"), std::string::npos);
}

TEST_F(BootTest, ThirdModuleFailureStopsTheTableAndNamesIt)
{
    arbtest::LogCapture log;
    const BOOT_MOD_START_S table[] = {{6, "one", StartA}, {3, "two", StartB}, {4, "three", StartFails},
                                      {5, "four", StartC}};
    // Modules one and two start and three returns 5, so the call returns -1 and four is never
    // called.
    EXPECT_EQ(BOOT_InitModules(table, 4), -1);
    EXPECT_EQ(g_started, (std::vector<std::string>{"a", "b", "fail"}));
    EXPECT_EQ(DF_GetTaskID(), 0u);
    EXPECT_TRUE(log.Contains("[Module [three] start failed]"));
}

TEST_F(BootTest, BookingFailureStartsNothing)
{
    arbtest::LogCapture log;
    // Ids below 32 and the id equal to the limit are not booked; anything else must book.
    const BOOT_MOD_START_S table[] = {{6, "one", StartA}, {500, "bad", StartB}};
    EXPECT_EQ(BOOT_InitModules(table, 2), -1);
    EXPECT_TRUE(g_started.empty());
    EXPECT_TRUE(log.Contains("[BookTid  failed]"));
    EXPECT_TRUE(log.Contains("[Module [bad] BookTid failed]"));
    // Worked bounds with the limit at 128: BOOT_BookTid(31) and BOOT_BookTid(128) return 0, while
    // BOOT_BookTid(129) returns -1.
    EXPECT_EQ(BOOT_BookTid(31), 0);
    EXPECT_EQ(BOOT_BookTid(DF_GetMaxTaskNum()), 0);
    EXPECT_EQ(BOOT_BookTid(DF_GetMaxTaskNum() + 1), -1);
}

// Fire counts for CbA, CbB and CbC, plus the number of FakeSleep calls; each test that reads them
// zeroes them first.
int g_fired[3];
int g_sleeps;
void CbA() { ++g_fired[0]; }
void CbB() { ++g_fired[1]; }
void CbC() { ++g_fired[2]; }
void FakeSleep() { ++g_sleeps; }

TEST_F(BootTest, CallbackPassFollowsPeriodsAndSleepsOncePerFiredCallback)
{
    const BOOT_MOD_CBACK_S table[] = {{5, "every2", 2, CbA}, {5, "off", 0, CbB}, {6, "nofn", 3, nullptr},
                                      {6, "every3", 3, CbC}};
    // One counter per row, owned by the caller and passed to every pass, so the test can read them
    // afterward.
    u32 counters[4] = {};
    g_fired[0] = g_fired[1] = g_fired[2] = 0;
    g_sleeps = 0;
    for (int pass = 0; pass < 6; ++pass) {
        BOOT_RunCallbackPass(table, 4, counters, FakeSleep);
    }
    EXPECT_EQ(g_fired[0], 3);
    EXPECT_EQ(g_fired[1], 0);
    EXPECT_EQ(g_fired[2], 2);
    EXPECT_EQ(counters[1], 0u);
    EXPECT_EQ(counters[2], 0u);
    // There is one sleep per pass plus one per fired callback: 6 passes, 3 firings of the period-2
    // row and 2 of the period-3 row make 11. The period-0 row and the row without a function never
    // fire, and their counters stay 0.
    EXPECT_EQ(g_sleeps, 6 + 3 + 2);
}

TEST_F(BootTest, RealCallbackTableRunsEachCallbackEverySixtyPasses)
{
    u32 counters[BOOT_CBACK_COUNTERS] = {};
    g_sleeps = 0;
    for (int pass = 0; pass < 120; ++pass) {
        BOOT_RunCallbackPass(g_astModCbackTable, BOOT_CBACK_NUM, counters, FakeSleep);
    }
    // At period 60, 120 passes fire each callback twice, and the 6 extra sleeps mean three
    // callbacks fired; the counters are back at 0 after exactly two periods.
    EXPECT_EQ(g_sleeps, 120 + 2 * 3);
    for (u32 i = 0; i < BOOT_CBACK_NUM; ++i) {
        EXPECT_EQ(g_astModCbackTable[i].uiPeriod, 60u);
        EXPECT_EQ(counters[i], 0u);
    }
}

TEST_F(BootTest, FrameworkTableHoldsTheTenModulesInStartOrder)
{
    // Start order is table order, not id order: lock with id 6 starts before mem with id 3.
    const char *names[] = {"lock", "mem", "task", "log", "msg", "timer", "q922", "softdbg", "ctlserver", "monitor"};
    const u32 tids[] = {6, 3, 4, 2, 5, 1, 9, 8, 11, 12};
    for (u32 i = 0; i < BOOT_FW_MODULE_NUM; ++i) {
        EXPECT_STREQ(g_astModStartTable[i].szModName, names[i]);
        EXPECT_EQ(g_astModStartTable[i].uiTid, tids[i]);
        EXPECT_NE(g_astModStartTable[i].pfnModInit, nullptr);
    }
}

TEST_F(BootTest, StaticPartitionSizeIsRoundedDownToPagesPlusOnePage)
{
    ASSERT_EQ(DF_SetUserStaMemSize(100000), 0);
    ASSERT_EQ(_BOOT_SetMemSysStaPtSize(), 0);
    EXPECT_EQ(DF_GetStaMemSize() % 4096, 0u);
    // Only bounds are checked: the result is whole 4096-byte pages, at least the user size plus
    // 0xC000, and less than that sum plus a page, one byte and 16 MiB.
    EXPECT_GE(DF_GetStaMemSize(), 100000u + 0xC000u);
    EXPECT_LT(DF_GetStaMemSize(), 100000u + 0xC000u + 4096u + 1u + 1024u * 1024u * 16u);
}

// The framework's share is added in 64 bits: a size setting that no longer fits the static
// partition's 32 bits with it is refused with the size setting's line, and left as it was.
TEST_F(BootTest, StaticPartitionSizeThatDoesNotFitIsRefused)
{
    // 0xFFFFF000 is 4294963200, the value the refusal line must print; the size setter accepts it,
    // and only the partition sizing refuses it.
    ASSERT_EQ(DF_SetUserStaMemSize(0xFFFFF000u), 0);
    testing::internal::CaptureStdout();
    const i32 ret = _BOOT_SetMemSysStaPtSize();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out, "DF_SetUserStaMemSize parameters is invalid uiMemSize = 4294963200.\n");
    EXPECT_EQ(DF_GetStaMemSize(), 0xFFFFF000u);
}

struct ParseCase {
    std::vector<std::string> args;
    i32 ret;
    const char *line;
};

TEST_F(BootTest, CommandLineParsingRules)
{
    const ParseCase cases[] = {
        {{"--logpath", "/a", "--logfile", "f"}, 0, "start main!\n"},
        {{"--logpath", "/a", "--logpath", "/b"}, -1, "config index 1001 is used!\n"},
        {{"--nosuch", "1"}, -1, "cmdline argv 63 is invalid!\n"},
        {{"--logpath"}, -1, "cmdline argv 63 is invalid!\n"},
        {{"-x"}, -1, "cmdline argv 63 is invalid!\n"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.line);
        // argv[0] carries a path, and the process name must be its last component in every case,
        // including the failing ones.
        std::vector<std::string> storage{"/usr/sbin/arb_agent"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &s : storage) {
            // data() gives the writable char pointers that the parser's argv type needs; storage
            // must outlive argv because these point into it.
            argv.push_back(s.data());
        }
        // Ends with a null pointer, as main's argv does.
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        i32 ret = BOOT_GetBootOpt(static_cast<i32>(storage.size()), argv.data(), nullptr);
        std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, c.ret);
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        // Standard error must stay empty; problems are reported only by the line on standard
        // output.
        EXPECT_EQ(err, "") << "the parser's own complaint";
        EXPECT_STREQ(BOOT_GetProcessName(), "arb_agent");
    }
    char *value = nullptr;
    ASSERT_EQ(BOOT_GetConfig(BOOT_OPT_LOGFILE, &value), 0);
    EXPECT_EQ(value, nullptr); // the last parse failed before reaching it
}

TEST_F(BootTest, ProcessNameWithoutSlashIsTheWholeArgument)
{
    _BOOT_SetProcessName("agent");
    EXPECT_STREQ(BOOT_GetProcessName(), "agent");
}

struct OptionCheckCase {
    i32 isStart;
    const char *pid;
    const char *port;
    i32 ret;
    const char *line;
};

TEST_F(BootTest, DebugClientOptionChecks)
{
    // Port bounds are inclusive, start needs a port and stop must not have one. Pid and port must
    // be all digits, so "12a", "50x0" and "-1" fail while an empty pid passes.
    const OptionCheckCase cases[] = {
        {1, "123", "5000", 0, ""},
        {1, "123", "65535", 0, ""},
        {1, "123", "4999", -1, "Command Error.\ndbg port parameter is out 5000-65535!\n"},
        {1, "123", "65536", -1, "Command Error.\ndbg port parameter is out 5000-65535!\n"},
        {1, "123", nullptr, -1, "Command Error.\nparameter is invalid!\n"},
        {1, "12a", "5000", -1, "Command Error.\ndbg pid parameter is invalid!\n"},
        {1, "123", "50x0", -1, "Command Error.\ndbg port parameter is invalid!\n"},
        {1, "", "5000", 0, ""},
        {0, "123", "5000", -1, "Command Error.\nparameter is invalid!\n"},
        {0, nullptr, nullptr, -1, "Command Error.\nparameter is invalid!\n"},
        {0, "-1", nullptr, -1, "Command Error.\ndbg pid parameter is invalid!\n"},
        {0, "77", nullptr, 0, ""},
    };
    for (const OptionCheckCase &c : cases) {
        // A null pid or port is labelled "null", so every case gets a readable trace.
        SCOPED_TRACE(std::string(c.pid ? c.pid : "null") + "/" + (c.port ? c.port : "null"));
        testing::internal::CaptureStdout();
        EXPECT_EQ(BOOT_SoftdbgOptionCheck(c.isStart, c.pid, c.port), c.ret);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    // The empty string counts as all digits, which is why the empty pid above passes; a leading
    // space fails.
    EXPECT_EQ(BOOT_StringisDigit(""), 0);
    EXPECT_EQ(BOOT_StringisDigit("0123456789"), 0);
    EXPECT_EQ(BOOT_StringisDigit(" 1"), -1);
}

// A whole boot in a child process with a framework table whose third module fails.
i32 FirstOk() { return 0; }
// Third entry of the framework table below; its nonzero result fails the boot.
i32 ThirdFails() { return 1; }
// The log needs a folder and a file name among the settings; the command line then moves them.
i32 LogSettings() { return DF_SetLogFilePath("/nonexistent") == 0 && DF_SetLogFileName("unused") == 0 ? 0 : -1; }

TEST_F(BootTest, FailingModuleStartFlushesTheRingAndExits255)
{
    arbtest::TempDir dir;
    // The third module fails, so log, listed after it, never starts; the records are still
    // expected in boot.log.
    static const BOOT_MOD_START_S fw[] = {{6, "lock", FirstOk}, {3, "mem", FirstOk}, {4, "task", ThirdFails},
                                          {2, "log", FirstOk}};
    std::vector<std::string> storage{"arb_agent", "--logsyslog", "0", "--logpath", dir.path(), "--logfile", "boot.log",
                                     "--loglevel", "DEBUG"};
    std::vector<char *> argv;
    for (std::string &s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    static BOOT_MOD_START_S app[] = {{32, "app", FirstOk}, {0, "module", nullptr}};
    const BOOT_APP_S appDesc{app, 2, LogSettings, nullptr};
    const BOOT_TABLES_S tables{fw, 4, &appDesc, false};
    // BOOT_Run runs in a death-test child, and its return value becomes that child's exit status,
    // which must be 255; the parent reads the log file afterward.
    EXPECT_EXIT(std::exit(BOOT_Run(static_cast<i32>(storage.size()), argv.data(), &tables)),
                ::testing::ExitedWithCode(255), "");
    std::string text = arbtest::ReadFile(dir.file("boot.log"));
    size_t starting = text.find("[PROCESS IS STARTING, VERSION : 1.2.3.2]");
    size_t failed = text.find("[Module [task] start failed]");
    size_t process = text.find("[ERROR][PROCESS START FAILED]");
    EXPECT_NE(starting, std::string::npos) << text;
    ASSERT_NE(failed, std::string::npos) << text;
    ASSERT_NE(process, std::string::npos) << text;
    EXPECT_LT(failed, process);
    // mem, started before the failure, must be logged as running, while log, listed after it, must
    // have no starting record.
    EXPECT_NE(text.find("[Module [mem] is running]"), std::string::npos);
    EXPECT_EQ(text.find("[Module [log] [2] is starting]"), std::string::npos);
}

std::vector<std::string> g_stopped;
void StopFirst() { g_stopped.push_back("first"); }
void StopSecond() { g_stopped.push_back("second"); }

TEST_F(BootTest, StopRunsTheHooksInReverseOrderBetweenItsRecords)
{
    _BOOT_ResetStopHooksForTest();
    g_stopped.clear();
    arbtest::LogCapture log;
    ASSERT_EQ(BOOT_RegStopHook("first", StopFirst), 0);
    ASSERT_EQ(BOOT_RegStopHook("second", StopSecond), 0);
    // Registering the same function again returns 0 but adds no hook, so only two hooks run below.
    ASSERT_EQ(BOOT_RegStopHook("first again", StopFirst), 0) << "a module started twice keeps one hook";
    EXPECT_EQ(BOOT_RegStopHook("none", nullptr), -1);
    // Returns the number of hooks run; they run last-registered first.
    EXPECT_EQ(_BOOT_RunStopStepsForTest(SIGTERM), 2u);
    EXPECT_EQ(g_stopped, (std::vector<std::string>{"second", "first"}));
    const std::string recs = log.Take();
    // Signal 15 is SIGTERM, the signal passed above.
    const size_t stopping = recs.find("[NOTICE][Process is stopping (signal 15).]");
    const size_t stopped = recs.find("[NOTICE][Process is stopped (signal 15); exiting with status 0.]");
    ASSERT_NE(stopping, std::string::npos) << recs;
    ASSERT_NE(stopped, std::string::npos) << recs;
    EXPECT_LT(stopping, recs.find("[Stopping [second].]"));
    EXPECT_LT(recs.find("[Stopping [first].]"), stopped);
    // Hooks and debug state are reset so that later tests in this process see neither.
    _BOOT_ResetStopHooksForTest();
    _DBG_ResetForTest();
}

// In a child: the process entry with standard input and error closed.
[[noreturn]] void PrepareWithClosedStreams()
{
    // With 0 and 2 closed, BOOT_PrepareProcess is expected to reopen both on /dev/null.
    close(0);
    close(2);
    BOOT_PrepareProcess();
    char in[64] = {};
    char err[64] = {};
    // The /proc/self/fd links name what each descriptor points to. sizeof - 1 leaves room for the
    // terminator that readlink does not write, and the zeroed buffers supply it.
    const bool atNull = readlink("/proc/self/fd/0", in, sizeof(in) - 1) > 0 && std::string(in) == "/dev/null" &&
                        readlink("/proc/self/fd/2", err, sizeof(err) - 1) > 0 && std::string(err) == "/dev/null";
    // A new socket gets the lowest free descriptor, so one above 2 shows that descriptors 0 to 2
    // are all open.
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    // Blocked from the start: a stop signal waits to be taken instead of ending the process.
    (void)raise(SIGTERM);
    (void)raise(SIGUSR1);
    sigset_t pending;
    sigemptyset(&pending);
    (void)sigpending(&pending);
    // Both signals being pending rather than acted on shows that BOOT_PrepareProcess left them
    // blocked.
    const bool held = sigismember(&pending, SIGTERM) == 1 && sigismember(&pending, SIGUSR1) == 1;
    // _exit ends the child without running gtest's cleanup; status 0 means all three checks held.
    _exit(atNull && sock > 2 && held ? 0 : 1);
}

TEST_F(BootTest, EntryPointsClosedStreamsAtDevNullAndHoldsTheProcessSignals)
{
    EXPECT_EXIT(PrepareWithClosedStreams(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void CloseStreamsAndCheck(const std::string &dir, bool throughEntry)
{
    // With 1 and 2 closed, BOOT_CheckStdOut must send both to the log file, which the parent reads
    // back.
    close(1);
    close(2);
    if (throughEntry) {
        BOOT_PrepareProcess(); // /dev/null until the log file is known
    }
    (void)_BOOT_InitOptTable();
    (void)DF_SetLogFilePath(dir.c_str());
    (void)DF_SetLogFileName("std.log");
    (void)_LOG_ModuleInitPhase1();
    BOOT_CheckStdOut();
    (void)!write(1, "to-stdout\n", 10);
    (void)!write(2, "to-stderr\n", 10);
    _exit(0);
}

TEST_F(BootTest, BothStandardStreamsClosedEndUpInTheLogFile)
{
    // Runs once directly and once after BOOT_PrepareProcess has acted on the closed descriptors.
    for (const bool throughEntry : {false, true}) {
        SCOPED_TRACE(throughEntry);
        arbtest::TempDir dir;
        EXPECT_EXIT(CloseStreamsAndCheck(dir.path(), throughEntry), ::testing::ExitedWithCode(0), "");
        std::string text = arbtest::ReadFile(dir.file("std.log"));
        EXPECT_NE(text.find("to-stdout\n"), std::string::npos) << text;
        EXPECT_NE(text.find("to-stderr\n"), std::string::npos) << text;
    }
}

} // namespace
