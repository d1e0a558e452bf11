// Relative timers on a hashed timing wheel (see df_timer.h).
#include <getopt.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "clock/df_clock_idle.h"
#include "config/df_config.h"
#include "dbgcmd/df_dbgcmd.h"
#include "lock/df_lock.h"
#include "log/df_log.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"
#include "timer/df_timer_testing.h"


// The per-delivery action. TM_TrigReltimer calls it with a copy of each expired node, outside the
// mutex. __TM_RelTimerStart sets it to TM_RelTmTrigHook; while it is null, an expiry only retires
// or re-arms the node.
TM_TRIG_HOOK_PF g_pfnRelTmTrigHook = nullptr;

i32 __TM_RelTimerStart(void);
void __TM_RelTimerAbandon(void);
// Whether a timer is in use or being started: the clock does not sleep then.
bool __TM_RelTimerBusy(void);

namespace {

// The wheel has 1024 slots, one per tick. A key's low 10 bits (the hash mask) name the slot, and
// the bits above (g_uiRelTmTmLenMask) count the whole revolutions still to wait, so Revs is key >>
// 10.
constexpr u32 g_uiRelTmHashLen = 1024;
constexpr u32 g_uiRelTmHashMask = g_uiRelTmHashLen - 1;
constexpr u32 g_uiRelTmTmLenMask = ~g_uiRelTmHashMask;
// The shortest accepted length is one 10 ms tick; drvAddTimerToHash converts milliseconds to ticks
// at ten milliseconds per tick.
constexpr u32 kMinLengthMs = 10;
// The debug dump pauses kDumpPauseMs after every kDumpBatch nodes.
constexpr u32 kDumpBatch = 50;
constexpr u32 kDumpPauseMs = 100;

struct ErrorText {
    u32 code;
    const char *text;
};
// TM_GetErrorDesc searches this table in order; a code that is not listed reads as "(null)".
constexpr ErrorText g_TimerErrorInfo[] = {
    {0x20060001, "timer module upon initialized"},
    {0x20060002, "timer module is not init"},
    {0x20060003, "spl init error"},
    {0x20060004, "mutex lock error"},
    {0x20060005, "mutex unlock error"},
    {0x20060006, "alloc timercb error"},
    {0x20060007, "create timer task erro"},
    {0x20060008, "tid invalid"},
    {0x20060009, "timer mode invalid"},
    {0x2006000B, "expire time invalid"},
    {0x2006000F, "timercb is null"},
    {0x20060010, "timercb is invalid"},
    {0x20060011, "timer not start"},
    {0x20060012, "timer status error"},
    {0x20060013, "tm not belong this task"},
    {0x2006001A, "timer mode invalid"},
    {0x2006001B, "timer stop fail"},
    {0x2006001C, "timer erro"},
    {0x2006001D, "no free timercb"},
    {0x2006001E, "timercb is invalid"},
    {0x20060032, "timer grpoup is null"},
    {0x20060034, "maximum number of timer group is invalid"},
    {0x20060035, "callback mode not support"},
    {0x20060036, "alloc mem fail"},
    {0x20060039, "timer grpoup is null"},
    {0x2006003A, "timer group not init"},
    {0x2006003B, "timer sn exceed maxtimers"},
    {0x2006003C, "timer mode invalid"},
    {0x2006003D, "start error"},
    {0x2006003E, "tm not belong this task"},
    {0x2006003F, "expire time invalid"},
    {0x20060040, "timer grpoup is null"},
    {0x20060041, "timer group not init"},
    {0x20060042, "timer sn exceed maxtimers"},
    {0x20060043, "stop timer fail"},
    {0x20060044, "tm not belong this task"},
    {0x20060046, "timer grpoup is null"},
    {0x20060047, "timer group not init"},
    {0x20060048, "stop fail"},
    {0x20060049, "free mem fail"},
    {0x2006004A, "tm not belong this task"},
    {0x20060050, "alloc msg fail"},
    {0x20060051, "set msg head fail"},
    {0x20060052, "send msg fail"},
    {0x20060053, "free msg fail"},
};

// Guards the nodes, the free list, the wheel and the last processed tick: a checked lock, so
// that the "lock" dump and the hold check see it. Recursive, as every checked mutex is.
u32 g_tTimerMutex = DF_INVALID_U32;

// Call-site positions of g_tTimerMutex.
enum : u32 {
    TM_LOCK_POS_START = 0,
    TM_LOCK_POS_DELIVER = 1,
    TM_LOCK_POS_TICK = 2,
    TM_LOCK_POS_STOP = 3,
    TM_LOCK_POS_GROUP = 4,
    TM_LOCK_POS_FREE_GROUP = 5,
    TM_LOCK_POS_SHOW = 6,
    TM_LOCK_POS_INIT = 7,
    TM_LOCK_POS_COUNT = 8,
};
// Set last in __TM_RelTimerStart with release order, and read by each public call with acquire, so
// a caller that sees true also sees the node array, the slots and the mutex.
std::atomic<bool> s_bTimerStarted{false};
// Holds g_uiNodeNum nodes. A handle is accepted only if InArray finds it on a node boundary inside
// this array.
TM_NODE_S *g_pTimerMatrix = nullptr;
u32 g_uiNodeNum = 0;
// The free list is singly linked through next and starts in array order; retired nodes go to its
// tail.
TM_NODE_S *g_pRelTmFreeHead = nullptr;
TM_NODE_S *g_pRelTmFreeTail = nullptr;
// The 1024 wheel slots. Each has a short list of nodes due when the slot next comes round, and a
// long list ordered by relative revolution counts.
TM_HASH_ITEM_S *g_TmHashItems = nullptr;
// The last tick the wheel has processed; tick t lives in slot t & 1023.
u32 g_uiLastTrigReltimerTick = 0;
// Nodes off the free list, and starts under way: while either is non-zero the clock keeps its
// 10 ms steps. The first changes under the mutex.
std::atomic<u32> s_uiNodesInUse{0};
// Incremented with seq_cst before the mutex is taken, so __TM_RelTimerBusy sees a start even
// before its node is counted in s_uiNodesInUse.
std::atomic<u32> s_uiStarting{0};
// A test hook that replaces the TM_Delay pause of the dump.
void (*s_pfnDumpPause)(u32 ms) = nullptr;

// Reports with the calling file, line and function, so every Fail and TM_REPORT names its own
// site.
#define TM_REPORT(level, code, count, params) \
    TM_ReportError((level), __FILE_NAME__, __LINE__, __func__, (code), (count), (params))

// Reports code at level and returns DF_ERR, so a failed check can log and return in one statement.
i32 Fail(u32 level, u32 code)
{
    TM_REPORT(level, code, 0, nullptr);
    return DF_ERR;
}

// Holds g_tTimerMutex for a scope, with a pause for a delivery. A failed lock is reported and
// the caller refuses its work: nothing here may run beside the clock task unguarded.
class TimerGuard {
public:
    // Locks at construction. Held tells whether that lock succeeded, and the destructor unlocks
    // only in that case.
    explicit TimerGuard(u32 position) : position_(position) { Lock(); }
    ~TimerGuard()
    {
        if (held_) {
            Unlock();
        }
    }
    TimerGuard(const TimerGuard &) = delete;
    TimerGuard &operator=(const TimerGuard &) = delete;

