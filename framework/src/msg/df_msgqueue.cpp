/*
 * Keeps one message queue slot per task id in a single block from DF_MemAlloc. Each slot is a FIFO
 * of MSG_CB_S links threaded through the blocks themselves, guarded by the slot's own mutex and
 * condition. MSGQ_MsgQueueInit must run first; until it does, every call fails or returns null, 0
 * or false. A slot moves from DF_FLAG_INIT to DF_FLAG_DONE when MSGQ_CreateMsgQueue claims it, and
 * back when MSGQ_DeleteMsgQueue finds it empty. Senders append at the tail and signal; receivers
 * take the head and wait unless told not to, and after a close a waiting receiver drains what was
 * queued at the close, then gets null.
 */
#include "msg/df_msgqueue.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "config/df_config.h"
#include "log/df_log.h"
#include "mem/df_memory.h"
#include "msg/df_msgqueue_testing.h"

namespace {

// Null until __MSGQ_InitCB has built every slot; ArrayReady tests this to tell whether the module
// has started.
MSGQ_CB_S *g_pstMsgQCB = nullptr;
u32 g_uiMsgQSlots = 0;
// Search hint only: racing claimers may read a stale value, the try-lock decides.
std::atomic<u32> g_uiMsgQIndex{0};

// Recovers the control block from its embedded stLink by subtracting the link's offset (40 by the
// header's static_assert); valid only for links that sit inside a MSG_CB_S.
MSG_CB_S *LinkToCB(MSG_LINK_S *link)
{
    return reinterpret_cast<MSG_CB_S *>(reinterpret_cast<char *>(link) - offsetof(MSG_CB_S, stLink));
}

bool ArrayReady()
{
    if (g_pstMsgQCB == nullptr) {
        DF_LOG(DF_LOG_INFO, "ASSERTION FAILURE g_pstMsgQCB is NULL.");
        return false;
    }
    return true;
}

bool IdOk(u32 qid)
{
    if (qid >= g_uiMsgQSlots) {
        DF_LOG(DF_LOG_DEBUG, "Index %u is large than %d!", qid, static_cast<i32>(g_uiMsgQSlots));
        return false;
    }
    return true;
}

// Holds a slot's mutex for a scope, so every early return in the callers unlocks it.
class QGuard {
public:
    explicit QGuard(MSGQ_CB_S *q) noexcept : q_(q) { (void)pthread_mutex_lock(&q_->tMutex); }
    ~QGuard() { (void)pthread_mutex_unlock(&q_->tMutex); }
    QGuard(const QGuard &) = delete;
    QGuard &operator=(const QGuard &) = delete;

private:
    MSGQ_CB_S *q_;
};

// An empty list is a head whose next and prev point to itself; MSGQ_ReceiveMsg tests emptiness as
// next == &stHead.
void ListInit(MSGQ_CB_S *q)
{
    q->stHead.next = &q->stHead;
    q->stHead.prev = &q->stHead;
}

// Builds each slot in place with placement new, then initialises its mutex and condition. The slot
// count and array are published only after every slot succeeds, so a failure part way leaves the
// module looking unstarted.
i32 __MSGQ_InitCB(void)
{
    const u32 n = g_uiMaxTaskNum;
    const u64 bytes = MSGQ_GetMsgQueueMemSize();
    // A size above DF_INVALID_U32 is refused before allocating, because the request takes a 32-bit
    // size.
    void *mem = bytes <= DF_INVALID_U32 ? DF_MemAlloc(0, static_cast<u32>(bytes)) : nullptr;
    if (mem == nullptr) {
        DF_LOG(DF_LOG_ERROR, "malloc for msg queue cb failed.");
        return DF_ERR;
    }
    auto *cbs = static_cast<MSGQ_CB_S *>(mem);
    for (u32 i = 0; i < n; ++i) {
        MSGQ_CB_S *q = new (&cbs[i]) MSGQ_CB_S{};
        if (pthread_mutex_init(&q->tMutex, nullptr) != 0 || pthread_cond_init(&q->tCond, nullptr) != 0) {
            DF_LOG(DF_LOG_ERROR, "init mutex failed.");
            return DF_ERR;
        }
        ListInit(q);
        q->uiCount = 0;
        q->uiMaxCount.store(0);
        q->uiStatus.store(DF_FLAG_INIT);
    }
    g_uiMsgQSlots = n;
    g_pstMsgQCB = cbs;
    return DF_OK;
}

// Claims the first free slot in [from, to), clipped to the slot count. The unlocked status read
// skips busy slots cheaply, and a slot whose try-lock fails is passed over rather than waited for.
// The status is read again under the lock, so two claimers cannot both take the same slot.
i32 __MSGQ_GetFreeMsgQueue(u32 from, u32 to)
{
    if (from >= g_uiMsgQSlots) {
        DF_LOG(DF_LOG_DEBUG, "Index %u is large than %d!", from, static_cast<i32>(g_uiMsgQSlots));
        return DF_ERR;
    }
    for (u32 i = from; i < to && i < g_uiMsgQSlots; ++i) {
        MSGQ_CB_S *q = &g_pstMsgQCB[i];
        if (q->uiStatus.load() != DF_FLAG_INIT || pthread_mutex_trylock(&q->tMutex) != 0) {
            continue;
        }
        bool claimed = false;
        if (q->uiStatus.load() == DF_FLAG_INIT) {
            // A freshly claimed queue starts open.
            q->uiClosedLeft = 0;
            q->uiStatus.store(DF_FLAG_DONE);
            claimed = true;
        }
        (void)pthread_mutex_unlock(&q->tMutex);
        if (claimed) {
            return static_cast<i32>(i);
        }
    }
    return DF_ERR;
}

} // namespace

