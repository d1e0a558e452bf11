// Partition registry and allocation front.
#include "mem/df_memory.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <getopt.h>
#include <pthread.h>
#include <linux/membarrier.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "bounded_str.h"
#include "config/df_config.h"
#include "ctlcmd/df_ctlcmd.h"
#include "dbgcmd/df_dbgcmd.h"
#include "mem/df_memory_private.h"
#include "mem/dlmem/df_dlmem.h"
#include "mem/memdbg/df_memdbg.h"
#include "mem/memdbg/df_memdbg_private.h"
#include "mem/df_memdbg_testing.h"
#include "mem/stamem/df_stamem.h"
#include "taskid/df_taskid.h"
#include "mem/df_memory_testing.h"

MEM_PT_INFO_S *g_pstMemPtInfo = nullptr;
MEM_DLM_CFG_S *g_pstDlmCfgInfo = nullptr;
MEM_ARITH_API_S g_MemArithAPI[MEM_ARITH_BUTT] = {};
const MEM_DBG_FUNC_S *g_pMemMDbgFuncLib = nullptr;

constinit const MEM_ERROR_INFO_S g_MemErrorInfo[MEM_ERROR_INFO_NUM] = {
    {0x20030001, "init mutex error"},
    {0x20030002, "mutex lock error"},
    {0x20030003, "mutex unlock error"},
    {0x20030004, "malloc memory fail"},
    {0x20030006, "memdbg upon initialized"},
    {0x20030007, "memdbg not initialize"},
    {0x2003000c, "mem not initialize"},
    {0x20030008, "mem module upon initialized"},
    {0x20030009, "pagesize invalid"},
    {0x2003000a, "max slicesize invalid"},
    {0x2003000b, "malloc fail"},
    {0x2003000d, "PtNo is null"},
    {0x2003000e, "pt address is null"},
    {0x2003000f, "pt is too many"},
    {0x20030010, "mem conflict"},
    {0x20030011, "memarith invalid"},
    {0x20030012, ""},
    {0x20030013, "pt size underflow"},
    {0x20030015, "size is too small"},
    {0x20030016, "mspace create fail"},
    {0x2003001a, "alloc size is zero"},
    {0x2003001b, "PtNo Invalid"},
    {0x2003001c, "PtNo uninstall"},
    {0x2003001d, "Tid Invalid"},
    {0x20030020, "Tid Invalid"},
    {0x20030036, "mem shortage"},
    {0x20030038, ""},
    {0x20030039, "mem is free"},
    {0x2003003a, "free address not user"},
    {0x2003003b, ""},
    {0x2003004d, "page alloc fail"},
    {0x2003004e, "page damaged"},
    {0x2003004f, "mem damaged"},
    {0x20030052, "page damaged"},
    {0x20030055, "mem shortage"},
    {0x20030061, ""},
    {0x20030062, ""},
    {0x20030065, "mem damaged find"},
    {0x20030095, "chunk damage"},
    {0x20030096, "chunk shortage"},
    {0x20030097, "print memory content"},
    {0x20030098, "dv damage"},
    {0x20030099, "print memory content"},
    {0x2003009a, "fd damage"},
    {0x2003009b, "bk damage"},
    {0x2003009c, "son damage"},
    {0x2003009d, "leaf damage"},
    {0x2003009e, "print memory content"},
    {0x2003009f, "print memory content"},
    {0x200300a0, "son damage"},
    {0x200300a1, "print memory content"},
    {0x200300a5, "root damage"},
    {0x200300a6, "leaf damage"},
    {0x200300a7, "magic damage"},
    {0x200300a8, "print memory content"},
    {0x200300a9, "print memory content"},
    {0x200300aa, "print memory content"},
    {0x20030201, "MAX_CS_LAYER or MAX_CONTENT_LEN error"},
    {0x20030202, "malloc fail"},
    {0x20030205, "alloc size overload"},
    {0x20030206, "alloc mem fail"},
    {0x20030211, "alloc mem fail"},
    {0x20030212, "free mem fail"},
    {0x20030213, "mem damage"},
    {0x20030221, "mem damage"},
    {0x20030222, "mem overwrite"},
    {0x200300ab, "magic damage"},
    {0x200300ac, "mem damage"},
    {0x200300ad, "mem damage"},
    {0x200300ae, "print memory content"},
    {0x200300af, "print memory content"},
    {0x200300b0, "print memory content"},
    {0x20030084, "size overflow"},
    {0x20030085, "mem shortage"},
    {0x20030089, "statmem free is forbiden"},
    {0x20030090, "mem shortage"},
    {0x20030091, "mprotect error"},
    {0x20030092, "mprotect error"},
    {0x2003003d, "address not manager"},
    {0x20030081, "sta size too small"},
    {0x20030082, "get page size fail"},
    {0x20030300, "Tid Invalid"},
};

static_assert(MEM_PT_INVALID == DF_MEM_PT_LIMIT, "the settings bound the partition count by it");

