// Memory debugging layer.
#include "mem/memdbg/df_memdbg.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <new>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include "config/df_config.h"
#include "bounded_str.h"
#include "log/df_log.h"
#include "mem/df_memory_private.h"
#include "mem/memdbg/df_memdbg_private.h"
#include "taskid/df_taskid.h"
#include "clock/df_clock.h"

namespace {

constexpr std::array<MEMDBG_LAYOUT_S, MEMDBG_OPT_NUM> kLayout = [] {
    std::array<MEMDBG_LAYOUT_S, MEMDBG_OPT_NUM> t{};
    for (u32 o = 0; o < MEMDBG_OPT_NUM; ++o) {
        t[o] = MEMDBG_Layout(o);
    }
    return t;
}();

constexpr std::array<u32, MEMDBG_OPT_NUM> kHeadSize = [] {
    std::array<u32, MEMDBG_OPT_NUM> t{};
    for (u32 o = 0; o < MEMDBG_OPT_NUM; ++o) {
        t[o] = MEMDBG_Layout(o).uiHead;
    }
    return t;
}();

constexpr std::array<u32, MEMDBG_OPT_NUM> kTotalSize = [] {
    std::array<u32, MEMDBG_OPT_NUM> t{};
    for (u32 o = 0; o < MEMDBG_OPT_NUM; ++o) {
        t[o] = MEMDBG_Layout(o).uiTotal;
    }
    return t;
}();

// The link is at the same distance below U for every option value that has one.
constexpr u32 kLinkOff = sizeof(MEMDBG_TAG_S) + sizeof(MEMDBG_LINK_S);
static_assert(MEMDBG_Layout(1).uiLink == kLinkOff && MEMDBG_Layout(7).uiLink == kLinkOff);

// Byte of the tag (one of its unused ones) set while a block freed by another thread waits in its
// owner's chain: it is no longer the caller's, but still linked. Only ever accessed atomically
// once the block is out, as its freer and the scans meet on it.
constexpr u32 kTagFreed = 2;
static_assert(kTagFreed >= offsetof(MEMDBG_TAG_S, aucUnused) && kTagFreed < offsetof(MEMDBG_TAG_S, usZero));
// A freer whose push makes the chain this long takes it itself, paying the barrier. Until then
// the chain holds blocks that were in use a moment before, so it never raises a partition's
// peak, and a request that finds no room takes every chain first; the bound only keeps an owner
// that stopped allocating from parking a whole backlog, and the owner's next allocation from
// giving back a long one at once. A short bound (32) made a freer that outran its owner (a
// relay's sender after a burst) pay the barrier every few frees.
constexpr u32 kRemoteMax = 256;

constexpr u32 kUsageExactLimit = 42949672;
constexpr u32 kScanPauseMs = 20;
// Blocks the layer takes from partition 0 for itself: text buffer, list heads, options, locks.
constexpr u32 kOwnBlocks = 4;
constexpr const char *kShowEnd = "---------------------Show End----------------------";

constexpr const char *kEventName[MEMDBG_EV_BAD_PARA + 1] = {
    "ALLOC SUC", "FREE SUC", "MEM DAMAGE", "MEMORY OVERWRITE", "MEM LEAK",
    "ALLOC FAIL", "FREE FAIL", "UNKNOWN ERR", "BAD PARAMETER",
};

std::uintptr_t Addr(const void *p)
{
    return reinterpret_cast<std::uintptr_t>(p);
}

template <typename T>
T *At(std::uintptr_t a)
{
    return reinterpret_cast<T *>(a);
}

template <typename T>
T Load(std::uintptr_t a)
{
    T v;
    std::memcpy(static_cast<void *>(&v), reinterpret_cast<const void *>(a), sizeof(T));
    return v;
}

template <typename T>
void Store(std::uintptr_t a, const T &v)
{
    std::memcpy(reinterpret_cast<void *>(a), static_cast<const void *>(&v), sizeof(T));
}

std::atomic_ref<u8> FreedMark(std::uintptr_t u)
{
    return std::atomic_ref<u8>(*At<u8>(u - sizeof(MEMDBG_TAG_S) + kTagFreed));
}

// The chain's link of a waiting block (option bit 2): the first stack slot, whose return address
// no one needs once the block is freed.
std::atomic_ref<std::uintptr_t> ChainSlot(std::uintptr_t u, u32 o)
{
    return std::atomic_ref<std::uintptr_t>(*At<std::uintptr_t>(u - kLayout[o].uiStack));
}

void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// A waiter spins briefly, then yields the processor: a scan may hold a task's lists for the
// length of a listing, and a preempted holder needs the core.
void Backoff(u32 *tries)
{
    constexpr u32 kSpins = 64;
    if ((*tries)++ < kSpins) {
        CpuRelax();
    } else {
        (void)sched_yield();
    }
}

// The task slot whose lists the calling thread owns (see MEMDBG_LIST_LOCK_S), valid while gen
// is the current install's. Its address is the thread's token in pOwner.
struct OwnSlot {
    u32 gen;
    u32 tid;
};
thread_local constinit OwnSlot t_stOwn{0, DF_INVALID_U32};

// Gives the slot up when the thread ends, so a later thread running as the task can own it.
struct OwnRelease {
    ~OwnRelease();
};
thread_local OwnRelease t_stOwnRelease;

void GiveUpSlot()
{
    const OwnSlot own = t_stOwn;
    t_stOwn = OwnSlot{0, DF_INVALID_U32};
    if (own.gen != 0 && own.gen == g_stMemDbg.uiGen.load(std::memory_order_acquire) &&
        g_stMemDbg.bStarted.load(std::memory_order_acquire) && own.tid < g_stMemDbg.uiTaskNum) {
        const void *me = &t_stOwn;
        // In the one order with a freer's push and its look at the owner (see PushRemote).
        (void)g_stMemDbg.pstLock[own.tid].pOwner.compare_exchange_strong(me, nullptr, std::memory_order_seq_cst,
                                                                         std::memory_order_relaxed);
    }
}

OwnRelease::~OwnRelease()
{
    const OwnSlot own = t_stOwn;
    GiveUpSlot();
    // Blocks freed into the chain before the slot was given up; later freers see no owner and
    // take the chain themselves.
    if (own.gen != 0 && own.gen == g_stMemDbg.uiGen.load(std::memory_order_acquire) &&
        g_stMemDbg.bStarted.load(std::memory_order_acquire) && own.tid < g_stMemDbg.uiTaskNum &&
        g_stMemDbg.pstLock[own.tid].ulRemote.load(std::memory_order_seq_cst) != 0) {
        MEM_MutexGuard guard;
        (void)MEMDBG_DrainRemote(own.tid, true);
    }
}

// Whether the calling thread may take tid's lists by plain store: it owns the slot, or runs as
// that task and the slot has no owner yet (it then gives up the slot it owned before).
__attribute__((noinline)) bool TakeSlot(u32 tid, u32 gen)
{
    if (DF_GetTaskID() != tid) {
        return false;
    }
    const void *none = nullptr;
    if (!g_stMemDbg.pstLock[tid].pOwner.compare_exchange_strong(none, &t_stOwn, std::memory_order_seq_cst)) {
        return false;
    }
    // Another side that read no owner before the exchange above has announced its claim already;
    // this fence makes every later look at the claim see it (see HoldOther). Only the barrier
    // form looks at the claim, and ThreadSanitizer builds, which never use it, refuse the fence.
#if !defined(__SANITIZE_THREAD__)
    if (MEMDBG_ASYM_HOLD) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
#endif
    GiveUpSlot();
    t_stOwn = OwnSlot{gen, tid};
    (void)&t_stOwnRelease; // its construction registers the give-up with the thread
    return true;
}

__attribute__((always_inline)) inline bool OwnsSlot(u32 tid)
{
    const u32 gen = g_stMemDbg.uiGen.load(std::memory_order_relaxed);
    if (t_stOwn.gen == gen && t_stOwn.tid == tid) [[likely]] {
        return true;
    }
    return TakeSlot(tid, gen);
}

// The owner's hold: a plain store, kept before the look at the claim by the other side's
// barrier (the compiler is kept in order here). A claim found set is waited out.
__attribute__((always_inline)) inline void HoldOwn(MEMDBG_LIST_LOCK_S &l)
{
    for (u32 tries = 0;;) {
        l.uiHeld.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        if (l.uiClaim.load(std::memory_order_acquire) == 0) [[likely]] {
            return;
        }
        l.uiHeld.store(0, std::memory_order_release);
        while (l.uiClaim.load(std::memory_order_relaxed) != 0) {
            Backoff(&tries);
        }
    }
}

// Any other side: the claim by exchange, then (when a thread owns the slot) the barrier, after
// which the owner either shows its use in uiHeld or sees the claim and stays out.
__attribute__((noinline)) void HoldOther(MEMDBG_LIST_LOCK_S &l)
{
    u32 tries = 0;
    while (l.uiClaim.exchange(1, std::memory_order_seq_cst) != 0) {
        while (l.uiClaim.load(std::memory_order_relaxed) != 0) {
            Backoff(&tries);
        }
    }
    if (l.pOwner.load(std::memory_order_seq_cst) != nullptr) {
        (void)syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    }
    while (l.uiHeld.load(std::memory_order_acquire) != 0) {
        Backoff(&tries);
    }
}

void HoldByExchange(std::atomic<u32> &word)
{
    u32 tries = 0;
    while (word.exchange(1, std::memory_order_acquire) != 0) {
        while (word.load(std::memory_order_relaxed) != 0) {
            Backoff(&tries);
        }
    }
}

// Takes tid's lists; whether as their owning thread (to be handed to ReleaseList).
// The slot is taken in either form: whether a thread owns it decides where another task's free
// of the task's block goes (see MEMDBG_Detach).
__attribute__((always_inline)) inline bool HoldList(MEMDBG_LIST_LOCK_S &l, u32 tid)
{
    const bool own = OwnsSlot(tid);
    if (MEMDBG_ASYM_HOLD && g_stMemDbg.bAsym) {
        if (own) [[likely]] {
            HoldOwn(l);
            return true;
        }
        HoldOther(l);
        return false;
    }
    HoldByExchange(l.uiHeld);
    return false;
}

__attribute__((always_inline)) inline void ReleaseList(MEMDBG_LIST_LOCK_S &l, bool own)
{
    if (MEMDBG_ASYM_HOLD && g_stMemDbg.bAsym && !own) {
        l.uiClaim.store(0, std::memory_order_release);
    } else {
        l.uiHeld.store(0, std::memory_order_release);
    }
}

// Holds a task's lists for a scope.
class ListHold {
public:
    __attribute__((always_inline)) explicit ListHold(u32 tid)
        : lock_(g_stMemDbg.pstLock[tid]), own_(HoldList(lock_, tid))
    {
    }
    __attribute__((always_inline)) ~ListHold() { ReleaseList(lock_, own_); }
    ListHold(const ListHold &) = delete;
    ListHold &operator=(const ListHold &) = delete;

private:
    MEMDBG_LIST_LOCK_S &lock_;
    bool own_;
};

// The memory of a partition in use: every read of a block is checked against it first.
struct Bounds {
    std::uintptr_t lo = 0;
    std::uintptr_t hi = 0;
    bool Holds(std::uintptr_t a, std::uintptr_t len) const { return a >= lo && a <= hi && hi - a >= len; }
};

__attribute__((always_inline)) inline bool PtBounds(u32 ptNo, Bounds *b)
{
    if (g_pstMemPtInfo == nullptr || ptNo >= g_stMemDbg.uiPtNum || g_pstMemPtInfo[ptNo].uiUsed == 0) {
        return false;
    }
    const MEM_PT_INFO_S &pt = g_pstMemPtInfo[ptNo];
    b->lo = Addr(pt.astPiece[0].pAddr);
    b->hi = b->lo + pt.astPiece[0].uiSize;
    return true;
}

MEMDBG_LINK_S *Head(u32 ptNo, u32 tid)
{
    return &g_stMemDbg.pstHead[static_cast<std::size_t>(tid) * g_stMemDbg.uiPtNum + ptNo];
}

void ResetList(MEMDBG_LINK_S *head)
{
    head->pNext = head;
    head->pPrev = head;
}

// The option value of the block at u in partition ptNo, or -1 when u cannot be one of this
// layer's blocks there (outside the partition, a tag that is not the layer's).
__attribute__((always_inline)) inline int ReadOpt(const Bounds &b, u32 ptNo, std::uintptr_t u)
{
    if ((u & 7u) != 0 || u < b.lo + sizeof(MEMDBG_TAG_S) || u > b.hi) {
        return -1;
    }
    // Byte by byte: the freed mark beside them is another thread's to set.
    const u8 opt = Load<u8>(u - sizeof(MEMDBG_TAG_S) + offsetof(MEMDBG_TAG_S, ucOpt));
    const u8 pt = Load<u8>(u - sizeof(MEMDBG_TAG_S) + offsetof(MEMDBG_TAG_S, ucPtNo));
    if (opt >= MEMDBG_OPT_NUM || pt != ptNo || u - b.lo < kHeadSize[opt]) {
        return -1;
    }
    return opt;
}

MEMDBG_INFO_S ReadInfo(std::uintptr_t u, u32 o)
{
    return Load<MEMDBG_INFO_S>(u - kLayout[o].uiInfo);
}

// Whether the guard mark behind the caller's size is intact and inside the partition.
__attribute__((always_inline)) inline bool GuardIntact(const Bounds &b, std::uintptr_t u, u32 o)
{
    if ((o & MEMDBG_OPT_INFO) == 0) {
        return true;
    }
    const u64 size = Load<u64>(u - kLayout[o].uiInfo + offsetof(MEMDBG_INFO_S, ulSize));
    if (size > b.hi - u || b.hi - u - size < sizeof(MEMDBG_GUARD)) {
        return false;
    }
    return std::memcmp(reinterpret_cast<const void *>(u + size), MEMDBG_GUARD, sizeof(MEMDBG_GUARD)) == 0;
}

// A list neighbour: the list's head, or the link of a block inside the partition.
bool NeighbourOk(const Bounds &b, const MEMDBG_LINK_S *head, const MEMDBG_LINK_S *n)
{
    return n == head || ((Addr(n) & 7u) == 0 && b.Holds(Addr(n), sizeof(MEMDBG_LINK_S)));
}

// Under the list lock: whether the block's link is really in the list (a block freed twice, or
// dropped by a scan that reset its list, is not).
__attribute__((always_inline)) inline bool IsLinked(const Bounds &b, const MEMDBG_LINK_S *head,
                                                    const MEMDBG_LINK_S *link)
{
    const MEMDBG_LINK_S *next = link->pNext;
    const MEMDBG_LINK_S *prev = link->pPrev;
    return NeighbourOk(b, head, next) && NeighbourOk(b, head, prev) && next->pPrev == link && prev->pNext == link;
}

// Under the list lock.
void LinkAtEnd(MEMDBG_LINK_S *head, MEMDBG_LINK_S *link)
{
    link->pNext = head;
    link->pPrev = head->pPrev;
    head->pPrev->pNext = link;
    head->pPrev = link;
}

void Unlink(MEMDBG_LINK_S *link)
{
    link->pPrev->pNext = link->pNext;
    link->pNext->pPrev = link->pPrev;
    link->pNext = nullptr;
    link->pPrev = nullptr;
}

// The list of a block with bit 0, or null when its task id is out of range.
MEMDBG_LINK_S *ListOf(u32 ptNo, u32 tid)
{
    return tid < g_stMemDbg.uiTaskNum ? Head(ptNo, tid) : nullptr;
}

// Unlinks the block at u if it is really linked; whether it was.
bool UnlinkChecked(const Bounds &b, u32 ptNo, std::uintptr_t u, u32 o)
{
    if ((o & MEMDBG_OPT_INFO) == 0) {
        return false;
    }
    const u32 owner = static_cast<u32>(Load<u64>(u - kLayout[o].uiInfo + offsetof(MEMDBG_INFO_S, ulTid)));
    MEMDBG_LINK_S *head = ListOf(ptNo, owner);
    if (head == nullptr) {
        return false;
    }
    auto *link = At<MEMDBG_LINK_S>(u - kLinkOff);
    ListHold guard(owner);
    if (!IsLinked(b, head, link)) {
        return false;
    }
    Unlink(link);
    return true;
}

void Relink(u32 ptNo, std::uintptr_t u, u32 o)
{
    const u32 owner = static_cast<u32>(ReadInfo(u, o).ulTid);
    MEMDBG_LINK_S *head = ListOf(ptNo, owner);
    if (head != nullptr) {
        ListHold guard(owner);
        LinkAtEnd(head, At<MEMDBG_LINK_S>(u - kLinkOff));
    }
}

// The block at u (option bits 0 and 2, marked freed by the caller) joins the chain of task owner.
// Counted first, so the count is never below the chain's length.
void PushRemote(u32 owner, std::uintptr_t u, u32 o)
{
    MEMDBG_LIST_LOCK_S &l = g_stMemDbg.pstLock[owner];
    const u32 n = l.uiRemoteNum.fetch_add(1, std::memory_order_relaxed) + 1;
    std::uintptr_t head = l.ulRemote.load(std::memory_order_relaxed);
    do {
        ChainSlot(u, o).store(head, std::memory_order_relaxed);
    } while (!l.ulRemote.compare_exchange_weak(head, u, std::memory_order_seq_cst, std::memory_order_relaxed));
    // An owner that gave the slot up meanwhile may have taken the chain before this push.
    if (n >= kRemoteMax || l.pOwner.load(std::memory_order_seq_cst) == nullptr) {
        (void)MEMDBG_DrainRemote(owner, false);
    }
}

void WritePos(std::uintptr_t u, u32 o, const char *file, u32 line, const char *func)
{
    if ((o & MEMDBG_OPT_POS) != 0) {
        Store(u - kLayout[o].uiPos, MEMDBG_POS_S{func, line, file});
    }
}

u32 NowMs()
{
    return DF_GetTick() * 10u;
}

u32 UsedRate(u32 total, u32 free)
{
    if (total == 0 || free == 0) {
        return 100;
    }
    if (free >= total) {
        return 0;
    }
    const u32 used = total - free;
    if (used <= kUsageExactLimit) {
        return static_cast<u32>(u64{used} * 100 / total);
    }
    return total / 100 == 0 ? 0 : used / (total / 100);
}

// Under the mutex: the record from the header of the block at u, as far as it can be read.
void FillRecord(u32 ptNo, std::uintptr_t u)
{
    g_stMemReport = MEMDBG_REPORT_S{};
    Bounds b;
    const int o = PtBounds(ptNo, &b) ? ReadOpt(b, ptNo, u) : -1;
    if (o < 0) {
        return;
    }
    if ((o & MEMDBG_OPT_INFO) != 0) {
        const MEMDBG_INFO_S info = ReadInfo(u, static_cast<u32>(o));
        g_stMemReport.uiTid = static_cast<u32>(info.ulTid);
        g_stMemReport.uiSize = static_cast<u32>(info.ulSize);
        g_stMemReport.uiTick = static_cast<u32>(info.ulTime);
    }
    if ((o & MEMDBG_OPT_POS) != 0) {
        const auto pos = Load<MEMDBG_POS_S>(u - kLayout[o].uiPos);
        g_stMemReport.pcFile = pos.pcFile;
        g_stMemReport.uiLine = static_cast<u32>(pos.ulLine);
        g_stMemReport.pcFunc = pos.pcFunc;
    }
    if ((o & MEMDBG_OPT_STACK) != 0 && FreedMark(u).load(std::memory_order_acquire) == 0) {
        // Slot by slot: the first one becomes a chain link when another thread frees the block.
        auto *slots = At<void *>(u - kLayout[o].uiStack);
        for (u32 i = 0; i < MEMDBG_CS_LAYER; ++i) {
            g_stMemReport.apStack[i] = std::atomic_ref<void *>(slots[i]).load(std::memory_order_relaxed);
        }
    }
    // The scene: at most MEMDBG_SCENE_LEN bytes, never past the partition's end.
    const std::uintptr_t room = b.hi - u;
    std::memcpy(g_stMemReport.aucScene, reinterpret_cast<const void *>(u), room < MEMDBG_SCENE_LEN ? room : MEMDBG_SCENE_LEN);
}

// Report text in the layer's buffer: a piece that does not fit ends the text with a warning.
class ReportText {
public:
    explicit ReportText(char *buf) : buf_(buf) { buf_[0] = '\0'; }
    void Add(const char *fmt, ...) DF_PRINTF_FMT(2, 3)
    {
        if (cut_) {
            return;
        }
        va_list args;
        va_start(args, fmt);
        const u32 room = kRoom - len_;
        const int n = vsnprintf_s(buf_ + len_, room + 1, room, fmt, args);
        va_end(args);
        if (n < 0 || static_cast<u32>(n) > room) {
            buf_[len_] = '\0';
            (void)strncpy_s(buf_ + len_, sizeof(kCut), kCut, sizeof(kCut) - 1);
            cut_ = true;
            return;
        }
        len_ += static_cast<u32>(n);
    }
    const char *Str() const { return buf_; }

private:
    static constexpr char kCut[] = " [!!!Warning: Show too long!!!]\n";
    static constexpr u32 kRoom = MEMDBG_OUTPUT_LEN - sizeof(kCut);
    char *buf_;
    u32 len_ = 0;
    bool cut_ = false;
};

// Under the mutex: the damage check with its reports.
i32 DamageCheckLocked(u32 ptNo, std::uintptr_t u)
{
    Bounds b;
    if (!PtBounds(ptNo, &b)) {
        return DF_ERR;
    }
    const int o = ReadOpt(b, ptNo, u);
    if (o >= 0 && GuardIntact(b, u, static_cast<u32>(o))) {
        return DF_OK;
    }
    FillRecord(ptNo, u);
    MEM_Report(reinterpret_cast<void *>(u), g_stMemReport.uiTid, static_cast<byte>(ptNo), g_stMemReport.uiSize,
               MEMDBG_EV_OVERWRITE, MEMDBG_ERR_DAMAGE);
    MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_OVERWRITE, u);
    return DF_ERR;
}

