/*
 * Tests the log module's record layout, level filtering, ring-buffer room and wrap handling,
 * syslog mode, boot-option parsing and draining to file. Each test drives DF_LogText or DF_LogOmm
 * and then checks either the text taken from arbtest::LogCapture or the pointers and counters in
 * g_sLogCB directly. LogTest's SetUp fixes the module name, the process name and task ID 33, so
 * every record carries known fields. TearDown resets the log module and restores the task ID that
 * SetUp replaced.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <regex>
#include <string>
#include <thread>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "log/df_log.h"
#include "log/df_log_private.h"
#include "log/df_log_testing.h"
#include "logfile/df_logfile.h"
#include "taskid/df_taskid.h"

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        (void)DF_SetModuleName("TESTMOD");
        _BOOT_SetProcessName("/usr/bin/arbtest");
        // _TSK_SetTaskID returns the previous ID, which TearDown puts back; 33 becomes the last
        // number of each record's trailing [arbtest,pid,33] group.
        previousTid_ = _TSK_SetTaskID(33);
    }
    void TearDown() override
    {
        _LOG_ModuleReset();
        (void)_TSK_SetTaskID(previousTid_);
        BOOT_ResetConfig();
    }
    u32 previousTid_ = 0;
};

// This is a plain pointer difference, so it only counts pending bytes while the write pointer is
// not behind the read pointer, as in the tests that call it.
u64 Pending()
{
    return static_cast<u64>(g_sLogCB.pcWritePtr - g_sLogCB.pcReadPtr);
}

TEST_F(LogTest, TextRecordCarriesEveryFieldInOrder)
{
    arbtest::LogCapture log;
    DF_LogText(DF_LOG_INFO, "file.cpp", 12, "Func", "hello %d", 7);
    std::string rec = log.Take();
    // Fields in order are a date with milliseconds, a number, 0, the level name, the message, the
    // module, file:function,line, and then the process base name, a captured number compared with
    // getpid, and the task ID.
    std::regex shape(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\]\[\d+\]\[0\]\[INFO\]\[hello 7\])"
                     R"(\[TESTMOD\]\[file\.cpp:Func,12\]\[arbtest,(\d+),33\]\n$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rec, m, shape)) << rec;
    EXPECT_EQ(std::stoul(m[1]), static_cast<unsigned long>(getpid()));
}

TEST_F(LogTest, OmmRecordHasNoDateAndShowsIdInLowercaseHex)
{
    arbtest::LogCapture log;
    DF_LogOmm(DF_LOG_NOTICE, "f.cpp", 1, "F", 0x1500002800080ull, "x");
    DF_LogOmm(DF_LOG_NOTICE, "f.cpp", 1, "F", 0xABCDEFull, "y");
    std::string recs = log.Take();
    // An OMM record has no date; its ID is printed as hex digits without a 0x prefix, so
    // 0x1500002800080 appears as 1500002800080 and 0xABCDEF as abcdef.
    EXPECT_TRUE(std::regex_search(recs, std::regex(R"(^\[\d+\]\[1500002800080\]\[NOTICE\]\[x\])"))) << recs;
    EXPECT_NE(recs.find("][abcdef][NOTICE][y]"), std::string::npos) << recs;
}

TEST_F(LogTest, LevelFilterKeepsOnlyRecordsAtOrAboveTheTaskLevel)
{
    arbtest::LogCapture log(false); // default level INFO
    const u32 filteredBefore = g_sLogCB.uiLevelFilterCnt;
    // DEBUG is below the default INFO, so the record is dropped before it reaches the ring and
    // only uiLevelFilterCnt grows.
    DF_LogText(DF_LOG_DEBUG, "f", 1, "F", "dropped");
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(g_sLogCB.uiLevelFilterCnt, filteredBefore + 1);

    ASSERT_EQ(DF_SetLogLevel(33, DF_LOG_DEBUG), 0);
    (void)log.Take();
    // Level 5 is not a valid level (DF_SetLogLevel rejects it in the next test), so it never
    // produces a record, even with the task at DEBUG.
    DF_LogText(5, "f", 1, "F", "never");
    DF_LogText(DF_LOG_DEBUG, "f", 1, "F", "kept");
    std::string recs = log.Take();
    EXPECT_EQ(recs.find("never"), std::string::npos);
    EXPECT_NE(recs.find("[DEBUG][kept]"), std::string::npos);
}

TEST_F(LogTest, SetLevelForTaskZeroChangesEveryTask)
{
    arbtest::LogCapture log(false);
    // Task 0 sets the level of every task; a later per-task call (task 5) leaves the others (task
    // 6) at 2. Task 128 and level 5 are out of range, return -1 and log the parameters.
    ASSERT_EQ(DF_SetLogLevel(0, 2), 0);
    for (u32 tid : {0u, 1u, 31u, 33u, 127u}) {
        EXPECT_EQ(DF_GetLogLevel(tid), 2) << tid;
    }
    ASSERT_EQ(DF_SetLogLevel(5, 3), 0);
    EXPECT_EQ(DF_GetLogLevel(5), 3);
    EXPECT_EQ(DF_GetLogLevel(6), 2);
    EXPECT_EQ(DF_SetLogLevel(128, 1), -1);
    EXPECT_EQ(DF_SetLogLevel(1, 5), -1);
    EXPECT_TRUE(log.Contains("DF_SetLogLevel parameter is invalid, uiTid = 128, uiLevel = 1."));
}

TEST_F(LogTest, LongMessageIsCutButKeepsClosingFields)
{
    arbtest::LogCapture log;
    std::string big(5000, 'm');
    DF_LogText(DF_LOG_INFO, "f.cpp", 9, "F", "%s", big.c_str());
    std::string rec = log.Take();
    ASSERT_FALSE(rec.empty());
    EXPECT_LE(rec.size(), 2047u);
    EXPECT_EQ(rec.back(), '\n');
    // The 5000-character message is cut so the whole record stays under 2048 bytes, but the
    // module, location and process fields and the newline still follow it.
    EXPECT_NE(rec.find(std::string(1700, 'm') + "][TESTMOD][f.cpp:F,9][arbtest,"), std::string::npos);
    // The message gets exactly max - prefix - 1 characters.
    EXPECT_EQ(rec.find(std::string(2048 - 256, 'm')), std::string::npos);
    EXPECT_NE(rec.find(std::string(2048 - 256 - 1, 'm')), std::string::npos);
}

TEST_F(LogTest, RoomMustBeGreaterThanTheLargestRecord)
{
    ASSERT_EQ(DF_SetLogBuffLen(16384), 0);
    arbtest::LogCapture log;
    const u32 maxLen = g_uiMaxLenPerLog;
    struct Case {
        u32 used;
        bool kept;
    } cases[] = {{16384 - 2048, false}, {16384 - 2048 - 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.used);
        g_sLogCB.pcReadPtr = g_sLogCB.pcBuffHead;
        g_sLogCB.pcWritePtr = g_sLogCB.pcBuffHead + c.used;
        const u32 fullBefore = g_sLogCB.uiBuffFullCnt;
        DF_LogText(DF_LOG_INFO, "f", 1, "F", "probe");
        EXPECT_EQ(g_sLogCB.pcWritePtr != g_sLogCB.pcBuffHead + c.used, c.kept);
        EXPECT_EQ(g_sLogCB.uiBuffFullCnt, fullBefore + (c.kept ? 0 : 1));
        EXPECT_EQ(maxLen, 2048u);
    }
    // This empties the ring again after the hand-set pointers.
    g_sLogCB.pcReadPtr = g_sLogCB.pcWritePtr = g_sLogCB.pcBuffHead;
}

TEST_F(LogTest, RecordRunningPastTheEndSpillsAndDrainsInOrder)
{
    ASSERT_EQ(DF_SetLogBuffLen(16384), 0);
    arbtest::LogCapture log;
    // Starting 40 bytes before the tail, a record over 300 characters must wrap. The write pointer
    // ends up before nearEnd, back near the head, yet Take still returns one whole line.
    char *nearEnd = g_sLogCB.pcBuffTail - 40;
    g_sLogCB.pcReadPtr = g_sLogCB.pcWritePtr = nearEnd;
    DF_LogText(DF_LOG_INFO, "f", 1, "F", "%s", std::string(300, 'w').c_str());
    ASSERT_LT(g_sLogCB.pcWritePtr, nearEnd);
    EXPECT_GE(g_sLogCB.pcWritePtr, g_sLogCB.pcBuffHead);
    std::string rec = log.Take();
    EXPECT_NE(rec.find("[" + std::string(300, 'w') + "]"), std::string::npos) << rec;
    EXPECT_EQ(std::count(rec.begin(), rec.end(), '\n'), 1);

    // Many records over several wraps, drained now and then: all there, whole and in order.
    std::string all;
    // Messages of 0 to 96 extra characters wrap the 16384-byte ring several times. Draining after
    // every seventh record keeps it from filling, which the zero uiBuffFullCnt at the end
    // confirms.
    for (int i = 0; i < 400; ++i) {
        DF_LogText(DF_LOG_INFO, "f", 1, "F", "seq=%04d %s", i, std::string(static_cast<size_t>(i % 97), 'x').c_str());
        if (i % 7 == 6) {
            all += log.Take();
        }
    }
    all += log.Take();
    size_t pos = 0;
    for (int i = 0; i < 400; ++i) {
        char key[16];
        std::snprintf(key, sizeof(key), "seq=%04d ", i);
        // Each search starts at the previous record's line end, so a record out of order counts as
        // missing.
        size_t at = all.find(key, pos);
        ASSERT_NE(at, std::string::npos) << "missing " << key;
        size_t lineEnd = all.find('\n', at);
        ASSERT_NE(lineEnd, std::string::npos);
        EXPECT_NE(all.substr(at, lineEnd - at).find("][arbtest,"), std::string::npos);
        pos = lineEnd;
    }
    EXPECT_EQ(g_sLogCB.uiBuffFullCnt, 0u);
}

TEST_F(LogTest, SyslogModeNeverMovesTheRingPointers)
{
    arbtest::LogCapture log;
    // With uiSyslogFlag set, records bypass the ring, so neither pointer moves and there is
    // nothing to write to file.
    g_sLogCB.uiSyslogFlag = 1;
    char *write = g_sLogCB.pcWritePtr;
    char *read = g_sLogCB.pcReadPtr;
    for (int i = 0; i < 50; ++i) {
        DF_LogText(DF_LOG_INFO, "f", 1, "F", "to syslog %d", i);
    }
    EXPECT_EQ(g_sLogCB.pcWritePtr, write);
    EXPECT_EQ(g_sLogCB.pcReadPtr, read);
    EXPECT_EQ(_LOG_WriteToFile(), 0);
    g_sLogCB.uiSyslogFlag = 0;
}

TEST_F(LogTest, ThreadWithoutTaskIdUsesDefaultLevelAndPrintsMinusOne)
{
    arbtest::LogCapture log(false);
    // A thread without a task ID is filtered at the default INFO level, and its records print -1
    // where the task ID goes.
    std::thread outsider([] {
        DF_LogText(DF_LOG_DEBUG, "f", 1, "F", "outsider debug");
        DF_LogText(DF_LOG_INFO, "f", 1, "F", "outsider info");
    });
    outsider.join();
    std::string recs = log.Take();
    EXPECT_EQ(recs.find("outsider debug"), std::string::npos);
    EXPECT_NE(recs.find("[outsider info][TESTMOD][f:F,1][arbtest,"), std::string::npos);
    EXPECT_NE(recs.find(",-1]\n"), std::string::npos) << recs;
}

TEST_F(LogTest, NullArgumentsAreCountedNotWritten)
{
    arbtest::LogCapture log;
    const u32 before = g_sLogCB.uiInvalidParaCnt;
    // A null file or function name adds one to uiInvalidParaCnt per call and queues nothing.
    DF_LogText(DF_LOG_INFO, nullptr, 1, "F", "x");
    DF_LogText(DF_LOG_INFO, "f", 1, nullptr, "x");
    EXPECT_EQ(g_sLogCB.uiInvalidParaCnt, before + 2);
    EXPECT_EQ(Pending(), 0u);
}

struct LevelOptionCase {
    const char *value;
    u32 level;
};

TEST_F(LogTest, LevelOptionMatchesNamesExactly)
{
    // Level names must match exactly. Lowercase "warn" and "INFOX" leave the default of 1, while
    // DEBUG, WARN and NOTICE map to 0, 2 and 4. Task 40 has no level set by hand.
    const LevelOptionCase cases[] = {{"WARN", 2}, {"warn", 1}, {"DEBUG", 0}, {"NOTICE", 4}, {"INFOX", 1}};
    for (const LevelOptionCase &c : cases) {
        SCOPED_TRACE(c.value);
        // Resetting the module and the option table first keeps one case's level from carrying
        // into the next.
        _LOG_ModuleReset();
        ASSERT_EQ(_BOOT_InitOptTable(), 0);
        (void)DF_SetLogFilePath("/tmp");
        (void)DF_SetLogFileName("x.log");
        ASSERT_EQ(_BOOT_SetOpt(BOOT_OPT_LOGLEVEL, const_cast<char *>(c.value)), 0);
        ASSERT_EQ(_LOG_ModuleInitPhase1(), 0);
        EXPECT_EQ(DF_GetLogLevel(40), static_cast<i32>(c.level));
    }
    (void)_BOOT_InitOptTable();
}

TEST_F(LogTest, OptionsOverrideApplicationSettings)
{
    ASSERT_EQ(_BOOT_InitOptTable(), 0);
    (void)DF_SetLogFilePath("/app/dir");
    (void)DF_SetLogFileName("app.log");
    (void)DF_SetLogWriteSyslog(1);
    char path[] = "/opt/dir";
    char sys[] = "0";
    char module[] = "OTHER";
    char screen[] = "0";
    char maxnum[] = "0";
    ASSERT_EQ(_BOOT_SetOpt(BOOT_OPT_LOGPATH, path), 0);
    ASSERT_EQ(_BOOT_SetOpt(BOOT_OPT_LOGSYSLOG, sys), 0);
    ASSERT_EQ(_BOOT_SetOpt(BOOT_OPT_MODULE, module), 0);
    ASSERT_EQ(_BOOT_SetOpt(BOOT_OPT_LOGSCREEN, screen), 0);
    ASSERT_EQ(_BOOT_SetOpt(BOOT_OPT_LOGMAXNUM, maxnum), 0);
    // Boot options win over the application's settings. The path is replaced while the file name
    // stays, syslog is turned off and the module is renamed; a maximum file count of 0 is ignored,
    // leaving 10.
    ASSERT_EQ(_LOG_ModuleInitPhase1(), 0);
    char full[512];
    ASSERT_EQ(LOG_GetLogFilePath(full, sizeof(full)), 0);
    EXPECT_STREQ(full, "/opt/dir/app.log");
    EXPECT_EQ(_LOG_GetLogSyslogStatus(), 0u);
    EXPECT_STREQ(DF_GetModuleName(), "OTHER");
    EXPECT_EQ(DF_GetMaxLogFileNum(), 10u); // 0 is ignored
    char tiny[8];
    // An 8-byte buffer cannot hold "/opt/dir/app.log", so the call fails with -1.
    EXPECT_EQ(LOG_GetLogFilePath(tiny, sizeof(tiny)), -1);
    (void)_BOOT_InitOptTable();
}

TEST_F(LogTest, WriteToFileDrainsBeforeKickOffOnly)
{
    arbtest::TempDir dir;
    ASSERT_EQ(_BOOT_InitOptTable(), 0);
    (void)DF_SetLogFilePath(dir.path().c_str());
    (void)DF_SetLogFileName("boot.log");
    ASSERT_EQ(_LOG_ModuleInitPhase1(), 0);
    DF_LogText(DF_LOG_NOTICE, "f", 1, "F", "first");
    ASSERT_EQ(_LOG_WriteToFile(), 0);
    EXPECT_NE(arbtest::ReadFile(dir.file("boot.log")).find("[first]"), std::string::npos);
    EXPECT_EQ(Pending(), 0u);

    // Once kick-off is marked done, _LOG_WriteToFile still returns 0 but no longer writes the ring
    // to the file. The flag goes back to DF_FLAG_INIT before the file is read.
    g_tProcessKickOFF.store(DF_FLAG_DONE);
    DF_LogText(DF_LOG_NOTICE, "f", 1, "F", "second");
    EXPECT_EQ(_LOG_WriteToFile(), 0);
    g_tProcessKickOFF.store(DF_FLAG_INIT);
    EXPECT_EQ(arbtest::ReadFile(dir.file("boot.log")).find("[second]"), std::string::npos);
}

TEST_F(LogTest, LogCallsBeforePhaseOneDoNothing)
{
    _LOG_ModuleReset();
    DF_LogText(DF_LOG_NOTICE, "f", 1, "F", "nobody listens");
    // Before phase one there is no ring buffer, so logging and writing to file do nothing.
    EXPECT_EQ(_LOG_GetCB()->pcBuffHead, nullptr);
    EXPECT_EQ(_LOG_WriteToFile(), 0);
}

} // namespace
