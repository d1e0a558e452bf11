// The log task, the ring drain and the "log" command.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../task/task_test_util.h"
#include "log/df_log_private.h"
#include "log/df_log_testing.h"
#include "logfile/df_logfile_private.h"
#include "logfile/df_logfile_testing.h"
#include "dbgcmd/df_dbgcmd_testing.h"
#include "lock/df_lock_testing.h"
#include "mem/df_memory_testing.h"
#include "task/df_task_testing.h"

namespace {

using namespace std::chrono_literals;
using tasktest::kDeadline;
using tasktest::StartUnder;

// Ring length given to DF_SetLogBuffLen by both the drain and task fixtures; with records of about
// 200 bytes, a few dozen of them cross its end.
constexpr u32 kSmallRing = 16384;
// Padding that makes a record about 200 bytes long, so a handful of them cross the ring's end.
const std::string kPad(120, 'p');

// Takes words by value so each string outlives the handler call; argv points into those strings
// and ends with a null entry that argc (words.size()) does not count.
i32 RunCommand(i32 (*handler)(u32, char **), std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    return handler(static_cast<u32>(words.size()), argv.data());
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Each search resumes one past the last hit, so overlapping matches count: "aa" is found twice
    // in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Numbers of the records "rec NNNN" in text, in file order; false if any line is not one whole
// record.
bool RecordNumbers(const std::string &text, std::vector<int> *numbers)
{
    // A whole line must be one NOTICE record whose message is "rec NNNN" plus padding, with
    // bracketed fields before and after it and nothing else on the line.
    static const std::regex line(R"(^\[[^\n]*\]\[NOTICE\]\[rec (\d{4}) p+\]\[[^\n]*\]$)");
    // Finds lines that mention a record at all; other lines, such as "[before the kick-off]", are
    // skipped rather than rejected.
    static const std::regex any(R"(\[rec (\d{4}) )");
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        // Text that does not end in a newline means the last record was cut short.
        if (end == std::string::npos) {
            return false; // a cut record
        }
        const std::string one = text.substr(start, end - start);
        std::smatch m;
        if (std::regex_search(one, m, any)) {
            // A line that mentions a record but is not exactly one record shows that bytes were
            // split or merged across a drain boundary.
            if (!std::regex_match(one, m, line)) {
                return false;
            }
            // m now holds the groups of the full-line match, so m[1] is the record's four digits.
            numbers->push_back(std::stoi(m[1]));
        }
        start = end + 1;
    }
    return true;
}

// Where the next record will start, as an offset into the ring.
u64 WriteOffset()
{
    pthread_mutex_lock(&g_tLogMutex);
    // Reads the write and head pointers under g_tLogMutex so both come from one consistent state.
    const u64 off = static_cast<u64>(g_sLogCB.pcWritePtr - g_sLogCB.pcBuffHead);
    pthread_mutex_unlock(&g_tLogMutex);
    return off;
}

u64 Pending()
{
    pthread_mutex_lock(&g_tLogMutex);
    const char *r = g_sLogCB.pcReadPtr;
    const char *w = g_sLogCB.pcWritePtr;
    // With no wrap, pending is write minus read. Otherwise it is the ring length minus the gap:
    // with a length of 16384, read at 16000 and write at 500, that gives 16384 - 15500 = 884,
    // which is 384 bytes to the end plus 500 from the head. Equal pointers count as empty.
    const u64 n = w >= r ? static_cast<u64>(w - r) : g_uiLogBuffLen - static_cast<u64>(r - w);
    pthread_mutex_unlock(&g_tLogMutex);
    return n;
}

// Writes record number n; true when it ran past the ring's end.
bool Emit(u32 n)
{
    // Wrapping is detected when the write offset after the record is smaller than before it.
    const u64 before = WriteOffset();
    DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "rec %04u %s", n, kPad.c_str());
    return WriteOffset() < before;
}

std::string ReadAll(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        // Stops at end of file or on any error. On the non-blocking pipe used below, an empty pipe
        // gives -1 and so returns whatever has been read so far.
        ssize_t got = read(fd, buf, sizeof(buf));
        if (got <= 0) {
            return text;
        }
        text.append(buf, static_cast<size_t>(got));
    }
}

// ---------------------------------------------------------------------------------------------
// The "log" command.