    bool Held() const { return held_; }
    // Lock and Unlock may be called again inside the scope; TM_TrigReltimer does this to release
    // the mutex around the hook.
    void Lock()
    {
        held_ = DF_MutexLock(&g_tTimerMutex, position_) == DF_OK;
        if (!held_) {
            (void)Fail(DF_LOG_ERROR, TM_ERR_LOCK);
        }
    }
    void Unlock()
    {
        if (DF_MutexUnLock(&g_tTimerMutex, position_) != DF_OK) {
            (void)Fail(DF_LOG_ERROR, TM_ERR_UNLOCK);
        }
        held_ = false;
    }

private:
    u32 position_;
    bool held_ = false;
};

// A pointer that lies inside the array but not at the start of a node fails the remainder test, so
// a stray handle is rejected before any of its fields are read.
bool InArray(const TM_NODE_S *node)
{
    if (node < g_pTimerMatrix || node >= g_pTimerMatrix + g_uiNodeNum) {
        return false;
    }
    const auto off = reinterpret_cast<uintptr_t>(node) - reinterpret_cast<uintptr_t>(g_pTimerMatrix);
    return off % sizeof(TM_NODE_S) == 0;
}

// Returns the revolutions left, taken from the bits above the 10 slot bits: key 1024*3 + 5 gives
// 3.
u32 Revs(u32 key)
{
    return key >> 10;
}

// The free list is linear, not circular. Keeping the tail lets a retired node be appended in
// constant time.
void FreeListAppend(TM_NODE_S *node)
{
    node->next = nullptr;
    node->prev = nullptr;
    if (g_pRelTmFreeTail == nullptr) {
        g_pRelTmFreeHead = node;
    } else {
        g_pRelTmFreeTail->next = node;
    }
    g_pRelTmFreeTail = node;
}

// Inserts node before pos in the circular list whose first node is *first (pos null: at the end).
void LinkBefore(TM_NODE_S **first, TM_NODE_S *pos, TM_NODE_S *node)
{
    // An empty list becomes a one-node ring that points at itself. Otherwise node goes between
    // at->prev and at. Inserting before the first node makes node the new first; pos null links
    // node after the last node and leaves first unchanged.
    if (*first == nullptr) {
        node->next = node;
        node->prev = node;
        *first = node;
        return;
    }
    TM_NODE_S *at = pos == nullptr ? *first : pos;
    node->next = at;
    node->prev = at->prev;
    at->prev->next = node;
    at->prev = node;
    if (pos == *first) {
        *first = node;
    }
}

// A node whose next is itself is alone, so removing it empties the list. Otherwise the ring closes
// over the gap, and first moves on if it was node.
void Unlink(TM_NODE_S **first, TM_NODE_S *node)
{
    if (node->next == node) {
        *first = nullptr;
    } else {
        node->prev->next = node->next;
        node->next->prev = node->prev;
        if (*first == node) {
            *first = node->next;
        }
    }
    node->next = nullptr;
    node->prev = nullptr;
}

// Places a running node in the wheel, counting ticks from g_uiLastTrigReltimerTick. A node due
// within 1024 ticks goes on its slot's short list; a later one goes on the long list, where each
// node stores only the revolutions it waits beyond the node before it.
void drvAddTimerToHash(TM_NODE_S *node)
{
    const u32 len = node->uiLength;
    // Converts milliseconds to ticks, rounding down: 25 ms gives 2, and 5 ms gives 0, which then
    // becomes 1. Above 42949671 ms, len * 100 would pass 2^32, so the division is done first.
    u32 d = len > 42949671u ? len / 1000 * 100 : len * 100 / 1000;
    d = d == 0 ? 1 : d;
    // Ticks the counter has and the wheel has not reached yet (a reader stepped a sleeping
    // clock) lie before the timer's own: it is due its full length from now.
    d += __TM_ClockPendingTicks();
    // Example: with the last tick at 1000 and d = 30, the slot is 1030 & 1023 = 6 and 29 & ~1023
    // adds no revolutions, so the node fires at tick 1030. With d = 1025 from tick 0, the slot is
    // 1 with one revolution: the first pass over slot 1 only spends the revolution, and the
    // second, at tick 1025, fires it.
    const u32 slot = (g_uiLastTrigReltimerTick + d) & g_uiRelTmHashMask;
    node->uiKey = slot + ((d - 1) & g_uiRelTmTmLenMask);
    TM_HASH_ITEM_S &item = g_TmHashItems[slot];
    // d = 1024 still fits the short list: 1023 & ~1023 is 0, and the slot comes round exactly
    // once.
    if (d <= g_uiRelTmHashLen) {
        node->ucLong = 0;
        LinkBefore(&item.pShort, nullptr, node);
        return;
    }
    node->ucLong = 1;
    // Walks the long list, subtracting each node's count until the remainder is less than the next
    // node's count, and inserts there; equal counts go after. Example: counts 2, 3 (absolute 2 and
    // 5) and a new node of 4: 4 passes 2 leaving 2, then stops before 3, so the counts become 2,
    // 2, 1.
    u32 revs = Revs(node->uiKey);
    TM_NODE_S *pos = nullptr;
    if (item.pLong != nullptr) {
        TM_NODE_S *cur = item.pLong;
        do {
            if (revs < Revs(cur->uiKey)) {
                pos = cur;
                break;
            }
            revs -= Revs(cur->uiKey);
            cur = cur->next;
        } while (cur != item.pLong);
    }
    node->uiKey = slot + (revs << 10);
    if (pos != nullptr) {
        // The successor now counts from the new node, so its count drops by the new node's
        // revolutions and its absolute wait stays the same.
        pos->uiKey -= revs << 10;
    }
    LinkBefore(&item.pLong, pos, node);
}

// Finds the slot from the key's low bits. A short node just leaves its ring. A long node hands its
// count to the next node, unless it is the last (its next is the list's first) or alone, so the
// later nodes keep their absolute waits.
void drvDelTimerFromHash(TM_NODE_S *node)
{
    TM_HASH_ITEM_S &item = g_TmHashItems[node->uiKey & g_uiRelTmHashMask];
    if (node->ucLong == 0) {
        Unlink(&item.pShort, node);
        return;
    }
    TM_NODE_S *succ = node->next != node && node->next != item.pLong ? node->next : nullptr;
    if (succ != nullptr) {
        succ->uiKey += Revs(node->uiKey) << 10;
    }
    Unlink(&item.pLong, node);
}

// A running node leaves the wheel for the free list.
void Retire(TM_NODE_S *node)
{
    // The handle is cleared only while it still names this node. The node is then reset to idle
    // with no owner, appended to the free list and uncounted; that uncounting can end
    // __TM_RelTimerBusy.
    if (node->ppHandle != nullptr && *node->ppHandle == node) {
        *node->ppHandle = nullptr;
    }
    node->ppHandle = nullptr;
    node->uiOwner = DF_INVALID_U32;
    node->pGroup = nullptr;
    node->ucStatus = TM_IDLE;
    FreeListAppend(node);
    (void)s_uiNodesInUse.fetch_sub(1, std::memory_order_relaxed);
}

// A running node leaves the wheel and goes to the free list at once. A node being delivered
// (TM_IS_OUT) is only marked TM_DEL_REQ; TM_TrigReltimer retires it after the hook and does not
// re-arm it. Any other status is an error.
i32 StopRelTimer(TM_NODE_S *node)
{
    if (node->ucStatus == TM_RUNNING) {
        drvDelTimerFromHash(node);
        Retire(node);
        return DF_OK;
    }
    if (node->ucStatus == TM_IS_OUT) {
        // The owner may free what holds its handle (a group) as soon as this returns, while the
        // delivery still runs: the node lets go of the handle and the group now.
        node->ucStatus = TM_DEL_REQ;
        node->ppHandle = nullptr;
        node->pGroup = nullptr;
        return DF_OK;
    }
    return Fail(DF_LOG_INFO, TM_ERR_STATUS);
}

// Stop under the mutex with the owner check; the handle is cleared on success.
i32 StopLocked(HTIMER *h, u32 me)
{
    // A handle that holds no node counts as already stopped. Otherwise the node must be one of the
    // array's and must belong to the calling task before it is stopped.
    TM_NODE_S *node = *h;
    if (node == nullptr) {
        return DF_OK;
    }
    if (!InArray(node)) {
        return Fail(DF_LOG_INFO, TM_ERR_BAD_CB);
    }
    if (node->uiOwner != me) {
        return Fail(DF_LOG_INFO, TM_ERR_OWNER);
    }
    if (StopRelTimer(node) != DF_OK) {
        return DF_ERR;
    }
    *h = nullptr;
    return DF_OK;
}

// Counts a start under way and wakes a sleeping clock before the timer is placed, so that the
// timer counts from a current tick and the clock steps every 10 ms while it runs.
class StartingMark {
public:
    // Declared before the guard in StartRelTimer, so it is destroyed after the mutex is released.
    // By then a placed node is already counted in s_uiNodesInUse, so __TM_RelTimerBusy never reads
    // zero in between.
    StartingMark()
    {
        (void)s_uiStarting.fetch_add(1, std::memory_order_seq_cst);
        __TM_ClockKick();
    }
    ~StartingMark() { (void)s_uiStarting.fetch_sub(1, std::memory_order_relaxed); }
    StartingMark(const StartingMark &) = delete;
    StartingMark &operator=(const StartingMark &) = delete;
};

// Works under the mutex. A handle that already holds a node is first checked to be that node's own
// handle and then stopped, so restarting through a handle reuses it. A node is then taken from the
// head of the free list, filled, written to *h when h is given, and placed in the wheel.
i32 StartRelTimer(HTIMER *h, u32 owner, u32 lengthMs, u32 param1, u32 param2, u32 mode, DF_RELTIMER_GRP *grp)
{
    const StartingMark starting;
    TimerGuard guard(TM_LOCK_POS_START);
    if (!guard.Held()) {
        return DF_ERR;
    }
    if (h != nullptr && *h != nullptr) {
        if (!InArray(*h)) {
            return Fail(DF_LOG_INFO, TM_ERR_START_BAD_CB);
        }
        if ((*h)->ppHandle != h) {
            return Fail(DF_LOG_INFO, TM_ERR_HANDLE);
        }
        if (StopLocked(h, owner) != DF_OK) {
            return Fail(DF_LOG_INFO, TM_ERR_STOP);
        }
        *h = nullptr;
    }
    TM_NODE_S *node = g_pRelTmFreeHead;
    // The last free node is never handed out. The list therefore never empties, and the tail
    // always stays a free node that FreeListAppend can link after. With one node left, the start
    // fails as if none were free.
    if (node == nullptr || node == g_pRelTmFreeTail) {
        return Fail(DF_LOG_INFO, TM_ERR_NO_FREE);
    }
    g_pRelTmFreeHead = node->next;
    (void)s_uiNodesInUse.fetch_add(1, std::memory_order_relaxed);
    node->next = nullptr;
    node->uiOwner = owner;
    node->uiLength = lengthMs;
    node->uiParam1 = param1;
    node->uiParam2 = param2;
    node->ucMode = static_cast<u8>(mode);
    node->ppHandle = h;
    node->pGroup = grp;
    node->ucStatus = TM_RUNNING;
    if (h != nullptr) {
        *h = node;
    }
    drvAddTimerToHash(node);
    return DF_OK;
}

// Runs for each node of a tick's chain. A node still TM_IS_OUT is copied, and the mutex is
// released for the hook, so the hook may send messages and the owner may stop the timer meanwhile.
// A node already TM_DEL_REQ on entry skips the hook.
void TM_TrigReltimer(TM_NODE_S *node)
{
    TimerGuard lock(TM_LOCK_POS_DELIVER);
    if (!lock.Held()) {
        return;
    }
    if (node->ucStatus == TM_IS_OUT) {
        // The hook sees a copy: the owner may stop the timer meanwhile.
        const TM_NODE_S snapshot = *node;
        lock.Unlock();
        if (g_pfnRelTmTrigHook != nullptr) {
            g_pfnRelTmTrigHook(&snapshot);
        }
        lock.Lock();
        if (!lock.Held()) {
            return;
        }
        // The status is read again after relocking. A loop timer that was not stopped in between
        // goes back in the wheel for another full length; a stop during the hook has turned the
        // status into TM_DEL_REQ, which ends it.
        if ((node->ucMode & DF_RELTIMER_LOOP) != 0 && node->ucStatus == TM_IS_OUT) {
            node->ucStatus = TM_RUNNING;
            drvAddTimerToHash(node);
            return;
        }
    }
    // Any status other than an expired one-shot or TM_DEL_REQ is logged as an assertion failure,
    // and the node is retired anyway.
    const bool onceOut = (node->ucMode & DF_RELTIMER_LOOP) == DF_RELTIMER_NOLOOP && node->ucStatus == TM_IS_OUT;
    if (!onceOut && node->ucStatus != TM_DEL_REQ) {
        DF_LOG(DF_LOG_INFO, "ASSERTION FAILURE (DF_RELTIMER_NOLOOP == pdrv->ucMode && TM_IS_OUT == pdrv->ucStatus) "
                            "|| (TM_DEL_REQ == pdrv->ucStatus) is Fail");
    }
    Retire(node);
}

// An owner must be a task id below g_uiMaxTaskNum.
bool OwnerIdOk(u32 me)
{
    return me < g_uiMaxTaskNum;
}

// Stops slot sn of a group under its own lock hold; the caller has already checked sn and the
// owner.
i32 GroupStop(DF_RELTIMER_GRP *grp, u32 sn, u32 me)
{
    TimerGuard guard(TM_LOCK_POS_GROUP);
    if (!guard.Held()) {
        return DF_ERR;
    }
    return StopLocked(&grp->ahTimer[sn], me);
}

} // namespace