// Under the mutex: a list found broken at link (outside its partition, or endless).
void ReportBrokenList(u32 ptNo, u32 tid, const MEMDBG_LINK_S *link)
{
    g_stMemReport = MEMDBG_REPORT_S{};
    g_stMemReport.uiTid = tid;
    MEM_Report(const_cast<MEMDBG_LINK_S *>(link), tid, static_cast<byte>(ptNo), 0, MEMDBG_EV_DAMAGE, MEMDBG_ERR_DAMAGE);
}

// Under the mutex: walks the (ptNo, tid) list. Each sound block goes to show (when given); a
// block outside the partition or of another task (when owner is checked) gives the MEM DAMAGE
// report and ERROR 0x20030221 and ends the walk; a damaged block gives ERROR 0x20030065; either
// way the list is reset to empty. Returns 0, MEMDBG_ERR_LIST_DAMAGE or MEMDBG_ERR_SCAN_DAMAGE.
template <typename Show>
u32 WalkList(u32 ptNo, u32 tid, bool checkOwner, Show show)
{
    Bounds b;
    if (!PtBounds(ptNo, &b)) {
        return 0;
    }
    MEMDBG_LINK_S *head = Head(ptNo, tid);
    // Every linked block holds at least its tag and link: a longer walk is a loop.
    const u64 bound = (b.hi - b.lo) / kLinkOff + 1;
    // Blocks freed by others go first; one whose free is still under way stays checked but is
    // no longer the task's to show.
    if (MEMDBG_RemotePending(tid)) {
        (void)MEMDBG_DrainRemote(tid, true);
    }
    ListHold guard(tid);
    const MEMDBG_LINK_S *link = head->pNext;
    for (u64 n = 0; link != head; ++n) {
        const std::uintptr_t u = Addr(link) + kLinkOff;
        const int o = n < bound && NeighbourOk(b, head, link) ? ReadOpt(b, ptNo, u) : -1;
        if (o < 0 || (o & MEMDBG_OPT_INFO) == 0 ||
            (checkOwner && ReadInfo(u, static_cast<u32>(o)).ulTid != tid)) {
            ResetList(head);
            ReportBrokenList(ptNo, tid, link);
            MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_LIST_DAMAGE, link);
            return MEMDBG_ERR_LIST_DAMAGE;
        }
        if (!GuardIntact(b, u, static_cast<u32>(o))) {
            (void)DamageCheckLocked(ptNo, u);
            ResetList(head);
            MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_SCAN_DAMAGE, ptNo, u);
            return MEMDBG_ERR_SCAN_DAMAGE;
        }
        if (FreedMark(u).load(std::memory_order_relaxed) == 0) {
            show(reinterpret_cast<void *>(u));
        }
        link = link->pNext;
    }
    return 0;
}

