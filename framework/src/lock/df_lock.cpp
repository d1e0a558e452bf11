/*
 * Keeps a fixed table of lock blocks, each wrapping a recursive pthread mutex or a pthread
 * read-write lock. Callers hold only the block index that creation writes through their pointer.
 * Every block has one owner record per task id, which counts that task's holds and lock positions
 * and notes the tick of its first hold. The module must be started before any other call: it
 * builds the recursive attribute, then the table mutex from it, then the table, and registers the
 * "lock" debug command. Create, delete and the dump run under the table mutex; lock and unlock
 * take no table lock and validate the id, the task and the type on each call. The periodic check
 * reads a bounded slice of blocks per call and reports holds longer than LCK_HOLD_LIMIT_TICKS.
 */
#include "lock/df_lock.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <new>

#include "bounded_str.h"
#include "clock/df_clock.h"
#include "config/df_config.h"
#include "dbgcmd/df_dbgcmd.h"
#include "log/df_log.h"
#include "lvos.h"
#include "taskid/df_taskid.h"
#include "lock/df_lock_testing.h"

// Holds s_uiLockNum blocks, each with s_uiOwnerNum owner records indexed by task id. It is null
// until LCK_InitCB succeeds and again after FreeTable, which is why every public call checks it
// first.
LCK_CB_S *g_pstLockCB = nullptr;
// Where the next hold check resumes; touched by the periodic check alone.
u32 g_uiLockStartIndex = 0;
// The attribute is recursive. It is used both for the table mutex and for every mutex made by
// DF_CreateMutex, so it must be ready before either is initialised.
pthread_mutexattr_t g_tLockRecMutexAttr;
// Guards create, delete and the dump; recursive, made from g_tLockRecMutexAttr.
pthread_mutex_t g_tLockCBmutex;

