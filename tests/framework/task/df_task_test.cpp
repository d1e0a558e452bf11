// Task registry: module start, booking, the creation rules, the start gate, exit, scheduling,
// the dump and the "task" command.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "task_test_util.h"
#include "task/df_task_testing.h"

namespace {

using tasktest::Block;
using tasktest::IsFree;
using tasktest::kDeadline;

// Body that returns 0 at once. The tests use it where they only need an id taken.
i32 ReturnZero(void *)
{
    return 0;
}

i32 ReturnSeven(void *)
{
    return 7;
}

// Init hook that fails with code 5. In CreationRules the creation then returns -1, logs the code
// under the id it had picked (37), and leaves that id free for the next case.
i32 InitFails(u64)
{
    return 5;
}

// No test on this fixture calls tasktest::ReleaseBodies, so every body created here stays at the
// start gate and its id stays taken until the fixture ends.
class TaskTest : public tasktest::TaskModuleTest {};

TEST_F(TaskTest, ModuleStartLaysOutTheTableAndRefusesASecondStart)
{
    // Memory is 128 blocks of a fixed size. The loop below walks ids 1 through
    // DF_GetMaxTaskNum()-1; id 128 is refused as beyond the table elsewhere in this file.
    EXPECT_EQ(_TSK_GetTaskMemSize(), 128u * 184u);
    // Id 0 is skipped here because the main task holds it; it is checked on its own below.
    for (u32 tid = 1; tid < DF_GetMaxTaskNum(); ++tid) {
        const TSK_CB_S cb = Block(tid);
        SCOPED_TRACE(tid);
        EXPECT_EQ(cb.usState, TSK_STATE_FREE);
        EXPECT_STREQ(cb.szName, "No_NAME");
        EXPECT_EQ(cb.usBooked, tid < 32 || tid == DF_TID_APP_MODULE ? 1 : 0);
        EXPECT_EQ(cb.iMsgQueue, -1);
        EXPECT_EQ(g_puiTaskIDList[tid], tid);
        EXPECT_EQ(g_ptTid2Qid[tid], -1);
    }
    // The module start adopts the calling thread as task 0: its kernel thread id, its pthread
    // handle, type self and no entry function.
    const TSK_CB_S main = Block(DF_TID_MAIN);
    EXPECT_STREQ(main.szName, "MainTask");
    EXPECT_EQ(main.usState, TSK_STATE_USED);
    EXPECT_EQ(main.usBooked, 1);
    EXPECT_EQ(main.iOsPid, static_cast<i32>(gettid()));
    EXPECT_EQ(main.ulThreadId, static_cast<u64>(pthread_self()));
    EXPECT_EQ(main.uiType, TSK_TYPE_SELF);
    EXPECT_EQ(main.uiRunFlag, 1u);
    EXPECT_EQ(main.pfnFunc, nullptr);
    EXPECT_EQ(main.ulStackTop % static_cast<u64>(sysconf(_SC_PAGESIZE)), 0u);
    // The environment pointer rounded up to a page: on the stack at start, on the heap once
    // anything in the process has called setenv.
    const u64 page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    // Worked example with a 4096-byte page: environ at 0x7ffd1234 gives (0x7ffd1234 + 0xfff) /
    // 0x1000 * 0x1000 = 0x7ffd2000.
    EXPECT_EQ(main.ulStackTop, (reinterpret_cast<uintptr_t>(environ) + page - 1) / page * page);
    // The "task" debug command is registered at module start and is owned by DF_TID_TASK.
    EXPECT_NE(_DBG_FindCmd("task"), nullptr);
    EXPECT_EQ(_DBG_FindCmd("task")->uiTid, DF_TID_TASK);

    // A second init is refused with -1. The main block still carrying "MainTask" shows the table
    // was not laid out again.
    EXPECT_EQ(tasktest::StartUnder(DF_TID_TASK, _TSK_ModuleInit), -1);
    EXPECT_TRUE(log_.Contains(Rec("WARN", "Task module can not be reinitialized.")));
    EXPECT_STREQ(Block(DF_TID_MAIN).szName, "MainTask");

    // Block lookups reject an id equal to the table size and a null output pointer. Queue lookups
    // return -1 for id 0, which has no queue, and for an id past the end.
    TSK_CB_S copy{};
    EXPECT_EQ(_TSK_GetTCB(DF_GetMaxTaskNum(), &copy), -1);
    EXPECT_EQ(_TSK_GetTCB(0, nullptr), -1);
    EXPECT_EQ(_TSK_GetMsgQID(0), -1);
    EXPECT_EQ(_TSK_GetMsgQID(DF_GetMaxTaskNum()), -1);
}

// One DF_BookTaskID call: the id, the application flag, the expected return and the WARN text
// expected, if any.
struct BookCase {
    u32 tid;
    u32 isApp;
    i32 ret;
    const char *record; // WARN text, or null
};

TEST_F(TaskTest, BookingRules)
{
    // Takes id 33 so that the last case has a busy application id to be refused.
    ASSERT_EQ(DF_CreateSelfTask("busy", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 33);
    // Application ids (33..127) need isApp 1 and framework ids (below 32) need isApp 0; 31/app and
    // 32/framework are mismatches. 128 lies past the table. Busy ids 0 and 33 are refused whatever
    // the flag, while booking a free id twice succeeds.
    const BookCase cases[] = {
        {40, 1, 0, nullptr},
        {40, 1, 0, nullptr}, // booking a booked, free id again is fine
        {127, 1, 0, nullptr},
        {31, 0, 0, nullptr},
        {31, 1, -1, "Invalid taskid(31), app(1)!"},
        {128, 1, -1, "Invalid taskid(128), app(1)!"},
        {32, 0, -1, "Invalid taskid(32), app(0)!"},
        {0, 0, -1, "Can not book a busy taskcb(0)."},
        {33, 1, -1, "Can not book a busy taskcb(33)."},
    };
    for (const BookCase &c : cases) {
        SCOPED_TRACE(std::to_string(c.tid) + "/" + std::to_string(c.isApp));
        EXPECT_EQ(DF_BookTaskID(c.tid, c.isApp), c.ret);
        const std::string recs = log_.Take();
        if (c.record != nullptr) {
            EXPECT_NE(recs.find(Rec("WARN", c.record)), std::string::npos) << recs;
        }
    }
    EXPECT_EQ(Block(40).usBooked, 1);
    EXPECT_EQ(Block(127).usBooked, 1);
    // A booked id is only given to a caller that names it.
    ASSERT_EQ(DF_CreateSelfTask("next", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 34);
    // Naming the booked id 40 gets it even though it is booked.
    ASSERT_EQ(DF_CreateSelfTask("named", 40, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 40);
}

// The mask flag picks the one-byte CPU set or null, and maskLen is passed separately. This lets a
// length be given without a mask.
struct CreateCase {
    const char *what;
    u32 tid;
    u32 policy;
    i32 priority;
    u32 stack;
    bool mask;
    u32 maskLen;
    i32 (*init)(u64);
    i32 (*func)(void *);
    u32 isApp;
    i32 ret;
    const char *record; // start of the WARN text, or null
};

// Cases run in order against one table, bodies held at the gate, so every id stays taken and
// the ids handed out are exact.
TEST_F(TaskTest, CreationRules)
{
    // A one-byte CPU set with bit 0 set: CPU 0 only.
    static const u8 cpu0[1] = {0x01};
    // Successes keep their ids, so automatic ids climb 33, 34, 35, 36. "init returns 5" takes 37
    // and gives it back, and the next case gets 37. Limits shown: stack 32768..8388608 is
    // accepted, with one byte under or over refused. Policy 1 is refused for applications but
    // allowed for framework id 20, and policy 3 is refused. Priority -20 is accepted, while 20 and
    // -21 are refused. A mask of 33 bytes is refused.
    const CreateCase cases[] = {
        {"first application task", 0, 0, 0, 32768, false, 0, nullptr, ReturnZero, 1, 33, nullptr},
        {"second application task", 0, 0, 0, 204800, false, 0, nullptr, ReturnZero, 1, 34, nullptr},
        {"framework ids are all booked", 0, 0, 0, 204800, false, 0, nullptr, ReturnZero, 0, -1, "No free taskid(0)!"},
        {"real time for an application", 0, 1, 0, 204800, false, 0, nullptr, ReturnZero, 1, -1,
         "Invalid task parameters - uiTID 0, uiPolicy 1, sPriority 0, uiStackSize 204800, uiMasklen 0, pfnFunc 0x"},
        {"stack one byte short", 0, 0, 0, 32767, false, 0, nullptr, ReturnZero, 1, -1,
         "Invalid task parameters - uiTID 0, uiPolicy 0, sPriority 0, uiStackSize 32767,"},
        {"stack too big", 0, 0, 0, 8388609, false, 0, nullptr, ReturnZero, 1, -1, "Invalid task parameters"},
        {"largest stack", 0, 0, 0, 8388608, false, 0, nullptr, ReturnZero, 1, 35, nullptr},
        {"policy 3", 20, 3, 0, 204800, false, 0, nullptr, ReturnZero, 0, -1,
         "Invalid task parameters - uiTID 20, uiPolicy 3"},
        {"priority 20", 0, 0, 20, 204800, false, 0, nullptr, ReturnZero, 1, -1, "Invalid task parameters"},
        {"priority -21", 0, 0, -21, 204800, false, 0, nullptr, ReturnZero, 1, -1, "Invalid task parameters"},
        {"mask of 33 bytes", 0, 0, 0, 204800, true, 33, nullptr, ReturnZero, 1, -1, "Invalid task parameters"},
        {"mask length without a mask", 0, 0, 0, 204800, false, 99, nullptr, ReturnZero, 1, 36, nullptr},
        {"no function", 0, 0, 0, 204800, false, 0, nullptr, nullptr, 1, -1, "Invalid task parameters"},
        {"init returns 5", 0, 0, 0, 204800, false, 0, InitFails, ReturnZero, 1, -1,
         "Task(37) init func returned code(5)."},
        {"id of the cancelled creation is free again", 0, 0, 0, 204800, false, 0, nullptr, ReturnZero, 1, 37, nullptr},
        {"application module id by name", 32, 0, 0, 204800, false, 0, nullptr, ReturnZero, 1, 32, nullptr},
        {"booked framework id by name", 20, 1, -20, 204800, false, 0, nullptr, ReturnZero, 0, 20, nullptr},
        {"framework id by name, bound to CPU 0", 21, 0, 0, 204800, true, 1, nullptr, ReturnZero, 0, 21, nullptr},
        {"busy id by name", 33, 0, 0, 204800, false, 0, nullptr, ReturnZero, 1, -1, "No free taskid(33)!"},
        {"framework id for an application", 5, 0, 0, 204800, false, 0, nullptr, ReturnZero, 1, -1,
         "Invalid taskid(5)."},
        {"application id for the framework", 40, 0, 0, 204800, false, 0, nullptr, ReturnZero, 0, -1,
         "Invalid taskid(40)."},
        {"id beyond the table", 128, 0, 0, 204800, false, 0, nullptr, ReturnZero, 1, -1, "Invalid taskid(128)."},
    };
    for (const CreateCase &c : cases) {
        SCOPED_TRACE(c.what);
        // The case text doubles as the task name.
        const i32 ret = DF_CreateSelfTask(c.what, c.tid, c.policy, c.priority, c.stack, c.mask ? cpu0 : nullptr,
                                          c.maskLen, c.init, 0, c.func, nullptr, c.isApp);
        EXPECT_EQ(ret, c.ret);
        const std::string recs = log_.Take();
        if (c.record != nullptr) {
            EXPECT_NE(recs.find(std::string("[WARN][") + c.record), std::string::npos) << recs;
        }
        // A created task is used with run flag 1 but has not started, being held at the gate. Its
        // parent is main, its stack is at least the size asked for, and its thread exists.
        if (ret >= 0) {
            const TSK_CB_S cb = Block(static_cast<u32>(ret));
            EXPECT_EQ(cb.usState, TSK_STATE_USED);
            EXPECT_EQ(cb.uiRunFlag, 1u);
            EXPECT_EQ(cb.uiRunning, TSK_RUNNING_NOT_STARTED);
            EXPECT_EQ(cb.uiParentTid, DF_TID_MAIN);
            EXPECT_GE(cb.uiStackSize, c.stack);
            EXPECT_NE(cb.ulThreadId, 0u);
            // Names keep 15 characters: "first application task" is stored as "first applicati".
            EXPECT_EQ(std::string(cb.szName), std::string(c.what).substr(0, 15));
        }
    }
    // The one mask byte lands in byte 0 of the block's mask, and all later bytes stay zero.
    EXPECT_EQ(Block(21).aucCpuMask[0], 0x01);
    for (u32 i = 1; i < TSK_CPU_MASK_LEN; ++i) {
        EXPECT_EQ(Block(21).aucCpuMask[i], 0) << i;
    }
}

TEST_F(TaskTest, CallsBeforeTheModuleStartsAreRefused)
{
    // The reset needs every task thread ended first.
    EXPECT_TRUE(tasktest::AllTasksEnded());
    ASSERT_EQ(_TSK_ResetForTest(), 0);
    // Five calls fail after the reset, but only three of them leave the "not initialized" warning
    // counted below.
    EXPECT_EQ(DF_CreateSelfTask("x", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), -1);
    EXPECT_EQ(DF_CreateMsgTask("x", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, nullptr, 1), -1);
    EXPECT_EQ(DF_BookTaskID(40, 1), -1);
    TSK_CB_S cb{};
    EXPECT_EQ(_TSK_GetTCB(0, &cb), -1);
    EXPECT_EQ(_TSK_GetMsgQID(0), -1);
    const std::string recs = log_.Take();
    size_t count = 0;
    for (size_t at = recs.find("[WARN][Task module has not been initialized.]"); at != std::string::npos;
         at = recs.find("[WARN][Task module has not been initialized.]", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << recs;
    // The module is restarted and the application module id re-booked, giving back the state the
    // other tests start from.
    ASSERT_EQ(tasktest::StartUnder(DF_TID_TASK, _TSK_ModuleInit), 0);
    ASSERT_EQ(DF_BookTaskID(DF_TID_APP_MODULE, 1), 0);
}

// Handler that does nothing; a message task needs a non-null one.
void MsgHandler(DF_MSG_HEAD_S *, void *)
{
}

TEST_F(TaskTest, MessageTaskWithoutTheMessageModuleGivesItsIdBack)
{
    // Without the message module no queue can be made, so creation fails and id 33 is free again.
    EXPECT_EQ(DF_CreateMsgTask("msg", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, MsgHandler, 1), -1);
    EXPECT_TRUE(log_.Contains(Rec("WARN", "Can not create msg queue for task(33).")));
    EXPECT_TRUE(IsFree(33));
    // Policy 1 is refused by the parameter check first. The message-task record spells uPolicy and
    // uMasklen, unlike the self-task record, so the text is matched as written.
    EXPECT_EQ(DF_CreateMsgTask("msg", 0, 1, 0, 204800, nullptr, 0, nullptr, 0, MsgHandler, 1), -1);
    EXPECT_TRUE(log_.Contains("[WARN][Invalid task parameters - uiTID 0, uPolicy 1, sPriority 0, uiStackSize "
                              "204800, uMasklen 0, pfnFunc 0x"));
}

std::atomic<u32> g_initTid{DF_TID_NONE};
std::atomic<bool> g_initOnCreator{false};
pthread_t g_creator;

// Captures the task id seen inside init, and whether init ran on the creator's own thread with the
// argument 0x1234 passed to the creation.
i32 RecordInit(u64 arg)
{
    g_initTid = DF_GetTaskID();
    g_initOnCreator = pthread_equal(pthread_self(), g_creator) != 0 && arg == 0x1234;
    return 0;
}

TEST_F(TaskTest, InitRunsInTheCreatorUnderTheNewIdBeforeTheThreadStarts)
{
    g_creator = pthread_self();
    g_initTid = DF_TID_NONE;
    g_initOnCreator = false;
    ASSERT_EQ(DF_CreateSelfTask("init", 0, 0, 0, 204800, nullptr, 0, RecordInit, 0x1234, ReturnZero, nullptr, 1), 33);
    EXPECT_EQ(g_initTid.load(), 33u);
    EXPECT_TRUE(g_initOnCreator.load());
    EXPECT_EQ(DF_GetTaskID(), DF_TID_MAIN);
}

TEST_F(TaskTest, DumpNamesEveryFieldInOrder)
{
    DF_ShowTaskInfo(DF_TID_MAIN);
    const std::string rec = log_.Take();
    // The record shows fields in a fixed order over four lines. For main, entry is (nil),
    // parent-addr is 0x0 and msg-queue is -1; birth-time has millisecond precision after a comma.
    const std::regex shape(R"(\[DEBUG\]\[\n----Task 0:----\nname\(MainTask\) state\(0xb0b\) booked\(1\) )"
                           R"(os-pid\(\d+\) thread-id\(0x[0-9a-f]+\) type\(1\)\n)"
                           R"(policy\(0\) priority\(-?\d+\) stack-size\(0x[0-9a-f]+\) stack-top\(0x[0-9a-f]+\) )"
                           R"(entry\(\(nil\)\)\nparent-tid\(0\) birth-tick\(\d+\) )"
                           R"(birth-time\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\)\n)"
                           R"(parent-addr\(0x0\) msg-queue\(-1\)\]\[)");
    EXPECT_TRUE(std::regex_search(rec, shape)) << rec;
    // Free blocks are not dumped; every allocated one is.
    DF_ShowTaskInfo(40);
    EXPECT_EQ(log_.Take().find("----Task"), std::string::npos);
    ASSERT_EQ(DF_CreateSelfTask("dumped", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 33);
    (void)log_.Take();
    // An id equal to the table size dumps every allocated block: 0 and 33 appear, while free id 1
    // does not.
    DF_ShowTaskInfo(DF_GetMaxTaskNum());
    const std::string all = log_.Take();
    EXPECT_NE(all.find("----Task 0:----"), std::string::npos);
    EXPECT_NE(all.find("----Task 33:----\nname(dumped)"), std::string::npos) << all;
    EXPECT_EQ(all.find("----Task 1:----"), std::string::npos);
}

// One command line: its words, the expected return, the record level and the start of the reply
// text.
struct CmdCase {
    std::vector<std::string> words;
    i32 ret;
    const char *level;
    const char *reply;
};

TEST_F(TaskTest, TaskCommandRepliesAndErrors)
{
    ASSERT_EQ(DF_CreateSelfTask("shown", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 33);
    (void)log_.Take();
    // "-t 3" on an idle id replies at INFO but still returns 0. Malformed flags end in "invalid."
    // while surplus words end in "invalid!". A non-numeric or negative value is "invalid", and 128
    // or a number too large for any integer is "bigger then max tid".
    const CmdCase cases[] = {
        {{"task"}, 0, "DEBUG", "\n----Task 33:----\nname(shown)"},
        {{"task", "-h"}, 0, "INFO",
         "task usage: \n\ttask :print all time infomation\n\ttask -t tid :print task tid infomation\n\ttask -h "
         ":print task command help infomation]"},
        {{"task", "-t", "33"}, 0, "DEBUG", "\n----Task 33:----\nname(shown)"},
        {{"task", "-t", "3"}, 0, "INFO", "Command failed.\ntask 3 is idle!]"},
        {{"task", "-x"}, -1, "WARN", "Command ERROR.\ncommand parameter is invalid.]"},
        {{"task", "-t"}, -1, "WARN", "Command ERROR.\ncommand parameter is invalid.]"},
        {{"task", "-t", "3a"}, -1, "WARN", "Command ERROR.\n-t parameter is invalid.]"},
        {{"task", "-t", "-1"}, -1, "WARN", "Command ERROR.\n-t parameter is invalid.]"},
        {{"task", "-t", "128"}, -1, "WARN", "Command ERROR.\n-t parameter is bigger then max tid.]"},
        {{"task", "-t", "99999999999999999999999"}, -1, "WARN",
         "Command ERROR.\n-t parameter is bigger then max tid.]"},
        {{"task", "-h", "-t", "3"}, -1, "WARN", "Command ERROR.\ncommand parameter is invalid!]"},
        {{"task", "-t", "3", "extra"}, -1, "WARN", "Command ERROR.\ncommand parameter is invalid!]"},
        {{"task", "-h", "-h"}, -1, "WARN", "Command ERROR.\ncommand parameter is invalid!]"},
    };
    for (const CmdCase &c : cases) {
        // The words are copied because argv needs writable char pointers. The null terminator
        // follows argv convention and is not counted in argc.
        std::vector<std::string> storage = c.words;
        std::vector<char *> argv;
        for (std::string &w : storage) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(_TSK_TaskSoftdbg(static_cast<u32>(storage.size()), argv.data()), c.ret);
        const std::string recs = log_.Take();
        EXPECT_NE(recs.find(std::string("[") + c.level + "][" + c.reply), std::string::npos) << recs;
    }
    // A null argv is refused even with a count of one.
    EXPECT_EQ(_TSK_TaskSoftdbg(1, nullptr), -1);
    EXPECT_TRUE(log_.Contains(Rec("WARN", "Command ERROR.\ncommand parameter is invalid.")));
}

// Threads run concurrently from here on.
class TaskThreaded : public tasktest::TaskModuleTest {};

// Counts bodies that actually ran.
std::atomic<u32> g_bodyRuns{0};

i32 CountRun(void *)
{
    g_bodyRuns.fetch_add(1);
    return 0;
}

TEST_F(TaskThreaded, NoBodyRunsBeforeTheKickOff)
{
    g_bodyRuns = 0;
    const u32 pollsBefore = _TSK_GetKickOffPolls();
    ASSERT_EQ(DF_CreateSelfTask("gated", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, CountRun, nullptr, 1), 33);
    ASSERT_EQ(DF_CreateSelfTask("gated2", 20, 0, 0, 204800, nullptr, 0, nullptr, 0, CountRun, nullptr, 0), 20);
    // Both threads have reached the gate and looked at the flag a few times.
    ASSERT_TRUE(arbtest::WaitFor([&] { return _TSK_GetKickOffPolls() >= pollsBefore + 6; }, kDeadline));
    EXPECT_EQ(g_bodyRuns.load(), 0u);
    EXPECT_EQ(Block(33).uiRunning, TSK_RUNNING_NOT_STARTED);
    EXPECT_TRUE(log_.Contains(Rec("DEBUG", "Creating taskcb(33).")));

    // Once released, both bodies run and every thread ends.
    tasktest::ReleaseBodies();
    ASSERT_TRUE(arbtest::WaitFor([] { return g_bodyRuns.load() == 2; }, kDeadline));
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));

    // After the kick-off a new task runs without waiting at the gate.
    const u32 pollsAfter = _TSK_GetKickOffPolls();
    ASSERT_EQ(DF_CreateSelfTask("late", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, CountRun, nullptr, 1), 33);
    ASSERT_TRUE(arbtest::WaitFor([] { return g_bodyRuns.load() == 3; }, kDeadline));
    // A task created after the kick-off does not poll the flag at all.
    EXPECT_EQ(_TSK_GetKickOffPolls(), pollsAfter);
}

TEST_F(TaskThreaded, ReturningBodyLogsItsExitAndFreesItsIdKeepingTheBooking)
{
    ASSERT_EQ(DF_BookTaskID(40, 1), 0);
    // Booked id 40 gets a body exiting with 7, and auto id 33 one exiting with 0.
    ASSERT_EQ(DF_CreateSelfTask("seven", 40, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnSeven, nullptr, 1), 40);
    ASSERT_EQ(DF_CreateSelfTask("zero", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 33);
    tasktest::ReleaseBodies();
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));

    char exited[128];
    // The record prints the body's address with %p, so the expected text is built at run time.
    std::snprintf(exited, sizeof(exited), "A self-processing task exited(40, %p) with code 7.",
                  reinterpret_cast<void *>(ReturnSeven));
    const std::string recs = log_.Take();
    EXPECT_NE(recs.find(Rec("DEBUG", exited)), std::string::npos) << recs;
    EXPECT_NE(recs.find(Rec("DEBUG", "Freeing taskcb(40).")), std::string::npos);
    EXPECT_EQ(recs.find("[WARN]"), std::string::npos) << recs;
    for (u32 tid : {40u, 33u}) {
        const TSK_CB_S cb = Block(tid);
        SCOPED_TRACE(tid);
        EXPECT_EQ(cb.usState, TSK_STATE_FREE);
        EXPECT_STREQ(cb.szName, "No_NAME");
        // Freeing resets name, function and queue, but the booking survives: 40 stays booked and
        // 33 was never booked.
        EXPECT_EQ(cb.usBooked, tid == 40 ? 1 : 0);
        EXPECT_EQ(cb.pfnFunc, nullptr);
        EXPECT_EQ(cb.iMsgQueue, -1);
    }
    // Both ids can be taken again; the booked one still only by name.
    ASSERT_EQ(DF_CreateSelfTask("again", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 33);
    ASSERT_EQ(DF_CreateSelfTask("again", 0, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 34);
    ASSERT_EQ(DF_CreateSelfTask("again", 40, 0, 0, 204800, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1), 40);
}

// What a body sees of its own scheduling and of its block.
struct SchedSeen {
    // Defaults no real read produces: nice 99 lies outside -20..19. The done flag is stored with
    // release and read with acquire, so the other fields are complete once it is seen.
    std::atomic<bool> done{false};
    int policy = -1;
    int rtPriority = -1;
    int nice = 99;
    TSK_CB_S block{};
};

i32 ObserveSched(void *arg)
{
    auto *seen = static_cast<SchedSeen *>(arg);
    sched_param sp{};
    (void)pthread_getschedparam(pthread_self(), &seen->policy, &sp);
    seen->rtPriority = sp.sched_priority;
    // getpriority on the thread's kernel id reads this thread's nice value, not the process's.
    seen->nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    (void)_TSK_GetTCB(DF_GetTaskID(), &seen->block);
    seen->done.store(true, std::memory_order_release);
    return 0;
}

// Whether this process may make a thread real time, or give it a nice value of -20: probed on a
// thread of its own that ends at once.
bool MayRaise(bool realTime)
{
    bool ok = false;
    // Probing on a throw-away thread leaves the test thread's own scheduling untouched.
    std::thread probe([&] {
        if (realTime) {
            sched_param sp{};
            sp.sched_priority = 40;
            ok = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
        } else {
            ok = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) == 0;
        }
    });
    probe.join();
    return ok;
}

TEST_F(TaskThreaded, PriorityMapsToRealTimePriorityOrNiceValue)
{
    // Bodies are released first so each one runs as soon as it is created.
    tasktest::ReleaseBodies();
    struct Case {
        u32 policy;
        int osPolicy;
        const char *refusal;
    };
    const Case cases[] = {
        {1, SCHED_FIFO, "Can not set scheduling parameters(1, -20) for task(20)!"},
        {0, SCHED_OTHER, "Can not set nice value(-20) for task(20)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        SchedSeen seen;
        ASSERT_EQ(DF_CreateSelfTask("sched", 20, c.policy, -20, 204800, nullptr, 0, nullptr, 0, ObserveSched, &seen,
                                    0),
                  20);
        ASSERT_TRUE(arbtest::WaitFor([&] { return seen.done.load(std::memory_order_acquire); }, kDeadline));
        ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
        const std::string recs = log_.Take();
        // Permission is probed after the task ran. When it is allowed, task priority -20 shows up
        // as FIFO priority 40 under policy 1, or as nice -20 under policy 0.
        if (MayRaise(c.policy == 1)) {
            EXPECT_EQ(recs.find(c.refusal), std::string::npos) << recs;
            EXPECT_EQ(seen.policy, c.osPolicy);
            if (c.policy == 1) {
                EXPECT_EQ(seen.rtPriority, 40);
            } else {
                EXPECT_EQ(seen.nice, -20);
            }
            EXPECT_EQ(seen.block.uiPolicy, c.policy);
            EXPECT_EQ(seen.block.sPriority, -20);
        } else {
            // Without the right to raise priority the thread keeps what it has: the refusal names
            // the requested values, and the block records what the system reports.
            EXPECT_NE(recs.find(Rec("WARN", c.refusal)), std::string::npos) << recs;
            EXPECT_EQ(seen.block.uiPolicy, 0u);
            EXPECT_EQ(seen.block.sPriority, seen.nice);
        }
    }
}

// -1 means the body has not run yet; 1 means it was bound to exactly CPU 0; 0 means anything else.
std::atomic<int> g_cpuSeen{-1};

i32 ObserveCpus(void *)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        g_cpuSeen = CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set) ? 1 : 0;
    }
    return 0;
}

TEST_F(TaskThreaded, CpuSetBindsTheThread)
{
    tasktest::ReleaseBodies();
    g_cpuSeen = -1;
    const u8 cpu0[1] = {0x01};
    ASSERT_EQ(DF_CreateSelfTask("bound", 0, 0, 0, 204800, cpu0, 1, nullptr, 0, ObserveCpus, nullptr, 1), 33);
    ASSERT_TRUE(arbtest::WaitFor([] { return g_cpuSeen.load() != -1; }, kDeadline));
    EXPECT_EQ(g_cpuSeen.load(), 1);
}

// Concurrent creators never get the same id, and every id comes back.
TEST_F(TaskThreaded, ConcurrentCreatorsGetDistinctIds)
{
    // Four threads each create eight tasks at once, with a 64 KiB stack.
    constexpr u32 kCreators = 4;
    constexpr u32 kEach = 8;
    std::vector<i32> ids[kCreators];
    std::vector<std::thread> creators;
    for (u32 i = 0; i < kCreators; ++i) {
        creators.emplace_back([i, &ids] {
            (void)_TSK_SetTaskID(DF_TID_APP_MODULE);
            for (u32 n = 0; n < kEach; ++n) {
                ids[i].push_back(
                    DF_CreateSelfTask("many", 0, 0, 0, 65536, nullptr, 0, nullptr, 0, ReturnZero, nullptr, 1));
            }
        });
    }
    for (std::thread &t : creators) {
        t.join();
    }
    std::vector<i32> all;
    for (const auto &v : ids) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), kCreators * kEach);
    for (u32 i = 0; i < all.size(); ++i) {
        // The sorted ids must be exactly 33..64: a duplicate, a gap, or a -1 from a failed
        // creation (which sorts first) breaks the sequence.
        EXPECT_EQ(all[i], static_cast<i32>(33 + i));
    }
    tasktest::ReleaseBodies();
    ASSERT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, kDeadline));
    // After release every body returned, and each of the 32 ids must be free again.
    for (i32 tid : all) {
        EXPECT_TRUE(IsFree(static_cast<u32>(tid))) << tid;
    }
}

} // namespace