namespace {

constexpr u32 kReportMax = 1024;
constexpr u32 kStackDepth = 10;
constexpr u32 kUsageExactLimit = 42949673;
constexpr u32 kAlign = 4;
// Partition numbers travel as bytes and 255 means "none".
constexpr u32 kPtNoLimit = MEM_PT_INVALID;

// The module's mutex. It is deliberately not one of the framework's checked locks:
// - it is taken when a thread ends, to give the thread's cache back, and by then the thread may
//   have no task id any more; a checked lock refuses a caller without one, and the blocks would
//   stay parked for good;
// - a checked lock's bookkeeping (validation, three atomic counts, the owner record) would about
//   double the cost of the sections it guards, which every request a task's cache cannot serve
//   passes through;
// - its holds are short and wait for nothing but the log, so the ten-minute hold check has
//   nothing to find; lock failures are still reported (0x20030002, 0x20030003).
// It is initialised statically so that a call before the module starts cannot meet a bad mutex.
class MemMutex {
public:
    i32 Create()
    {
        created_ = true;
        return DF_OK;
    }
    bool Lock() { return pthread_mutex_lock(&mutex_) == 0; }
    bool Unlock() { return pthread_mutex_unlock(&mutex_) == 0; }
    bool Created() const { return created_; }

private:
    // Adaptive: a task that finds it taken spins briefly before sleeping, as the sections it guards
    // are short and a sleep and wake-up would cost many times their length.
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
    bool created_ = false;
};

MemMutex g_tMemMutex;

// Holds the module's mutex for a scope. A failure to take or release it is reported and the
// operation goes on, as every caller expects an answer.
class MemLockGuard {
public:
    MemLockGuard() : locked_(g_tMemMutex.Lock())
    {
        if (!locked_) {
            MEM_REPORT(DF_LOG_ERROR, MEM_ERR_LOCK);
        }
    }
    ~MemLockGuard()
    {
        if (locked_ && !g_tMemMutex.Unlock()) {
            MEM_REPORT(DF_LOG_ERROR, MEM_ERR_UNLOCK);
        }
    }
    MemLockGuard(const MemLockGuard &) = delete;
    MemLockGuard &operator=(const MemLockGuard &) = delete;

private:
    bool locked_;
};

std::atomic<bool> g_bMemStarted{false};

// Whether the installed hook is the debugging layer, whose steps the front takes around the
// tasks' caches itself; any other hook is called for every request, under the mutex.
bool LayerHook(const MEM_DBG_FUNC_S *dbg)
{
    return dbg == &g_stMemDbgFuncLib;
}

// The pieces of the partitions in use, in partition order, packed together: a free finds its
// owner by scanning this short array instead of the wide partition records. Rebuilt under the
// mutex whenever a partition comes into use.
// A free looks its owner up without the mutex (see the slice caches below), so the array is
// published under a sequence count: odd while it is rewritten; a reader that saw it change tries
// again, a few times, and then takes the mutex instead.
struct PtRange {
    std::atomic<std::uintptr_t> lo;
    std::atomic<std::uintptr_t> hi;
    std::atomic<u32> ptNo;
};
PtRange g_astPtRange[MEM_PIECE_MAX * MEM_PT_INVALID] = {};
std::atomic<u32> g_uiPtRangeNum{0};
std::atomic<u32> g_uiPtRangeSeq{0};
constexpr u32 kRangeReadTries = 64;

// Counts module starts; slices a task cached under another start are forgotten, not returned.
std::atomic<u32> g_uiMemEpoch{1};

// The caches of the tasks that freed slices (DLM_THREAD_CACHE_S): the bins themselves are the
// owner's alone; the list, kept under the mutex, lets the usage figures add what they hold.
thread_local constinit DLM_THREAD_CACHE_S t_stCache{};
DLM_THREAD_CACHE_S *g_pstCacheList = nullptr;

// Partition memory the module mapped itself (partitions 0 and 1), released only by the test reset.
struct OwnedMap {
    void *pAddr;
    size_t ulLen;
};
OwnedMap g_astOwnedMap[kPtNoLimit] = {};

std::uintptr_t Addr(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

// Text of at most kReportMax characters, appended to piece by piece; what does not fit is cut.
class ReportText {
public:
    void Append(const char *s)
    {
        for (; *s != '\0' && len_ < kReportMax; ++s) {
            buf_[len_++] = *s;
        }
        buf_[len_] = '\0';
    }
    void AppendHexByte(u8 b)
    {
        constexpr char kHex[] = "0123456789abcdef";
        const char piece[] = {' ', kHex[b >> 4], kHex[b & 0xF], '\0'};
        Append(piece);
    }
    bool Full() const { return len_ >= kReportMax; }
    const char *Str() const { return buf_; }

private:
    char buf_[kReportMax + 1] = {};
    u32 len_ = 0;
};

u32 UsagePercent(u64 total, u64 free)
{
    if (total == 0 || free == 0) {
        return 100;
    }
    if (free >= total) {
        return 0;
    }
    const u64 used = total - free;
    if (used < kUsageExactLimit) {
        return static_cast<u32>(used * 100 / total);
    }
    return total / 100 == 0 ? 0 : static_cast<u32>(used / (total / 100));
}

void ReleaseTables()
{
    std::free(g_pstMemPtInfo);
    std::free(g_pstDlmCfgInfo);
    g_pstMemPtInfo = nullptr;
    g_pstDlmCfgInfo = nullptr;
}

void ReleaseOwnedMaps()
{
    for (OwnedMap &m : g_astOwnedMap) {
        if (m.pAddr != nullptr) {
            (void)munmap(m.pAddr, m.ulLen);
            m = OwnedMap{};
        }
    }
}

u32 PtLimit()
{
    return g_uiMaxMemPtNum < kPtNoLimit ? g_uiMaxMemPtNum : kPtNoLimit;
}

// Under the mutex.
void RebuildRanges()
{
    const u32 seq = g_uiPtRangeSeq.load(std::memory_order_relaxed);
    // The entries are stored with release and read with acquire: a reader that sees any new entry
    // also sees the odd count when it reads the count again.
    g_uiPtRangeSeq.store(seq + 1, std::memory_order_relaxed);
    u32 n = 0;
    for (u32 i = 0; g_pstMemPtInfo != nullptr && i < PtLimit(); ++i) {
        const MEM_PT_INFO_S &pt = g_pstMemPtInfo[i];
        for (u32 k = 0; pt.uiUsed != 0 && k < pt.uiPieceNum && k < MEM_PIECE_MAX; ++k) {
            const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(pt.astPiece[k].pAddr);
            g_astPtRange[n].lo.store(lo, std::memory_order_release);
            g_astPtRange[n].hi.store(lo + pt.astPiece[k].uiSize, std::memory_order_release);
            g_astPtRange[n].ptNo.store(i, std::memory_order_release);
            ++n;
        }
    }
    g_uiPtRangeNum.store(n, std::memory_order_release);
    g_uiPtRangeSeq.store(seq + 2, std::memory_order_release);
}

bool LookupOwnerScan(std::uintptr_t a, u32 *ptNo);

// Under the mutex (or with no other task about): no partition in use any more.
void ClearRanges()
{
    const u32 seq = g_uiPtRangeSeq.load(std::memory_order_relaxed);
    g_uiPtRangeSeq.store(seq + 1, std::memory_order_relaxed);
    g_uiPtRangeNum.store(0, std::memory_order_release);
    g_uiPtRangeSeq.store(seq + 2, std::memory_order_release);
}

// The piece a task found its last address in, valid while the ranges are those of seq (an odd
// seq never matches: readers only keep an even one).
struct RangeHit {
    u32 seq;
    u32 ptNo;
    std::uintptr_t lo;
    std::uintptr_t hi;
};
thread_local constinit RangeHit t_stRangeHit{1, MEM_PT_INVALID, 0, 0};

// The owner of address a, or MEM_PT_INVALID; false when the ranges kept changing meanwhile.
// A task's frees mostly go to the partition of its last one, found without the scan.
__attribute__((always_inline)) inline bool LookupOwner(std::uintptr_t a, u32 *ptNo)
{
    const RangeHit &hit = t_stRangeHit;
    if (g_uiPtRangeSeq.load(std::memory_order_acquire) == hit.seq && a - hit.lo < hit.hi - hit.lo) [[likely]] {
        *ptNo = hit.ptNo;
        return true;
    }
    return LookupOwnerScan(a, ptNo);
}

// The owner of address a, or MEM_PT_INVALID; false when the ranges kept changing meanwhile.
bool LookupOwnerScan(std::uintptr_t a, u32 *ptNo)
{
    for (u32 tries = 0; tries < kRangeReadTries; ++tries) {
        const u32 seq = g_uiPtRangeSeq.load(std::memory_order_acquire);
        if ((seq & 1u) != 0) {
            continue;
        }
        u32 found = MEM_PT_INVALID;
        RangeHit hit{};
        const u32 n = g_uiPtRangeNum.load(std::memory_order_acquire);
        for (u32 i = 0; i < n && i < MEM_PIECE_MAX * MEM_PT_INVALID; ++i) {
            const PtRange &r = g_astPtRange[i];
            const std::uintptr_t lo = r.lo.load(std::memory_order_acquire);
            const std::uintptr_t hi = r.hi.load(std::memory_order_acquire);
            if (a >= lo && a < hi) {
                found = r.ptNo.load(std::memory_order_acquire);
                hit = RangeHit{seq, found, lo, hi};
                break;
            }
        }
        if (g_uiPtRangeSeq.load(std::memory_order_relaxed) == seq) {
            if (found != MEM_PT_INVALID) {
                t_stRangeHit = hit;
            }
            *ptNo = found;
            return true;
        }
    }
    return false;
}

// Under the mutex: the calling task's cache joins the list, holding nothing of the current start.
// Its owner object gives the slices back when the thread ends.
struct CacheOwner {
    ~CacheOwner();
};
thread_local CacheOwner t_stCacheOwner;

void AdoptCache(DLM_THREAD_CACHE_S &tc, u32 epoch)
{
    for (DLM_CACHE_BIN_S *bins : tc.apBin) {
        for (u32 cls = 0; bins != nullptr && cls < DLM_CLASS_NUM; ++cls) {
            bins[cls].uiCount = 0;
        }
    }
    for (DLM_CHUNK_BIN_S &bin : tc.astChunk) {
        bin = DLM_CHUNK_BIN_S{};
    }
    for (std::atomic<u64> &b : tc.aulBytes) {
        b.store(0, std::memory_order_relaxed);
    }
    tc.uiLastPt = DLM_CACHE_PT_NUM;
    tc.uiEpoch.store(epoch, std::memory_order_relaxed);
    if (!tc.bRegistered) {
        (void)&t_stCacheOwner; // its construction registers the destructor with the thread
        tc.pNext = g_pstCacheList;
        g_pstCacheList = &tc;
        tc.bRegistered = true;
    }
}

// Under the mutex: every slice of the calling task's cache back to its page.
void DrainCache(DLM_THREAD_CACHE_S &tc)
{
    if (!g_bMemStarted.load(std::memory_order_acquire) ||
        tc.uiEpoch.load(std::memory_order_relaxed) != g_uiMemEpoch.load(std::memory_order_relaxed)) {
        return;
    }
    for (u32 pt = 0; pt < DLM_CACHE_PT_NUM; ++pt) {
        for (u32 cls = 0; tc.apBin[pt] != nullptr && cls < DLM_CLASS_NUM; ++cls) {
            DLM_CacheTrim(&tc, pt, cls, 0);
        }
    }
    DLM_ChunkCacheFlush(&tc);
}

// Whether the process-wide barrier is there (registered once, for the life of the process).
// With it a task's own use of its cache costs two plain stores and a load: the reclaimer's
// barrier stands in for the fence the owner leaves out between marking its use and looking for
// a reclaimer. Without it both sides take the hold by exchange.
std::atomic<bool> g_bAsymFence{false};

void RegisterAsymFence()
{
    static const bool registered =
        syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    g_bAsymFence.store(registered, std::memory_order_relaxed);
}

// The owner's hold on its cache, for a use outside the mutex; false when a reclaimer has it.
// Under the mutex the owner needs none: a reclaimer works only under the mutex too.
__attribute__((always_inline)) inline bool HoldOwnCache(DLM_THREAD_CACHE_S &tc)
{
    if (g_bAsymFence.load(std::memory_order_relaxed)) {
        tc.uiHold.store(1, std::memory_order_relaxed);
        // Kept in order by the compiler; the processor is kept in order by the reclaimer's barrier.
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (tc.uiReclaim.load(std::memory_order_acquire) == 0) {
            return true;
        }
        tc.uiHold.store(0, std::memory_order_release);
        return false;
    }
    return tc.uiHold.exchange(1, std::memory_order_acquire) == 0;
}

__attribute__((always_inline)) inline void ReleaseCache(DLM_THREAD_CACHE_S &tc)
{
    tc.uiHold.store(0, std::memory_order_release);
}

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Under the mutex: a reclaimer's hold on a task's cache (with the barrier: the owner's use
// ending). The owner keeps it only for a few instructions and waits for nothing meanwhile, so
// this ends soon; a yield lets a preempted owner run on a busy core.
void HoldForReclaim(DLM_THREAD_CACHE_S &tc, bool asym)
{
    constexpr u32 kSpins = 64;
    for (u32 tries = 0;; ++tries) {
        if (asym ? tc.uiHold.load(std::memory_order_acquire) == 0
                 : tc.uiHold.exchange(1, std::memory_order_acquire) == 0) {
            return;
        }
        if (tries < kSpins) {
            CpuRelax();
        } else {
            (void)sched_yield();
        }
    }
}

// Under the mutex, when a request found no room: every task's cached slices and chunk blocks of
// partition ptNo go back, idle tasks' included. Whether anything came back.
bool ReclaimCaches(u32 ptNo)
{
    const bool asym = g_bAsymFence.load(std::memory_order_relaxed);
    const u32 epoch = g_uiMemEpoch.load(std::memory_order_relaxed);
    auto current = [epoch](const DLM_THREAD_CACHE_S *tc) {
        return tc->uiEpoch.load(std::memory_order_relaxed) == epoch;
    };
    if (asym) {
        for (DLM_THREAD_CACHE_S *tc = g_pstCacheList; tc != nullptr; tc = tc->pNext) {
            if (current(tc)) {
                tc->uiReclaim.store(1, std::memory_order_relaxed);
            }
        }
        // Every running task now either shows its use in uiHold or sees uiReclaim set.
        (void)syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
    bool any = false;
    for (DLM_THREAD_CACHE_S *tc = g_pstCacheList; tc != nullptr; tc = tc->pNext) {
        if (!current(tc)) {
            continue;
        }
        HoldForReclaim(*tc, asym);
        if (tc->aulBytes[ptNo].load(std::memory_order_relaxed) != 0) {
            any = true;
            for (u32 cls = 0; tc->apBin[ptNo] != nullptr && cls < DLM_CLASS_NUM; ++cls) {
                DLM_CacheTrim(tc, ptNo, cls, 0);
            }
            DLM_ChunkCacheTrim(tc, ptNo, 0, 0);
        }
        if (asym) {
            tc->uiReclaim.store(0, std::memory_order_release);
        } else {
            ReleaseCache(*tc);
        }
    }
    return any;
}

// Slices a task's empty cache is given along with the one it asked for.
constexpr u32 kCacheRefill = 7;

// Whether partition ptNo gives its slices to the tasks' caches at all.
bool Cached(u32 ptNo)
{
    const MEM_DBG_FUNC_S *dbg = g_pMemMDbgFuncLib;
    return ptNo < DLM_CACHE_PT_NUM && (dbg == nullptr || LayerHook(dbg)) && g_pstMemPtInfo[ptNo].eArith == MEM_ARITH_DLM;
}

// Every check in order, with its report, and the partition's operation under the mutex.
__attribute__((noinline)) void *AllocSlow(byte ucPtNo, u32 uiSize, const char *file, u32 line, const char *func,
                                          bool appCheck)
{
    if (uiSize == 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_ALLOC_ZERO, 0, ucPtNo, uiSize);
        return nullptr;
    }
    const u32 tid = DF_GetTaskID();
    if (tid >= g_uiMaxTaskNum) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_TID_ALLOC, tid, ucPtNo, uiSize);
        return nullptr;
    }
    if (ucPtNo >= g_uiMaxMemPtNum) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PTNO_INVALID, tid, ucPtNo, uiSize);
        return nullptr;
    }
    if (appCheck && tid >= DF_TID_FRAMEWORK_NUM && ucPtNo < MEM_PT_SYS_NUM) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_TID_ALLOC, tid, ucPtNo, uiSize);
        return nullptr;
    }
    if (!g_bMemStarted.load(std::memory_order_acquire)) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PT_UNINSTALLED, tid, ucPtNo, uiSize);
        return nullptr;
    }
    MemLockGuard guard;
    const MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    if (pt.uiUsed == 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PT_UNINSTALLED, tid, ucPtNo, uiSize);
        return nullptr;
    }
    const bool cached = Cached(ucPtNo);
    DLM_THREAD_CACHE_S &tc = t_stCache;
    if (cached) {
        const u32 epoch = g_uiMemEpoch.load(std::memory_order_relaxed);
        if (tc.uiEpoch.load(std::memory_order_relaxed) != epoch) {
            AdoptCache(tc, epoch);
        }
    }
    void *ptr = nullptr;
    const MEM_DBG_FUNC_S *dbg = g_pMemMDbgFuncLib;
    if (dbg != nullptr && !cached) {
        u32 size = uiSize;
        return dbg->pfnAlloc(tid, ucPtNo, &size, &ptr, file, line, func) == DF_OK ? ptr : nullptr;
    }
    // With the debugging layer, the partition and the caches deal in whole blocks, header and
    // guard mark included; the layer builds the header in the block finally taken.
    u32 rawSize = uiSize;
    if (dbg != nullptr && !MEMDBG_RawSize(ucPtNo, uiSize, file != nullptr, &rawSize)) {
        MEMDBG_AllocFailed(tid, ucPtNo, uiSize, true);
        return nullptr;
    }
    u32 size = rawSize;
    i32 ret = pt.pfnAlloc(tid, ucPtNo, &size, &ptr);
    if (ret != DF_OK && cached && ((dbg != nullptr && MEMDBG_DrainAllLocked() != 0) | ReclaimCaches(ucPtNo))) {
        // The room may be parked in the tasks' caches, this one's or those of tasks that went
        // idle, or in blocks freed by other tasks that wait for their owners: with all of it back
        // the request is tried once more.
        size = rawSize;
        ret = pt.pfnAlloc(tid, ucPtNo, &size, &ptr);
    }
    if (ret != DF_OK) {
        if (dbg != nullptr) {
            MEMDBG_AllocFailed(tid, ucPtNo, uiSize, false);
        }
        return nullptr;
    }
    // A task whose cache had nothing of this class gets a run of neighbouring slices with this
    // one. Taken one at a time, two tasks' slices would sit side by side, and every header write
    // of one would take the cache line away from the other.
    if (cached) {
        (void)DLM_CacheRefill(&tc, ucPtNo, rawSize, kCacheRefill, &ptr);
    }
    return dbg != nullptr ? MEMDBG_Attach(tid, ucPtNo, ptr, uiSize, file, line, func) : ptr;
}