// Searches g_TimerErrorInfo linearly; an unknown code gives the text "(null)" rather than a null
// pointer.
const char *TM_GetErrorDesc(u32 code)
{
    for (const ErrorText &e : g_TimerErrorInfo) {
        if (e.code == code) {
            return e.text;
        }
    }
    return "(null)";
}

// Writes the code and its text into a 1024-byte buffer, then, when params are given, each
// parameter in hex. snprintf returns the length it wanted, so once used reaches the buffer size
// the loop stops and the text is cut off but still terminated.
void TM_ReportError(u32 level, const char *file, u32 line, const char *func, u32 code, u32 count, const u64 *params)
{
    char text[1024];
    int used = 0;
    if (count == 0 || params == nullptr) {
        used = snprintf(text, sizeof(text), " ErrNo: %#x, ErrDesc: %s.", code, TM_GetErrorDesc(code));
    } else {
        used = snprintf(text, sizeof(text), " ErrNo: %#x, ErrDesc: %s.\nPara:\n", code, TM_GetErrorDesc(code));
        for (u32 i = 0; i < count && used > 0 && static_cast<size_t>(used) < sizeof(text); ++i) {
            const int n = snprintf(text + used, sizeof(text) - static_cast<size_t>(used), " %lx",
                                   static_cast<unsigned long>(params[i]));
            if (n < 0) {
                break;
            }
            used += n;
        }
    }
    DF_LogText(level, file, static_cast<i32>(line), func, "%s", text);
}