namespace {

// The dump pauses before block i when i % 10 == 9, that is before blocks 9, 19, 29 and so on, each
// time for kDumpPauseMs.
constexpr u32 kDumpPauseEvery = 10;
constexpr u32 kDumpPauseMs = 100;
// The size of the text that lists one owner's nonzero position counters in the dump.
constexpr u32 kPositionTextLen = 1024;
constexpr u32 kErrTextLen = 128;

// Sizes captured at module start: the table and the owner records were allocated for them, so
// ids are checked against these even if a setting were changed later.
constinit u32 s_uiLockNum = 0;
constinit u32 s_uiOwnerNum = 0;
// Record which system objects exist, so that the test reset destroys only what was made.
// s_bStarted refuses a second module start.
constinit bool s_bAttrReady = false;
constinit bool s_bLckMutexReady = false;
constinit bool s_bStarted = false;
using DumpPausePf = void (*)(u32 ms);
// The test hook used in place of LVOS_msleep during the dump; null means the real sleep.
constinit DumpPausePf s_pfnDumpPause = nullptr;

constexpr const char *kMutexNull = "ASSERTION FAILURE pstMutexLock is NULL.";
constexpr const char *kRwNull = "ASSERTION FAILURE pstRwLock is NULL.";

// Thread-safe system error text.
class ErrText {
public:
    // buf_ is declared before text_, so it is zero-filled before strerror_r runs. text_ uses the
    // returned pointer, which is not always buf_. The object is a temporary inside each log call,
    // so the text lives until that call ends.
    explicit ErrText(int err) : text_(strerror_r(err, buf_, sizeof(buf_))) {}
    const char *c_str() const { return text_; }

private:
    char buf_[kErrTextLen]{};
    const char *text_;
};

// The result indexes the owner records, so every caller checks it against s_uiOwnerNum before use.
u32 LCK_TaskSelf(void)
{
    return DF_GetTaskID();
}

void LCK_MutexLock(void)
{
    (void)pthread_mutex_lock(&g_tLockCBmutex);
}

void LCK_MutexUnlock(void)
{
    (void)pthread_mutex_unlock(&g_tLockCBmutex);
}

// Locks the table mutex for one scope and unlocks it on every return path. Copying is deleted, so
// each lock gets exactly one unlock.
class TableGuard {
public:
    TableGuard() { LCK_MutexLock(); }
    ~TableGuard() { LCK_MutexUnlock(); }
    TableGuard(const TableGuard &) = delete;
    TableGuard &operator=(const TableGuard &) = delete;
};

// The checks every call makes before validation.
bool CallReady(const u32 *lock, const char *nullText)
{
    // A null table means the module has not been started or its start failed; the call then
    // returns DF_ERR after an INFO record.
    if (g_pstLockCB == nullptr) {
        DF_LOG(DF_LOG_INFO, "ASSERTION FAILURE g_pstLockCB is NULL.");
        return false;
    }
    if (lock == nullptr) {
        DF_LOG(DF_LOG_INFO, "%s", nullText);
        return false;
    }
    return true;
}

void ResetOwner(LCK_OWNER_S &rec)
{
    // The update flag is set to DF_FLAG_DONE so that the periodic check reads the record again.
    // With the counters and the tick at zero, it then counts as not held.
    rec.uiUpdateFlag.store(DF_FLAG_DONE, std::memory_order_relaxed);
    rec.iTotalCount.store(0, std::memory_order_relaxed);
    for (auto &pos : rec.aiPosition) {
        pos.store(0, std::memory_order_relaxed);
    }
    rec.uiLockedTick.store(0, std::memory_order_relaxed);
}

// Returns a block to the free state. A block without owner records means the table was
// corrupted: the process stops.
void LCK_InitOneLock(u32 lockId)
{
    LCK_CB_S &cb = g_pstLockCB[lockId];
    // The check flag marks the block as valid for the dump. DF_FLAG_INIT in the used flag is what
    // LCK_GetFreeLock looks for, and what makes the check and the dump skip the block.
    cb.uiCheckFlag.store(LCK_CHECK_FLAG, std::memory_order_relaxed);
    cb.uiCreateTid.store(DF_INVALID_U32, std::memory_order_relaxed);
    cb.uiLockType.store(LCK_TYPE_NONE, std::memory_order_relaxed);
    cb.iTotalCount.store(0, std::memory_order_relaxed);
    cb.uiUsedFlag.store(DF_FLAG_INIT, std::memory_order_release);
    // raise(SIGILL) normally ends the process; std::exit(-1) is reached only if a handler returns.
    if (cb.pstOwner == nullptr) {
        DF_LOG(DF_LOG_ERROR, "g_pstLockCB(%d).pstOwner is NULL, BUG().", static_cast<int>(lockId));
        (void)raise(SIGILL);
        std::exit(-1);
    }
    for (u32 tid = 0; tid < s_uiOwnerNum; ++tid) {
        ResetOwner(cb.pstOwner[tid]);
    }
}

// Freeing a block is the same work as first initialising it: the block goes back to the free state
// with all of its owner records cleared.
void LCK_ReleasLock(u32 lockId)
{
    LCK_InitOneLock(lockId);
}

i32 LCK_InitOneCB(u32 lockId)
{
    if (lockId >= s_uiLockNum) {
        DF_LOG(DF_LOG_ERROR, "LockID %u invalid", lockId);
        return DF_ERR;
    }
    LCK_CB_S &cb = g_pstLockCB[lockId];
    // The trailing () value-initialises the owner records, so their atomics start at zero before
    // LCK_InitOneLock sets the flags.
    cb.pstOwner = new (std::nothrow) LCK_OWNER_S[s_uiOwnerNum]();
    if (cb.pstOwner == nullptr) {
        DF_LOG(DF_LOG_ERROR, "malloc failed, size %u", static_cast<u32>(s_uiOwnerNum * sizeof(LCK_OWNER_S)));
        return DF_ERR;
    }
    LCK_InitOneLock(lockId);
    return DF_OK;
}

// Each block's owner array is deleted before the table itself. A block whose allocation failed
// keeps the null that new(nothrow) returned, and delete[] on null does nothing.
void FreeTable(void)
{
    if (g_pstLockCB == nullptr) {
        return;
    }
    for (u32 i = 0; i < s_uiLockNum; ++i) {
        delete[] g_pstLockCB[i].pstOwner;
    }
    delete[] g_pstLockCB;
    g_pstLockCB = nullptr;
}

i32 LCK_InitCB(void)
{
    // The sizes are read once here; the table and the owner arrays are allocated for exactly these
    // values.
    s_uiLockNum = DF_GetMaxLockNum();
    s_uiOwnerNum = DF_GetMaxTaskNum();
    g_pstLockCB = new (std::nothrow) LCK_CB_S[s_uiLockNum]();
    if (g_pstLockCB == nullptr) {
        DF_LOG(DF_LOG_ERROR, "malloc failed, size %u", static_cast<u32>(s_uiLockNum * sizeof(LCK_CB_S)));
        return DF_ERR;
    }
    // If any one block fails, the whole table is freed, so the module never starts with a partly
    // built table.
    for (u32 i = 0; i < s_uiLockNum; ++i) {
        if (LCK_InitOneCB(i) != DF_OK) {
            DF_LOG(DF_LOG_ERROR, "init one cb %u failed", i);
            FreeTable();
            return DF_ERR;
        }
    }
    return DF_OK;
}

i32 LCK_InitRecMutexAttr(void)
{
    int err = pthread_mutexattr_init(&g_tLockRecMutexAttr);
    if (err != 0) {
        DF_LOG(DF_LOG_ERROR, "init mutex attribute failed %s", ErrText(err).c_str());
        return DF_ERR;
    }
    // Recursive type: a task that holds one of these mutexes may lock it again, and each lock then
    // needs its own unlock before another task can take it.
    err = pthread_mutexattr_settype(&g_tLockRecMutexAttr, PTHREAD_MUTEX_RECURSIVE);
    if (err != 0) {
        DF_LOG(DF_LOG_ERROR, "set recursive mutex attribute failed %s", ErrText(err).c_str());
        (void)pthread_mutexattr_destroy(&g_tLockRecMutexAttr);
        return DF_ERR;
    }
    s_bAttrReady = true;
    return DF_OK;
}

i32 LCK_InitLckMutex(void)
{
    if (pthread_mutex_init(&g_tLockCBmutex, &g_tLockRecMutexAttr) != 0) {
        DF_LOG(DF_LOG_ERROR, "Init lock mutex failed");
        return DF_ERR;
    }
    s_bLckMutexReady = true;
    return DF_OK;
}

// The caller's task id is checked before the table mutex is taken. The search, the system
// initialisation and the publication all happen under the mutex, so two creators can never be
// given the same free block.
i32 CreateLock(u32 *lock, u32 type)
{
    if (!CallReady(lock, type == LCK_TYPE_MUTEX ? kMutexNull : kRwNull)) {
        return DF_ERR;
    }
    const u32 tid = LCK_TaskSelf();
    if (tid >= s_uiOwnerNum) {
        DF_LOG(DF_LOG_INFO, "Tid %u is invalid ", tid);
        return DF_ERR;
    }
    u32 lockId = 0;
    {
        TableGuard guard;
        lockId = LCK_GetFreeLock();
        // LCK_GetFreeLock returns s_uiLockNum when no block is free.
        if (lockId >= s_uiLockNum) {
            DF_LOG(DF_LOG_INFO, "do not have enough lock, max lock %u", s_uiLockNum);
            return DF_ERR;
        }
        LCK_CB_S &cb = g_pstLockCB[lockId];
        const int err = type == LCK_TYPE_MUTEX ? pthread_mutex_init(&cb.unLock.stMutex, &g_tLockRecMutexAttr)
                                               : pthread_rwlock_init(&cb.unLock.stRwLock, nullptr);
        // The used flag is still DF_FLAG_INIT here, so a failed initialisation leaves the block
        // free for the next creator.
        if (err != 0) {
            DF_LOG(DF_LOG_WARN, "init mutex error, %s", ErrText(err).c_str());
            return DF_ERR;
        }
        cb.uiCreateTid.store(tid, std::memory_order_relaxed);
        cb.uiLockType.store(type, std::memory_order_relaxed);
        // DF_FLAG_DONE is stored last, with release, so a reader that sees it with acquire also
        // sees the creator and the type. *lock is written only after the guard has released the
        // table mutex.
        cb.uiUsedFlag.store(DF_FLAG_DONE, std::memory_order_release);
    }
    *lock = lockId;
    return DF_OK;
}

// Positions below LCK_POSITION_NUM keep a per-slot balance of +1 per lock and -1 per unlock.
// Locking at 3 and unlocking at 5 leaves the dump showing [3]:1 [5]:-1. Larger positions are only
// logged at DEBUG level.
void NotePosition(LCK_OWNER_S &rec, u32 lockId, u32 tid, u32 position, i32 delta)
{
    if (position < LCK_POSITION_NUM) {
        (void)rec.aiPosition[position].fetch_add(delta, std::memory_order_relaxed);
    } else {
        DF_LOG(DF_LOG_DEBUG, "lock %u,task id %u locked at position %u", lockId, tid, position);
    }
}

// Bookkeeping after the system lock was taken.
void NoteLocked(LCK_CB_S &cb, LCK_OWNER_S &rec, u32 lockId, u32 tid, u32 position)
{
    // The tick is stored only when the task's count goes from 0 to 1, so nested locks keep the
    // time of the outermost hold.
    if (rec.iTotalCount.load(std::memory_order_relaxed) == 0) {
        rec.uiLockedTick.store(DF_GetTick(), std::memory_order_relaxed);
    }
    (void)cb.iTotalCount.fetch_add(1, std::memory_order_relaxed);
    (void)rec.iTotalCount.fetch_add(1, std::memory_order_relaxed);
    NotePosition(rec, lockId, tid, position, 1);
    rec.uiUpdateFlag.store(DF_FLAG_DONE, std::memory_order_relaxed);
}

// Bookkeeping after the system lock was released.
void NoteUnlocked(LCK_CB_S &cb, LCK_OWNER_S &rec, u32 lockId, u32 tid, u32 position)
{
    (void)cb.iTotalCount.fetch_sub(1, std::memory_order_relaxed);
    // fetch_sub returns the old value, so 1 means this unlock ended the task's last hold; clearing
    // the tick then makes the periodic check skip the record.
    if (rec.iTotalCount.fetch_sub(1, std::memory_order_relaxed) == 1) {
        rec.uiLockedTick.store(0, std::memory_order_relaxed);
    }
    NotePosition(rec, lockId, tid, position, -1);
    rec.uiUpdateFlag.store(DF_FLAG_DONE, std::memory_order_relaxed);
}

void DumpPause(void)
{
    if (s_pfnDumpPause != nullptr) {
        s_pfnDumpPause(kDumpPauseMs);
    } else {
        LVOS_msleep(kDumpPauseMs);
    }
}

// An owner is printed only if at least one position slot is nonzero, for example " [2]:1 [7]:2".
// When snprintf_s returns a negative value, the text keeps what was written so far. The printed
// locked tick is now minus the first-hold tick, that is, the elapsed ticks.
void ShowOwners(const LCK_CB_S &cb, u32 lockId, u32 now)
{
    for (u32 tid = 0; tid < s_uiOwnerNum; ++tid) {
        const LCK_OWNER_S &rec = cb.pstOwner[tid];
        char text[kPositionTextLen] = {};
        u32 used = 0;
        for (u32 pos = 0; pos < LCK_POSITION_NUM; ++pos) {
            const i32 count = rec.aiPosition[pos].load(std::memory_order_relaxed);
            if (count == 0) {
                continue;
            }
            const int n = snprintf_s(text + used, sizeof(text) - used, sizeof(text) - used - 1, " [%u]:%d", pos, count);
            if (n < 0) {
                break; // the text is cut at what fits
            }
            used += static_cast<u32>(n);
        }
        if (used == 0) {
            continue;
        }
        DF_LOG(DF_LOG_INFO,
               "     LOCK [%04u] owner: [task]:%04u, [update flag]:0x%08x, [total count]:%d, [locked tick]:%u, "
               "[cur tick]:%u, position:%s",
               lockId, tid, rec.uiUpdateFlag.load(std::memory_order_relaxed),
               rec.iTotalCount.load(std::memory_order_relaxed),
               now - rec.uiLockedTick.load(std::memory_order_relaxed), now, text);
    }
}

} // namespace