// The whole free under the mutex, with its checks and reports.
i32 FreeLocked(u32 tid, void *p, const char *file, u32 line, const char *func)
{
    byte ptNo = MEM_PT_INVALID;
    if (MEM_GetPtNo(p, &ptNo) != 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_NOT_MANAGED, tid, p);
        return DF_ERR;
    }
    u32 size = 0;
    const i32 ret = g_pMemMDbgFuncLib != nullptr
                        ? g_pMemMDbgFuncLib->pfnFree(tid, ptNo, p, &size, file, line, func)
                        : g_pstMemPtInfo[ptNo].pfnFree(tid, ptNo, p, &size);
    return ret == DF_OK ? DF_OK : DF_ERR;
}

// Under the mutex: the raw block of the layer's block user, detached already, straight to its
// partition; a refusal is the layer's to report, and the block stays listed.
i32 FreeRawLocked(u32 tid, void *raw, void *user)
{
    byte ptNo = MEM_PT_INVALID;
    if (MEM_GetPtNo(raw, &ptNo) != 0) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_NOT_MANAGED, tid, user);
        return DF_ERR;
    }
    u32 size = 0;
    if (g_pstMemPtInfo[ptNo].pfnFree(tid, ptNo, raw, &size) != DF_OK) {
        MEMDBG_FreeFailed(tid, ptNo, user);
        return DF_ERR;
    }
    return DF_OK;
}