// The default hook sends an expiry message carrying uiParam1 and uiParam2, with a header built
// from the calling task's id and the timer's owner. If setting the header or sending fails, the
// message is freed. Every failure is reported with the node's address, its owner and both
// parameters.
void TM_RelTmTrigHook(const TM_NODE_S *node)
{
    const u64 params[] = {reinterpret_cast<u64>(node), node->uiOwner, node->uiParam1, node->uiParam2};
    auto *body = static_cast<TM_EXPIRE_MSG_S *>(DF_AllocMsg(sizeof(TM_EXPIRE_MSG_S)));
    if (body == nullptr) {
        TM_REPORT(DF_LOG_ERROR, TM_ERR_ALLOC_MSG, 4, params);
        return;
    }
    const DF_MSG_HEAD_S head{0, DF_GetTaskID(), 0, node->uiOwner, sizeof(TM_EXPIRE_MSG_S)};
    u32 code = 0;
    if (DF_SetMsgHeader(body, &head) != DF_OK) {
        code = TM_ERR_SET_HEAD;
    } else {
        body->uiParam1 = node->uiParam1;
        body->uiParam2 = node->uiParam2;
        if (DF_SendMsg(body) != DF_OK) {
            code = TM_ERR_SEND_MSG;
        }
    }
    if (code != 0) {
        if (DF_FreeMsg(body) != DF_OK) {
            TM_REPORT(DF_LOG_INFO, TM_ERR_FREE_MSG, 4, params);
        }
        TM_REPORT(DF_LOG_INFO, code, 4, params);
    }
}