class LogCommandTest : public ::testing::Test {
protected:
    // Every command runs as DF_TID_SOFTDBG, and records captured before the test starts are
    // discarded, so each Take returns only the command's own output.
    void SetUp() override
    {
        BOOT_ResetConfig();
        log_.emplace(false);
        previousTid_ = _TSK_SetTaskID(DF_TID_SOFTDBG);
        (void)log_->Take();
    }
    void TearDown() override
    {
        // The capture is released before the task id is restored.
        log_.reset();
        (void)_TSK_SetTaskID(previousTid_);
        BOOT_ResetConfig();
    }
    std::string Command(std::vector<std::string> words, i32 *ret)
    {
        *ret = RunCommand(_LOG_LogSoftdbg, std::move(words));
        // Returns only the records the handler produced, because SetUp and every earlier call
        // already drained the capture.
        return log_->Take();
    }
    std::optional<arbtest::LogCapture> log_;
    u32 previousTid_ = 0;
};

// One table row: the command words, the expected return value, and a record expected anywhere in
// the output.
struct LogCmdCase {
    std::vector<std::string> words;
    i32 ret;
    const char *reply; // whole record message with its level, or null for no record
};

TEST_F(LogCommandTest, RepliesAndErrorsAreExact)
{
    // Rows run in order, and the last two depend on that: level 3 is set on tid 40 and then read
    // back as ERROR. Tid 7 is untouched, so it shows the default, INFO. Tids 128 and up are
    // refused, and a negative tid fails the digit check.
    const LogCmdCase cases[] = {
        {{"log"}, 0, nullptr},
        {{"log", "-h"}, 0,
         "[NOTICE][log usage: \n\tlog -t tid :print task tid log infomation\n\tlog -s level :set all CDF tids log "
         "level \n\t\tlog -s level -t tid :set task tid log level\n\t\tlevel :0=DEBUG, 1=INFO, 2=WARN, 3=ERROR, "
         "4=NOTICE\n\tlog -h :print log command help infomation]"},
        {{"log", "-h", "-t", "3"}, -1, "[WARN][Command ERROR.\n-h parameter is too more]"},
        {{"log", "-t", "3", "-h"}, -1, "[WARN][Command ERROR.\n-h parameter is too more]"},
        {{"log", "-t", "7"}, 0, "[NOTICE][task [7] log level is INFO]"},
        {{"log", "-t", "500"}, -1, "[WARN][Command ERROR.\n-t parameter is bigger then max tid]"},
        {{"log", "-t", "128"}, -1, "[WARN][Command ERROR.\n-t parameter is bigger then max tid]"},
        {{"log", "-t", "99999999999"}, -1, "[WARN][Command ERROR.\n-t parameter is bigger then max tid]"},
        {{"log", "-t", "1x"}, -1, "[WARN][Command ERROR.\n-t parameter is not digit]"},
        {{"log", "-t", "-1"}, -1, "[WARN][Command ERROR.\n-t parameter is not digit]"},
        {{"log", "-t"}, -1, "[WARN][Command ERROR.t parameter is empty]"},
        {{"log", "-t", ""}, -1, "[WARN][Command ERROR.t parameter is empty]"},
        {{"log", "-s", "two"}, -1, "[WARN][Command ERROR.\n-s parameter is not digit]"},
        {{"log", "-s"}, -1, "[WARN][Command ERROR.s parameter is empty]"},
        {{"log", "-s", "2", "-t", "x"}, -1, "[WARN][Command ERROR.\n-t parameter is not digit]"},
        {{"log", "-x"}, -1, "[WARN][Command ERROR.\nlog parameter is invalid]"},
        {{"log", "stray"}, -1, "[WARN][Command ERROR.\nlog parameter is invalid]"},
        {{"log", "-s", "3", "-t", "40"}, 0, "[NOTICE][set task [40] log level successful]"},
        {{"log", "-t", "40"}, 0, "[NOTICE][task [40] log level is ERROR]"},
    };
    for (const LogCmdCase &c : cases) {
        std::string joined;
        for (const std::string &w : c.words) {
            joined += w + " ";
        }
        // Labels any failure with the command line of the row being checked.
        SCOPED_TRACE(joined);
        // Starts at 99, a value no row expects, so a handler that never sets ret would fail the
        // check.
        i32 ret = 99;
        const std::string recs = Command(c.words, &ret);
        EXPECT_EQ(ret, c.ret);
        if (c.reply == nullptr) {
            EXPECT_TRUE(recs.empty()) << recs;
        } else {
            EXPECT_NE(recs.find(c.reply), std::string::npos) << recs;
        }
    }
    // A null argv with argc 2 must be refused and produce its own warning.
    EXPECT_EQ(_LOG_LogSoftdbg(2, nullptr), -1);
    EXPECT_NE(log_->Take().find("[WARN][__DBG_LogSoftdbg parameter is invalid, argv = (nil)]"), std::string::npos);
}

