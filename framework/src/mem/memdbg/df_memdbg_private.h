// State of the memory debugging layer, shared by its own units (the layer and its test hooks).
#pragma once

#include <atomic>

#include "mem/memdbg/df_memdbg.h"

// Whether a task's own holds on its lists may be plain stores, the other side paying with a
// process-wide barrier. ThreadSanitizer does not see that barrier, so its builds take the lists
// by exchange on both sides.
// A free of another task's block, which is how every relayed message's blocks end, does not take
// the owner's lists (see MEMDBG_LIST_LOCK_S), so the barrier is paid only by scans and by a freer
// or thread that takes a whole chain. -DARB_MEMDBG_NO_ASYM_HOLD turns it off.
#if defined(__SANITIZE_THREAD__) || defined(ARB_MEMDBG_NO_ASYM_HOLD)
inline constexpr bool MEMDBG_ASYM_HOLD = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool MEMDBG_ASYM_HOLD = false;
#else
inline constexpr bool MEMDBG_ASYM_HOLD = true;
#endif
#else
inline constexpr bool MEMDBG_ASYM_HOLD = true;
#endif

// One per task id, on a cache line of its own: guards that task's lists of every partition.
// - pOwner: the one thread whose holds are plain stores (the first thread that took the lists
//   while running as this task, until it ends or runs as another task); null when none.
// - uiHeld: the owning thread's mark while it uses the lists; without the barrier, the lock word
//   every side takes by exchange.
// - uiClaim: taken by exchange by every other side (scans, a second thread running as the same
//   task), which then waits for uiHeld to clear.
// - ulRemote, uiRemoteNum: blocks of this task freed by other threads while a thread owns the
//   slot, chained through their first stack slot (U addresses, 0 ends), and how many. They stay
//   linked, marked freed, until a holder of the lists takes the chain: the owning thread on its
//   next allocation, the freer whose push made the chain long, a scan, the usage figures, a
//   request that found no room, or the owning thread's end. A free of another task's block thus
//   never waits for the owner nor makes it pay a barrier.
struct alignas(64) MEMDBG_LIST_LOCK_S {
    std::atomic<u32> uiHeld;
    std::atomic<u32> uiClaim;
    std::atomic<const void *> pOwner;
    std::atomic<std::uintptr_t> ulRemote;
    std::atomic<u32> uiRemoteNum;
};

struct MEMDBG_STATE_S {
    std::atomic<bool> bStarted;
    bool bAsym;    // the barrier is registered: owners hold by plain store
    std::atomic<u32> uiGen; // counts installs, so a thread's ownership of a former table is void
    u32 uiPtNum;   // partitions and task ids the tables were taken for
    u32 uiTaskNum;
    u8 *pucPtOpt;  // g_pucMemPtOpt: option bits per partition
    MEMDBG_LINK_S *pstHead; // g_DbgLinkHead: [task id][partition] list heads
    MEMDBG_LIST_LOCK_S *pstLock;
    char *pcOutput; // g_pcDbgOutput: the report text
};
extern MEMDBG_STATE_S g_stMemDbg;

// Holds the lists of task id tid for a scope (tid below g_stMemDbg.uiTaskNum).
class MEMDBG_ListHold {
public:
    explicit MEMDBG_ListHold(u32 tid);
    ~MEMDBG_ListHold();
    MEMDBG_ListHold(const MEMDBG_ListHold &) = delete;
    MEMDBG_ListHold &operator=(const MEMDBG_ListHold &) = delete;

private:
    MEMDBG_LIST_LOCK_S &lock_;
    bool own_;
};

// Memory the layer takes from partition 0, rounded and padded for alignment.
inline constexpr u32 MEMDBG_LOCK_SIZE = sizeof(MEMDBG_LIST_LOCK_S);

// The bytes to take from partition ucPtNo for a request of size; false on overflow. Inline: the
// front asks it on every allocation.
inline bool MEMDBG_RawSize(byte ucPtNo, u32 size, bool withPos, u32 *rawSize)
{
    u32 o = g_stMemDbg.pucPtOpt[ucPtNo];
    if (!withPos) {
        o &= ~MEMDBG_OPT_POS;
    }
    return !__builtin_add_overflow(size, g_uiOptToLen[o], rawSize);
}

// Whether blocks of task tid freed by other threads wait for a holder of its lists.
inline bool MEMDBG_RemotePending(u32 tid)
{
    return tid < g_stMemDbg.uiTaskNum && g_stMemDbg.pstLock[tid].ulRemote.load(std::memory_order_relaxed) != 0;
}

// Takes the chain of freed blocks of task tid: unlinks them under the task's lists and gives
// their raw blocks back (locked: the caller holds the module mutex). How many it took.
u32 MEMDBG_DrainRemote(u32 tid, bool locked);
// Under the module mutex: every task's chain.
u32 MEMDBG_DrainAllLocked(void);