// Runs on the clock task at each clock step. Under the mutex it also takes the pending ticks,
// moves the wheel position past all of them, and gathers every node due in the slots passed into a
// chain marked TM_IS_OUT. Example: t0 = 100, ticks = 2 and 1 pending: slots 101, 102 and 103 are
// emptied and the position becomes 103.
void TM_TickTrigReltimer(u32 ticks)
{
    if (!s_bTimerStarted.load(std::memory_order_acquire)) {
        return;
    }
    TM_NODE_S *chainHead = nullptr;
    TM_NODE_S *chainTail = nullptr;
    auto toChain = [&](TM_NODE_S *node) {
        node->ucStatus = TM_IS_OUT;
        node->next = nullptr;
        node->prev = nullptr;
        if (chainTail == nullptr) {
            chainHead = node;
        } else {
            chainTail->next = node;
        }
        chainTail = node;
    };
    {
        TimerGuard guard(TM_LOCK_POS_TICK);
        if (!guard.Held()) {
            return;
        }
        ticks += __TM_ClockTakePendingTicks();
        const u32 t0 = g_uiLastTrigReltimerTick;
        g_uiLastTrigReltimerTick = t0 + ticks;
        for (u32 i = 1; i <= ticks; ++i) {
            TM_HASH_ITEM_S &item = g_TmHashItems[(t0 + i) & g_uiRelTmHashMask];
            while (item.pShort != nullptr) {
                TM_NODE_S *node = item.pShort;
                Unlink(&item.pShort, node);
                toChain(node);
            }
            while (item.pLong != nullptr) {
                TM_NODE_S *node = item.pLong;
                // Only the head's count is absolute, so spending one revolution on it delays every
                // later node too. A head at zero is due; when it is removed, the next node's
                // relative count becomes its absolute count unchanged.
                if (Revs(node->uiKey) >= 1) {
                    node->uiKey -= g_uiRelTmHashLen;
                    break;
                }
                Unlink(&item.pLong, node);
                toChain(node);
            }
        }
    }
    // Chain links are only ours: stops during delivery change the status alone.
    for (TM_NODE_S *node = chainHead; node != nullptr;) {
        TM_NODE_S *next = node->next;
        TM_TrigReltimer(node);
        node = next;
    }
}