TEST_F(LogCommandTest, SetLevelChangesTheFrameworkTasksOnly)
{
    // Tid 0 is set to DEBUG first, so the check below can show the command leaves it alone.
    ASSERT_EQ(DF_SetLogLevel(0, DF_LOG_DEBUG), 0);
    (void)log_->Take();
    i32 ret = -1;
    const std::string recs = Command({"log", "-s", "2"}, &ret);
    EXPECT_EQ(ret, 0);
    for (u32 tid = 0; tid < DF_GetMaxTaskNum(); ++tid) {
        // Only tids 1 through 31 may move to WARN; every other tid must still read DEBUG.
        EXPECT_EQ(DF_GetLogLevel(tid), static_cast<i32>(tid >= 1 && tid <= 31 ? DF_LOG_WARN : DF_LOG_DEBUG)) << tid;
    }
    // One confirmation per changed tid, so exactly 31 of them.
    EXPECT_EQ(Count(recs, "log level be seted WARN]"), 31u) << recs;
    EXPECT_EQ(recs.find("[NOTICE][uiTid(0) log level"), std::string::npos);
    const size_t reply = recs.find("[NOTICE][set log level successful]");
    ASSERT_NE(reply, std::string::npos);
    // The overall reply must come after the confirmation for the last tid, 31.
    EXPECT_GT(reply, recs.rfind("[NOTICE][uiTid(31) log level be seted WARN]"));
}

TEST_F(LogCommandTest, RefusedLevelStillGetsTheSuccessReply)
{
    // 4294967298 would wrap to 2 if cut to 32 bits; it must be refused like any level above 4.
    for (const char *level : {"9", "4294967298"}) {
        SCOPED_TRACE(level);
        i32 ret = -1;
        const std::string recs = Command({"log", "-s", level, "-t", "40"}, &ret);
        // A refused level still returns 0 and the success reply, while the warning shows the tid
        // kept its INFO level.
        EXPECT_EQ(ret, 0);
        EXPECT_NE(recs.find("[WARN][DF_SetLogLevel parameter is invalid, uiTid = 40"), std::string::npos) << recs;
        EXPECT_NE(recs.find("[NOTICE][set task [40] log level successful]"), std::string::npos);
        EXPECT_EQ(DF_GetLogLevel(40), static_cast<i32>(DF_LOG_INFO));
    }
}

// ---------------------------------------------------------------------------------------------
// The drain, driven directly.

class LogDrainTest : public ::testing::Test {
protected:
    // Sets up only the first log phase, with a small ring, a file in a temp dir and syslog off,
    // all while running as the main task. No task is started, so each test drains the ring itself
    // through __LOG_WriteLog.
    void SetUp() override
    {
        BOOT_ResetConfig();
        _LOG_ModuleReset();
        ASSERT_EQ(DF_SetLogBuffLen(kSmallRing), 0);
        ASSERT_EQ(DF_SetLogFilePath(dir_.path().c_str()), 0);
        ASSERT_EQ(DF_SetLogFileName("drain.log"), 0);
        ASSERT_EQ(DF_SetLogWriteSyslog(0), 0);
        ASSERT_EQ(_BOOT_InitOptTable(), 0);
        previousTid_ = _TSK_SetTaskID(DF_TID_MAIN);
        ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase1), 0);
    }
    void TearDown() override
    {
        _LOG_ModuleReset();
        (void)_TSK_SetTaskID(previousTid_);
        BOOT_ResetConfig();
    }
    // Moves the ring's pointers to about offset bytes in, with nothing pending.
    void AdvanceTo(u64 offset)
    {
        // Filler records are drained into an anonymous memory file and thrown away, so only the
        // position of the pointers changes.
        const int sink = memfd_create("sink", MFD_CLOEXEC);
        ASSERT_GE(sink, 0);
        // The guard bounds the loop if a filler wraps the write offset back below the target.
        for (u32 guard = 0; WriteOffset() < offset && guard < 1000; ++guard) {
            DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "filler %s", kPad.c_str());
            __LOG_WriteLog(sink);
        }
        close(sink);
        // Read and write pointers now meet, so the records that follow start from an empty ring.
        ASSERT_EQ(Pending(), 0u);
    }
    arbtest::TempDir dir_;
    u32 previousTid_ = 0;
};