// held: the caller holds its cache (HoldOwnCache) and this call releases it.
// user: null, or p is the raw block of the debugging layer's block user, already detached.
__attribute__((noinline)) i32 FreeSlow(void *p, const char *file, u32 line, const char *func, bool held,
                                       void *user = nullptr)
{
    DLM_THREAD_CACHE_S &tc = t_stCache;
    const u32 tid = DF_GetTaskID();
    if (tid >= g_uiMaxTaskNum) {
        if (held) {
            ReleaseCache(tc);
        }
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_TID_FREE, tid);
        return DF_ERR;
    }
    // A sound slice or chunk block in use goes to the task's cache; anything else, including
    // every refusal, takes the whole path under the mutex.
    const u32 epoch = g_uiMemEpoch.load(std::memory_order_relaxed);
    u32 owner = MEM_PT_INVALID;
    if (!(g_bMemStarted.load(std::memory_order_acquire) && LookupOwner(Addr(p), &owner) &&
          owner != MEM_PT_INVALID && Cached(owner))) {
        if (held) {
            ReleaseCache(tc);
        }
        MemLockGuard guard;
        return user != nullptr ? FreeRawLocked(tid, p, user) : FreeLocked(tid, p, file, line, func);
    }
    if (tc.uiEpoch.load(std::memory_order_relaxed) != epoch) {
        if (held) {
            ReleaseCache(tc);
            held = false;
        }
        MemLockGuard guard;
        AdoptCache(tc, epoch);
    }
    if (!held) {
        held = HoldOwnCache(tc);
    }
    u32 fullCls = DLM_CLASS_NUM;
    u32 pushed = DLM_CHUNK_PUSH_NO;
    u32 csize = 0;
    if (held) {
        u32 cls = 0;
        bool done = DLM_CachePush(&tc, owner, p, &cls);
        if (!done) {
            fullCls = DLM_CacheFull(&tc, owner, p);
            if (fullCls == DLM_CLASS_NUM) {
                pushed = DLM_ChunkCachePush(&tc, owner, p, &csize);
                done = pushed == DLM_CHUNK_PUSH_OK;
            }
        }
        ReleaseCache(tc);
        if (done) {
            return DF_OK;
        }
    }
    // A full bin gives its older part back to make room; under the mutex the cache is the
    // owner's without a hold.
    MemLockGuard guard;
    if (fullCls < DLM_CLASS_NUM) {
        DLM_CacheTrim(&tc, owner, fullCls, DLM_CACHE_BIN_MAX / 2);
        u32 cls = 0;
        if (DLM_CachePush(&tc, owner, p, &cls)) {
            return DF_OK;
        }
    } else if (pushed == DLM_CHUNK_PUSH_FULL) {
        DLM_ChunkCacheTrim(&tc, owner, DLM_CHUNK_CACHE_MAX - 1, csize);
        if (DLM_ChunkCachePush(&tc, owner, p, &csize) == DLM_CHUNK_PUSH_OK) {
            return DF_OK;
        }
    }
    return user != nullptr ? FreeRawLocked(tid, p, user) : FreeLocked(tid, p, file, line, func);
}