// Starts a timer owned by the calling task. Lengths below 10 ms and modes above DF_RELTIMER_LOOP
// are refused before any lock is taken. When h is null, no handle is written.
i32 DF_StartRelTimer(HTIMER *h, u32 lengthMs, u32 param1, u32 param2, u32 mode)
{
    if (!s_bTimerStarted.load(std::memory_order_acquire)) {
        return Fail(DF_LOG_ERROR, TM_ERR_NOT_INIT);
    }
    const u32 me = DF_GetTaskID();
    if (!OwnerIdOk(me)) {
        return Fail(DF_LOG_INFO, TM_ERR_TID);
    }
    if (lengthMs < kMinLengthMs) {
        return Fail(DF_LOG_INFO, TM_ERR_LENGTH);
    }
    if (mode > DF_RELTIMER_LOOP) {
        return Fail(DF_LOG_INFO, TM_ERR_MODE);
    }
    return StartRelTimer(h, me, lengthMs, param1, param2, mode, nullptr);
}

// A null pointer to the handle is an error; a handle that holds no node is already stopped, and
// the call succeeds.
i32 DF_StopRelTimer(HTIMER *h)
{
    if (h == nullptr) {
        return Fail(DF_LOG_INFO, TM_ERR_NULL_CB);
    }
    if (!s_bTimerStarted.load(std::memory_order_acquire)) {
        return Fail(DF_LOG_ERROR, TM_ERR_NOT_INIT);
    }
    // The handle is read under the mutex: the clock task clears it when a one-shot is delivered.
    TimerGuard guard(TM_LOCK_POS_STOP);
    if (!guard.Held()) {
        return DF_ERR;
    }
    return StopLocked(h, DF_GetTaskID());
}

// Makes a group of n timer slots owned by the caller; n must be 1 to g_uiMaxRelTimes - 1, and only
// callback mode 0 is accepted. The block is (n + 3) * 8 bytes (56 for n = 4). It is allocated
// while the thread's task id is DF_TID_TIMER, and that id is switched back before the result is
// checked. It is zeroed, so every slot starts without a node.
i32 DF_InitReltimerGrp(DF_RELTIMER_GRP **grp, u32 n, u32 callbackMode)
{
    if (!s_bTimerStarted.load(std::memory_order_acquire)) {
        return Fail(DF_LOG_ERROR, TM_ERR_NOT_INIT);
    }
    const u32 me = DF_GetTaskID();
    if (!OwnerIdOk(me)) {
        return Fail(DF_LOG_INFO, TM_ERR_TID);
    }
    if (grp == nullptr) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_INIT_NULL);
    }
    if (n == 0 || n >= g_uiMaxRelTimes) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_MAX);
    }
    if (callbackMode != 0) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_CBMODE);
    }
    // Group memory is the timer module's, whichever task asks for it.
    const u32 asker = _TSK_SetTaskID(DF_TID_TIMER);
    auto *g = static_cast<DF_RELTIMER_GRP *>(DF_MemAlloc(1, (n + 3) * 8));
    (void)_TSK_SetTaskID(asker);
    if (g == nullptr) {
        return Fail(DF_LOG_ERROR, TM_ERR_GRP_ALLOC);
    }
    memset(static_cast<void *>(g), 0, (n + 3) * 8);
    g->uiNum = n;
    g->uiMarker = TM_GRP_MARKER;
    g->uiOwner = me;
    *grp = g;
    return DF_OK;
}

// Each slot is a handle inside the group. The slot is stopped first, with the result ignored, and
// then started with param as uiParam1 and sn as uiParam2, so the expiry message tells which slot
// fired.
i32 DF_StartRelTimerofGrp(DF_RELTIMER_GRP *grp, u32 sn, u32 lengthMs, u32 param, u32 mode)
{
    if (grp == nullptr) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_START_NULL);
    }
    if (lengthMs < kMinLengthMs) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_START_LENGTH);
    }
    if (grp->uiMarker != TM_GRP_MARKER) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_START_MARK);
    }
    const u32 me = DF_GetTaskID();
    if (grp->uiOwner != me) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_START_OWNER);
    }
    if (sn >= grp->uiNum) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_START_SN);
    }
    if (mode > DF_RELTIMER_LOOP) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_START_MODE);
    }
    (void)GroupStop(grp, sn, me);
    if (StartRelTimer(&grp->ahTimer[sn], me, lengthMs, param, sn, mode, grp) != DF_OK) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_START);
    }
    return DF_OK;
}

// Runs the same checks as a group start, then stops the slot's node; a slot that holds no node
// succeeds.
i32 DF_StopRelTimerofGrp(DF_RELTIMER_GRP *grp, u32 sn)
{
    if (grp == nullptr) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_STOP_NULL);
    }
    if (grp->uiMarker != TM_GRP_MARKER) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_STOP_MARK);
    }
    const u32 me = DF_GetTaskID();
    if (grp->uiOwner != me) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_STOP_OWNER);
    }
    if (sn >= grp->uiNum) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_STOP_SN);
    }
    if (GroupStop(grp, sn, me) != DF_OK) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_STOP);
    }
    return DF_OK;
}