TEST_F(LogDrainTest, FailedWriteKeepsTheBytesForTheNextPass)
{
    // 1000 bytes from the end, 20 records of about 200 bytes must cross the ring's end.
    AdvanceTo(kSmallRing - 1000); // the records below wrap through the ring's end
    bool wrapped = false;
    for (u32 n = 0; n < 20; ++n) {
        wrapped = Emit(n) || wrapped;
    }
    ASSERT_TRUE(wrapped);
    const u64 pending = Pending();
    const u32 errors = g_sLogCB.uiWriteErrCnt;
    // An invalid descriptor makes the write fail; the error count rises by one and the read
    // pointer must not move.
    __LOG_WriteLog(-1);
    EXPECT_EQ(g_sLogCB.uiWriteErrCnt, errors + 1);
    EXPECT_EQ(Pending(), pending);

    const int fd = memfd_create("drain", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    __LOG_WriteLog(fd);
    EXPECT_EQ(Pending(), 0u);
    // The file offset is at the end after the drain, so the size is taken by seeking there and the
    // bytes are read back with pread from offset 0.
    std::string text(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    ASSERT_EQ(pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    close(fd);
    // Every byte pending before the failure, on both sides of the wrap, arrives in one later pass.
    EXPECT_EQ(text.size(), pending);
    std::vector<int> numbers;
    ASSERT_TRUE(RecordNumbers(text, &numbers)) << text;
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) {
        expected[static_cast<size_t>(i)] = i;
    }
    EXPECT_EQ(numbers, expected);
}

TEST_F(LogDrainTest, ShortWriteLeavesTheRestForTheNextPass)
{
    AdvanceTo(kSmallRing - 3000);
    bool wrapped = false;
    for (u32 n = 0; n < 50; ++n) {
        wrapped = Emit(n) || wrapped;
    }
    ASSERT_TRUE(wrapped);
    const u64 pending = Pending();
    // More than two pipe-fulls are pending, so the drain needs several passes.
    ASSERT_GT(pending, 8192u);

    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The pipe is shrunk so one pass can move only part of the data. The kernel may round the size
    // up, so it is read back and still checked to be smaller than what is pending.
    ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
    const int pipeSize = fcntl(fds[1], F_GETPIPE_SZ);
    ASSERT_LT(static_cast<u64>(pipeSize), pending);
    // With a non-blocking write end, a full pipe makes the write short instead of blocking the
    // drain.
    ASSERT_EQ(fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);

    std::string text;
    // Each pass writes what fits, and the reader then empties the pipe. Sixteen passes bound the
    // loop if the drain stops making progress.
    for (u32 pass = 0; pass < 16 && Pending() > 0; ++pass) {
        __LOG_WriteLog(fds[1]);
        text += ReadAll(fds[0]);
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(Pending(), 0u);
    // Concatenating the partial writes must give exactly the pending bytes, with no record
    // repeated or lost at the cut points.
    EXPECT_EQ(text.size(), pending);
    std::vector<int> numbers;
    ASSERT_TRUE(RecordNumbers(text, &numbers)) << text;
    ASSERT_EQ(numbers.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(numbers[static_cast<size_t>(i)], i);
    }
}

TEST_F(LogDrainTest, SynchronousDrainDoesNothingInSyslogMode)
{
    DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "kept in the ring");
    // With the syslog flag set, the synchronous drain returns 0 but writes nothing; the file must
    // still be missing afterwards.
    g_sLogCB.uiSyslogFlag = 1;
    EXPECT_EQ(_LOG_WriteToFile(), 0);
    g_sLogCB.uiSyslogFlag = 0;
    EXPECT_NE(access(dir_.file("drain.log").c_str(), F_OK), 0);
    // Once the flag is cleared, the record kept in the ring is written out.
    EXPECT_EQ(_LOG_WriteToFile(), 0);
    EXPECT_NE(arbtest::ReadFile(dir_.file("drain.log")).find("[kept in the ring]"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// LogTask itself, with the task registry beneath it.

class LogTaskThreaded : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        _DBG_ResetCmdTable();
        _LOG_ModuleReset();
        // Task bodies are held until ReleaseBodies, so after phase 2 the log task exists but has
        // not yet drained anything.
        tasktest::HoldBodies();
        // Clears the stop flag, which a previous test's TearDown may have left set.
        _LOG_SetLogTaskStopForTest(0);
        previousTid_ = _TSK_SetTaskID(DF_TID_MAIN);
    }

    // Starts the log's first phase and the modules beneath the task registry, as the boot does.
    void Start(u32 syslog, const std::string &path)
    {
        ASSERT_EQ(DF_SetLogBuffLen(kSmallRing), 0);
        ASSERT_EQ(DF_SetLogWTFileInterval(50), 0);
        ASSERT_EQ(DF_SetLogFilePath(path.c_str()), 0);
        ASSERT_EQ(DF_SetLogFileName("task.log"), 0);
        ASSERT_EQ(DF_SetLogWriteSyslog(syslog), 0);
        // The memory module's sizes come from the shared task-test values and must be set before
        // _BOOT_SetMemSysStaPtSize.
        ASSERT_EQ(DF_SetUserStaMemSize(tasktest::kStaSize), 0);
        ASSERT_EQ(DF_SetUserDlmMemSize(tasktest::kDlmSize), 0);
        _BOOT_SetMemSysStaPtSize();
        ASSERT_EQ(_BOOT_InitOptTable(), 0);
        ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase1), 0);
        ASSERT_EQ(StartUnder(DF_TID_LOCK, LCK_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_MEM, MEM_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_TASK, _TSK_ModuleInit), 0);
        // Stays false if any ASSERT above returns early, so TearDown resets only modules that may
        // have started.
        started_ = true;
    }

    void TearDown() override
    {
        // The stop flag is raised first so a running log task can end before the check that all
        // tasks are gone.
        _LOG_SetLogTaskStopForTest(1);
        EXPECT_TRUE(tasktest::AllTasksEnded());
        if (started_) {
            // Registry, memory and lock are reset in the reverse of their start order.
            EXPECT_EQ(_TSK_ResetForTest(), 0);
            _MEM_ResetForTest();
            _LCK_ResetForTest();
        }
        _LOG_SetLogTaskStopForTest(0);
        // Bodies are held again and the stop flag is cleared so the next test starts from the same
        // state as SetUp.
        tasktest::HoldBodies();
        _LOG_ModuleReset();
        _DBG_ResetCmdTable();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(previousTid_);
    }

    std::string File() const { return arbtest::ReadFile(dir_.file("task.log")); }

    arbtest::TempDir dir_;
    u32 previousTid_ = 0;
    bool started_ = false;
};

TEST_F(LogTaskThreaded, RecordsReachTheFileInOrderIncludingOnesThatWrapTheRing)
{
    Start(0, dir_.path());
    ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2), 0);
    // Phase 2 must have registered the log task under its fixed tid, and the "log" command must be
    // bound to that tid.
    const TSK_CB_S cb = tasktest::Block(DF_TID_LOG);
    EXPECT_STREQ(cb.szName, "LogTask");
    EXPECT_EQ(cb.usState, TSK_STATE_USED);
    EXPECT_EQ(cb.uiStackSize >= TSK_STACK_DEFAULT, true);
    ASSERT_NE(_DBG_FindCmd("log"), nullptr);
    EXPECT_EQ(_DBG_FindCmd("log")->uiTid, DF_TID_LOG);

    // Before the kick-off the task is held and main drains the ring itself.
    DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "before the kick-off");
    ASSERT_EQ(_LOG_WriteToFile(), 0);
    EXPECT_NE(File().find("[before the kick-off]"), std::string::npos);

    tasktest::ReleaseBodies();
    // 240 records of about 200 bytes is roughly 48 KiB through a 16 KiB ring, so it wraps at least
    // twice.
    constexpr u32 kBatches = 8;
    constexpr u32 kPerBatch = 30; // about 6 KiB, well inside the ring's room
    u32 wraps = 0;
    for (u32 b = 0; b < kBatches; ++b) {
        for (u32 r = 0; r < kPerBatch; ++r) {
            wraps += Emit(b * kPerBatch + r) ? 1 : 0;
        }
        char last[16];
        std::snprintf(last, sizeof(last), "rec %04u ", b * kPerBatch + kPerBatch - 1);
        // The next batch starts only once the task has written the current batch's last record,
        // which keeps the ring from filling.
        ASSERT_TRUE(arbtest::WaitFor([&] { return File().find(last) != std::string::npos; }, kDeadline)) << b;
    }
    EXPECT_GE(wraps, 2u);
    // Waiting per batch means no record was ever refused for lack of room.
    EXPECT_EQ(g_sLogCB.uiBuffFullCnt, 0u);
    std::vector<int> numbers;
    const std::string text = File();
    ASSERT_TRUE(RecordNumbers(text, &numbers)) << text;
    ASSERT_EQ(numbers.size(), kBatches * kPerBatch);
    for (u32 i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], static_cast<int>(i));
    }
    // The record drained by main before the kick-off must come before any record the task wrote.
    EXPECT_LT(text.find("[before the kick-off]"), text.find("rec 0000"));
    // After the kick-off the synchronous drain leaves the ring to the task.
    DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "after the kick-off");
    EXPECT_EQ(_LOG_WriteToFile(), 0);
    ASSERT_TRUE(arbtest::WaitFor([&] { return File().find("[after the kick-off]") != std::string::npos; }, kDeadline));
}