// A free with the debugging layer: a sound block of a partition with caches is checked and
// unlinked without the mutex and its raw block goes the cached way; anything else takes the
// hook's whole checked path under the mutex.
__attribute__((noinline)) i32 FreeLayered(void *p, const char *file, u32 line, const char *func)
{
    const u32 tid = DF_GetTaskID();
    if (tid >= g_uiMaxTaskNum) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_TID_FREE, tid);
        return DF_ERR;
    }
    u32 owner = MEM_PT_INVALID;
    void *raw = nullptr;
    if (LayerHook(g_pMemMDbgFuncLib) && g_bMemStarted.load(std::memory_order_acquire) &&
        LookupOwner(Addr(p), &owner) && owner != MEM_PT_INVALID && Cached(owner) &&
        MEMDBG_Detach(tid, static_cast<byte>(owner), p, file, line, func, &raw)) {
        if (raw == nullptr) {
            return DF_OK; // another task's block, waiting in its owner's chain
        }
        // The common cases, a slice into the task's own bin or a chunk block it keeps, without a
        // second owner lookup; a full bin and the rest take the whole way.
        DLM_THREAD_CACHE_S &tc = t_stCache;
        if (tc.uiEpoch.load(std::memory_order_relaxed) == g_uiMemEpoch.load(std::memory_order_relaxed) &&
            HoldOwnCache(tc)) {
            u32 cls = 0;
            u32 csize = 0;
            const bool done = DLM_CachePush(&tc, owner, raw, &cls) ||
                              DLM_ChunkCachePush(&tc, owner, raw, &csize) == DLM_CHUNK_PUSH_OK;
            ReleaseCache(tc);
            if (done) {
                return DF_OK;
            }
        }
        return FreeSlow(raw, file, line, func, false, p);
    }
    MemLockGuard guard;
    return FreeLocked(tid, p, file, line, func);
}

// Blocks of the calling task that other tasks freed go back on its allocations, outside the mutex.
__attribute__((noinline)) void DrainOwnAfterSlow()
{
    const u32 tid = DF_GetTaskID();
    if (LayerHook(g_pMemMDbgFuncLib) && MEMDBG_RemotePending(tid)) {
        (void)MEMDBG_DrainRemote(tid, false);
    }
}

// The common pair, without the mutex: a slice from the task's cache when every check of the
// whole path would pass, a slice freed into the cache of the partition the task last freed to.
// Anything else goes the whole way.
inline void *AllocCommon(byte ucPtNo, u32 uiSize, const char *file, u32 line, const char *func, bool appCheck)
{
    DLM_THREAD_CACHE_S &tc = t_stCache;
    const MEM_DBG_FUNC_S *dbg = g_pMemMDbgFuncLib;
    if (uiSize != 0 && ucPtNo < DLM_CACHE_PT_NUM &&
        tc.uiEpoch.load(std::memory_order_relaxed) == g_uiMemEpoch.load(std::memory_order_relaxed) &&
        (dbg == nullptr || LayerHook(dbg))) {
        const u32 tid = DF_GetTaskID();
        void *cached = nullptr;
        u32 rawSize = uiSize;
        if (tid < g_uiMaxTaskNum && ucPtNo < g_uiMaxMemPtNum &&
            !(appCheck && tid >= DF_TID_FRAMEWORK_NUM && ucPtNo < MEM_PT_SYS_NUM) &&
            (dbg == nullptr || MEMDBG_RawSize(ucPtNo, uiSize, file != nullptr, &rawSize)) && HoldOwnCache(tc)) {
            const bool got =
                DLM_CachePop(&tc, ucPtNo, rawSize, &cached) || DLM_ChunkCachePop(&tc, ucPtNo, rawSize, &cached);
            ReleaseCache(tc);
            if (got) {
                if (dbg == nullptr) {
                    return cached;
                }
                void *u = MEMDBG_Attach(tid, ucPtNo, cached, uiSize, file, line, func);
                if (MEMDBG_RemotePending(tid)) [[unlikely]] {
                    (void)MEMDBG_DrainRemote(tid, false);
                }
                return u;
            }
        }
    }
    void *u = AllocSlow(ucPtNo, uiSize, file, line, func, appCheck);
    if (u != nullptr && dbg != nullptr) {
        DrainOwnAfterSlow();
    }
    return u;
}

inline i32 FreeCommon(void *p, const char *file, u32 line, const char *func)
{
    if (g_pMemMDbgFuncLib != nullptr) {
        return FreeLayered(p, file, line, func);
    }
    DLM_THREAD_CACHE_S &tc = t_stCache;
    bool held = false;
    if (tc.uiEpoch.load(std::memory_order_relaxed) == g_uiMemEpoch.load(std::memory_order_relaxed) &&
        g_pMemMDbgFuncLib == nullptr && DF_GetTaskID() < g_uiMaxTaskNum) {
        held = HoldOwnCache(tc);
        if (held && DLM_CachePushLast(&tc, p)) {
            ReleaseCache(tc);
            return DF_OK;
        }
    }
    return FreeSlow(p, file, line, func, held);
}

// Whether [start, end) meets a piece of a partition in use.
bool Conflicts(std::uintptr_t start, std::uintptr_t end, u64 *para)
{
    for (u32 i = 0; i < PtLimit(); ++i) {
        const MEM_PT_INFO_S &pt = g_pstMemPtInfo[i];
        if (pt.uiUsed == 0) {
            continue;
        }
        for (u32 k = 0; k < pt.uiPieceNum && k < MEM_PIECE_MAX; ++k) {
            const std::uintptr_t ps = Addr(pt.astPiece[k].pAddr);
            const std::uintptr_t pe = ps + pt.astPiece[k].uiSize;
            if ((start >= ps && start < pe) || (ps > start && ps < end)) {
                para[0] = start;
                para[1] = end;
                para[2] = ps;
                para[3] = pe;
                return true;
            }
        }
    }
    return false;
}