bool ParseU32(const char *s, char stop, const char **end, u32 *out)
{
    if (s == nullptr || *s < '0' || *s > '9') {
        return false;
    }
    u64 v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + static_cast<u64>(*s - '0');
        if (v > DF_INVALID_U32) {
            return false;
        }
    }
    if (*s != stop) {
        return false;
    }
    *out = static_cast<u32>(v);
    *end = s;
    return true;
}

} // namespace

MEMDBG_STATE_S g_stMemDbg{};

MEMDBG_ListHold::MEMDBG_ListHold(u32 tid) : lock_(g_stMemDbg.pstLock[tid]), own_(HoldList(lock_, tid)) {}

MEMDBG_ListHold::~MEMDBG_ListHold()
{
    ReleaseList(lock_, own_);
}

MEMDBG_REPORT_S g_stMemReport{};
const u32 g_uiDbgHeadSize[MEMDBG_OPT_NUM] = {kHeadSize[0], kHeadSize[1], kHeadSize[2], kHeadSize[3],
                                             kHeadSize[4], kHeadSize[5], kHeadSize[6], kHeadSize[7]};
const u32 g_uiOptToLen[MEMDBG_OPT_NUM] = {kTotalSize[0], kTotalSize[1], kTotalSize[2], kTotalSize[3],
                                          kTotalSize[4], kTotalSize[5], kTotalSize[6], kTotalSize[7]};

