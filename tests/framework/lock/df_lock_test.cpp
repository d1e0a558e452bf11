/*
 * Tests the lock module: its table of lock control blocks, the per-task owner records that count
 * who holds each lock from which call-site position, the periodic hold check, and the "lock" debug
 * command. LockFixture saves and restores the table sizes, resets the debug commands and the
 * clock, and puts in a fake wall clock that the test steps through TM_TimeEvent. It sets the
 * calling thread's task id and starts a module of kLocks blocks with a counting dump pause. Tests
 * read the module's globals directly through the fixture's static helpers. The edge cases run as a
 * table, with a fresh module, an expected result, expected log texts and a state check for each
 * case.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/df_config.h"
#include "harness/log_capture.h"
#include "lock/df_lock.h"
#include "softdbg/df_softdbg.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"
#include "dbgcmd/df_dbgcmd_testing.h"
#include "lock/df_lock_testing.h"
#include "timer/df_timer_testing.h"

namespace {

// kTid is the main thread's task id; kOtherTid is a second task. Both are below kTasks.
constexpr u32 kTid = 33;
constexpr u32 kOtherTid = 34;
// Owner records per block cover task ids 0 to kTasks - 1, and task id kTasks itself is refused, as
// one edge case shows.
constexpr u32 kTasks = 40;
// The default block count. The "table full" case expects it in its log text as max lock 12.
constexpr u32 kLocks = 12;

// Two cases hand the system a held or foreign mutex on purpose, to show the call is refused;
// the thread checker reports that misuse itself, so they run in the other builds only.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadChecker = true;
#else
constexpr bool kThreadChecker = false;
#endif

// The clock is stepped by the tests through a fake wall clock. Only the test's main thread
// steps it.
u32 g_fakeNow = 0;
// Atomic because it is written from the dump and read by the test thread.
std::atomic<u32> g_pauses{0};

u32 FakeNow()
{
    return g_fakeNow;
}

void IgnoreTicks(u32)
{
}

// Used as the dump's pause: it counts requests for 100 ms and waits for nothing.
void CountPause(u32 ms)
{
    if (ms == 100) {
        ++g_pauses;
    }
}

void AdvanceTicks(u32 ticks)
{
    // The ticks are advanced in steps of at most 99, each moving the fake clock by step *
    // TM_MS_PER_TICK and running TM_TimeEvent once. For example, 250 ticks run as 99, 99 and 52.
    while (ticks > 0) {
        const u32 step = std::min(ticks, 99u); // below one second: no stall rule
        g_fakeNow += step * TM_MS_PER_TICK;
        TM_TimeEvent();
        ticks -= step;
    }
}

class LockFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedLocks_ = g_uiMaxLockNum;
        savedTasks_ = g_uiMaxTaskNum;
        _DBG_ResetCmdTable();
        _TM_ResetClockForTest();
        g_fakeNow = 5'000'000;
        // The fake clock is put in place first, and the clock is then started on it.
        _TM_SetClockHooksForTest(FakeNow, IgnoreTicks);
        _TM_ClockInit();
        AdvanceTicks(100); // a locked tick of 0 means "not held": start from a real tick
        // The previous task id is kept for TearDown, and every lock call on the main thread runs
        // as kTid.
        previousTid_ = _TSK_SetTaskID(kTid);
        StartModule(kLocks);
        (void)log_.Take();
    }

    void TearDown() override
    {
        // The module is released before the table sizes it was built with are restored.
        _LCK_ResetForTest();
        (void)_TSK_SetTaskID(previousTid_);
        g_uiMaxLockNum = savedLocks_;
        g_uiMaxTaskNum = savedTasks_;
        _DBG_ResetCmdTable();
        _TM_ResetClockForTest();
    }

    void StartModule(u32 locks)
    {
        // Any running module is released first, because LCK_ModuleInit refuses a second start.
        _LCK_ResetForTest();
        g_uiMaxLockNum = locks;
        g_uiMaxTaskNum = kTasks;
        ASSERT_EQ(LCK_ModuleInit(), DF_OK);
        g_pauses = 0;
        // A new module gets the counting pause, and the pause count restarts from 0.
        _LCK_SetDumpPauseForTest(CountPause);
    }

    // These helpers read a block's fields and its owner record for task tid straight from the
    // globals, each as one atomic load.
    static const LCK_OWNER_S &Owner(u32 lockId, u32 tid) { return g_pstLockCB[lockId].pstOwner[tid]; }
    static i32 Count(u32 lockId, u32 tid) { return Owner(lockId, tid).iTotalCount.load(); }
    static u32 Tick(u32 lockId, u32 tid) { return Owner(lockId, tid).uiLockedTick.load(); }
    static i32 Pos(u32 lockId, u32 tid, u32 pos) { return Owner(lockId, tid).aiPosition[pos].load(); }
    static i32 Total(u32 lockId) { return g_pstLockCB[lockId].iTotalCount.load(); }
    // A block counts as in use only while uiUsedFlag equals DF_FLAG_DONE.
    static bool Used(u32 lockId) { return g_pstLockCB[lockId].uiUsedFlag.load() == DF_FLAG_DONE; }

    // True when none of the owner's LCK_POSITION_NUM call-site counters is nonzero.
    static bool AllPositionsZero(u32 lockId, u32 tid)
    {
        for (u32 p = 0; p < LCK_POSITION_NUM; ++p) {
            if (Pos(lockId, tid, p) != 0) {
                return false;
            }
        }
        return true;
    }

    // Runs fn on another thread under task id tid and waits for it.
    static i32 OnOtherThread(u32 tid, const std::function<i32()> &fn)
    {
        i32 ret = 0;
        // The new thread sets its own task id. join finishes before ret is read, so the caller
        // sees fn's result.
        std::thread t([&] {
            (void)_TSK_SetTaskID(tid);
            ret = fn();
        });
        t.join();
        return ret;
    }

    // Take returns the records gathered since the previous Take, and the tests also call it just
    // to discard earlier output.
    arbtest::LogCapture log_;
    u32 savedLocks_ = 0;
    u32 savedTasks_ = 0;
    u32 previousTid_ = 0;
};

// These subclasses only group the tests by name; all of them share LockFixture's setup.
class LockTest : public LockFixture {};
class LockCheckTest : public LockFixture {};
class LockCommandTest : public LockFixture {};
class LockThreadedTest : public LockFixture {};

TEST_F(LockTest, FreshModuleHasEveryBlockFreeAndRegistersTheCommand)
{
    for (u32 i = 0; i < kLocks; ++i) {
        const LCK_CB_S &cb = g_pstLockCB[i];
        // Every block starts with its check flag set, free, with no creator or type and a zero
        // count, and with an owner array whose last record, for task kTasks - 1, is already marked
        // as updated.
        EXPECT_EQ(cb.uiCheckFlag.load(), LCK_CHECK_FLAG);
        EXPECT_EQ(cb.uiUsedFlag.load(), DF_FLAG_INIT);
        EXPECT_EQ(cb.uiCreateTid.load(), DF_INVALID_U32);
        EXPECT_EQ(cb.uiLockType.load(), LCK_TYPE_NONE);
        EXPECT_EQ(cb.iTotalCount.load(), 0);
        ASSERT_NE(cb.pstOwner, nullptr);
        EXPECT_EQ(cb.pstOwner[kTasks - 1].uiUpdateFlag.load(), DF_FLAG_DONE);
    }
    const DBG_CMD_ENTRY_S *cmd = _DBG_FindCmd("lock");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->uiTid, LCK_DBG_TID);
    EXPECT_EQ(cmd->pfnHandler, LCK_LockSoftdbg);

    EXPECT_EQ(LCK_ModuleInit(), DF_ERR); // a second start would lose every lock
}

TEST_F(LockTest, CreateFillsTheLowestFreeBlock)
{
    u32 m = 0xDEAD;
    u32 rw = 0xDEAD;
    ASSERT_EQ(DF_CreateMutex(&m), DF_OK);
    ASSERT_EQ(DF_CreateRWLock(&rw), DF_OK);
    // Ids are block indexes: the first two creates take blocks 0 and 1 whatever their types.
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(rw, 1u);
    EXPECT_TRUE(Used(0));
    EXPECT_EQ(g_pstLockCB[0].uiLockType.load(), LCK_TYPE_MUTEX);
    EXPECT_EQ(g_pstLockCB[1].uiLockType.load(), LCK_TYPE_RWLOCK);
    EXPECT_EQ(g_pstLockCB[1].uiCreateTid.load(), kTid);
}

// What must hold for each case, one fresh module per case.
struct EdgeCase {
    const char *name;
    std::function<i32()> act; // the scenario; returns the result of the call under test
    i32 expectRet;
    std::vector<std::string> expectLog; // texts the records of the scenario must contain
    std::function<void()> check;        // state afterwards
    bool systemMisuse = false;          // hands the system a held or foreign mutex
};

TEST_F(LockTest, EdgeCases)
{
    // id, other and spare are shared by every case lambda and set to 0 before each case.
    u32 id = 0;
    u32 other = 0;
    u32 spare = 0;
    const EdgeCase cases[] = {
        {"lock table full: the caller's variable is kept",
         [&] {
             for (u32 i = 0; i < kLocks; ++i) {
                 EXPECT_EQ(DF_CreateMutex(&other), DF_OK);
             }
             // 0xDEAD marks the variable, so the check can see that the failed create left it
             // untouched.
             id = 0xDEAD;
             return DF_CreateRWLock(&id);
         },
         DF_ERR, {"[INFO][do not have enough lock, max lock 12]"}, [&] { EXPECT_EQ(id, 0xDEADu); }},
        {"a deleted block is reused first, the lowest first",
         [&] {
             // Blocks 0 to 3 are taken, then 2 and 1 are freed. The next two creates then fill 1
             // and 2, lowest first.
             u32 ids[4] = {};
             for (u32 &v : ids) {
                 EXPECT_EQ(DF_CreateMutex(&v), DF_OK);
             }
             EXPECT_EQ(DF_DeleteMutex(&ids[2]), DF_OK);
             EXPECT_EQ(DF_DeleteMutex(&ids[1]), DF_OK);
             EXPECT_EQ(ids[1], 1u); // a delete leaves the variable as it was
             EXPECT_FALSE(Used(1));
             EXPECT_EQ(g_pstLockCB[1].uiLockType.load(), LCK_TYPE_NONE);
             EXPECT_EQ(DF_CreateRWLock(&id), DF_OK);
             return DF_CreateMutex(&other);
         },
         DF_OK, {}, [&] {
             EXPECT_EQ(id, 1u);
             EXPECT_EQ(other, 2u);
             EXPECT_EQ(g_pstLockCB[1].uiLockType.load(), LCK_TYPE_RWLOCK);
         }},
        {"read-write unlock by a task that does not hold it",
         [&] {
             EXPECT_EQ(DF_CreateRWLock(&id), DF_OK);
             EXPECT_EQ(DF_RWLockRDLock(&id, 1), DF_OK);
             (void)_TSK_SetTaskID(kOtherTid);
             const i32 ret = DF_RWLockUnLock(&id, 1);
             (void)_TSK_SetTaskID(kTid);
             return ret;
         },
         DF_ERR, {"[INFO][task 34 does not have lock 0]"}, [&] {
             EXPECT_EQ(Count(id, kTid), 1);
             EXPECT_EQ(Count(id, kOtherTid), 0);
             EXPECT_EQ(Total(id), 1);
             EXPECT_EQ(DF_RWLockUnLock(&id, 1), DF_OK);
         }},
        {"mutex unlock by a thread that does not hold it",
         [&] {
             EXPECT_EQ(DF_CreateMutex(&id), DF_OK);
             EXPECT_EQ(DF_MutexLock(&id, 3), DF_OK);
             // This unlock runs on another thread, so the system mutex refuses it with "Operation
             // not permitted". Neither task's counts change, and task 34's record is left marked
             // as updated.
             return OnOtherThread(kOtherTid, [&] { return DF_MutexUnLock(&id, 3); });
         },
         DF_ERR, {"[WARN][mutex Lock(0)(33) unlock at 3 failed Operation not permitted]"}, [&] {
             EXPECT_EQ(Count(id, kTid), 1);
             EXPECT_EQ(Count(id, kOtherTid), 0);
             EXPECT_EQ(Pos(id, kOtherTid, 3), 0);
             EXPECT_EQ(Owner(id, kOtherTid).uiUpdateFlag.load(), DF_FLAG_DONE);
             EXPECT_EQ(Total(id), 1);
             EXPECT_EQ(DF_MutexUnLock(&id, 3), DF_OK);
         },
         true},
        {"busy read-write lock is not deleted until unlocked",
         [&] {
             EXPECT_EQ(DF_CreateRWLock(&id), DF_OK);
             EXPECT_EQ(DF_RWLockWTLock(&id, 0), DF_OK);
             // A write-held read-write lock is refused by the module's own busy check, while a
             // held mutex is refused by the system with "Device or resource busy".
             return DF_DeleteRWLock(&id);
         },
         DF_ERR, {"[INFO][lock 0 is busy can not delete]"}, [&] {
             EXPECT_TRUE(Used(id));
             EXPECT_EQ(DF_RWLockUnLock(&id, 0), DF_OK);
             EXPECT_EQ(DF_DeleteRWLock(&id), DF_OK);
             EXPECT_FALSE(Used(id));
         }},
        {"held mutex is not deleted and stays usable",
         [&] {
             EXPECT_EQ(DF_CreateMutex(&id), DF_OK);
             EXPECT_EQ(DF_MutexLock(&id, 0), DF_OK);
             return DF_DeleteMutex(&id);
         },
         DF_ERR, {"[WARN][mutex LockID 0 delete failed Device or resource busy]"}, [&] {
             EXPECT_TRUE(Used(id));
             EXPECT_EQ(DF_MutexUnLock(&id, 0), DF_OK);
             EXPECT_EQ(DF_DeleteMutex(&id), DF_OK);
         },
         true},
        {"mutex id with a read-write call",
         [&] {
             EXPECT_EQ(DF_CreateMutex(&id), DF_OK);
             // The log names the block's type (0 for a mutex, 1 for read-write) and then the type
             // the call expected.
             return DF_RWLockRDLock(&id, 0);
         },
         DF_ERR, {"[INFO][Lock type 0, not match 1]", "[INFO][lock or tid invalid, tid=33]"},
         [&] { EXPECT_EQ(Count(id, kTid), 0); }},
        {"read-write id with a mutex delete",
         [&] {
             EXPECT_EQ(DF_CreateRWLock(&id), DF_OK);
             return DF_DeleteMutex(&id);
         },
         DF_ERR, {"[INFO][Lock type 1, not match 0]", "[INFO][lock or tid invalid, lockid=0, tid=33]"},
         [&] { EXPECT_TRUE(Used(id)); }},
        {"recursive mutex: count, held tick from the first lock",
         [&] {
             EXPECT_EQ(DF_CreateMutex(&id), DF_OK);
             // first is read just before the first lock. The locked tick keeps that value through
             // the recursive lock five ticks later and through the inner unlock, and drops to 0
             // only at the last unlock.
             const u32 first = DF_GetTick();
             EXPECT_EQ(DF_MutexLock(&id, 1), DF_OK);
             AdvanceTicks(5);
             EXPECT_EQ(DF_MutexLock(&id, 2), DF_OK);
             EXPECT_EQ(Count(id, kTid), 2);
             EXPECT_EQ(Total(id), 2);
             EXPECT_EQ(Tick(id, kTid), first);
             EXPECT_EQ(DF_MutexUnLock(&id, 2), DF_OK);
             EXPECT_EQ(Count(id, kTid), 1);
             EXPECT_EQ(Tick(id, kTid), first);
             return DF_MutexUnLock(&id, 1);
         },
         DF_OK, {}, [&] {
             EXPECT_EQ(Count(id, kTid), 0);
             EXPECT_EQ(Total(id), 0);
             EXPECT_EQ(Tick(id, kTid), 0u);
             EXPECT_TRUE(AllPositionsZero(id, kTid));
         }},
        {"positions count per call site and net only when they match",
         [&] {
             EXPECT_EQ(DF_CreateRWLock(&id), DF_OK);
             // Counting is per call site: locking at 1 and unlocking at 2 leaves +1 at 1 and -1 at
             // 2, while the owner's total count still nets to 0.
             EXPECT_EQ(DF_RWLockRDLock(&id, 1), DF_OK);
             EXPECT_EQ(DF_RWLockRDLock(&id, 15), DF_OK);
             EXPECT_EQ(Pos(id, kTid, 1), 1);
             EXPECT_EQ(Pos(id, kTid, 15), 1);
             EXPECT_EQ(DF_RWLockUnLock(&id, 15), DF_OK);
             return DF_RWLockUnLock(&id, 2);
         },
         DF_OK, {}, [&] {
             EXPECT_EQ(Pos(id, kTid, 1), 1);
             EXPECT_EQ(Pos(id, kTid, 2), -1);
             EXPECT_EQ(Pos(id, kTid, 15), 0);
             EXPECT_EQ(Count(id, kTid), 0);
         }},
        {"position 16 counts nothing and is noted at DEBUG",
         [&] {
             EXPECT_EQ(DF_CreateMutex(&id), DF_OK);
             // Positions 16 and 0xFFFFFFFF are only logged at DEBUG and no position counter moves,
             // yet the owner's lock count still goes up and down.
             EXPECT_EQ(DF_MutexLock(&id, 16), DF_OK);
             EXPECT_TRUE(AllPositionsZero(id, kTid));
             EXPECT_EQ(Count(id, kTid), 1);
             return DF_MutexUnLock(&id, 0xFFFFFFFFu);
         },
         DF_OK,
         {"[DEBUG][lock 0,task id 33 locked at position 16]",
          "[DEBUG][lock 0,task id 33 locked at position 4294967295]"},
         [&] {
             EXPECT_TRUE(AllPositionsZero(id, kTid));
             EXPECT_EQ(Count(id, kTid), 0);
         }},
        {"second write lock by the holder fails and counts nothing",
         [&] {
             EXPECT_EQ(DF_CreateRWLock(&id), DF_OK);
             EXPECT_EQ(DF_RWLockWTLock(&id, 2), DF_OK);
             // The second write lock by the same holder is refused by the system with "Resource
             // deadlock avoided". Count and position stay at 1, and the update flag returns to
             // done.
             return DF_RWLockWTLock(&id, 2);
         },
         DF_ERR, {"[WARN][rwlock Lock(0)(33) wtlock at 2 failed Resource deadlock avoided]"}, [&] {
             EXPECT_EQ(Count(id, kTid), 1);
             EXPECT_EQ(Pos(id, kTid, 2), 1);
             EXPECT_EQ(Owner(id, kTid).uiUpdateFlag.load(), DF_FLAG_DONE);
             EXPECT_EQ(DF_RWLockUnLock(&id, 2), DF_OK);
         }},
        {"lock id beyond the table", [&] { id = kLocks; return DF_MutexLock(&id, 0); }, DF_ERR,
         {"[INFO][LockID 12 invalid]", "[INFO][lock or tid invalid]"}, [] {}},
        {"lock id of a free block", [&] { id = 5; return DF_RWLockWTLock(&id, 0); }, DF_ERR,
         {"[INFO][LockID 5 not used]", "[INFO][lock or tid invalid, tid=33]"}, [] {}},
        {"thread without a task id cannot create",
         [&] { return OnOtherThread(DF_TID_NONE, [&] { return DF_CreateMutex(&spare); }); }, DF_ERR,
         {"[INFO][Tid 4294967295 is invalid ]"}, [&] { EXPECT_FALSE(Used(0)); }},
        {"task id above the owner records cannot lock",
         [&] {
             EXPECT_EQ(DF_CreateMutex(&id), DF_OK);
             // Task id kTasks is one past the last owner record, so the lock is refused for it.
             return OnOtherThread(kTasks, [&] { return DF_MutexLock(&id, 0); });
         },
         DF_ERR, {"[INFO][Tid 40 is invalid ]", "[INFO][lock or tid invalid]"}, [] {}},
        {"null mutex pointer", [] { return DF_MutexLock(nullptr, 0); }, DF_ERR,
         {"[INFO][ASSERTION FAILURE pstMutexLock is NULL.]"}, [] {}},
        {"null read-write pointer", [] { return DF_CreateRWLock(nullptr); }, DF_ERR,
         {"[INFO][ASSERTION FAILURE pstRwLock is NULL.]"}, [] {}},
        {"unknown read-write operation",
         [&] {
             EXPECT_EQ(DF_CreateRWLock(&id), DF_OK);
             // Operation value 2 is refused before any count changes.
             return __LCK_RWLock(&id, 0, 2);
         },
         DF_ERR, {"[INFO][Lock operation 2 invalid]"}, [&] { EXPECT_EQ(Count(id, kTid), 0); }},
        {"calls before the module starts",
         [&] {
             // The module is released inside the case, so every call meets a null table. The next
             // case starts a new one.
             _LCK_ResetForTest();
             id = 0;
             return DF_CreateMutex(&id);
         },
         DF_ERR, {"[INFO][ASSERTION FAILURE g_pstLockCB is NULL.]"}, [&] {
             EXPECT_EQ(DF_MutexLock(&id, 0), DF_ERR);
             EXPECT_EQ(DF_RWLockUnLock(&id, 0), DF_ERR);
         }},
    };
    for (const EdgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that give the system a held or foreign mutex are skipped under the thread checker;
        // the rest run in table order.
        if (c.systemMisuse && kThreadChecker) {
            continue;
        }
        // A fresh module for each case means block ids start from 0 again.
        StartModule(kLocks);
        id = other = spare = 0;
        (void)log_.Take();
        EXPECT_EQ(c.act(), c.expectRet);
        // Each expected text may appear anywhere in the case's records, in any order.
        const std::string records = log_.Take();
        for (const std::string &text : c.expectLog) {
            EXPECT_NE(records.find(text), std::string::npos) << "missing " << text << " in\n" << records;
        }
        c.check();
    }
}

TEST_F(LockTest, GuardsHoldForTheirScope)
{
    u32 m = 0;
    u32 rw = 0;
    ASSERT_EQ(DF_CreateMutex(&m), DF_OK);
    ASSERT_EQ(DF_CreateRWLock(&rw), DF_OK);
    {
        // Each guard locks in its constructor and unlocks when it leaves scope: g counts at
        // position 4, and r reads at position 5.
        LckGuard g(&m, 4);
        EXPECT_TRUE(g.Held());
        EXPECT_EQ(Pos(m, kTid, 4), 1);
        LckRWGuard r(&rw, 5, LCK_OP_READ);
        EXPECT_TRUE(r.Held());
        EXPECT_EQ(Count(rw, kTid), 1);
    }
    EXPECT_EQ(Count(m, kTid), 0);
    EXPECT_EQ(Count(rw, kTid), 0);
    EXPECT_TRUE(AllPositionsZero(m, kTid));
    {
        u32 wrongType = rw;
        // A read-write id given to the mutex guard fails the type check, so Held is false and the
        // destructor leaves the read-write count at 0.
        LckGuard g(&wrongType, 0);
        EXPECT_FALSE(g.Held());
    }
    EXPECT_EQ(Count(rw, kTid), 0);
}

TEST(LockStringTest, StringIsDigit)
{
    struct Case {
        const char *s;
        u32 len;
        i32 expect;
    };
    // A null string passes only with length 0. Length 3 on "12" reaches its NUL and fails. Signs,
    // blanks and dots are not digits.
    const Case cases[] = {
        {"0123456789", 10, DF_OK}, {"12a", 3, DF_ERR}, {"12a", 2, DF_OK}, {"", 0, DF_OK},
        {nullptr, 0, DF_OK},      {nullptr, 1, DF_ERR}, {"12", 3, DF_ERR}, {"-1", 2, DF_ERR},
        {" 1", 2, DF_ERR},        {"1.5", 3, DF_ERR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(__LCK_StringIsDigit(c.s, c.len), c.expect) << (c.s != nullptr ? c.s : "(null)") << " " << c.len;
    }
}

TEST_F(LockCheckTest, HoldIsReportedFromSixtyThousandTicks)
{
    u32 m = 0;
    u32 rw = 0;
    ASSERT_EQ(DF_CreateMutex(&m), DF_OK);
    ASSERT_EQ(DF_CreateRWLock(&rw), DF_OK);
    ASSERT_EQ(DF_MutexLock(&m, 0), DF_OK);
    // The mutex is taken 50 ticks before the read lock, so it crosses the report limit first.
    AdvanceTicks(50);
    ASSERT_EQ(DF_RWLockRDLock(&rw, 0), DF_OK);

    // After this step the mutex has been held 59999 ticks, one short of the limit, so nothing is
    // reported.
    AdvanceTicks(59999 - 50);
    (void)log_.Take();
    LCK_CheckLock();
    std::string records = log_.Take();
    EXPECT_NE(records.find("[DEBUG][start check LOCK 0]"), std::string::npos);
    EXPECT_EQ(records.find("too long"), std::string::npos) << records;

    // At 60000 ticks, shown as 600 seconds, lock 0 is reported. Lock 1, held 59950 ticks, is not.
    AdvanceTicks(1);
    LCK_CheckLock();
    records = log_.Take();
    EXPECT_NE(records.find("[ERROR][lock(0) locked 600 second too longcreate tid:(33), type:(0), owner tid:(33)]"),
              std::string::npos)
        << records;
    EXPECT_EQ(records.find("lock(1) locked"), std::string::npos);

    // Held on: reported at every sweep, with the time truncated to whole seconds.
    AdvanceTicks(199);
    LCK_CheckLock();
    records = log_.Take();
    EXPECT_NE(records.find("lock(0) locked 601 second too long"), std::string::npos) << records;
    EXPECT_NE(records.find("[ERROR][lock(1) locked 601 second too longcreate tid:(33), type:(1), owner tid:(33)]"),
              std::string::npos)
        << records;

    // Released: no longer reported.
    ASSERT_EQ(DF_MutexUnLock(&m, 0), DF_OK);
    ASSERT_EQ(DF_RWLockUnLock(&rw, 0), DF_OK);
    LCK_CheckLock();
    EXPECT_EQ(log_.Take().find("too long"), std::string::npos);
}

TEST_F(LockCheckTest, RecordsInsideALockCallOrAtTickZeroAreSkipped)
{
    u32 m = 0;
    ASSERT_EQ(DF_CreateMutex(&m), DF_OK);
    ASSERT_EQ(DF_MutexLock(&m, 0), DF_OK);
    AdvanceTicks(70000);
    auto &rec = g_pstLockCB[m].pstOwner[kTid];
    // A record not marked done counts as being inside a lock call, and the sweep skips it.
    rec.uiUpdateFlag.store(DF_FLAG_INIT);
    (void)log_.Take();
    LCK_CheckLock();
    EXPECT_EQ(log_.Take().find("too long"), std::string::npos);
    rec.uiUpdateFlag.store(DF_FLAG_DONE);
    // A locked tick of 0 also makes the sweep skip the record. The tick is put back afterwards so
    // the unlock finds the record as it was.
    const u32 tick = rec.uiLockedTick.exchange(0); // taken while the clock was not yet running
    LCK_CheckLock();
    EXPECT_EQ(log_.Take().find("too long"), std::string::npos);
    rec.uiLockedTick.store(tick);
    ASSERT_EQ(DF_MutexUnLock(&m, 0), DF_OK);
}

TEST_F(LockCheckTest, SweepVisitsFiftyBlocksPerCall)
{
    // 100 blocks with 61 in use, and only block 60 held until it reaches the limit.
    StartModule(100);
    u32 ids[61] = {};
    for (u32 &v : ids) {
        ASSERT_EQ(DF_CreateMutex(&v), DF_OK);
    }
    ASSERT_EQ(DF_MutexLock(&ids[60], 0), DF_OK);
    AdvanceTicks(60000);
    (void)log_.Take();

    LCK_CheckLock();
    // The first sweep checks blocks 0 to 49 and leaves the start index at 50. The second starts at
    // 50, reports lock 60 and wraps the index to 0.
    EXPECT_EQ(g_uiLockStartIndex, 50u);
    EXPECT_EQ(log_.Take().find("too long"), std::string::npos);

    LCK_CheckLock();
    EXPECT_EQ(g_uiLockStartIndex, 0u);
    std::string records = log_.Take();
    EXPECT_NE(records.find("[DEBUG][start check LOCK 50]"), std::string::npos);
    EXPECT_NE(records.find("lock(60) locked 600 second too long"), std::string::npos) << records;
    ASSERT_EQ(DF_MutexUnLock(&ids[60], 0), DF_OK);
}

struct CommandCase {
    const char *name;
    std::vector<const char *> words; // empty: no words
    // nullArgv passes a null argument vector while argc still counts the words.
    bool nullArgv;
    i32 expect;
    const char *expectLog;
};

TEST_F(LockCommandTest, ArgumentsAreCheckedAsTheTableSays)
{
    const CommandCase cases[] = {
        {"help", {"lock", "-h"}, false, DF_OK,
         "[INFO][lock usage: \n\tlock :print all lock infomation\n\tlock -h :print lock command help infomation]"},
        {"no argument vector", {"lock"}, true, DF_ERR, "[WARN][__DBG_LockSoftdbg parameter is invalid, argc = 1, argv = "},
        {"zero words", {}, false, DF_ERR, "[WARN][__DBG_LockSoftdbg parameter is invalid, argc = 0, argv = "},
        {"two words after lock", {"lock", "-h", "x"}, false, DF_ERR, "[WARN][Command ERROR.\nlock parameter is too more.]"},
        {"unknown option", {"lock", "-x"}, false, DF_ERR, "[WARN][Command ERROR.\ncommand parameter is invalid]"},
        {"a word that is no option", {"lock", "all"}, false, DF_ERR,
         "[WARN][Command ERROR.\ncommand parameter is invalid]"},
        {"help with an unknown option", {"lock", "-hx"}, false, DF_ERR,
         "[WARN][Command ERROR.\ncommand parameter is invalid]"},
    };
    const DBG_CMD_ENTRY_S *cmd = _DBG_FindCmd("lock");
    ASSERT_NE(cmd, nullptr);
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.name);
        // storage owns writable copies because the handler takes char **, and argv ends with a
        // null entry.
        std::vector<std::string> storage(c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (std::string &w : storage) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        (void)log_.Take();
        EXPECT_EQ(cmd->pfnHandler(static_cast<u32>(c.words.size()), c.nullArgv ? nullptr : argv.data()), c.expect);
        const std::string records = log_.Take();
        EXPECT_NE(records.find(c.expectLog), std::string::npos) << records;
        // Every case must refuse its arguments or print help without starting the dump.
        EXPECT_EQ(records.find("Start show lock"), std::string::npos);
    }
}

TEST_F(LockCommandTest, LockAloneDumpsTheTable)
{
    u32 m = 0;
    u32 rw = 0;
    u32 idle = 0;
    ASSERT_EQ(DF_CreateMutex(&m), DF_OK);
    ASSERT_EQ(DF_CreateRWLock(&rw), DF_OK);
    ASSERT_EQ(DF_CreateMutex(&idle), DF_OK);
    // m is locked twice at position 3 and once at 12, which gives the owner line "[3]:2 [12]:1"
    // and a total of 3.
    ASSERT_EQ(DF_MutexLock(&m, 3), DF_OK);
    ASSERT_EQ(DF_MutexLock(&m, 3), DF_OK);
    ASSERT_EQ(DF_MutexLock(&m, 12), DF_OK);
    const u32 lockedAt = DF_GetTick();
    AdvanceTicks(50);
    // In the dump, [locked tick] shows ticks held: 50 for m, and 0 for the read lock that task 34
    // takes just now.
    ASSERT_EQ(OnOtherThread(kOtherTid, [&] { return DF_RWLockRDLock(&rw, 0); }), DF_OK);
    // Clearing block 5's check flag makes the dump report it as invalid. The flag is restored
    // before the locks are released.
    g_pstLockCB[5].uiCheckFlag.store(0);
    (void)log_.Take();

    std::string word = "lock";
    char *argv[] = {word.data(), nullptr};
    EXPECT_EQ(_DBG_FindCmd("lock")->pfnHandler(1, argv), DF_OK);
    const std::string records = log_.Take();
    const u32 now = DF_GetTick();
    const std::vector<std::string> expected = {
        "[INFO][======Start show lock infomation===========]",
        "[INFO][LOCK [0000] info: [check flag]:0x12341234, [used flag]:0x02020202, [create task]:0033, "
        "[lock type]:0, [total count]:3]",
        "[INFO][     LOCK [0000] owner: [task]:0033, [update flag]:0x02020202, [total count]:3, [locked tick]:50, "
        "[cur tick]:" + std::to_string(now) + ", position: [3]:2 [12]:1]",
        "[INFO][LOCK [0001] info: [check flag]:0x12341234, [used flag]:0x02020202, [create task]:0033, "
        "[lock type]:1, [total count]:1]",
        "[INFO][     LOCK [0001] owner: [task]:0034, [update flag]:0x02020202, [total count]:1, [locked tick]:0, "
        "[cur tick]:" + std::to_string(now) + ", position: [0]:1]",
        "[INFO][LOCK [0002] info: [check flag]:0x12341234, [used flag]:0x02020202, [create task]:0033, "
        "[lock type]:0, [total count]:0]",
        "[ERROR][LOCK (0005) CB is invalid, checkflag=0]",
        "[INFO][======Show lock infomation end===========]",
    };
    size_t at = 0;
    for (const std::string &text : expected) {
        // Each text is searched for after the end of the previous match, so the dump's order is
        // checked as well.
        const size_t found = records.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing (in order) " << text << " in\n" << records;
        at = found + text.size();
    }
    EXPECT_EQ(records.find("LOCK [0002] owner"), std::string::npos) << records; // nothing counted, nothing shown
    EXPECT_EQ(records.find("LOCK [0003]"), std::string::npos);       // free blocks are not shown
    EXPECT_EQ(g_pauses.load(), 1u);                                  // before block 9 of 12
    EXPECT_EQ(lockedAt + 50, now);

    g_pstLockCB[5].uiCheckFlag.store(LCK_CHECK_FLAG);
    ASSERT_EQ(OnOtherThread(kOtherTid, [&] { return DF_RWLockUnLock(&rw, 0); }), DF_OK);
    // m is unlocked once for each position it was locked at, which empties every count.
    for (u32 pos : {12u, 3u, 3u}) {
        ASSERT_EQ(DF_MutexUnLock(&m, pos), DF_OK);
    }
}

// Many tasks take the same checked mutex (recursively) and read-write lock while the main thread
// steps the clock, runs the hold check and dumps the table. Afterwards every count is back to 0.
TEST_F(LockThreadedTest, ConcurrentHoldersLeaveConsistentBookkeeping)
{
    u32 m = 0;
    u32 rw = 0;
    ASSERT_EQ(DF_CreateMutex(&m), DF_OK);
    ASSERT_EQ(DF_CreateRWLock(&rw), DF_OK);

    // Six tasks use ids kTid to kTid + 5, and each uses its index t as its call-site position.
    constexpr u32 kThreads = 6;
    constexpr u32 kRounds = 1500;
    u64 guarded = 0;   // changed only under the mutex
    u64 rwGuarded = 0; // changed only under the write lock
    std::atomic<u32> failures{0};
    std::atomic<u32> finished{0};
    std::atomic<u64> writes{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const u32 tid = kTid + t;
            (void)_TSK_SetTaskID(tid);
            for (u32 r = 0; r < kRounds; ++r) {
                {
                    // An outer lock by guard at position t and an inner recursive lock at 15
                    // should give the owner a count of 2 with 1 at each position. The total must
                    // be at least 2.
                    LckGuard outer(&m, t);
                    if (!outer.Held() || DF_MutexLock(&m, 15) != DF_OK) {
                        ++failures;
                        break;
                    }
                    // guarded is a plain counter, so a final value of kThreads * kRounds shows
                    // that the mutex kept the increments apart.
                    ++guarded;
                    if (Count(m, tid) != 2 || Pos(m, tid, t) != 1 || Pos(m, tid, 15) != 1 || Total(m) < 2) {
                        ++failures;
                    }
                    if (DF_MutexUnLock(&m, 15) != DF_OK) {
                        ++failures;
                    }
                }
                // Every fourth round takes the write lock; the other rounds only read rwGuarded,
                // through a volatile copy.
                const bool write = r % 4 == 0;
                if (__LCK_RWLock(&rw, t, write ? LCK_OP_WRITE : LCK_OP_READ) != DF_OK) {
                    ++failures;
                    break;
                }
                if (write) {
                    ++rwGuarded;
                    ++writes;
                } else {
                    volatile u64 seen = rwGuarded;
                    (void)seen;
                }
                // While the lock is held, the owner record must count 1 and have a nonzero locked
                // tick, even as the main thread steps the clock.
                if (Count(rw, tid) != 1 || Tick(rw, tid) == 0) {
                    ++failures;
                }
                if (DF_RWLockUnLock(&rw, t) != DF_OK) {
                    ++failures;
                }
            }
            ++finished;
        });
    }
    // The main thread plays clock task and periodic check meanwhile (bounded in count).
    for (u32 pass = 0; pass < 200000 && finished.load() < kThreads; ++pass) {
        // One tick per pass, with a check every 64 passes and a dump every 2048. The 200000 bound
        // ends the loop even if the workers stall.
        AdvanceTicks(1);
        if (pass % 64 == 0) {
            LCK_CheckLock();
        }
        if (pass % 2048 == 0) {
            LCK_ShowLockInfo();
            (void)log_.Take();
        }
    }
    for (auto &th : threads) {
        th.join();
    }

    // Afterwards both locks must be back at zero in every total, count, tick and position, with
    // update flags at done, and both must delete.
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(guarded, u64{kThreads} * kRounds);
    EXPECT_EQ(rwGuarded, writes.load());
    for (u32 lockId : {m, rw}) {
        EXPECT_EQ(Total(lockId), 0) << lockId;
        for (u32 t = 0; t < kThreads; ++t) {
            const u32 tid = kTid + t;
            EXPECT_EQ(Count(lockId, tid), 0) << lockId << "/" << tid;
            EXPECT_EQ(Tick(lockId, tid), 0u) << lockId << "/" << tid;
            EXPECT_EQ(Owner(lockId, tid).uiUpdateFlag.load(), DF_FLAG_DONE);
            EXPECT_TRUE(AllPositionsZero(lockId, tid)) << lockId << "/" << tid;
        }
    }
    EXPECT_EQ(DF_DeleteRWLock(&rw), DF_OK);
    EXPECT_EQ(DF_DeleteMutex(&m), DF_OK);
}

} // namespace