// Bounds of the calling thread's stack: the frame walk never leaves them.
void ThreadStack(std::uintptr_t *hi)
{
    thread_local std::uintptr_t cachedHi = 0;
    if (cachedHi == 0) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void *base = nullptr;
            size_t size = 0;
            if (pthread_attr_getstack(&attr, &base, &size) == 0) {
                cachedHi = Addr(base) + size;
            }
            (void)pthread_attr_destroy(&attr);
        }
    }
    *hi = cachedHi;
}

} // namespace

MEM_MutexGuard::MEM_MutexGuard() : locked_(g_tMemMutex.Lock())
{
    if (!locked_) {
        MEM_REPORT(DF_LOG_ERROR, MEM_ERR_LOCK);
    }
}

MEM_MutexGuard::~MEM_MutexGuard()
{
    if (locked_ && !g_tMemMutex.Unlock()) {
        MEM_REPORT(DF_LOG_ERROR, MEM_ERR_UNLOCK);
    }
}

const char *MEM_GetErrorDesc(u32 errNo)
{
    for (const MEM_ERROR_INFO_S &row : g_MemErrorInfo) {
        if (row.uiErrNo == errNo) {
            return row.pcDesc;
        }
    }
    return "(null)";
}

void MEM_ReportError(u32 level, const char *file, u32 line, const char *func, u32 errNo, u32 paraLen,
                     const void *para)
{
    ReportText text;
    char head[128];
    const char *desc = MEM_GetErrorDesc(errNo);
    if (paraLen != 0 && para != nullptr) {
        (void)snprintf_s(head, sizeof(head), sizeof(head) - 1, " ErrNo: %#x, ErrDesc: %s.\nPara:\n", errNo, desc);
        text.Append(head);
        const auto *bytes = static_cast<const u8 *>(para);
        for (u32 i = 0; i < paraLen && !text.Full(); ++i) {
            text.AppendHexByte(bytes[i]);
            if ((i + 1) % 16 == 0) {
                text.Append("\n");
            } else if ((i + 1) % 8 == 0) {
                text.Append("  ");
            }
        }
    } else {
        (void)snprintf_s(head, sizeof(head), sizeof(head) - 1, " ErrNo: %#x, ErrDesc: %s.", errNo, desc);
        text.Append(head);
    }
    text.Append("\n");
    DF_LogText(level, file, static_cast<i32>(line), func, "%s", text.Str());
}

u32 MEM_GetPtNo(void *p, byte *pucPtNo)
{
    // Under the mutex the ranges cannot change, so the first read stands.
    u32 owner = MEM_PT_INVALID;
    if (LookupOwner(Addr(p), &owner) && owner != MEM_PT_INVALID) {
        *pucPtNo = static_cast<byte>(owner);
        return 0;
    }
    *pucPtNo = MEM_PT_INVALID;
    return MEM_ERR_NOT_MANAGED;
}

void MEM_FlushThreadCache(void)
{
    MemLockGuard guard;
    if (LayerHook(g_pMemMDbgFuncLib)) {
        (void)MEMDBG_DrainAllLocked();
    }
    DrainCache(t_stCache);
}

i32 MEM_FreeDetached(void *raw, void *user, bool locked)
{
    if (locked) {
        return FreeRawLocked(DF_GetTaskID(), raw, user);
    }
    return FreeSlow(raw, nullptr, 0, nullptr, false, user);
}

namespace {

CacheOwner::~CacheOwner()
{
    MemLockGuard guard;
    DLM_THREAD_CACHE_S &tc = t_stCache;
    DrainCache(tc);
    for (DLM_THREAD_CACHE_S **link = &g_pstCacheList; *link != nullptr; link = &(*link)->pNext) {
        if (*link == &tc) {
            *link = tc.pNext;
            break;
        }
    }
    tc.bRegistered = false;
    tc.uiEpoch.store(0, std::memory_order_relaxed);
    DLM_CacheRelease(&tc);
}

} // namespace

i32 Mem_IsInPtManager(byte ucPtNo, void *p)
{
    if (g_pstMemPtInfo == nullptr || ucPtNo >= PtLimit()) {
        return 0;
    }
    const MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    const std::uintptr_t a = Addr(p);
    for (u32 k = 0; k < pt.uiPieceNum && k < MEM_PIECE_MAX; ++k) {
        const std::uintptr_t ps = Addr(pt.astPiece[k].pAddr);
        if (a >= ps && a - ps < pt.astPiece[k].uiSize) {
            return 1;
        }
    }
    return 0;
}

bool MEM_PtIsOwnMap(u32 ucPtNo)
{
    return ucPtNo < kPtNoLimit && g_astOwnedMap[ucPtNo].pAddr != nullptr;
}

i32 MEM_RegMemPtInfo(byte ucPtNo, u32 uiSize, void *pAddr, u32 eArith)
{
    if (uiSize == 0) {
        return DF_OK;
    }
    if (eArith >= MEM_ARITH_BUTT) {
        DF_LOG(DF_LOG_INFO, "[ASSERTION FAILURE] eArith < MEM_ARITH_BUTT is Fail.");
        return DF_ERR;
    }
    MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    pt.eArith = eArith;
    if (pAddr == nullptr) {
        // Mapped rather than taken from the heap: a static partition protects pages inside it.
        void *map = mmap(nullptr, uiSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            MEM_REPORT(DF_LOG_INFO, MEM_ERR_MALLOC_PT, ucPtNo, uiSize, errno);
            return DF_ERR;
        }
        g_astOwnedMap[ucPtNo] = OwnedMap{map, uiSize};
        pAddr = map;
    }
    const std::uintptr_t a = Addr(pAddr);
    const std::uintptr_t aligned = (a + kAlign - 1) & ~std::uintptr_t{kAlign - 1};
    const u32 skipped = static_cast<u32>(aligned - a);
    pt.pAddr = reinterpret_cast<void *>(aligned);
    pt.uiSize = uiSize > skipped ? (uiSize - skipped) & ~(kAlign - 1) : 0;
    return DF_OK;
}

i32 MEM_PartInit(void)
{
    if (g_tMemMutex.Create() != DF_OK) {
        MEM_REPORT(DF_LOG_ERROR, MEM_ERR_INIT_MUTEX);
        return DF_ERR;
    }
    for (u32 i = 0; i < PtLimit(); ++i) {
        MEM_PT_INFO_S &pt = g_pstMemPtInfo[i];
        if (pt.pAddr == nullptr || pt.uiUsed != 0) {
            continue;
        }
        const MEM_ARITH_API_S &api = g_MemArithAPI[pt.eArith];
        if (api.pfnCreate == nullptr || api.pfnCreate(i, 0, pt.pAddr, pt.uiSize) != DF_OK) {
            return DF_ERR;
        }
        pt.uiUsed = 1;
        pt.pfnAlloc = api.pfnAlloc;
        pt.pfnFree = api.pfnFree;
    }
    RebuildRanges();
    return DF_OK;
}

