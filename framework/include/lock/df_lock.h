// Checked locks: registered recursive mutexes and read-write locks.
//
// A lock is known to its user by a small id (the index of its control block) that the create call
// writes into the caller's u32; every other call takes the address of that u32. Each call names a
// call-site position 0..15, and the module counts per (lock, task id) how often and from which
// position the lock is held and since which tick, so that the periodic check can report holds of
// about ten minutes and the "lock" command can print who holds what.
//
//   g_pstLockCB[lockId]                      pstOwner[tid]  (one per task id)
//   +--------------------------+             +----------------------------------+
//   | check | used | ctid | type|            | update | count | position[16] | tick |
//   | system lock object        |  -------> +----------------------------------+
//   | pstOwner | total count    |             | ...  g_uiMaxTaskNum records      |
//   +--------------------------+
//
// Lock and unlock take no table lock: they read the block's fields and change only counts (all
// fields touched outside the table mutex are atomics). The owner record is per task id, so
// threads sharing a task id share a record. Create, delete and the dump are serialised by the
// module's own recursive mutex; the hold check reads without it.
//
// Every call returns 0 or -1 and writes a log record for each failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <pthread.h>
#include <type_traits>

#include "df_types.h"

inline constexpr u32 LCK_CHECK_FLAG = 0x12341234u;
inline constexpr u32 LCK_POSITION_NUM = 16;
// A hold longer than this many ticks (about ten minutes) is reported by the check.
inline constexpr u32 LCK_HOLD_LIMIT_TICKS = 59999;
inline constexpr u32 LCK_CHECK_BLOCKS_PER_CALL = 50;
inline constexpr u32 LCK_DBG_TID = 6;

enum : u32 {
    LCK_TYPE_MUTEX = 0,
    LCK_TYPE_RWLOCK = 1,
    LCK_TYPE_NONE = 2,
};

enum : i32 {
    LCK_OP_READ = 0,
    LCK_OP_WRITE = 1,
};

// One per (lock, task id): 19 32-bit words.
struct LCK_OWNER_S {
    std::atomic<u32> uiUpdateFlag; // DF_FLAG_INIT inside a lock/unlock call, DF_FLAG_DONE otherwise
    std::atomic<i32> iTotalCount;  // holds by this task (recursion depth for a mutex)
    std::atomic<i32> aiPosition[LCK_POSITION_NUM];
    std::atomic<u32> uiLockedTick; // tick of the 0 -> 1 transition; 0 while nothing is held
};
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && sizeof(std::atomic<i32>) == sizeof(i32));
static_assert(std::is_standard_layout_v<LCK_OWNER_S>);
static_assert(sizeof(LCK_OWNER_S) == 19 * sizeof(u32));
static_assert(offsetof(LCK_OWNER_S, iTotalCount) == 4);
static_assert(offsetof(LCK_OWNER_S, aiPosition) == 8);
static_assert(offsetof(LCK_OWNER_S, uiLockedTick) == 72);

// Room for either kind of system lock.
union LCK_LOCK_U {
    pthread_mutex_t stMutex;
    pthread_rwlock_t stRwLock;
};

struct LCK_CB_S {
    std::atomic<u32> uiCheckFlag; // LCK_CHECK_FLAG in every valid block
    std::atomic<u32> uiUsedFlag;  // DF_FLAG_INIT free, DF_FLAG_DONE in use
    std::atomic<u32> uiCreateTid; // 0xFFFFFFFF while free
    std::atomic<u32> uiLockType;  // LCK_TYPE_*
    LCK_LOCK_U unLock;
    LCK_OWNER_S *pstOwner; // g_uiMaxTaskNum records, allocated once at module start
    std::atomic<i32> iTotalCount;
};
static_assert(std::is_standard_layout_v<LCK_CB_S>);
static_assert(offsetof(LCK_CB_S, uiUsedFlag) == 4);
static_assert(offsetof(LCK_CB_S, uiCreateTid) == 8);
static_assert(offsetof(LCK_CB_S, uiLockType) == 12);

extern LCK_CB_S *g_pstLockCB;
extern u32 g_uiLockStartIndex;

i32 DF_CreateMutex(u32 *lock);
i32 DF_CreateRWLock(u32 *lock);
// The caller's variable is left as it was by a delete.
i32 DF_DeleteMutex(u32 *lock);
// Refused while any task holds the lock.
i32 DF_DeleteRWLock(u32 *lock);
i32 DF_MutexLock(u32 *lock, u32 position);
i32 DF_MutexUnLock(u32 *lock, u32 position);
i32 DF_RWLockRDLock(u32 *lock, u32 position);
i32 DF_RWLockWTLock(u32 *lock, u32 position);
i32 DF_RWLockUnLock(u32 *lock, u32 position);

i32 LCK_ModuleInit(void);
// Periodic hold check, run from the main loop: visits up to 50 blocks per call.
void LCK_CheckLock(void);
void LCK_ShowLockInfo(void);
// The "lock" debug command.
i32 LCK_LockSoftdbg(u32 argc, char **argv);

// 0 when the first len characters are all decimal digits (or len is 0), else -1. Stops at a NUL.
i32 __LCK_StringIsDigit(const char *s, u32 len);

// Module internals, exposed for the module's own files and its tests.
u32 LCK_GetFreeLock(void);
i32 LCK_ChkLockAndTid(u32 lockId, u32 tid, u32 type);
// The shared worker of the read and write locks; op is LCK_OP_READ or LCK_OP_WRITE.
i32 __LCK_RWLock(u32 *lock, u32 position, i32 op);


// Holds a checked mutex for a scope. Check Held() where a failed lock matters.
class LckGuard {
public:
    LckGuard(u32 *lock, u32 position) noexcept
        : lock_(lock), position_(position), held_(DF_MutexLock(lock, position) == DF_OK)
    {
    }
    ~LckGuard()
    {
        if (held_) {
            (void)DF_MutexUnLock(lock_, position_);
        }
    }
    LckGuard(const LckGuard &) = delete;
    LckGuard &operator=(const LckGuard &) = delete;
    bool Held() const noexcept { return held_; }

private:
    u32 *lock_;
    u32 position_;
    bool held_;
};

// Holds a checked read-write lock for a scope, for reading or for writing.
class LckRWGuard {
public:
    LckRWGuard(u32 *lock, u32 position, i32 op) noexcept
        : lock_(lock), position_(position), held_(__LCK_RWLock(lock, position, op) == DF_OK)
    {
    }
    ~LckRWGuard()
    {
        if (held_) {
            (void)DF_RWLockUnLock(lock_, position_);
        }
    }
    LckRWGuard(const LckRWGuard &) = delete;
    LckRWGuard &operator=(const LckRWGuard &) = delete;
    bool Held() const noexcept { return held_; }

private:
    u32 *lock_;
    u32 position_;
    bool held_;
};