// The process stop writes out the ring while LogTask may be draining it too: every record must
// reach the file once, in order.
TEST_F(LogTaskThreaded, FlushBesideTheRunningTaskWritesEveryRecordOnce)
{
    Start(0, dir_.path());
    ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2), 0);
    tasktest::ReleaseBodies();
    constexpr u32 kRecords = 240;
    // Every third record triggers a flush while the released task may be draining the same ring at
    // the same time.
    for (u32 r = 0; r < kRecords; ++r) {
        (void)Emit(r);
        if (r % 3 == 2) {
            ASSERT_EQ(_LOG_FlushRing(1000), 0) << r;
        }
    }
    DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "last words");
    ASSERT_EQ(_LOG_FlushRing(1000), 0);
    // Written by the flush itself: no pass of the task is waited for.
    const std::string text = File();
    EXPECT_NE(text.find("[last words]"), std::string::npos);
    std::vector<int> numbers;
    ASSERT_TRUE(RecordNumbers(text, &numbers)) << text;
    ASSERT_EQ(numbers.size(), kRecords);
    for (u32 i = 0; i < numbers.size(); ++i) {
        EXPECT_EQ(numbers[i], static_cast<int>(i));
    }
    // A record written by both the flush and the task would show up twice.
    EXPECT_EQ(Count(text, "[last words]"), 1u);
}