// A linear search for the first free block. It is called under the table mutex from CreateLock,
// and returns s_uiLockNum when every block is in use.
u32 LCK_GetFreeLock(void)
{
    for (u32 i = 0; i < s_uiLockNum; ++i) {
        if (g_pstLockCB[i].uiUsedFlag.load(std::memory_order_relaxed) == DF_FLAG_INIT) {
            return i;
        }
    }
    return s_uiLockNum;
}

// The id and the task are checked before the block is indexed. The acquire load of the used flag
// pairs with the release store in CreateLock, so the type compared next is the one written at
// creation.
i32 LCK_ChkLockAndTid(u32 lockId, u32 tid, u32 type)
{
    if (g_pstLockCB == nullptr) {
        DF_LOG(DF_LOG_INFO, "ASSERTION FAILURE g_pstLockCB is NULL.");
        return DF_ERR;
    }
    if (lockId >= s_uiLockNum) {
        DF_LOG(DF_LOG_INFO, "LockID %u invalid", lockId);
        return DF_ERR;
    }
    if (tid >= s_uiOwnerNum) {
        DF_LOG(DF_LOG_INFO, "Tid %u is invalid ", tid);
        return DF_ERR;
    }
    const LCK_CB_S &cb = g_pstLockCB[lockId];
    if (cb.uiUsedFlag.load(std::memory_order_acquire) == DF_FLAG_INIT) {
        DF_LOG(DF_LOG_INFO, "LockID %u not used", lockId);
        return DF_ERR;
    }
    const u32 actual = cb.uiLockType.load(std::memory_order_relaxed);
    if (actual != type) {
        DF_LOG(DF_LOG_INFO, "Lock type %d, not match %d", static_cast<int>(actual), static_cast<int>(type));
        return DF_ERR;
    }
    return DF_OK;
}