i32 MEM_ModuleInit(void)
{
    if (g_bMemStarted.load(std::memory_order_acquire)) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_MODULE_STARTED);
        return DF_ERR;
    }
    g_pstDlmCfgInfo = static_cast<MEM_DLM_CFG_S *>(std::calloc(g_uiMaxMemPtNum, sizeof(MEM_DLM_CFG_S)));
    g_pstMemPtInfo = static_cast<MEM_PT_INFO_S *>(std::calloc(g_uiMaxMemPtNum, sizeof(MEM_PT_INFO_S)));
    if (g_pstDlmCfgInfo == nullptr || g_pstMemPtInfo == nullptr) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_MALLOC_TABLE);
        ReleaseTables();
        return DF_ERR;
    }
    const bool ok = STAMEM_RegModInfo() == DF_OK &&
                    DLM_RegModInfo(g_uiMemDlmPageSize, g_uiMemDlmMaxSliceSize) == DF_OK &&
                    MEM_RegMemPtInfo(MEM_PT_SYS_STA, g_uiMemSysStaPtSize, nullptr, MEM_ARITH_STA) == DF_OK &&
                    MEM_RegMemPtInfo(MEM_PT_SYS_DLM, g_uiMemSysDlmPtSize, nullptr, MEM_ARITH_DLM) == DF_OK &&
                    MEM_PartInit() == DF_OK;
    if (!ok) {
        ClearRanges();
        ReleaseOwnedMaps();
        ReleaseTables();
        return DF_ERR;
    }
    RegisterAsymFence();
    // The debugging layer takes its tables from partition 0 through the front, so the module
    // counts as started from here; it then wraps every partition's operations.
    g_bMemStarted.store(true, std::memory_order_release);
    if (MEMDBG_Init() != DF_OK) {
        g_bMemStarted.store(false, std::memory_order_release);
        ClearRanges();
        ReleaseOwnedMaps();
        ReleaseTables();
        return DF_ERR;
    }
    // A second registration (a restarted module in tests) finds the command already there.
    (void)DF_RegDbgCallBack(DF_TID_MEM, "mem", MEM_MemSoftdbg);
    (void)DF_RegCtlCallBack(DF_TID_MEM, "memstat", MEM_MemCtl);
    g_bMemStarted.store(true, std::memory_order_release);
    return DF_OK;
}

i32 DF_MemPtCreate(u32 eArith, u64 reserved, void *pAddr, u32 uiSize, byte *pucPtNo)
{
    if (!g_bMemStarted.load(std::memory_order_acquire)) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_NOT_STARTED);
        return DF_ERR;
    }
    if (pucPtNo == nullptr) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PTNO_NULL);
        return DF_ERR;
    }
    if (pAddr == nullptr) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_ADDR_NULL);
        return DF_ERR;
    }
    if (eArith >= MEM_ARITH_BUTT) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_ARITH, eArith);
        return DF_ERR;
    }
    MemLockGuard guard;
    u64 conflict[4] = {};
    if (Conflicts(Addr(pAddr), Addr(pAddr) + uiSize, conflict)) {
        MEM_ReportError(DF_LOG_INFO, __FILE_NAME__, __LINE__, __func__, MEM_ERR_CONFLICT, sizeof(conflict), conflict);
        return DF_ERR;
    }
    u32 ptNo = 0;
    while (ptNo < PtLimit() && g_pstMemPtInfo[ptNo].uiUsed != 0) {
        ++ptNo;
    }
    if (ptNo >= PtLimit()) {
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_PT_TOO_MANY, ptNo);
        return DF_ERR;
    }
    if (uiSize < MEM_PT_MIN_SIZE) {
        const u32 size = uiSize;
        MEM_ReportError(DF_LOG_INFO, __FILE_NAME__, __LINE__, __func__, MEM_ERR_SIZE_SMALL, sizeof(size), &size);
        return DF_ERR;
    }
    const std::uintptr_t a = Addr(pAddr);
    const std::uintptr_t aligned = (a + kAlign - 1) & ~std::uintptr_t{kAlign - 1};
    const u32 size = (uiSize - static_cast<u32>(aligned - a)) & ~(kAlign - 1);
    const MEM_ARITH_API_S &api = g_MemArithAPI[eArith];
    if (api.pfnCreate == nullptr || api.pfnCreate(ptNo, reserved, reinterpret_cast<void *>(aligned), size) != DF_OK) {
        return DF_ERR;
    }
    if (g_pMemMDbgFuncLib != nullptr && g_pMemMDbgFuncLib->pfnConfig(ptNo) != DF_OK) {
        return DF_ERR;
    }
    MEM_PT_INFO_S &pt = g_pstMemPtInfo[ptNo];
    pt.eArith = eArith;
    pt.uiUsed = 1;
    pt.pfnAlloc = api.pfnAlloc;
    pt.pfnFree = api.pfnFree;
    RebuildRanges();
    *pucPtNo = static_cast<byte>(ptNo);
    return DF_OK;
}

void *DF_MemAlloc(byte ucPtNo, u32 uiSize)
{
    return AllocCommon(ucPtNo, uiSize, nullptr, 0, nullptr, true);
}

void *DF_MemAlloc_F(byte ucPtNo, u32 uiSize, const char *file, u32 line, const char *func)
{
    return AllocCommon(ucPtNo, uiSize, file, line, func, false);
}

i32 DF_MemFree(void *p)
{
    return FreeCommon(p, nullptr, 0, nullptr);
}

i32 DF_MemFree_F(void *p, const char *file, u32 line, const char *func)
{
    return FreeCommon(p, file, line, func);
}

namespace {

// Under the mutex: what the tasks' caches hold of partition ptNo, free but not in its free size.
u32 CachedBytes(u32 ptNo)
{
    u64 sum = 0;
    const u32 epoch = g_uiMemEpoch.load(std::memory_order_relaxed);
    for (const DLM_THREAD_CACHE_S *tc = g_pstCacheList; ptNo < DLM_CACHE_PT_NUM && tc != nullptr; tc = tc->pNext) {
        if (tc->uiEpoch.load(std::memory_order_relaxed) == epoch) {
            sum += tc->aulBytes[ptNo].load(std::memory_order_relaxed);
        }
    }
    return static_cast<u32>(sum);
}

} // namespace

u32 MEM_GetPtUsedSize(byte ucPtNo)
{
    MemLockGuard guard;
    if (g_pstMemPtInfo == nullptr || ucPtNo >= PtLimit()) {
        return 0;
    }
    // Blocks freed by other tasks are no longer in use, though their owners have not taken them.
    if (LayerHook(g_pMemMDbgFuncLib)) {
        (void)MEMDBG_DrainAllLocked();
    }
    // A page header is taken from the total and the free size alike.
    const MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    return pt.uiTotalSize - pt.uiFreeSize - CachedBytes(ucPtNo);
}