// Holds the mutex across all its checks and stops, so the tick and deliveries wait until every
// slot is stopped. The first failing stop returns with the group still allocated. Before the free,
// the count is zeroed and the marker inverted, so later group calls with this pointer fail the
// marker check while the memory is not reused.
i32 DF_FreeRelTimerGrp(DF_RELTIMER_GRP *grp)
{
    TimerGuard guard(TM_LOCK_POS_FREE_GROUP);
    if (!guard.Held()) {
        return DF_ERR;
    }
    if (grp == nullptr) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_FREE_NULL);
    }
    if (grp->uiMarker != TM_GRP_MARKER) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_FREE_MARK);
    }
    const u32 me = DF_GetTaskID();
    if (grp->uiOwner != me) {
        return Fail(DF_LOG_INFO, TM_ERR_GRP_FREE_OWNER);
    }
    for (u32 sn = 0; sn < grp->uiNum; ++sn) {
        if (StopLocked(&grp->ahTimer[sn], me) != DF_OK) {
            return Fail(DF_LOG_INFO, TM_ERR_GRP_FREE_STOP);
        }
    }
    // A stop requested during a delivery let go of the handle and the group at once (StopRelTimer).
    grp->uiNum = 0;
    grp->uiMarker = ~TM_GRP_MARKER;
    const u32 asker = _TSK_SetTaskID(DF_TID_TIMER);
    const i32 freed = DF_MemFree(grp);
    (void)_TSK_SetTaskID(asker);
    if (freed != DF_OK) {
        return Fail(DF_LOG_ERROR, TM_ERR_GRP_FREE_MEM);
    }
    return DF_OK;
}

// Reads each node under a short lock hold and works on the copy, so the mutex is never held across
// logging or pauses. Every status is counted; only at DF_LOG_DEBUG are non-idle nodes printed,
// with a 100 ms pause after every 50 nodes. The count line is written at debug level either way,
// with the running count under Tick.
void DF_ShowAllRelativeTimers(u32 level)
{
    if (!s_bTimerStarted.load(std::memory_order_acquire)) {
        return;
    }
    u32 running = 0, idle = 0, del = 0, out = 0, other = 0;
    if (level == DF_LOG_DEBUG) {
        DF_LOG(DF_LOG_DEBUG, "HTimer       TID          Name         Param        TimerStatus");
    }
    for (u32 i = 0; i < g_uiNodeNum; ++i) {
        TM_NODE_S copy{};
        {
            TimerGuard guard(TM_LOCK_POS_SHOW);
            if (!guard.Held()) {
                return;
            }
            copy = g_pTimerMatrix[i];
        }
        const char *name = "UNKNOWN";
        switch (copy.ucStatus) {
        case TM_IDLE:
            ++idle;
            break;
        case TM_RUNNING:
            ++running;
            name = "ACTIVE";
            break;
        case TM_IS_OUT:
            ++out;
            name = "TIMEOUT";
            break;
        case TM_DEL_REQ:
            ++del;
            name = "DELETED";
            break;
        default:
            ++other;
            break;
        }
        if (level == DF_LOG_DEBUG) {
            if (copy.ucStatus != TM_IDLE) {
                DF_LOG(DF_LOG_DEBUG, "%p   0x%08x   0x%08x   0x%08x   0x%2x=%s", static_cast<void *>(&g_pTimerMatrix[i]),
                       copy.uiOwner, copy.uiParam1, copy.uiParam2, copy.ucStatus, name);
            }
            if ((i + 1) % kDumpBatch == 0) {
                if (s_pfnDumpPause != nullptr) {
                    s_pfnDumpPause(kDumpPauseMs);
                } else {
                    (void)TM_Delay(kDumpPauseMs);
                }
            }
        }
    }
    DF_LOG(DF_LOG_DEBUG, "Count: Tick=%d    Idle=%d    Del=%d    TmOut=%d   Unknow=%d", static_cast<i32>(running),
           static_cast<i32>(idle), static_cast<i32>(del), static_cast<i32>(out), static_cast<i32>(other));
}

// The "time" debug command: "time" dumps all timers, "time -h" prints help, and anything else is
// refused. Setting optind to 0 makes getopt start afresh for each command, and opterr 0 silences
// getopt's own messages.
i32 TM_TimeSoftdbg(u32 argc, char **argv)
{
    if (argc == 0 || argv == nullptr) {
        DF_LOG(DF_LOG_WARN, "__DBG_TimeSoftdbg parameter is invalid, argc = %u, argv = %p", argc,
               static_cast<void *>(argv));
        return DF_ERR;
    }
    if (argc > 2) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ntime parameter is too more.");
        return DF_ERR;
    }
    if (argc == 1) {
        DF_ShowAllRelativeTimers(DF_LOG_DEBUG);
        return DF_OK;
    }
    optind = 0;
    opterr = 0;
    const int opt = getopt(static_cast<int>(argc), argv, "h");
    if (opt == 'h') {
        DF_LOG(DF_LOG_NOTICE, "time usage: \n\ttime :print all time infomation\n\ttime -h :print time command help "
                              "infomation");
        return DF_OK;
    }
    DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is invalid");
    return DF_ERR;
}