const MEM_DBG_FUNC_S g_stMemDbgFuncLib = {
    [](u32 ucPtNo) { return MEMDBG_PtCfgInit(static_cast<byte>(ucPtNo)); },
    MEMDBG_Alloc,
    MEMDBG_Free,
};

u32 MEMDBG_GetMemDbgMemSize(void)
{
    const u64 pt = g_uiMaxMemPtNum;
    const u64 tasks = g_uiMaxTaskNum;
    u64 size = pt + pt * tasks * sizeof(MEMDBG_LINK_S) + MEMDBG_OUTPUT_LEN;
    // The list locks, one cache line each, and the lines the heads and the locks are aligned to.
    size += (tasks + 2) * MEMDBG_LOCK_SIZE;
    // Each of the layer's own blocks is a static block: its header and up to a page of rounding
    // plus the guard page behind it.
    const long page = sysconf(_SC_PAGESIZE);
    size += kOwnBlocks * (u64{MEMDBG_Layout(MEMDBG_OPT_ALL).uiTotal} + 2 * static_cast<u64>(page > 0 ? page : 4096));
    return size > DF_INVALID_U32 ? DF_INVALID_U32 : static_cast<u32>(size);
}

void MEM_TaskDelay(u32 ms)
{
    (void)TM_Delay(ms);
}