i32 DF_CreateMutex(u32 *lock)
{
    return CreateLock(lock, LCK_TYPE_MUTEX);
}

i32 DF_CreateRWLock(u32 *lock)
{
    return CreateLock(lock, LCK_TYPE_RWLOCK);
}

// The table mutex is held across the check, the destroy and the release, so no create or delete
// can interleave. Any task with a valid id may delete the mutex, not only its creator.
i32 DF_DeleteMutex(u32 *lock)
{
    if (!CallReady(lock, kMutexNull)) {
        return DF_ERR;
    }
    TableGuard guard;
    const u32 lockId = *lock;
    const u32 tid = LCK_TaskSelf();
    if (LCK_ChkLockAndTid(lockId, tid, LCK_TYPE_MUTEX) != DF_OK) {
        DF_LOG(DF_LOG_INFO, "lock or tid invalid, lockid=%u, tid=%u", lockId, tid);
        return DF_ERR;
    }
    // A held mutex cannot be destroyed (EBUSY); the block then stays in use.
    const int err = pthread_mutex_destroy(&g_pstLockCB[lockId].unLock.stMutex);
    if (err != 0) {
        DF_LOG(DF_LOG_WARN, "mutex LockID %u delete failed %s", lockId, ErrText(err).c_str());
        return DF_ERR;
    }
    LCK_ReleasLock(lockId);
    return DF_OK;
}