TEST_F(LogTaskThreaded, SyslogModeEndsTheTaskAtOnceAndWritesNoFile)
{
    Start(1, dir_.path());
    ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2), 0);
    DF_LogText(DF_LOG_NOTICE, "t.cpp", 1, "T", "to the system log");
    EXPECT_EQ(_LOG_WriteToFile(), 0);
    tasktest::ReleaseBodies();
    // In syslog mode the released task ends by itself, leaving no live task.
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
    const TSK_CB_S cb = tasktest::Block(DF_TID_LOG);
    // The block is freed yet stays booked, and calling the task body directly still returns 0.
    EXPECT_EQ(cb.usState, TSK_STATE_FREE);
    EXPECT_EQ(cb.usBooked, 1);
    EXPECT_EQ(__LOG_LogSelfTask(), 0);
    // No log file was created, even after an explicit synchronous drain.
    EXPECT_NE(access(dir_.file("task.log").c_str(), F_OK), 0);
}

TEST_F(LogTaskThreaded, SecondStartFailsWhileTheTaskLives)
{
    Start(0, dir_.path());
    ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2), 0);
    // The failure message goes to stdout, so stdout is captured around the second start.
    testing::internal::CaptureStdout();
    const i32 ret = StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find("Failed to create log task!\n"), std::string::npos) << out;
}

TEST_F(LogTaskThreaded, OpenFailureIsCountedAndRetried)
{
    // The path is a directory that does not exist, so every attempt to open the log file fails.
    Start(0, dir_.file("missing"));
    ASSERT_EQ(StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2), 0);
    const u32 before = g_sLogCB.uiOpenErrCnt;
    testing::internal::CaptureStdout();
    tasktest::ReleaseBodies();
    const bool failed = arbtest::WaitFor(
        [&] { return __atomic_load_n(&g_sLogCB.uiOpenErrCnt, __ATOMIC_RELAXED) > before; }, kDeadline);
    // The task is stopped before any check, so it ends whether or not the open failure was seen.
    _LOG_SetLogTaskStopForTest(1);
    const bool ended = arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed);
    EXPECT_TRUE(ended);
    const std::string expected =
        "Failed to open file " + dir_.file("missing") + "/task.log(err No such file or directory).";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

} // namespace