i32 MEMDBG_Init(void)
{
    if (g_stMemDbg.bStarted.load(std::memory_order_acquire)) {
        MEM_REPORT(DF_LOG_INFO, MEMDBG_ERR_STARTED);
        return DF_ERR;
    }
    const u32 ptNum = g_uiMaxMemPtNum;
    const u32 taskNum = g_uiMaxTaskNum;
    auto take = [](u64 bytes, u32 level) -> void * {
        void *p = bytes > DF_INVALID_U32 ? nullptr
                                         : DF_MemAlloc_F(MEM_PT_SYS_STA, static_cast<u32>(bytes), __FILE_NAME__,
                                                         __LINE__, __func__);
        if (p == nullptr) {
            MEM_REPORT(level, MEMDBG_ERR_MALLOC, bytes);
        }
        return p;
    };
    auto *output = static_cast<char *>(take(MEMDBG_OUTPUT_LEN, DF_LOG_INFO));
    // A task's heads start on a cache line of their own (with 4 or 8 partitions they fill whole
    // lines), so two tasks' pairs never write the same line.
    void *headMem = take(u64{ptNum} * taskNum * sizeof(MEMDBG_LINK_S) + MEMDBG_LOCK_SIZE, DF_LOG_ERROR);
    auto *opts = static_cast<u8 *>(take(ptNum, DF_LOG_INFO));
    void *lockMem = take(u64{taskNum + 1} * MEMDBG_LOCK_SIZE, DF_LOG_INFO);
    if (output == nullptr || headMem == nullptr || opts == nullptr || lockMem == nullptr) {
        return DF_ERR; // static memory is never given back
    }
    auto *heads = At<MEMDBG_LINK_S>((Addr(headMem) + MEMDBG_LOCK_SIZE - 1) & ~std::uintptr_t{MEMDBG_LOCK_SIZE - 1});
    const std::uintptr_t lockAt = (Addr(lockMem) + MEMDBG_LOCK_SIZE - 1) & ~std::uintptr_t{MEMDBG_LOCK_SIZE - 1};
    auto *locks = At<MEMDBG_LIST_LOCK_S>(lockAt);
    for (u32 t = 0; t < taskNum; ++t) {
        new (&locks[t]) MEMDBG_LIST_LOCK_S{};
    }
    std::memset(output, 0, MEMDBG_OUTPUT_LEN);
    g_stMemDbg.uiPtNum = ptNum;
    g_stMemDbg.uiTaskNum = taskNum;
    g_stMemDbg.pucPtOpt = opts;
    g_stMemDbg.pstHead = heads;
    g_stMemDbg.pstLock = locks;
    // Registration lasts for the life of the process; a second one is harmless.
    g_stMemDbg.bAsym =
        MEMDBG_ASYM_HOLD && syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    g_stMemDbg.uiGen.fetch_add(1, std::memory_order_relaxed);
    g_stMemDbg.pcOutput = output;
    for (u32 p = 0; p < ptNum; ++p) {
        opts[p] = 0;
        for (u32 t = 0; t < taskNum; ++t) {
            ResetList(Head(p, t));
        }
        if (g_pstMemPtInfo != nullptr && g_pstMemPtInfo[p].uiUsed != 0) {
            opts[p] = MEMDBG_CS_LAYER != 0 ? MEMDBG_OPT_ALL : MEMDBG_OPT_INFO | MEMDBG_OPT_POS;
        }
    }
    g_stMemReport = MEMDBG_REPORT_S{};
    g_stMemDbg.bStarted.store(true, std::memory_order_release);
    g_pMemMDbgFuncLib = &g_stMemDbgFuncLib;
    return DF_OK;
}

i32 MEMDBG_PtCfgInit(byte ucPtNo)
{
    if (!g_stMemDbg.bStarted.load(std::memory_order_acquire) || ucPtNo >= g_stMemDbg.uiPtNum) {
        return DF_ERR;
    }
    g_stMemDbg.pucPtOpt[ucPtNo] = MEMDBG_CS_LAYER != 0 ? MEMDBG_OPT_ALL : MEMDBG_OPT_INFO | MEMDBG_OPT_POS;
    for (u32 t = 0; t < g_stMemDbg.uiTaskNum; ++t) {
        ListHold guard(t);
        ResetList(Head(ucPtNo, t));
    }
    return DF_OK;
}

void *MEMDBG_Attach(u32 tid, byte ucPtNo, void *raw, u32 size, const char *file, u32 line, const char *func)
{
    u32 o = g_stMemDbg.pucPtOpt[ucPtNo];
    if (file == nullptr) {
        o &= ~MEMDBG_OPT_POS;
    }
    const MEMDBG_LAYOUT_S &l = kLayout[o];
    const std::uintptr_t u = Addr(raw) + l.uiHead;
    // Word by word, straight into the header: this runs for every allocation.
    Store<u64>(u - sizeof(MEMDBG_TAG_S), u64{o} | (u64{ucPtNo} << 8));
    if ((o & MEMDBG_OPT_STACK) != 0) {
        // Cleared as a whole first (a few wide stores; clearing only the slots the walk left
        // would be a variable-length fill, which costs more than the walk).
        std::memset(reinterpret_cast<void *>(u - l.uiStack), 0, sizeof(MEMDBG_STACK_S));
        (void)MEM_backtrace(At<void *>(u - l.uiStack), MEMDBG_CS_LAYER);
    }
    if ((o & MEMDBG_OPT_POS) != 0) {
        Store(u - l.uiPos + offsetof(MEMDBG_POS_S, pcFunc), func);
        Store<u64>(u - l.uiPos + offsetof(MEMDBG_POS_S, ulLine), line);
        Store(u - l.uiPos + offsetof(MEMDBG_POS_S, pcFile), file);
    }
    if ((o & MEMDBG_OPT_INFO) != 0) {
        Store<u64>(u - l.uiInfo + offsetof(MEMDBG_INFO_S, ulTime), NowMs() & ~1u);
        Store<u64>(u - l.uiInfo + offsetof(MEMDBG_INFO_S, ulSize), size);
        Store<u64>(u - l.uiInfo + offsetof(MEMDBG_INFO_S, ulTid), tid);
        std::memcpy(reinterpret_cast<void *>(u + size), MEMDBG_GUARD, sizeof(MEMDBG_GUARD));
        MEMDBG_LINK_S *head = ListOf(ucPtNo, tid);
        if (head != nullptr) {
            ListHold guard(tid);
            LinkAtEnd(head, At<MEMDBG_LINK_S>(u - kLinkOff));
        }
    }
    return reinterpret_cast<void *>(u);
}