i32 DF_DeleteRWLock(u32 *lock)
{
    if (!CallReady(lock, kRwNull)) {
        return DF_ERR;
    }
    TableGuard guard;
    const u32 lockId = *lock;
    if (LCK_ChkLockAndTid(lockId, LCK_TaskSelf(), LCK_TYPE_RWLOCK) != DF_OK) {
        DF_LOG(DF_LOG_INFO, "lock or tid invalid");
        return DF_ERR;
    }
    LCK_CB_S &cb = g_pstLockCB[lockId];
    // Only holds counted by the bookkeeping are seen here. A lock that is held is refused before
    // pthread_rwlock_destroy is called on it.
    if (cb.iTotalCount.load(std::memory_order_relaxed) > 0) {
        DF_LOG(DF_LOG_INFO, "lock %u is busy can not delete", lockId);
        return DF_ERR;
    }
    const int err = pthread_rwlock_destroy(&cb.unLock.stRwLock);
    if (err != 0) {
        DF_LOG(DF_LOG_WARN, "rwlock LockID %u delete failed %s", lockId, ErrText(err).c_str());
        return DF_ERR;
    }
    LCK_ReleasLock(lockId);
    return DF_OK;
}

i32 DF_MutexLock(u32 *lock, u32 position)
{
    if (!CallReady(lock, kMutexNull)) {
        return DF_ERR;
    }
    const u32 lockId = *lock;
    const u32 tid = LCK_TaskSelf();
    if (LCK_ChkLockAndTid(lockId, tid, LCK_TYPE_MUTEX) != DF_OK) {
        DF_LOG(DF_LOG_INFO, "lock or tid invalid");
        return DF_ERR;
    }
    LCK_CB_S &cb = g_pstLockCB[lockId];
    LCK_OWNER_S &rec = cb.pstOwner[tid];
    // DF_FLAG_INIT marks the record as being updated, so the periodic check skips it while the
    // thread waits for the mutex. The flag goes back to DF_FLAG_DONE on failure, or after the
    // bookkeeping in NoteLocked.
    rec.uiUpdateFlag.store(DF_FLAG_INIT, std::memory_order_relaxed);
    const int err = pthread_mutex_lock(&cb.unLock.stMutex);
    if (err != 0) {
        rec.uiUpdateFlag.store(DF_FLAG_DONE, std::memory_order_relaxed);
        DF_LOG(DF_LOG_WARN, "mutex Lock(%u)(%u) lock at %u failed %s", lockId,
               cb.uiCreateTid.load(std::memory_order_relaxed), position, ErrText(err).c_str());
        return DF_ERR;
    }
    // The counters are updated only after the system lock is taken, so a lock call that fails
    // leaves no hold recorded.
    NoteLocked(cb, rec, lockId, tid, position);
    return DF_OK;
}