i32 MSGQ_MsgQueueInit(void)
{
    if (__MSGQ_InitCB() != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "Init msg queue cb failed.");
        return DF_ERR;
    }
    return DF_OK;
}

// Searches from the hint to the end, then wraps to [0, start). For example, with 8 slots and hint
// 6, slots 6 and 7 are tried, then 0 to 5. On success the hint moves past the claimed slot,
// wrapping to 0 after the last one.
i32 MSGQ_CreateMsgQueue(void)
{
    if (!ArrayReady()) {
        return DF_ERR;
    }
    const u32 start = g_uiMsgQIndex.load(std::memory_order_relaxed);
    i32 qid = __MSGQ_GetFreeMsgQueue(start, g_uiMsgQSlots);
    if (qid < 0 && start > 0) {
        qid = __MSGQ_GetFreeMsgQueue(0, start);
    }
    if (qid >= 0) {
        const u32 next = static_cast<u32>(qid) + 1;
        g_uiMsgQIndex.store(next >= g_uiMsgQSlots ? 0 : next, std::memory_order_relaxed);
    }
    return qid;
}

// Deleting a slot that is not in use succeeds and changes nothing. An in-use slot that still holds
// messages is refused, so callers must discard them first. Resetting uiClosedLeft here is what
// reopens a closed queue.
i32 MSGQ_DeleteMsgQueue(u32 qid)
{
    if (!ArrayReady() || !IdOk(qid)) {
        return DF_ERR;
    }
    MSGQ_CB_S *q = &g_pstMsgQCB[qid];
    QGuard guard(q);
    if (q->uiStatus.load() == DF_FLAG_DONE) {
        if (q->uiCount != 0) {
            DF_LOG(DF_LOG_INFO, "Delete msg queue %u failed! Queue is not empty", qid);
            return DF_ERR;
        }
        q->uiCount = 0;
        q->uiMaxCount.store(0);
        q->uiClosedLeft = 0;
        ListInit(q);
        q->uiStatus.store(DF_FLAG_INIT);
    }
    return DF_OK;
}

// Links the block before the head, that is at the tail, so receive order is send order. The bound
// applies only when uiMaxCount is nonzero: with max 3 and 3 waiting, the fourth send gets
// MSGQ_ERR_FULL. The block is linked, not copied, so its stLink must not already be in another
// list.
i32 MSGQ_SendMsg(u32 qid, MSG_CB_S *cb)
{
    if (!ArrayReady() || !IdOk(qid)) {
        return DF_ERR;
    }
    if (cb == nullptr) {
        DF_LOG(DF_LOG_INFO, "ASSERTION FAILURE pstMsg is NULL.");
        return DF_ERR;
    }
    MSGQ_CB_S *q = &g_pstMsgQCB[qid];
    QGuard guard(q);
    if (q->uiStatus.load() != DF_FLAG_DONE) {
        DF_LOG(DF_LOG_INFO, "Msg queue %u is not in use.", qid);
        return DF_ERR;
    }
    const u32 max = q->uiMaxCount.load();
    if (max != 0 && max <= q->uiCount) {
        DF_LOG(DF_LOG_DEBUG, "Msg queue(%u) is full, max count is %u.", qid, max);
        return MSGQ_ERR_FULL;
    }
    MSG_LINK_S *link = &cb->stLink;
    link->next = &q->stHead;
    link->prev = q->stHead.prev;
    q->stHead.prev->next = link;
    q->stHead.prev = link;
    ++q->uiCount;
    (void)pthread_cond_signal(&q->tCond);
    return DF_OK;
}