bool MEMDBG_Detach(u32 tid, byte ucPtNo, void *ptr, const char *file, u32 line, const char *func, void **raw)
{
    (void)tid;
    Bounds b;
    if (!PtBounds(ucPtNo, &b)) {
        return false;
    }
    const std::uintptr_t u = Addr(ptr);
    const int o = ReadOpt(b, ucPtNo, u);
    if (o < 0 || !GuardIntact(b, u, static_cast<u32>(o))) {
        return false;
    }
    if ((o & MEMDBG_OPT_INFO) != 0) {
        if (FreedMark(u).load(std::memory_order_relaxed) != 0) {
            return false; // freed already and waiting: the whole path refuses it
        }
        const u32 owner = static_cast<u32>(Load<u64>(u - kLayout[o].uiInfo + offsetof(MEMDBG_INFO_S, ulTid)));
        if (owner >= g_stMemDbg.uiTaskNum) {
            return false;
        }
        MEMDBG_LIST_LOCK_S &l = g_stMemDbg.pstLock[owner];
        if (OwnsSlot(owner)) [[likely]] {
            // The common case, a task's own block freed by the thread that runs as it.
            if (MEMDBG_ASYM_HOLD && g_stMemDbg.bAsym) {
                HoldOwn(l);
            } else {
                HoldByExchange(l.uiHeld);
            }
            auto *link = At<MEMDBG_LINK_S>(u - kLinkOff);
            const bool linked = IsLinked(b, Head(ucPtNo, owner), link);
            if (linked) {
                Unlink(link);
            }
            l.uiHeld.store(0, std::memory_order_release);
            if (!linked) {
                return false;
            }
            WritePos(u, static_cast<u32>(o), file, line, func);
            *raw = reinterpret_cast<void *>(u - kHeadSize[o]);
            return true;
        }
        if ((o & MEMDBG_OPT_STACK) != 0 && l.pOwner.load(std::memory_order_relaxed) != nullptr) {
            // Another thread uses the owner's lists as its own: the block waits in its chain.
            if (FreedMark(u).exchange(1, std::memory_order_acq_rel) != 0) {
                return false;
            }
            PushRemote(owner, u, static_cast<u32>(o));
            *raw = nullptr;
            return true;
        }
        if (!UnlinkChecked(b, ucPtNo, u, static_cast<u32>(o))) {
            return false;
        }
    }
    WritePos(u, static_cast<u32>(o), file, line, func);
    *raw = reinterpret_cast<void *>(u - kHeadSize[o]);
    return true;
}

u32 MEMDBG_DrainRemote(u32 tid, bool locked)
{
    if (tid >= g_stMemDbg.uiTaskNum) {
        return 0;
    }
    MEMDBG_LIST_LOCK_S &l = g_stMemDbg.pstLock[tid];
    std::uintptr_t u = l.ulRemote.exchange(0, std::memory_order_seq_cst);
    if (u == 0) {
        return 0;
    }
    // Unlinked under one hold and chained anew for the frees after it.
    std::uintptr_t out = 0;
    u32 taken = 0;
    {
        ListHold guard(tid);
        for (; u != 0; ++taken) {
            const u32 ptNo = Load<u8>(u - sizeof(MEMDBG_TAG_S) + offsetof(MEMDBG_TAG_S, ucPtNo));
            Bounds b;
            const int o = PtBounds(ptNo, &b) ? ReadOpt(b, ptNo, u) : -1;
            if (o < 0 || (o & (MEMDBG_OPT_INFO | MEMDBG_OPT_STACK)) != (MEMDBG_OPT_INFO | MEMDBG_OPT_STACK) ||
                taken > b.hi - b.lo) {
                // Only a write into freed memory breaks the chain: the rest of it stays out.
                MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_LIST_DAMAGE, u);
                break;
            }
            const std::uintptr_t next = ChainSlot(u, static_cast<u32>(o)).load(std::memory_order_relaxed);
            auto *link = At<MEMDBG_LINK_S>(u - kLinkOff);
            if (IsLinked(b, Head(ptNo, tid), link)) {
                Unlink(link);
                ChainSlot(u, static_cast<u32>(o)).store(out, std::memory_order_relaxed);
                out = u;
            } else {
                // Freed by its owner as well, or dropped by a scan that found its list broken:
                // not this free's to give back.
                MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_FREE, tid, ptNo, u);
            }
            u = next;
        }
    }
    l.uiRemoteNum.fetch_sub(taken, std::memory_order_relaxed);
    while (out != 0) {
        const u32 o = Load<u8>(out - sizeof(MEMDBG_TAG_S) + offsetof(MEMDBG_TAG_S, ucOpt));
        const std::uintptr_t next = ChainSlot(out, o).load(std::memory_order_relaxed);
        (void)MEM_FreeDetached(reinterpret_cast<void *>(out - kHeadSize[o]), reinterpret_cast<void *>(out), locked);
        out = next;
    }
    return taken;
}

u32 MEMDBG_DrainAllLocked(void)
{
    u32 taken = 0;
    for (u32 t = 0; g_stMemDbg.bStarted.load(std::memory_order_acquire) && t < g_stMemDbg.uiTaskNum; ++t) {
        if (MEMDBG_RemotePending(t)) {
            taken += MEMDBG_DrainRemote(t, true);
        }
    }
    return taken;
}

void MEMDBG_FreeFailed(u32 tid, byte ucPtNo, void *ptr)
{
    MEM_Report(ptr, tid, ucPtNo, 0, MEMDBG_EV_FREE_FAIL, MEMDBG_ERR_FREE);
    MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_FREE, tid, ucPtNo, ptr);
    Bounds b;
    const int o = PtBounds(ucPtNo, &b) ? ReadOpt(b, ucPtNo, Addr(ptr)) : -1;
    if (o >= 0 && (o & MEMDBG_OPT_INFO) != 0) {
        // The partition kept the block: it stays listed as allocated.
        Relink(ucPtNo, Addr(ptr), static_cast<u32>(o));
        FreedMark(Addr(ptr)).store(0, std::memory_order_release);
    }
}

void MEMDBG_AllocFailed(u32 tid, byte ucPtNo, u32 size, bool overflow)
{
    if (overflow) {
        MEM_REPORT(DF_LOG_INFO, MEMDBG_ERR_SIZE, tid, ucPtNo, size);
    } else {
        MEM_Report(nullptr, tid, ucPtNo, size, MEMDBG_EV_ALLOC_FAIL, MEMDBG_ERR_ALLOC);
    }
}