i32 DF_MutexUnLock(u32 *lock, u32 position)
{
    if (!CallReady(lock, kMutexNull)) {
        return DF_ERR;
    }
    const u32 lockId = *lock;
    const u32 tid = LCK_TaskSelf();
    if (LCK_ChkLockAndTid(lockId, tid, LCK_TYPE_MUTEX) != DF_OK) {
        DF_LOG(DF_LOG_INFO, "lock or tid invalid");
        return DF_ERR;
    }
    LCK_CB_S &cb = g_pstLockCB[lockId];
    LCK_OWNER_S &rec = cb.pstOwner[tid];
    rec.uiUpdateFlag.store(DF_FLAG_INIT, std::memory_order_relaxed);
    // A recursive mutex refuses an unlock by a thread that does not hold it (EPERM).
    const int err = pthread_mutex_unlock(&cb.unLock.stMutex);
    if (err != 0) {
        rec.uiUpdateFlag.store(DF_FLAG_DONE, std::memory_order_relaxed);
        DF_LOG(DF_LOG_WARN, "mutex Lock(%u)(%u) unlock at %u failed %s", lockId,
               cb.uiCreateTid.load(std::memory_order_relaxed), position, ErrText(err).c_str());
        return DF_ERR;
    }
    NoteUnlocked(cb, rec, lockId, tid, position);
    return DF_OK;
}

i32 __LCK_RWLock(u32 *lock, u32 position, i32 op)
{
    if (!CallReady(lock, kRwNull)) {
        return DF_ERR;
    }
    // Any op other than LCK_OP_READ or LCK_OP_WRITE is refused before the lock id is read.
    if (op != LCK_OP_READ && op != LCK_OP_WRITE) {
        DF_LOG(DF_LOG_INFO, "Lock operation %d invalid", op);
        return DF_ERR;
    }
    const u32 lockId = *lock;
    const u32 tid = LCK_TaskSelf();
    if (LCK_ChkLockAndTid(lockId, tid, LCK_TYPE_RWLOCK) != DF_OK) {
        DF_LOG(DF_LOG_INFO, "lock or tid invalid, tid=%u", tid);
        return DF_ERR;
    }
    LCK_CB_S &cb = g_pstLockCB[lockId];
    LCK_OWNER_S &rec = cb.pstOwner[tid];
    rec.uiUpdateFlag.store(DF_FLAG_INIT, std::memory_order_relaxed);
    const int err = op == LCK_OP_READ ? pthread_rwlock_rdlock(&cb.unLock.stRwLock)
                                      : pthread_rwlock_wrlock(&cb.unLock.stRwLock);
    if (err != 0) {
        rec.uiUpdateFlag.store(DF_FLAG_DONE, std::memory_order_relaxed);
        DF_LOG(DF_LOG_WARN, "rwlock Lock(%u)(%u) %s at %u failed %s", lockId,
               cb.uiCreateTid.load(std::memory_order_relaxed), op == LCK_OP_READ ? "rdlock" : "wtlock", position,
               ErrText(err).c_str());
        return DF_ERR;
    }
    NoteLocked(cb, rec, lockId, tid, position);
    return DF_OK;
}

i32 DF_RWLockRDLock(u32 *lock, u32 position)
{
    return __LCK_RWLock(lock, position, LCK_OP_READ);
}

i32 DF_RWLockWTLock(u32 *lock, u32 position)
{
    return __LCK_RWLock(lock, position, LCK_OP_WRITE);
}

i32 DF_RWLockUnLock(u32 *lock, u32 position)
{
    if (!CallReady(lock, kRwNull)) {
        return DF_ERR;
    }
    const u32 lockId = *lock;
    const u32 tid = LCK_TaskSelf();
    if (LCK_ChkLockAndTid(lockId, tid, LCK_TYPE_RWLOCK) != DF_OK) {
        DF_LOG(DF_LOG_INFO, "lock or tid invalid");
        return DF_ERR;
    }
    LCK_CB_S &cb = g_pstLockCB[lockId];
    LCK_OWNER_S &rec = cb.pstOwner[tid];
    // Unlocking a read-write lock the caller does not hold is undefined; refuse it here.
    if (rec.iTotalCount.load(std::memory_order_relaxed) <= 0) {
        DF_LOG(DF_LOG_INFO, "task %u does not have lock %u", tid, lockId);
        return DF_ERR;
    }
    rec.uiUpdateFlag.store(DF_FLAG_INIT, std::memory_order_relaxed);
    const int err = pthread_rwlock_unlock(&cb.unLock.stRwLock);
    if (err != 0) {
        rec.uiUpdateFlag.store(DF_FLAG_DONE, std::memory_order_relaxed);
        DF_LOG(DF_LOG_WARN, "rwlock Lock(%u)(%u) unlock at %u failed %s", lockId,
               cb.uiCreateTid.load(std::memory_order_relaxed), position, ErrText(err).c_str());
        return DF_ERR;
    }
    NoteUnlocked(cb, rec, lockId, tid, position);
    return DF_OK;
}