// Starts the module once. The hook, the clock's wheel callbacks and the clock itself are set
// before the tables exist, but TM_TickTrigReltimer returns early until s_bTimerStarted is set. The
// mutex is created only if none exists, so a start after __TM_RelTimerAbandon reuses it. The
// tables are filled under the mutex, and the started flag is published last.
i32 __TM_RelTimerStart(void)
{
    if (s_bTimerStarted.load(std::memory_order_acquire)) {
        return Fail(DF_LOG_INFO, TM_ERR_REINIT);
    }
    g_pfnRelTmTrigHook = TM_RelTmTrigHook;
    __TM_ClockAttachWheel(TM_TickTrigReltimer, __TM_RelTimerBusy);
    _TM_ClockInit();
    const u32 n = g_uiMaxRelTimes;
    // The size is computed in 64 bits and refused if it exceeds DF_INVALID_U32.
    if (TM_GetTimesMemSize() > DF_INVALID_U32) {
        const u64 size = TM_GetTimesMemSize();
        TM_REPORT(DF_LOG_ERROR, TM_ERR_ALLOC_CB, 1, &size);
        return DF_ERR;
    }
    auto *nodes = static_cast<TM_NODE_S *>(DF_MemAlloc(0, n * static_cast<u32>(sizeof(TM_NODE_S))));
    if (nodes == nullptr) {
        const u64 size = static_cast<u64>(n) * sizeof(TM_NODE_S);
        TM_REPORT(DF_LOG_ERROR, TM_ERR_ALLOC_CB, 1, &size);
        return DF_ERR;
    }
    auto *items = static_cast<TM_HASH_ITEM_S *>(DF_MemAlloc(0, g_uiRelTmHashLen * sizeof(TM_HASH_ITEM_S)));
    if (items == nullptr) {
        const u64 size = g_uiRelTmHashLen * sizeof(TM_HASH_ITEM_S);
        TM_REPORT(DF_LOG_ERROR, TM_ERR_ALLOC_CB, 1, &size);
        return DF_ERR;
    }
    if (g_tTimerMutex == DF_INVALID_U32 && DF_CreateMutex(&g_tTimerMutex) != DF_OK) {
        return Fail(DF_LOG_ERROR, TM_ERR_SPL_INIT);
    }
    TimerGuard guard(TM_LOCK_POS_INIT);
    if (!guard.Held()) {
        return DF_ERR;
    }
    g_pTimerMatrix = nodes;
    g_uiNodeNum = n;
    g_pRelTmFreeHead = nullptr;
    g_pRelTmFreeTail = nullptr;
    // Nodes are linked in array order, so the first start takes node 0.
    for (u32 i = 0; i < n; ++i) {
        memset(static_cast<void *>(&nodes[i]), 0, sizeof(TM_NODE_S));
        nodes[i].ucStatus = TM_IDLE;
        nodes[i].uiOwner = DF_INVALID_U32;
        FreeListAppend(&nodes[i]);
    }
    memset(static_cast<void *>(items), 0, g_uiRelTmHashLen * sizeof(TM_HASH_ITEM_S));
    g_TmHashItems = items;
    g_uiLastTrigReltimerTick = 0;
    s_uiNodesInUse.store(0, std::memory_order_relaxed);
    (void)DF_RegDbgCallBack(DF_TID_TIMER, "time", TM_TimeSoftdbg);
    s_bTimerStarted.store(true, std::memory_order_release);
    return DF_OK;
}

// Only clears the started flag: later calls fail as not initialised and ticks are ignored. The
// tables stay allocated, and a new start allocates fresh ones.
void __TM_RelTimerAbandon(void)
{
    s_bTimerStarted.store(false, std::memory_order_release);
}

// The seq_cst load of s_uiStarting pairs with the increment in StartingMark, so a clock deciding
// whether to sleep sees any start that has begun.
bool __TM_RelTimerBusy(void)
{
    return s_uiNodesInUse.load(std::memory_order_relaxed) != 0 || s_uiStarting.load(std::memory_order_seq_cst) != 0;
}

// Returns (g_uiMaxRelTimes + 256) * 64 bytes, computed in 64 bits so that no limit can overflow;
// 1000 timers give 80384.
u64 TM_GetTimesMemSize(void)
{
    return (u64{g_uiMaxRelTimes} + 256) * 64;
}

// Returns the module to its unstarted state for the next test; the tables are dropped, not freed.
void _TM_ResetRelTimerForTest(void)
{
    // The lock module goes with the test too: the lock is forgotten, not deleted.
    g_tTimerMutex = DF_INVALID_U32;
    s_bTimerStarted.store(false, std::memory_order_release);
    g_pTimerMatrix = nullptr;
    g_uiNodeNum = 0;
    g_pRelTmFreeHead = nullptr;
    g_pRelTmFreeTail = nullptr;
    g_TmHashItems = nullptr;
    g_uiLastTrigReltimerTick = 0;
    s_uiNodesInUse.store(0, std::memory_order_relaxed);
    g_pfnRelTmTrigHook = nullptr;
    s_pfnDumpPause = nullptr;
}

void _TM_SetDumpPauseForTest(void (*pause)(u32 ms))
{
    s_pfnDumpPause = pause;
}

// Counts the free list under the mutex; the walk stops after at most g_uiNodeNum + 1 nodes.
u32 _TM_GetIdleNodeNum(void)
{
    TimerGuard guard(TM_LOCK_POS_COUNT);
    u32 n = 0;
    for (TM_NODE_S *p = g_pRelTmFreeHead; p != nullptr && n <= g_uiNodeNum; p = p->next) {
        ++n;
    }
    return n;
}