i32 MEMDBG_Alloc(u32 tid, byte ucPtNo, u32 *size, void **ptr, const char *file, u32 line, const char *func)
{
    const u32 asked = *size;
    u32 raw = 0;
    if (!MEMDBG_RawSize(ucPtNo, asked, file != nullptr, &raw)) {
        MEMDBG_AllocFailed(tid, ucPtNo, asked, true);
        return DF_ERR;
    }
    void *blk = nullptr;
    const MEM_PT_INFO_S &pt = g_pstMemPtInfo[ucPtNo];
    if (pt.pfnAlloc(tid, ucPtNo, &raw, &blk) != DF_OK) {
        MEMDBG_AllocFailed(tid, ucPtNo, asked, false);
        return DF_ERR;
    }
    *ptr = MEMDBG_Attach(tid, ucPtNo, blk, asked, file, line, func);
    *size = raw;
    return DF_OK;
}

i32 MEMDBG_Free(u32 tid, byte ucPtNo, void *ptr, u32 *size, const char *file, u32 line, const char *func)
{
    Bounds b;
    const std::uintptr_t u = Addr(ptr);
    const int o = PtBounds(ucPtNo, &b) ? ReadOpt(b, ucPtNo, u) : -1;
    if (o < 0) {
        // No header of this layer in front of it: not an address the front ever gave out.
        MEM_REPORT(DF_LOG_INFO, MEM_ERR_NOT_USER, tid, ucPtNo, ptr);
        return DF_ERR;
    }
    const i32 check = DamageCheckLocked(ucPtNo, u);
    if (check != DF_OK) {
        MEM_REPORT(DF_LOG_INFO, static_cast<u32>(check), tid, ucPtNo, ptr);
        return DF_ERR;
    }
    if ((o & MEMDBG_OPT_INFO) != 0 && FreedMark(u).load(std::memory_order_acquire) != 0) {
        // Freed by another thread already, waiting for its owner: a second free.
        MEM_Report(ptr, tid, ucPtNo, 0, MEMDBG_EV_FREE_FAIL, MEMDBG_ERR_FREE);
        MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_FREE, tid, ucPtNo, ptr);
        return DF_ERR;
    }
    const bool unlinked = UnlinkChecked(b, ucPtNo, u, static_cast<u32>(o));
    WritePos(u, static_cast<u32>(o), file, line, func);
    const i32 ret = g_pstMemPtInfo[ucPtNo].pfnFree(tid, ucPtNo, reinterpret_cast<void *>(u - kHeadSize[o]), size);
    if (ret != DF_OK) {
        MEM_Report(ptr, tid, ucPtNo, 0, MEMDBG_EV_FREE_FAIL, MEMDBG_ERR_FREE);
        MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_FREE, tid, ucPtNo, ptr);
        if (unlinked) {
            Relink(ucPtNo, u, static_cast<u32>(o));
        }
    }
    return ret;
}

i32 MEMDBG_DamageCheck(byte ucPtNo, void *ptr)
{
    return DamageCheckLocked(ucPtNo, Addr(ptr));
}

void *MEMDBG_GetInfoAddr(void *ptr)
{
    const u8 opt = Load<u8>(Addr(ptr) - sizeof(MEMDBG_TAG_S) + offsetof(MEMDBG_TAG_S, ucOpt));
    if (opt >= MEMDBG_OPT_NUM || (opt & MEMDBG_OPT_INFO) == 0) {
        return nullptr;
    }
    return reinterpret_cast<void *>(Addr(ptr) - 32);
}

void *MEMDBG_GetFileAddr(void *ptr)
{
    const u8 opt = Load<u8>(Addr(ptr) - sizeof(MEMDBG_TAG_S) + offsetof(MEMDBG_TAG_S, ucOpt));
    if (opt >= MEMDBG_OPT_NUM || (opt & MEMDBG_OPT_POS) == 0) {
        return nullptr;
    }
    return reinterpret_cast<void *>(Addr(ptr) - kLayout[opt].uiPos + offsetof(MEMDBG_POS_S, pcFile));
}

void MEMDBG_ShowDbgHead(byte ucPtNo, void *ptr)
{
    DF_LOG(DF_LOG_DEBUG, "PtNo[%2d]  Addr[%p]", static_cast<int>(ucPtNo), ptr);
    Bounds b;
    const int o = PtBounds(ucPtNo, &b) ? ReadOpt(b, ucPtNo, Addr(ptr)) : -1;
    if (o < 0) {
        return;
    }
    if ((o & MEMDBG_OPT_INFO) != 0) {
        const MEMDBG_INFO_S info = ReadInfo(Addr(ptr), static_cast<u32>(o));
        DF_LOG(DF_LOG_DEBUG, "Tid[%#x]  Size[%8d]  tick[%u]", static_cast<u32>(info.ulTid), static_cast<int>(info.ulSize),
               static_cast<u32>(info.ulTime));
    }
    if ((o & MEMDBG_OPT_POS) != 0) {
        const auto pos = Load<MEMDBG_POS_S>(Addr(ptr) - kLayout[o].uiPos);
        DF_LOG(DF_LOG_DEBUG, "File[%s:%u] Function[%s]", pos.pcFile != nullptr ? pos.pcFile : "(null)",
               static_cast<u32>(pos.ulLine), pos.pcFunc != nullptr ? pos.pcFunc : "(null)");
    }
}