// The order is fixed: the table mutex is made from the attribute, and the table is built after
// both. The result of the debug-command registration is ignored, so a full debug table does not
// stop the module from starting.
i32 LCK_ModuleInit(void)
{
    if (s_bStarted) {
        DF_LOG(DF_LOG_ERROR, "lock module is already started");
        return DF_ERR;
    }
    if (LCK_InitRecMutexAttr() != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "init recursive mutex attribute failed");
        return DF_ERR;
    }
    if (LCK_InitLckMutex() != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "init lock mutex failed");
        return DF_ERR;
    }
    if (LCK_InitCB() != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "init lock cb failed");
        return DF_ERR;
    }
    (void)DF_RegDbgCallBack(LCK_DBG_TID, "lock", LCK_LockSoftdbg);
    s_bStarted = true;
    return DF_OK;
}

// Reads the table without the table mutex: it only reports, and a record inside a lock or
// unlock call (update flag DF_FLAG_INIT) is skipped.
void LCK_CheckLock(void)
{
    // Each call visits at most LCK_CHECK_BLOCKS_PER_CALL blocks, free ones included, and the next
    // call resumes where this one stopped. With 10 blocks and 4 per call, the calls visit 0-3,
    // 4-7, 8-9, and then start again at 0.
    DF_LOG(DF_LOG_DEBUG, "start check LOCK %u", g_uiLockStartIndex);
    if (g_pstLockCB == nullptr) {
        return;
    }
    const u32 now = DF_GetTick();
    u32 i = g_uiLockStartIndex;
    for (u32 visited = 0; i < s_uiLockNum && visited < LCK_CHECK_BLOCKS_PER_CALL; ++i, ++visited) {
        const LCK_CB_S &cb = g_pstLockCB[i];
        if (cb.uiUsedFlag.load(std::memory_order_acquire) != DF_FLAG_DONE) {
            continue;
        }
        for (u32 tid = 0; tid < s_uiOwnerNum; ++tid) {
            const LCK_OWNER_S &rec = cb.pstOwner[tid];
            const u32 lockedTick = rec.uiLockedTick.load(std::memory_order_relaxed);
            // Records in the middle of a lock or unlock call, records with no hold, and records
            // with a zero tick are skipped.
            if (rec.uiUpdateFlag.load(std::memory_order_relaxed) != DF_FLAG_DONE ||
                rec.iTotalCount.load(std::memory_order_relaxed) == 0 || lockedTick == 0) {
                continue;
            }
            // Unsigned subtraction keeps the result right across a tick wrap: lockedTick
            // 0xFFFFFFF0 and now 0x10 give 0x20.
            const u32 held = now - lockedTick;
            if (held > LCK_HOLD_LIMIT_TICKS) {
                // The held ticks are divided by ticks per second. With 10 ms ticks that is 1000 /
                // 10 = 100, so 6000 held ticks print as 60 seconds.
                DF_LOG(DF_LOG_ERROR,
                       "lock(%u) locked %u second too longcreate tid:(%u), type:(%u), owner tid:(%u)", i,
                       held / (1000 / TM_MS_PER_TICK), cb.uiCreateTid.load(std::memory_order_relaxed),
                       cb.uiLockType.load(std::memory_order_relaxed), tid);
            }
        }
    }
    g_uiLockStartIndex = i >= s_uiLockNum ? 0 : i;
}