MSG_CB_S *MSGQ_ReceiveMsg(u32 qid, u32 noWait)
{
    if (!ArrayReady() || !IdOk(qid)) {
        return nullptr;
    }
    MSGQ_CB_S *q = &g_pstMsgQCB[qid];
    QGuard guard(q);
    if (q->uiStatus.load() != DF_FLAG_DONE) {
        DF_LOG(DF_LOG_INFO, "Msg queue %u is not in use!", qid);
        return nullptr;
    }
    for (;;) {
        // Only a waiting receive ends at the close; uiClosedLeft at 1 means every message held at
        // the close has been handed out.
        if (noWait == 0 && q->uiClosedLeft == 1) {
            return nullptr;
        }
        if (q->stHead.next != &q->stHead) {
            break;
        }
        if (noWait != 0) {
            return nullptr;
        }
        (void)pthread_cond_wait(&q->tCond, &q->tMutex);
    }
    // Counts down only the messages queued at the close. Closing with 2 waiting sets 3, two
    // receives bring it to 1, and the next waiting receive returns null. At 1 the value stays put,
    // so later messages taken without waiting leave it unchanged.
    if (q->uiClosedLeft > 1) {
        --q->uiClosedLeft;
    }
    MSG_LINK_S *link = q->stHead.next;
    link->next->prev = &q->stHead;
    q->stHead.next = link->next;
    link->next = nullptr;
    link->prev = nullptr;
    --q->uiCount;
    return LinkToCB(link);
}

// Sets uiClosedLeft to one more than the count, so a closed queue is never 0 (open). The broadcast
// wakes a receiver blocked on an empty queue so it returns null.
i32 MSGQ_CloseMsgQueue(u32 qid)
{
    if (!ArrayReady() || !IdOk(qid)) {
        return DF_ERR;
    }
    MSGQ_CB_S *q = &g_pstMsgQCB[qid];
    QGuard guard(q);
    if (q->uiStatus.load() != DF_FLAG_DONE) {
        return DF_ERR;
    }
    q->uiClosedLeft = q->uiCount + 1;
    (void)pthread_cond_broadcast(&q->tCond);
    return DF_OK;
}

bool MSGQ_IsClosed(u32 qid)
{
    if (!ArrayReady() || !IdOk(qid)) {
        return false;
    }
    MSGQ_CB_S *q = &g_pstMsgQCB[qid];
    QGuard guard(q);
    return q->uiClosedLeft != 0;
}

// Stores the bound without the slot's mutex; sends read it atomically under their lock. A bound at
// or above the unit count is refused, and 0 removes the bound.
i32 MSGQ_SetMaxCount(u32 qid, u32 max)
{
    if (!ArrayReady() || !IdOk(qid)) {
        return DF_ERR;
    }
    if (max >= g_uiMsgUnitNum) {
        DF_LOG(DF_LOG_WARN, "Invalid max msg count(%u), set max msg count fail.", max);
        return DF_ERR;
    }
    g_pstMsgQCB[qid].uiMaxCount.store(max);
    DF_LOG(DF_LOG_DEBUG, "Msg queue(%u) set max msg count(%u) success", qid, max);
    return DF_OK;
}

// Skips free slots by an unlocked status read and locks each in-use slot only to copy its count.
// snprintf returns the length it wanted, so used is clamped to the buffer's last byte. Once the
// 1024 bytes fill, later entries are dropped, while the total keeps counting.
void MSGQ_ShowQueueInfo(void)
{
    if (!ArrayReady()) {
        return;
    }
    char list[1024] = {};
    size_t used = 0;
    u32 total = 0;
    for (u32 i = 0; i < g_uiMsgQSlots; ++i) {
        MSGQ_CB_S *q = &g_pstMsgQCB[i];
        if (q->uiStatus.load() != DF_FLAG_DONE) {
            continue;
        }
        u32 count = 0;
        {
            QGuard guard(q);
            count = q->uiCount;
        }
        total += count;
        if (used < sizeof(list) - 1) {
            const int n = snprintf(list + used, sizeof(list) - used, " [%u]:%u", i, count);
            if (n > 0) {
                used += static_cast<size_t>(n);
                used = used < sizeof(list) - 1 ? used : sizeof(list) - 1;
            }
        }
    }
    DF_LOG(DF_LOG_DEBUG, "MSGQ info: [total msg in queue]:%u, each queue:%s", total, list);
}

// Computes g_uiMaxTaskNum times the 128-byte block in 64 bits so the product cannot wrap;
// __MSGQ_InitCB refuses a result above 32 bits.
u64 MSGQ_GetMsgQueueMemSize(void)
{
    return u64{g_uiMaxTaskNum} * MSGQ_CB_SIZE;
}

u32 MSGQ_GetCount(u32 qid)
{
    if (g_pstMsgQCB == nullptr || qid >= g_uiMsgQSlots) {
        return 0;
    }
    QGuard guard(&g_pstMsgQCB[qid]);
    return g_pstMsgQCB[qid].uiCount;
}

// Destroys each slot's mutex and condition and clears the array, slot count and hint, so the next
// MSGQ_MsgQueueInit starts over.
void _MSGQ_ResetForTest(void)
{
    if (g_pstMsgQCB != nullptr) {
        for (u32 i = 0; i < g_uiMsgQSlots; ++i) {
            (void)pthread_mutex_destroy(&g_pstMsgQCB[i].tMutex);
            (void)pthread_cond_destroy(&g_pstMsgQCB[i].tCond);
        }
    }
    g_pstMsgQCB = nullptr;
    g_uiMsgQSlots = 0;
    g_uiMsgQIndex.store(0);
}