void MEM_Report(void *addr, u32 tid, byte ucPtNo, u32 size, u32 event, u32 errNo)
{
    if (g_stMemDbg.pcOutput == nullptr) {
        return;
    }
    const u32 ev = event > MEMDBG_EV_BAD_PARA ? MEMDBG_EV_BAD_PARA : event;
    ReportText text(g_stMemDbg.pcOutput);
    text.Add("\nReport Memory Event Operate: %s\n", kEventName[ev]);
    DF_TIME_S now{};
    (void)DF_GetCurrentTime(&now);
    const u32 tickMs = NowMs();
    text.Add("\nCurrent Time   : %04d.%02d.%02d %02d:%02d:%02d\nCurrent Tick   : %u", static_cast<int>(now.uiYear),
             static_cast<int>(now.uiMonth), static_cast<int>(now.uiDay), static_cast<int>(now.uiHour),
             static_cast<int>(now.uiMin), static_cast<int>(now.uiSec), tickMs);
    u32 total = 0;
    u32 free = 0;
    if (g_pstMemPtInfo != nullptr && ucPtNo < g_stMemDbg.uiPtNum) {
        total = g_pstMemPtInfo[ucPtNo].uiTotalSize;
        free = g_pstMemPtInfo[ucPtNo].uiFreeSize;
    }
    text.Add("\n\nPtNo: %2d   TotalSize : %8u  FreeSize : %8u  UsedRate : %2u", static_cast<int>(ucPtNo), total, free,
             UsedRate(total, free));
    const MEMDBG_REPORT_S &r = g_stMemReport;
    switch (ev) {
    case MEMDBG_EV_ALLOC_SUC:
    case MEMDBG_EV_ALLOC_FAIL:
    case MEMDBG_EV_UNKNOWN:
        text.Add("\nTID : %#x  Size   : %8u  Tick : %u\n", tid, size, tickMs);
        break;
    case MEMDBG_EV_FREE_SUC:
    case MEMDBG_EV_FREE_FAIL:
        text.Add("\nTID : %#x  Address : %p  Tick : %u\n", tid, addr, tickMs);
        break;
    case MEMDBG_EV_DAMAGE:
    case MEMDBG_EV_OVERWRITE:
    case MEMDBG_EV_LEAK:
        text.Add("\nAlloc Address[ %p ]  TID[%x]  Size[ %u ] Tick[ %u ]\nAlloc File[ %s:%u ] Function [ %s ]", addr,
                 r.uiTid, r.uiSize, r.uiTick, r.pcFile != nullptr ? r.pcFile : "(null)", r.uiLine,
                 r.pcFunc != nullptr ? r.pcFunc : "(null)");
        text.Add("\n\nCall stack: ");
        for (u32 i = 0; i < MEMDBG_CS_LAYER; ++i) {
            void *ret = r.apStack[i];
            if (ret == nullptr) {
                continue;
            }
            Dl_info info{};
            if (dladdr(ret, &info) != 0 && info.dli_sname != nullptr) {
                text.Add("\nAlloced by %s(%p)", info.dli_sname, ret);
            } else {
                text.Add("\nAlloced in %p", ret);
            }
        }
        break;
    default:
        break;
    }
    // The code is the record's identifier: the text itself is the report's.
    DF_LogOmm(DF_LOG_ERROR, __FILE_NAME__, __LINE__, __func__, errNo, "%s", text.Str());
    g_stMemDbg.pcOutput[0] = '\0';
}

u32 MEM_PTScan(byte ucPtNo)
{
    if (!g_stMemDbg.bStarted.load(std::memory_order_acquire)) {
        MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_NOT_STARTED);
        return MEMDBG_ERR_NOT_STARTED;
    }
    if (ucPtNo >= g_stMemDbg.uiPtNum) {
        MEM_REPORT(DF_LOG_INFO, MEMDBG_ERR_SCAN_PTNO, ucPtNo);
        return MEMDBG_ERR_SCAN_PTNO;
    }
    MEM_MutexGuard guard;
    if (g_pstMemPtInfo == nullptr || g_pstMemPtInfo[ucPtNo].uiUsed == 0) {
        MEM_REPORT(DF_LOG_INFO, MEMDBG_ERR_SCAN_UNUSED, ucPtNo);
        return MEMDBG_ERR_SCAN_UNUSED;
    }
    for (u32 tid = 0; tid < g_stMemDbg.uiTaskNum; ++tid) {
        if (WalkList(ucPtNo, tid, false, [](void *) {}) == MEMDBG_ERR_LIST_DAMAGE) {
            return MEMDBG_ERR_LIST_DAMAGE;
        }
    }
    return 0;
}

void DF_DBG_MemCheck(void)
{
    for (u32 p = 0; g_pstMemPtInfo != nullptr && p < g_stMemDbg.uiPtNum; ++p) {
        if (g_pstMemPtInfo[p].uiUsed != 0) {
            MEM_TaskDelay(kScanPauseMs);
            (void)MEM_PTScan(static_cast<byte>(p));
        }
    }
}

void MEM_DBG_ShowMemByTid(u32 tid, const char *title, MEMDBG_VISIT_PF visit, u32 age)
{
    if (!g_stMemDbg.bStarted.load(std::memory_order_acquire)) {
        MEM_REPORT(DF_LOG_ERROR, MEMDBG_ERR_NOT_STARTED);
        return;
    }
    if (tid >= g_stMemDbg.uiTaskNum) {
        MEM_REPORT(DF_LOG_INFO, MEMDBG_ERR_TID, tid);
        return;
    }
    DF_LOG(DF_LOG_DEBUG, "%s", title);
    {
        MEM_MutexGuard guard;
        for (u32 p = 0; g_pstMemPtInfo != nullptr && p < g_stMemDbg.uiPtNum; ++p) {
            if (g_pstMemPtInfo[p].uiUsed == 0) {
                continue;
            }
            const byte pt = static_cast<byte>(p);
            (void)WalkList(p, tid, true, [pt, visit, age](void *u) {
                if (visit != nullptr) {
                    visit(pt, u, age);
                } else {
                    MEMDBG_ShowDbgHead(pt, u);
                }
            });
        }
    }
    DF_LOG(DF_LOG_DEBUG, "%s", kShowEnd);
}

void DF_DBG_ShowMemByTid(u32 tid)
{
    MEM_DBG_ShowMemByTid(tid, "---------------Show Memeory Block Info--------------", nullptr, 0);
}

void DF_DBG_MemLeakScan(u32 tid, u32 age)
{
    MEM_DBG_ShowMemByTid(tid, "---------------Show Memeory Leak Info--------------", MEM_DBG_CheckLeakAndShow, age);
}

void MEM_DBG_CheckLeakAndShow(byte ucPtNo, void *ptr, u32 age)
{
    if (ucPtNo >= g_stMemDbg.uiPtNum) {
        DF_LOG(DF_LOG_INFO, "[ASSERTION FAILURE] ucPtNo < g_uiMaxMemPtNum is Fail.");
        return;
    }
    if (g_pstMemPtInfo[ucPtNo].eArith == MEM_ARITH_STA) {
        return;
    }
    Bounds b;
    const int o = PtBounds(ucPtNo, &b) ? ReadOpt(b, ucPtNo, Addr(ptr)) : -1;
    if (o < 0 || (o & MEMDBG_OPT_INFO) == 0) {
        return;
    }
    const u32 born = static_cast<u32>(ReadInfo(Addr(ptr), static_cast<u32>(o)).ulTime);
    if (NowMs() - born >= age) {
        MEMDBG_ShowDbgHead(ucPtNo, ptr);
    }
}

i32 MEMDBG_Command(int opt, const char *arg)
{
    u32 tid = 0;
    u32 age = 0;
    const char *end = nullptr;
    switch (opt) {
    case 'c':
        DF_DBG_MemCheck();
        return DF_OK;
    case 'b':
        if (!ParseU32(arg, '\0', &end, &tid)) {
            return DF_ERR;
        }
        DF_DBG_ShowMemByTid(tid);
        return DF_OK;
    case 'l':
        if (!ParseU32(arg, ',', &end, &tid) || !ParseU32(end + 1, '\0', &end, &age)) {
            return DF_ERR;
        }
        DF_DBG_MemLeakScan(tid, age);
        return DF_OK;
    default:
        return DF_ERR;
    }
}