// The table mutex is held for the whole dump, pauses included, so create and delete calls wait
// until the dump ends.
void LCK_ShowLockInfo(void)
{
    if (g_pstLockCB == nullptr) {
        DF_LOG(DF_LOG_INFO, "ASSERTION FAILURE g_pstLockCB is NULL.");
        return;
    }
    TableGuard guard;
    const u32 now = DF_GetTick();
    DF_LOG(DF_LOG_INFO, "======Start show lock infomation===========");
    for (u32 i = 0; i < s_uiLockNum; ++i) {
        if (i % kDumpPauseEvery == kDumpPauseEvery - 1) {
            DumpPause();
        }
        const LCK_CB_S &cb = g_pstLockCB[i];
        const u32 checkFlag = cb.uiCheckFlag.load(std::memory_order_relaxed);
        // A block whose check flag is not LCK_CHECK_FLAG is reported as invalid and skipped,
        // without reading its owner records.
        if (checkFlag != LCK_CHECK_FLAG) {
            DF_LOG(DF_LOG_ERROR, "LOCK (%04u) CB is invalid, checkflag=%u", i, checkFlag);
            continue;
        }
        const u32 usedFlag = cb.uiUsedFlag.load(std::memory_order_acquire);
        if (usedFlag != DF_FLAG_DONE) {
            continue;
        }
        DF_LOG(DF_LOG_INFO,
               "LOCK [%04u] info: [check flag]:0x%08x, [used flag]:0x%08x, [create task]:%04u, [lock type]:%u, "
               "[total count]:%d",
               i, checkFlag, usedFlag, cb.uiCreateTid.load(std::memory_order_relaxed),
               cb.uiLockType.load(std::memory_order_relaxed), cb.iTotalCount.load(std::memory_order_relaxed));
        ShowOwners(cb, i, now);
    }
    DF_LOG(DF_LOG_INFO, "======Show lock infomation end===========");
}

// "lock" dumps the table and "lock -h" prints the usage. "lock -x" is refused because of the
// unknown option. "lock foo" is refused because optind stays at 1, below argc 2.
i32 LCK_LockSoftdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc == 0) {
        DF_LOG(DF_LOG_WARN, "__DBG_LockSoftdbg parameter is invalid, argc = %u, argv = %p", argc,
               static_cast<void *>(argv));
        return DF_ERR;
    }
    if (argc > 2) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nlock parameter is too more.");
        return DF_ERR;
    }
    if (argc == 1) {
        LCK_ShowLockInfo();
        return DF_OK;
    }
    // Commands run one at a time on the softdbg task, so the parser's globals are ours here.
    opterr = 0;
    // With glibc, setting optind to 0 makes getopt start its scan over from the beginning, so an
    // earlier command's parse state does not carry over.
    optind = 0;
    bool help = false;
    bool invalid = false;
    for (int opt = 0; (opt = getopt(static_cast<int>(argc), argv, "h")) != -1;) {
        if (opt == 'h') {
            help = true;
        } else {
            invalid = true;
        }
    }
    if (invalid || !help || optind < static_cast<int>(argc)) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is invalid");
        return DF_ERR;
    }
    DF_LOG(DF_LOG_INFO,
           "lock usage: \n\tlock :print all lock infomation\n\tlock -h :print lock command help infomation");
    return DF_OK;
}

// A zero length is accepted even when s is null. "12a" with len 3 fails at the third character.
i32 __LCK_StringIsDigit(const char *s, u32 len)
{
    if (len == 0) {
        return DF_OK;
    }
    if (s == nullptr) {
        return DF_ERR;
    }
    for (u32 i = 0; i < len; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return DF_ERR; // also at a NUL before len characters
        }
    }
    return DF_OK;
}

// The system objects of blocks in use are destroyed, then the table, then the table mutex and the
// attribute. The sizes are zeroed and s_bStarted is cleared, so the module can be started again
// and calls made in between fail at CallReady.
void _LCK_ResetForTest(void)
{
    if (g_pstLockCB != nullptr) {
        for (u32 i = 0; i < s_uiLockNum; ++i) {
            LCK_CB_S &cb = g_pstLockCB[i];
            if (cb.uiUsedFlag.load(std::memory_order_relaxed) != DF_FLAG_DONE) {
                continue;
            }
            if (cb.uiLockType.load(std::memory_order_relaxed) == LCK_TYPE_MUTEX) {
                (void)pthread_mutex_destroy(&cb.unLock.stMutex);
            } else {
                (void)pthread_rwlock_destroy(&cb.unLock.stRwLock);
            }
        }
        FreeTable();
    }
    if (s_bLckMutexReady) {
        (void)pthread_mutex_destroy(&g_tLockCBmutex);
        s_bLckMutexReady = false;
    }
    if (s_bAttrReady) {
        (void)pthread_mutexattr_destroy(&g_tLockRecMutexAttr);
        s_bAttrReady = false;
    }
    s_uiLockNum = 0;
    s_uiOwnerNum = 0;
    g_uiLockStartIndex = 0;
    s_bStarted = false;
    s_pfnDumpPause = nullptr;
}

// A null pause restores the real LVOS_msleep between dump batches.
void _LCK_SetDumpPauseForTest(void (*pause)(u32 ms))
{
    s_pfnDumpPause = pause;
}