namespace {

struct UsageRow {
    u32 ptNo;
    u32 pieces;
    u32 total;
    u32 free;
};

// The partitions' figures, copied under the mutex (a debug or control command runs beside
// allocating tasks) so that they can be printed after it is released.
u32 SnapshotUsage(UsageRow (&rows)[kPtNoLimit])
{
    u32 n = 0;
    MemLockGuard guard;
    if (LayerHook(g_pMemMDbgFuncLib)) {
        (void)MEMDBG_DrainAllLocked(); // blocks freed by other tasks count as free
    }
    for (u32 i = 0; g_pstMemPtInfo != nullptr && i < PtLimit(); ++i) {
        const MEM_PT_INFO_S &pt = g_pstMemPtInfo[i];
        if (pt.uiUsed != 0) {
            rows[n++] = UsageRow{i, pt.uiPieceNum, pt.uiTotalSize, pt.uiFreeSize + CachedBytes(i)};
        }
    }
    return n;
}

} // namespace

void MEM_ShowUsage(void)
{
    UsageRow rows[kPtNoLimit];
    const u32 n = SnapshotUsage(rows);
    DF_LOG(DF_LOG_DEBUG, "PtNo PieceNum       TotalSize     FreeSize   Usage");
    u32 pieces = 0;
    u64 total = 0;
    u64 free = 0;
    for (u32 k = 0; k < n; ++k) {
        const UsageRow &r = rows[k];
        DF_LOG(DF_LOG_DEBUG, "%4d    %5d      %#10x   %#10x    %3d%%", static_cast<int>(r.ptNo),
               static_cast<int>(r.pieces), r.total, r.free, static_cast<int>(UsagePercent(r.total, r.free)));
        pieces += r.pieces;
        total += r.total;
        free += r.free;
    }
    DF_LOG(DF_LOG_DEBUG, "Total   %5d      %#10llx   %#10llx    %3d%%", static_cast<int>(pieces),
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(free),
           static_cast<int>(UsagePercent(total, free)));
}

i32 MEM_MemCtl(u64 ulSessionID, u32 argc, char **argv)
{
    (void)argv;
    if (argc != 1) {
        DF_CtlPrintErr(ulSessionID, "Command ERROR.\nmemstat takes no option.\n");
        DF_CtlPrintRet(ulSessionID, static_cast<i32>(CTL_RET_INVALID));
        return DF_ERR;
    }
    UsageRow rows[kPtNoLimit];
    const u32 n = SnapshotUsage(rows);
    u64 total = 0;
    u64 free = 0;
    for (u32 k = 0; k < n; ++k) {
        const UsageRow &r = rows[k];
        DF_CtlPrintMsg(ulSessionID, "pt=%u pieces=%u total=%u free=%u usage=%u%%\n", r.ptNo, r.pieces, r.total,
                       r.free, UsagePercent(r.total, r.free));
        total += r.total;
        free += r.free;
    }
    DF_CtlPrintMsg(ulSessionID, "partitions=%u total=%llu free=%llu usage=%u%%\n", n,
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(free),
                   UsagePercent(total, free));
    DF_CtlPrintRet(ulSessionID, static_cast<i32>(CTL_RET_OK));
    return DF_OK;
}

void DF_ShowMemInfo(void)
{
    MEM_ShowUsage();
}

// Follows the saved frame pointers: each frame holds the caller's frame pointer and, above it,
// the return address. Frames outside the thread's stack, or not above the previous one, end the
// walk, so code built without frame pointers only shortens the result.
__attribute__((noinline, no_sanitize("address"))) u32 MEM_backtrace(void **frames, u32 depth)
{
    std::uintptr_t hi = 0;
    ThreadStack(&hi);
    const std::uintptr_t lo = Addr(__builtin_frame_address(0));
    std::uintptr_t fp = lo;
    u32 n = 0;
    while (n < depth && hi != 0 && (fp & 7u) == 0 && fp >= lo && fp + 2 * sizeof(void *) <= hi) {
        void *words[2];
        std::memcpy(static_cast<void *>(words), reinterpret_cast<const void *>(fp), sizeof(words));
        if (words[1] == nullptr) {
            break;
        }
        frames[n++] = words[1];
        const std::uintptr_t next = Addr(words[0]);
        if (next <= fp) {
            break;
        }
        fp = next;
    }
    return n;
}

i32 GetCurrentCallStack(u32 depth, void **frames, u32 *count)
{
    if (frames == nullptr || count == nullptr) {
        return DF_ERR;
    }
    for (u32 i = 0; i < depth; ++i) {
        frames[i] = nullptr;
    }
    *count = MEM_backtrace(frames, depth);
    return DF_OK;
}

void MEM_PrintStack(void)
{
    void *frames[kStackDepth];
    u32 count = 0;
    (void)GetCurrentCallStack(kStackDepth, frames, &count);
    DF_LOG(DF_LOG_DEBUG, "Call Stack:");
    for (u32 i = 0; i < count; ++i) {
        Dl_info info{};
        if (dladdr(frames[i], &info) != 0 && info.dli_sname != nullptr) {
            DF_LOG(DF_LOG_DEBUG, "Alloced by %s(%p)", info.dli_sname, frames[i]);
        } else {
            DF_LOG(DF_LOG_DEBUG, "Alloced by %p", frames[i]);
        }
    }
}

i32 MEM_MemSoftdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc == 0) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nmem parameter is invalid");
        return DF_ERR;
    }
    if (argc == 1) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is too little");
        return DF_ERR;
    }
    if (argc > 2) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is too much");
        return DF_ERR;
    }
    opterr = 0;
    optind = 0; // full re-initialisation: every command parses afresh
    int chosen = -1;
    u32 options = 0;
    const char *arg = nullptr;
    for (;;) {
        // c: scan every partition; b<tid>: a task's blocks; l<tid>,<ms>: a task's blocks at
        // least that old (the debugging layer's words).
        const int opt = getopt(static_cast<int>(argc), argv, "mshcb:l:");
        if (opt == -1) {
            break;
        }
        ++options;
        chosen = opt;
        arg = optarg;
    }
    if (options == 1 && (chosen == 'c' || chosen == 'b' || chosen == 'l')) {
        if (MEMDBG_Command(chosen, arg) == DF_OK) {
            return DF_OK;
        }
        chosen = '?';
    }
    if (options != 1 || (chosen != 'm' && chosen != 's' && chosen != 'h')) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nmem parameter is invalid, -m or -s or -h.");
        return DF_ERR;
    }
    switch (chosen) {
    case 'm':
        MEM_ShowUsage();
        break;
    case 's':
        MEM_PrintStack();
        break;
    default:
        DF_LOG(DF_LOG_NOTICE, "mem usage: \n\tmem -m:print all memory infomation\n\tmem -s:print stack "
                              "infomation\n\tmem -h :print time command help infomation");
        break;
    }
    return DF_OK;
}

void _MEM_ResetForTest(void)
{
    MemLockGuard guard;
    g_bMemStarted.store(false, std::memory_order_release);
    u32 next = g_uiMemEpoch.load(std::memory_order_relaxed) + 1;
    g_uiMemEpoch.store(next == 0 ? 1 : next, std::memory_order_relaxed);
    g_pMemMDbgFuncLib = nullptr;
    _MEMDBG_ResetForTest();
    ReleaseOwnedMaps();
    ReleaseTables();
    ClearRanges();
    for (MEM_ARITH_API_S &api : g_MemArithAPI) {
        api = MEM_ARITH_API_S{};
    }
}
