/*
 * A fixed pool of message units is kept here: a bitmap of busy units, one control block per unit
 * and a body area of equal-size units, all set up once by _MSG_ModuleInit. A message takes a run
 * of consecutive units found by a first-fit search that resumes where the last one ended; its
 * first block holds the header and state, and the rest are marked as continuation. Each first
 * block's Token packs an owning task id in its upper 16 bits and permission bits below, and free,
 * send, header, receive and post-processing check it, so ownership passes from allocator to queue
 * to receiver. A signature word after each body and at the start of each free unit exposes
 * overwrites. A checker walks a copy of the bitmap in slices to report messages held past their
 * lifetime, and the g_stMsgStat counters feed the msgstat command and the debug printout.
 */
#include "msg/df_msg.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "clock/df_clock.h"
#include "config/df_config.h"
#include "ctlcmd/df_ctlcmd.h"
#include "dbgcmd/df_dbgcmd.h"
#include "lock/df_lock.h"
#include "log/df_log.h"
#include "mem/df_memory.h"
#include "msg/df_msgqueue.h"
#include "taskid/df_taskid.h"
#include "msg/df_msg_testing.h"
#include "msg/df_msgqueue_testing.h"

// Relaxed atomic counters per operation and outcome. BusyUnit rises by the units of each
// allocation and falls on each release.
MSG_STAT_S g_stMsgStat;
// Set to 1 at init when g_uiMaxQ922Links is nonzero; a message with a nonzero ReceiverNodeId is
// then routed to kQ922Tid instead of its ReceiverTid.
u32 g_uiQ922InService = 0;

namespace {

constexpr u32 kQ922Tid = DF_TID_LCMAIN;
// At most this many busy units are examined per checker call, so one pass over a large pool
// spreads over several calls.
constexpr u32 kCheckPerCall = 200;
// Turns g_uiMaxMsgLife seconds into ticks, e.g. 10 s becomes 1000 ticks.
constexpr u32 kTicksPerSecond = 100;

// Lock call-site positions.
enum : u32 { MSG_LOCK_POS_ALLOC = 0, MSG_LOCK_POS_FREE = 1, MSG_LOCK_POS_CHECK = 2, MSG_LOCK_POS_PASS = 3 };

// The bitmap, blocks and bodies are all indexed by unit number; unit 0 is never handed out.
u64 *g_pulBitMap = nullptr;
MSG_CB_S *g_pstMsgCB = nullptr;
char *g_pstMsgBody = nullptr;
// Units from here on have never been handed out: they still read zero (the pool comes cleared) and
// carry no signature, so that their pages stay untouched until a message first uses them. Every
// free unit below it carries the signature. Guarded by g_stMsgLock.
u64 g_ulMsgFresh = 1;
// Unit where the next allocation search starts; both 0 and 1 mean the first usable unit.
u64 g_ulSearchPos = 0;
// Guards the bitmap, g_ulMsgFresh and g_ulSearchPos.
u32 g_stMsgLock = 0;
u32 g_uiUnitSize = 0;
u32 g_uiUnitNum = 0;
// Stored with release after every pool pointer and size is set, so a reader that sees true with
// acquire also sees the pool.
std::atomic<bool> g_bMsgReady{false};

// The checker runs from the boot's callback loop and from the "msg -c" command; its own lock
// makes them take turns over the pass's cursor.
u32 g_stMsgChkLock = DF_INVALID_U32;
// Tick at which the current checker pass began; a new pass may start only one full lifetime later.
u32 g_uiLastChkTick = 0;
// Unit where the next checker slice resumes; 0 means the next call starts a new pass.
u64 g_ulLastChkPos = 0;

// The message this thread is processing and whether it still holds it.
thread_local void *t_pCurMsg = nullptr;
// Cleared once the current message is sent on or reserved, so post-processing no longer frees it.
thread_local bool t_bHeld = false;

void Add(std::atomic<u32> &c, u32 n = 1)
{
    c.fetch_add(n, std::memory_order_relaxed);
}

char *UnitAddr(u64 unit)
{
    // No range check here; the range checks are in UnitOf, _MSG_GetMsgByUnitNo and the allocation
    // search.
    return g_pstMsgBody + unit * g_uiUnitSize;
}

void PutSig(void *at)
{
    const u32 sig = MSG_SIGNATURE;
    // memcpy is used because a body end, where the signature also goes, need not be aligned for a
    // u32.
    memcpy(at, &sig, sizeof(sig));
}

bool HasSig(const void *at)
{
    u32 v = 0;
    memcpy(&v, at, sizeof(v));
    return v == MSG_SIGNATURE;
}

// A free unit is intact: it carries the signature, or (fresh: never handed out) still reads zero
// where the signature would be.
bool FreeUnitIntact(u64 unit, bool fresh)
{
    const char *at = UnitAddr(unit);
    if (HasSig(at)) {
        return true;
    }
    u32 v = 0;
    memcpy(&v, at, sizeof(v));
    // Only a unit at or past the fresh mark may pass on a zero word; below the mark, a missing
    // signature counts as damage.
    return fresh && v == 0;
}

// Unit number of a message start, 0 when msg is not the start of a unit 1 .. count-1.
u64 UnitOf(const void *msg)
{
    if (!g_bMsgReady.load(std::memory_order_acquire) || msg == nullptr) {
        return 0;
    }
    const auto p = reinterpret_cast<uintptr_t>(msg);
    const auto base = reinterpret_cast<uintptr_t>(g_pstMsgBody);
    // Rejects unit 0 and anything past the last unit: with size 256 and 100 units, only base+256
    // up to base+25599 can pass.
    if (p < base + g_uiUnitSize || p >= base + static_cast<uintptr_t>(g_uiUnitNum) * g_uiUnitSize) {
        return 0;
    }
    // A pointer into the middle of a unit, e.g. base+300 with size 256, is refused.
    if ((p - base) % g_uiUnitSize != 0) {
        return 0;
    }
    return (p - base) / g_uiUnitSize;
}

// The first block of a live message, or null.
MSG_CB_S *ValidCB(const void *msg)
{
    const u64 unit = UnitOf(msg);
    if (unit == 0) {
        return nullptr;
    }
    MSG_CB_S *cb = &g_pstMsgCB[unit];
    const u32 state = cb->State.load(std::memory_order_acquire);
    // Free and continuation units are not message starts, so pointers to them are refused.
    if (state == MSG_STATE_FREE || state == MSG_STATE_CONT) {
        return nullptr;
    }
    return cb;
}

MSG_CB_S *CBOfLink(MSG_CB_S *cb)
{
    // Checks only that a link taken from a queue points at one of the blocks 1 .. count-1.
    if (!g_bMsgReady.load(std::memory_order_acquire) || cb < g_pstMsgCB + 1 || cb >= g_pstMsgCB + g_uiUnitNum) {
        return nullptr;
    }
    return cb;
}

void *BodyOf(const MSG_CB_S *cb)
{
    // A block's index in g_pstMsgCB is its body's unit number.
    return UnitAddr(static_cast<u64>(cb - g_pstMsgCB));
}

// The task module makes the message tasks' queues and sits above this module, so it hands over
// its lookup when it starts; before that no task has a queue.
constinit std::atomic<MSG_QUEUE_OF_PF> s_pfnQueueOf{nullptr};

i32 QueueOf(u32 tid)
{
    // Until the task module registers its lookup, every send and queue-size call fails with
    // DF_ERR.
    const MSG_QUEUE_OF_PF lookup = s_pfnQueueOf.load(std::memory_order_acquire);
    return lookup != nullptr ? lookup(tid) : DF_ERR;
}

u32 Me()
{
    return DF_GetTaskID();
}

// The caller owns it with the permission, else the refusal record; the token read here is the one
// reported.
bool TokenOk(const MSG_CB_S *cb, const void *msg, u32 perm, bool checkOwner = true)
{
    const u32 token = cb->Token.load(std::memory_order_acquire);
    const u32 me = Me();
    // The low bits must include perm, and with checkOwner the upper 16 bits must equal the
    // caller's id; e.g. a message owned by task 0x25 passes for 0x25 and is refused for 0x26.
    if ((token & perm) == 0 || (checkOwner && (token >> 16) != (me & 0xFFFFu))) {
        DF_LOG(DF_LOG_INFO, "Rejected by token(msg %p, token 0x%x, current tid 0x%x).", msg, token, me);
        return false;
    }
    return true;
}

u32 MakeToken(u32 tid, u32 perm)
{
    return (tid << 16) | perm;
}

// Finds a run of n free units that starts at or after from and ends at or before end.
u64 FindRun(u64 from, u64 end, u64 n)
{
    // Finds the first free bit at or after pos, then looks for any busy bit inside [zero, zero+n):
    // none means the run is free, otherwise the search resumes just after that busy bit. E.g. n 3
    // with units 1..5 as free, busy, free, free, free: zero 1, busy at 2, resume at 3, return 3.
    u64 pos = from;
    while (pos < end) {
        const u64 zero = DF_FindNextZeroBit(g_pulBitMap, end, pos);
        // A run that would pass end is not found, even if free units remain near the end.
        if (zero == DF_BIT_NONE || zero + n > end) {
            return DF_BIT_NONE;
        }
        const u64 one = DF_FindNextBit(g_pulBitMap, zero + n, zero);
        if (one == DF_BIT_NONE) {
            return zero;
        }
        pos = one + 1;
    }
    return DF_BIT_NONE;
}

void SetBits(u64 start, u64 n, bool busy)
{
    for (u64 i = start; i < start + n; ++i) {
        // Unit i is bit i%64 of word i/64, e.g. unit 70 is bit 6 of word 1.
        const u64 mask = 1ull << (i % 64);
        if (busy) {
            g_pulBitMap[i / 64] |= mask;
        } else {
            g_pulBitMap[i / 64] &= ~mask;
        }
    }
}

// Releases a message whose token the caller has just checked.
void ReleaseUnits(MSG_CB_S *cb)
{
    // Writes the free state and signatures first, clears the token after them and clears the bits
    // last under the lock, so a searcher cannot find these units before they carry the signature
    // and a zero token.
    const u64 start = static_cast<u64>(cb - g_pstMsgCB);
    cb->State.store(MSG_STATE_FREE, std::memory_order_relaxed);
    cb->AllocTime.store(0, std::memory_order_relaxed);
    PutSig(UnitAddr(start));
    u64 n = 1;
    // The run length is found by walking continuation blocks until a block that is not
    // continuation or the pool end, not by reading Units.
    while (start + n < g_uiUnitNum && g_pstMsgCB[start + n].State.load(std::memory_order_relaxed) == MSG_STATE_CONT) {
        g_pstMsgCB[start + n].State.store(MSG_STATE_FREE, std::memory_order_relaxed);
        PutSig(UnitAddr(start + n));
        ++n;
    }
    Add(g_stMsgStat.FreeMsgNum);
    g_stMsgStat.BusyUnit.fetch_sub(static_cast<u32>(n), std::memory_order_relaxed);
    cb->Token.store(0, std::memory_order_release);
    LckGuard guard(&g_stMsgLock, MSG_LOCK_POS_FREE);
    SetBits(start, n, false);
}

u64 FindBit(const u64 *map, u64 bits, u64 from, bool one)
{
    // Returns DF_BIT_NONE for a null map, an oversize map or a start at or past the end.
    if (map == nullptr || bits > DF_BIT_MAX || from >= bits) {
        return DF_BIT_NONE;
    }
    u64 word = from / 64;
    // Inverting the word lets one loop find zero bits as well as one bits; the mask drops bits
    // below from, e.g. from 70 keeps bits 6..63 of word 1.
    u64 cur = one ? map[word] : ~map[word];
    cur &= ~0ull << (from % 64);
    const u64 words = (bits + 63) / 64;
    for (;;) {
        if (cur != 0) {
            const u64 idx = word * 64 + static_cast<u64>(__builtin_ctzll(cur));
            // A hit in the unused tail of the last word is reported as none.
            return idx < bits ? idx : DF_BIT_NONE;
        }
        if (++word >= words) {
            return DF_BIT_NONE;
        }
        cur = one ? map[word] : ~map[word];
    }
}

void *AllocAt(u32 length, u64 caller)
{
    if (length == 0 || length > g_uiMaxLenPerMsg) {
        DF_LOG(DF_LOG_INFO, "Invalid msg length(%d)!", static_cast<i32>(length));
        Add(g_stMsgStat.AllocBadLen);
        return nullptr;
    }
    if (!g_bMsgReady.load(std::memory_order_acquire)) {
        return nullptr;
    }
    // Rounds length plus the 4-byte end signature up to whole units: with size 256, length 252
    // needs (256+3+252)/256 = 1 unit and length 253 needs 2.
    const u64 n = (static_cast<u64>(g_uiUnitSize) + 3 + length) / g_uiUnitSize;
    u64 start = DF_BIT_NONE;
    u64 pos = 0;
    u64 fresh = 0; // units of the run from here on were never handed out
    {
        LckGuard guard(&g_stMsgLock, MSG_LOCK_POS_ALLOC);
        // Searches from the saved position to the end, then from 1 up to that position.
        const u64 old = g_ulSearchPos == 0 ? 1 : g_ulSearchPos;
        start = FindRun(old, g_uiUnitNum, n);
        if (start == DF_BIT_NONE && old > 1) {
            start = FindRun(1, old, n);
        }
        if (start != DF_BIT_NONE) {
            // Units of the run at or past the mark were never handed out; e.g. with mark 10 and a
            // run 12..14, units 10 and 11 get signatures, fresh is 12 and the mark moves to 15.
            fresh = std::max(start, g_ulMsgFresh);
            // Units the search passed over on its way get the signature every free unit below
            // the mark carries.
            for (u64 u = g_ulMsgFresh; u < start; ++u) {
                PutSig(UnitAddr(u));
            }
            g_ulMsgFresh = std::max(g_ulMsgFresh, start + n);
            SetBits(start, n, true);
            // The next search starts just after this run, going back to 1 at the pool end.
            g_ulSearchPos = start + n >= g_uiUnitNum ? 1 : start + n;
            pos = g_ulSearchPos;
        }
    }
    if (start == DF_BIT_NONE) {
        DF_LOG(DF_LOG_DEBUG, "Can not find %lu free units.", static_cast<unsigned long>(n));
        Add(g_stMsgStat.AllocNoUnit);
        return nullptr;
    }
    Add(g_stMsgStat.BusyUnit, static_cast<u32>(n));
    // The checks below run outside the lock, but the bits are already set, so no other allocation
    // can take these units meanwhile.
    char *body = UnitAddr(start);
    for (u64 i = 0; i < n; ++i) {
        const u32 token = g_pstMsgCB[start + i].Token.load(std::memory_order_acquire);
        // A nonzero token on a unit that the bitmap called free means the blocks and the bitmap
        // disagree.
        if (token != 0) {
            DF_LOG(DF_LOG_ERROR, "MSGCB conflicts with bitmap, msg(%p) start(%lu) num(%lu) pos(%lu) token(%x)!",
                   static_cast<void *>(body), static_cast<unsigned long>(start), static_cast<unsigned long>(n),
                   static_cast<unsigned long>(pos), token);
            Add(g_stMsgStat.AllocBadToken);
            return nullptr;
        }
        if (!FreeUnitIntact(start + i, start + i >= fresh)) {
            DF_LOG(DF_LOG_WARN, "Found a free msg(%p) with bad signature(unit %lu).", static_cast<void *>(body),
                   static_cast<unsigned long>(start + i));
            Add(g_stMsgStat.AllocBadSig);
            return nullptr;
        }
    }
    const u32 me = Me();
    MSG_CB_S *cb = &g_pstMsgCB[start];
    // Every header field is filled before the token; the token is stored last with release, so
    // whoever sees it also sees the filled block.
    cb->State.store(MSG_STATE_ALLOC, std::memory_order_relaxed);
    cb->Qid = -1;
    cb->AllocTime.store(DF_GetTick(), std::memory_order_relaxed);
    cb->Len = length;
    cb->Units = static_cast<u32>(n);
    cb->Allocator = me;
    cb->Processor = 0;
    cb->Caller = caller;
    cb->ServiceType = 0;
    cb->SenderTid = me;
    cb->ReceiverNodeId = 0;
    cb->ReceiverTid = 0;
    cb->Length = length;
    cb->sXmitTime = MSG_XMIT_DEFAULT;
    cb->usFlags = 0;
    for (u64 i = 1; i < n; ++i) {
        g_pstMsgCB[start + i].State.store(MSG_STATE_CONT, std::memory_order_relaxed);
    }
    Add(n == 1 ? g_stMsgStat.AllocOneUnit : g_stMsgStat.AllocMulUnit);
    // The signature right after the requested length lets DF_SendMsg detect writes past the body.
    PutSig(body + length);
    cb->Token.store(MakeToken(me, MSG_TOKEN_OWNED), std::memory_order_release);
    return body;
}

void FreeOwned(MSG_CB_S *cb, u32 me)
{
    // Grants the free permission in the given task's name and releases without a token check; used
    // by post-processing and discarding.
    cb->Token.store(MakeToken(me, MSG_TOKEN_FREE), std::memory_order_relaxed);
    ReleaseUnits(cb);
}

} // namespace

u64 DF_FindNextBit(const u64 *map, u64 bits, u64 from)
{
    return FindBit(map, bits, from, true);
}

u64 DF_FindNextZeroBit(const u64 *map, u64 bits, u64 from)
{
    return FindBit(map, bits, from, false);
}

void *DF_AllocMsg(u32 length)
{
    // The caller's return address is kept in the block and shown in leak and overwrite records.
    return AllocAt(length, reinterpret_cast<u64>(__builtin_return_address(0)));
}

i32 DF_FreeMsg(void *msg)
{
    MSG_CB_S *cb = ValidCB(msg);
    if (cb == nullptr) {
        DF_LOG(DF_LOG_INFO, "Invalid msg address(%p).", msg);
        Add(g_stMsgStat.FreeBadAddr);
        return DF_ERR;
    }
    if (!TokenOk(cb, msg, MSG_TOKEN_FREE)) {
        Add(g_stMsgStat.FreeBadToken);
        return DF_ERR;
    }
    ReleaseUnits(cb);
    return DF_OK;
}

i32 DF_SendMsg(void *msg)
{
    MSG_CB_S *cb = ValidCB(msg);
    if (cb == nullptr) {
        DF_LOG(DF_LOG_INFO, "Invalid msg address(%p).", msg);
        Add(g_stMsgStat.SendBadAddr);
        return DF_ERR;
    }
    if (!TokenOk(cb, msg, MSG_TOKEN_SEND)) {
        Add(g_stMsgStat.SendBadToken);
        return DF_ERR;
    }
    const u32 me = Me();
    // The sender id in the header must be the caller, unless the caller is kQ922Tid or
    // MSG_FLAG_SENDER is set.
    if (cb->SenderTid != me && me != kQ922Tid && (cb->usFlags & MSG_FLAG_SENDER) == 0) {
        DF_LOG(DF_LOG_INFO, "Task(%d) sent a msg with incorrect sender id(%d).", static_cast<i32>(me),
               static_cast<i32>(cb->SenderTid));
        Add(g_stMsgStat.SendBadSender);
        return DF_ERR;
    }
    const u32 dest = (g_uiQ922InService != 0 && cb->ReceiverNodeId != 0) ? kQ922Tid : cb->ReceiverTid;
    // Sending to oneself is refused unless MSG_FLAG_SELF is set.
    if (dest == me && (cb->usFlags & MSG_FLAG_SELF) == 0) {
        DF_LOG(DF_LOG_INFO, "Task(%d) sent a msg to itself.", static_cast<i32>(me));
        Add(g_stMsgStat.SendLoopMsg);
        return DF_ERR;
    }
    const i32 qid = QueueOf(dest);
    if (qid < 0) {
        DF_LOG(DF_LOG_INFO, "Task(%d) has no msg queue.", static_cast<i32>(dest));
        Add(g_stMsgStat.SendBadQid);
        return DF_ERR;
    }
    // A changed signature after Len means something wrote past the body.
    if (!HasSig(static_cast<char *>(msg) + cb->Len)) {
        DF_LOG(DF_LOG_WARN, "Task(%d) overwrote its msg(%p) in func(%p).", static_cast<i32>(me), msg,
               reinterpret_cast<void *>(cb->Caller));
        Add(g_stMsgStat.SendBadSig);
        return DF_ERR;
    }
    // Token and state are saved so that a failed queueing restores them and the sender still owns
    // the message.
    const u32 oldToken = cb->Token.load(std::memory_order_relaxed);
    const u32 oldState = cb->State.load(std::memory_order_relaxed);
    // Read before queueing, since afterwards the receiver may already have the message.
    const bool current = (msg == t_pCurMsg);
    cb->Qid = qid;
    cb->State.store(MSG_STATE_SENT, std::memory_order_relaxed);
    cb->Token.store(MakeToken(dest, MSG_TOKEN_QUEUED), std::memory_order_release);
    // Once queued the receiver may take it at once: nothing of the block is touched afterwards.
    const i32 ret = MSGQ_SendMsg(static_cast<u32>(qid), cb);
    if (ret != DF_OK) {
        cb->State.store(oldState, std::memory_order_relaxed);
        cb->Qid = -1;
        cb->Token.store(oldToken, std::memory_order_release);
        DF_LOG(DF_LOG_DEBUG, "Failed to send msg to TID(%d), QID(%d).", static_cast<i32>(dest), qid);
        Add(g_stMsgStat.SendQFailed);
        return ret;
    }
    Add(g_stMsgStat.SendMsgNum);
    if (current) {
        // The processing thread sent its current message on, so post-processing must not free it.
        t_bHeld = false;
        Add(g_stMsgStat.SendReSendNum);
    }
    return DF_OK;
}

i32 DF_ReserveMsg(void *msg)
{
    // Only the message this thread is currently processing can be reserved.
    if (msg == nullptr || msg != t_pCurMsg) {
        DF_LOG(DF_LOG_INFO, "Invalid msg address(%p, %p)!", msg, t_pCurMsg);
        Add(g_stMsgStat.ResvBadAddr);
        return DF_ERR;
    }
    MSG_CB_S *cb = ValidCB(msg);
    if (cb == nullptr) {
        DF_LOG(DF_LOG_INFO, "Invalid msg address(%p).", msg);
        Add(g_stMsgStat.ResvBadAddr);
        return DF_ERR;
    }
    if (!TokenOk(cb, msg, MSG_TOKEN_PROC)) {
        Add(g_stMsgStat.ResvBadToken);
        return DF_ERR;
    }
    // Restarts the message's age for the leak check, records the caller, and returns ownership to
    // this task; since t_bHeld is cleared, post-processing leaves the message alone.
    cb->AllocTime.store(DF_GetTick(), std::memory_order_relaxed);
    cb->Caller = reinterpret_cast<u64>(__builtin_return_address(0));
    t_bHeld = false;
    cb->Token.store(MakeToken(Me(), MSG_TOKEN_OWNED), std::memory_order_release);
    return DF_OK;
}

i32 DF_GetMsgHeader(const void *msg, DF_MSG_HEAD_S *out)
{
    // No token check: any task may read the header of a live message.
    MSG_CB_S *cb = ValidCB(msg);
    if (cb == nullptr || out == nullptr) {
        DF_LOG(DF_LOG_INFO, "Invalid msg address(%p).", msg);
        return DF_ERR;
    }
    *out = DF_MSG_HEAD_S{cb->ServiceType, cb->SenderTid, cb->ReceiverNodeId, cb->ReceiverTid, cb->Length};
    return DF_OK;
}

i32 DF_SetMsgHeader(const void *msg, const DF_MSG_HEAD_S *in)
{
    MSG_CB_S *cb = ValidCB(msg);
    if (cb == nullptr || in == nullptr) {
        DF_LOG(DF_LOG_INFO, "Invalid msg address(%p).", msg);
        Add(g_stMsgStat.SetHeadBadAddr);
        return DF_ERR;
    }
    if (!TokenOk(cb, msg, MSG_TOKEN_HEAD)) {
        Add(g_stMsgStat.SetHeadBadToken);
        return DF_ERR;
    }
    // Length may be set at most to the allocated Len: with 100 allocated, 120 is refused.
    if (in->Length > cb->Len) {
        DF_LOG(DF_LOG_INFO, "Invalid length(msg %p, alloc %d, set %d).", msg, static_cast<i32>(cb->Len),
               static_cast<i32>(in->Length));
        return DF_ERR;
    }
    cb->ServiceType = in->ServiceType;
    cb->SenderTid = in->SenderTid;
    cb->ReceiverNodeId = in->ReceiverNodeId;
    cb->ReceiverTid = in->ReceiverTid;
    cb->Length = in->Length;
    Add(g_stMsgStat.SetHeadMsgNum);
    return DF_OK;
}

i32 DF_SetMsgOpt(const void *msg, u32 option, const u32 *value)
{
    MSG_CB_S *cb = ValidCB(msg);
    if (cb == nullptr || value == nullptr) {
        return DF_ERR;
    }
    if (!TokenOk(cb, msg, MSG_TOKEN_HEAD)) {
        return DF_ERR;
    }
    // Only these two options with these values are accepted; anything else returns DF_ERR and
    // changes nothing.
    if (option == MSG_OPT_XMIT && *value == 3) {
        cb->sXmitTime = 3;
        return DF_OK;
    }
    if (option == MSG_OPT_FLAGS && *value <= 3) {
        cb->usFlags = static_cast<u16>(*value);
        return DF_OK;
    }
    return DF_ERR;
}

void _MSG_SetQueueLookup(MSG_QUEUE_OF_PF lookup)
{
    // The release store pairs with the acquire load in QueueOf, so the lookup is seen only once
    // fully set.
    s_pfnQueueOf.store(lookup, std::memory_order_release);
}

i32 DF_SetTaskMsgQMaxCnt(u32 tid, u32 max)
{
    const i32 qid = QueueOf(tid);
    if (qid < 0) {
        return DF_ERR;
    }
    return MSGQ_SetMaxCount(static_cast<u32>(qid), max);
}

void *_MSG_ReceiveMsg(u32 qid, DF_MSG_HEAD_S *out)
{
    const u32 me = Me();
    for (;;) {
        // A null result ends the process unless the queue is closed, in which case the caller gets
        // null.
        MSG_CB_S *got = MSGQ_ReceiveMsg(qid, 0);
        if (got == nullptr) {
            if (MSGQ_IsClosed(qid)) {
                return nullptr;
            }
            (void)raise(SIGILL);
            _exit(-1);
        }
        MSG_CB_S *cb = CBOfLink(got);
        // An out-of-range link or a wrong token is counted and skipped, and receiving goes on.
        if (cb == nullptr) {
            DF_LOG(DF_LOG_WARN, "Received an invalid msg(%p)!", static_cast<void *>(got));
            Add(g_stMsgStat.RecvBadAddr);
            continue;
        }
        void *body = BodyOf(cb);
        if (!TokenOk(cb, body, MSG_TOKEN_QUEUED)) {
            Add(g_stMsgStat.RecvBadToken);
            continue;
        }
        cb->Processor = me;
        // Flags, Qid and the transmit time are reset, so sending the message on needs them set
        // again.
        cb->usFlags = 0;
        cb->Qid = -1;
        cb->State.store(MSG_STATE_RECV, std::memory_order_relaxed);
        cb->sXmitTime = MSG_XMIT_DEFAULT;
        if (out != nullptr) {
            *out = DF_MSG_HEAD_S{cb->ServiceType, cb->SenderTid, cb->ReceiverNodeId, cb->ReceiverTid, cb->Length};
        }
        // The thread's current message is recorded before the token is handed over, and the token
        // store comes last with release.
        t_pCurMsg = body;
        t_bHeld = true;
        Add(g_stMsgStat.RecvMsgNum);
        cb->Token.store(MakeToken(me, MSG_TOKEN_RECEIVED), std::memory_order_release);
        return body;
    }
}

void _MSG_PostProc(void *msg)
{
    // Only this thread's current message is post-processed.
    MSG_CB_S *cb = msg == t_pCurMsg ? ValidCB(msg) : nullptr;
    if (cb == nullptr) {
        DF_LOG(DF_LOG_INFO, "Invalid msg address(%p).", msg);
        Add(g_stMsgStat.PostBadAddr);
        return;
    }
    // The message was sent on or reserved: the thread only forgets it and does not free it.
    if (!t_bHeld) {
        t_pCurMsg = nullptr;
        Add(g_stMsgStat.PostForward);
        return;
    }
    if (!TokenOk(cb, msg, MSG_TOKEN_PROC)) {
        Add(g_stMsgStat.PostBadToken);
        return;
    }
    // The current message is cleared before freeing, so the thread holds no pointer to released
    // units.
    t_pCurMsg = nullptr;
    t_bHeld = false;
    cb->State.store(MSG_STATE_RELEASE, std::memory_order_relaxed);
    Add(g_stMsgStat.PostNormal);
    FreeOwned(cb, Me());
}

void _MSG_DiscardMsg(u32 qid)
{
    const u32 me = Me();
    // Drains the queue with argument 1 until it returns null, freeing each valid message in this
    // task's name.
    for (MSG_CB_S *got = MSGQ_ReceiveMsg(qid, 1); got != nullptr; got = MSGQ_ReceiveMsg(qid, 1)) {
        MSG_CB_S *cb = CBOfLink(got);
        if (cb == nullptr) {
            DF_LOG(DF_LOG_WARN, "Received an invalid msg(%p).", static_cast<void *>(got));
            Add(g_stMsgStat.DiscardBadAddr);
            continue;
        }
        void *body = BodyOf(cb);
        // The owner is not checked, so discarding takes each queued message whatever task it was
        // addressed to.
        if (!TokenOk(cb, body, MSG_TOKEN_QUEUED, false)) {
            Add(g_stMsgStat.DiscardBadToken);
            continue;
        }
        cb->Qid = -1;
        cb->Processor = 0;
        cb->State.store(MSG_STATE_RELEASE, std::memory_order_relaxed);
        Add(g_stMsgStat.DiscardMsgNum);
        FreeOwned(cb, me);
    }
}

u16 _MSG_GetMsgUnitNo(const void *msg)
{
    // 0 means no message; a valid unit number is cast to 16 bits.
    return static_cast<u16>(UnitOf(msg));
}

void *_MSG_GetMsgByUnitNo(u16 unit)
{
    if (!g_bMsgReady.load(std::memory_order_acquire) || unit == 0 || unit >= g_uiUnitNum) {
        return nullptr;
    }
    return UnitAddr(unit);
}

i32 _MSG_GetXmitTime(u16 unit)
{
    if (_MSG_GetMsgByUnitNo(unit) == nullptr) {
        return DF_ERR;
    }
    const i16 x = g_pstMsgCB[unit].sXmitTime;
    // Only values from 3 to 120 count; any other stored value gives DF_ERR.
    return (x >= 3 && x <= 120) ? x : DF_ERR;
}

namespace {

// The "msgstat" control command: the statistics counters, one line per operation, in the layout of
// the periodic statistics record.
i32 __MSG_MsgStatCtl(u64 ulSessionID, u32 argc, char **argv)
{
    (void)argv;
    // msgstat accepts only the bare command.
    if (argc != 1) {
        DF_CtlPrintErr(ulSessionID, "Command ERROR.\nmsgstat takes no option.\n");
        DF_CtlPrintRet(ulSessionID, static_cast<i32>(CTL_RET_INVALID));
        return DF_ERR;
    }
    const MSG_STAT_S &s = g_stMsgStat;
    auto v = [](const std::atomic<u32> &c) { return c.load(std::memory_order_relaxed); };
    DF_CtlPrintMsg(ulSessionID, "AllocMsg: BadLen(%u) NoUnit(%u) BadToken(%u) BadSig(%u) OneUnit(%u) MulUnit(%u) BusyUnit(%u)\n",
                   v(s.AllocBadLen), v(s.AllocNoUnit), v(s.AllocBadToken), v(s.AllocBadSig), v(s.AllocOneUnit),
                   v(s.AllocMulUnit), v(s.BusyUnit));
    DF_CtlPrintMsg(ulSessionID,
                   "SendMsg: BadAddr(%u) BadToken(%u) BadSender(%u) LoopMsg(%u) BadQid(%u) BadSig(%u) MsgNum(%u) "
                   "ReSendNum(%u) QFailed(%u)\n",
                   v(s.SendBadAddr), v(s.SendBadToken), v(s.SendBadSender), v(s.SendLoopMsg), v(s.SendBadQid),
                   v(s.SendBadSig), v(s.SendMsgNum), v(s.SendReSendNum), v(s.SendQFailed));
    DF_CtlPrintMsg(ulSessionID, "FreeMsg: BadAddr(%u) BadToken(%u) MsgNum(%u)\n", v(s.FreeBadAddr),
                   v(s.FreeBadToken), v(s.FreeMsgNum));
    DF_CtlPrintMsg(ulSessionID, "SetMsgHeader: BadAddr(%u) BadToken(%u) MsgNum(%u)\n", v(s.SetHeadBadAddr),
                   v(s.SetHeadBadToken), v(s.SetHeadMsgNum));
    DF_CtlPrintMsg(ulSessionID, "RecvMsg: BadAddr(%u) BadToken(%u) MsgNum(%u)\n", v(s.RecvBadAddr),
                   v(s.RecvBadToken), v(s.RecvMsgNum));
    DF_CtlPrintMsg(ulSessionID, "PostProc: BadAddr(%u) BadToken(%u) Normal(%u) Forward(%u)\n", v(s.PostBadAddr),
                   v(s.PostBadToken), v(s.PostNormal), v(s.PostForward));
    DF_CtlPrintMsg(ulSessionID, "DiscardMsg: BadAddr(%u) BadToken(%u) MsgNum(%u)\n", v(s.DiscardBadAddr),
                   v(s.DiscardBadToken), v(s.DiscardMsgNum));
    DF_CtlPrintRet(ulSessionID, static_cast<i32>(CTL_RET_OK));
    return DF_OK;
}

} // namespace

i32 _MSG_ModuleInit(void)
{
    // A second init is refused while the pool exists.
    if (g_bMsgReady.load(std::memory_order_acquire) || g_pstMsgCB != nullptr) {
        DF_LOG(DF_LOG_WARN, "Message module can not be reinitialized.");
        return DF_ERR;
    }
    if (MSGQ_MsgQueueInit() != DF_OK) {
        return DF_ERR;
    }
    const u32 num = g_uiMsgUnitNum;
    const u32 size = g_uiMsgUnitSize;
    // Each block is a partition request of at most 32 bits: a pool that does not fit is refused
    // (the settings refuse it too) rather than allocated short.
    if (!_MSG_PoolFits(num, size)) {
        DF_LOG(DF_LOG_ERROR, "Message pool of %u units of %u bytes is too large.", num, size);
        return DF_ERR;
    }
    // One bit per unit, so num/8 bytes: 4096 units take 512 bytes, which is 64 words.
    void *map = DF_MemAlloc(0, num / 8);
    if (map == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc message bit maps.");
        return DF_ERR;
    }
    void *cbs = DF_MemAlloc(0, num * static_cast<u32>(sizeof(MSG_CB_S)));
    if (cbs == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc message CBs!");
        return DF_ERR;
    }
    // Partition 0 hands out cleared blocks, and the bodies are not cleared or signed again here:
    // their pages stay untouched (not resident) until a message uses them.
    void *bodies = DF_MemAlloc(0, static_cast<u32>(u64{num} * size));
    if (bodies == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc message bodies.");
        return DF_ERR;
    }
    // The bitmap is cleared here; only the bodies depend on the partition clearing them.
    memset(map, 0, num / 8);
    g_ulMsgFresh = 1;
    g_pulBitMap = static_cast<u64 *>(map);
    g_pstMsgCB = static_cast<MSG_CB_S *>(cbs);
    g_pstMsgBody = static_cast<char *>(bodies);
    g_uiUnitNum = num;
    g_uiUnitSize = size;
    for (u32 i = 0; i < num; ++i) {
        // Placement new constructs each block, including its atomics, in the raw memory before it
        // is used.
        MSG_CB_S *cb = new (&g_pstMsgCB[i]) MSG_CB_S{};
        cb->State.store(MSG_STATE_FREE, std::memory_order_relaxed);
        cb->Qid = -1;
    }
    // Unit 0 means "no message": keep it busy so no search ever returns it.
    g_pulBitMap[0] |= 1;
    // A search position of 0 makes the first search start at unit 1.
    g_ulSearchPos = 0;
    if (g_uiMaxQ922Links != 0) {
        g_uiQ922InService = 1;
    }
    // Both locks exist before the ready flag is set, which happens last.
    if (DF_CreateMutex(&g_stMsgLock) != DF_OK || DF_CreateMutex(&g_stMsgChkLock) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "Failed to create message lock.");
        return DF_ERR;
    }
    (void)DF_RegDbgCallBack(DF_TID_MSG, "msg", __MSG_MsgStatSoftdbg);
    (void)DF_RegCtlCallBack(DF_TID_MSG, "msgstat", __MSG_MsgStatCtl);
    g_bMsgReady.store(true, std::memory_order_release);
    return DF_OK;
}

void _MSG_Checker(void)
{
    if (!g_bMsgReady.load(std::memory_order_acquire)) {
        return;
    }
    // When the guard does not hold the lock, this call returns without checking.
    LckGuard pass(&g_stMsgChkLock, MSG_LOCK_POS_PASS);
    if (!pass.Held()) {
        return;
    }
    const u32 now = DF_GetTick();
    const u32 life = g_uiMaxMsgLife * kTicksPerSecond;
    // Unsigned subtraction keeps the age right across a tick wrap. A new pass starts only one full
    // lifetime after the last pass began: with a lifetime of 1000 ticks, a pass started at tick
    // 500 allows the next one at 1500.
    if (now - g_uiLastChkTick < life) {
        return;
    }
    if (g_ulLastChkPos == 0) {
        g_uiLastChkTick = now;
    }
    // With nothing busy the pass ends here and the next call starts a new one.
    if (g_stMsgStat.BusyUnit.load(std::memory_order_relaxed) == 0) {
        g_ulLastChkPos = 0;
        return;
    }
    // The scan works on a copy, taken from partition 1, so it does not hold g_stMsgLock while it
    // walks.
    auto *copy = static_cast<u64 *>(DF_MemAlloc(1, g_uiUnitNum / 8));
    if (copy == nullptr) {
        DF_LOG(DF_LOG_INFO, "Alloc memroy failed.");
        return;
    }
    {
        LckGuard guard(&g_stMsgLock, MSG_LOCK_POS_CHECK);
        memcpy(copy, g_pulBitMap, g_uiUnitNum / 8);
    }
    copy[0] &= ~1ull; // unit 0 is only a placeholder
    u64 pos = g_ulLastChkPos;
    for (u32 visited = 0; visited < kCheckPerCall; ++visited) {
        // Continuation units are busy too, but their AllocTime stays 0, so the age check skips
        // them.
        const u64 unit = DF_FindNextBit(copy, g_uiUnitNum, pos);
        if (unit == DF_BIT_NONE) {
            pos = 0;
            break;
        }
        const MSG_CB_S *cb = &g_pstMsgCB[unit];
        const u32 alloc = cb->AllocTime.load(std::memory_order_relaxed);
        // E.g. a lifetime of 1000 ticks, allocation at 500 and a check at 1600 gives an age of
        // 1100, so the message is reported.
        if (alloc != 0 && now - alloc >= life) {
            DF_LOG(DF_LOG_WARN,
                   "Found msg leaking(addr %p, unit %lu): Token(%x) State(%x) Qid(%d) AllocTime(%u) CheckTime(%u) "
                   "Len(%u) Units(%u) Allocator(%d) Processor(%d) Caller(%llx) ServiceType(%u) SenderTid(%u) "
                   "ReceiverNodeId(%u) ReceiverTid(%u) Length(%u)",
                   static_cast<void *>(UnitAddr(unit)), static_cast<unsigned long>(unit),
                   cb->Token.load(std::memory_order_relaxed), cb->State.load(std::memory_order_relaxed), cb->Qid,
                   alloc, now, cb->Len, cb->Units, static_cast<i32>(cb->Allocator), static_cast<i32>(cb->Processor),
                   static_cast<unsigned long long>(cb->Caller), cb->ServiceType, cb->SenderTid, cb->ReceiverNodeId,
                   cb->ReceiverTid, cb->Length);
        }
        // Resumes after this unit; the pool end closes the pass.
        pos = unit + 1;
        if (pos >= g_uiUnitNum) {
            pos = 0;
            break;
        }
    }
    g_ulLastChkPos = pos;
    (void)DF_MemFree(copy);
}

void _MSG_ShowStat(void)
{
    if (!g_bMsgReady.load(std::memory_order_acquire)) {
        return;
    }
    const MSG_STAT_S &s = g_stMsgStat;
    auto v = [](const std::atomic<u32> &c) { return c.load(std::memory_order_relaxed); };
    DF_LOG(DF_LOG_DEBUG,
           "---MsgStat---\nAllocMsg: BadLen(%u) NoUnit(%u) BadToken(%u) BadSig(%u) OneUnit(%u) MulUnit(%u) "
           "BusyUnit(%u)\nSendMsg: BadAddr(%u) BadToken(%u) BadSender(%u) LoopMsg(%u) BadQid(%u) BadSig(%u) "
           "MsgNum(%u) ReSendNum(%u) QFailed(%u)\nFreeMsg: BadAddr(%u) BadToken(%u) MsgNum(%u)\nSetMsgHeader: "
           "BadAddr(%u) BadToken(%u) MsgNum(%u)\nRecvMsg: BadAddr(%u) BadToken(%u) MsgNum(%u)\nPostProc: "
           "BadAddr(%u) BadToken(%u) Normal(%u) Forward(%u)\nDiscardMsg: BadAddr(%u) BadToken(%u) MsgNum(%u)\n"
           "---MsgStat End---",
           v(s.AllocBadLen), v(s.AllocNoUnit), v(s.AllocBadToken), v(s.AllocBadSig), v(s.AllocOneUnit),
           v(s.AllocMulUnit), v(s.BusyUnit), v(s.SendBadAddr), v(s.SendBadToken), v(s.SendBadSender),
           v(s.SendLoopMsg), v(s.SendBadQid), v(s.SendBadSig), v(s.SendMsgNum), v(s.SendReSendNum),
           v(s.SendQFailed), v(s.FreeBadAddr), v(s.FreeBadToken), v(s.FreeMsgNum), v(s.SetHeadBadAddr),
           v(s.SetHeadBadToken), v(s.SetHeadMsgNum), v(s.RecvBadAddr), v(s.RecvBadToken), v(s.RecvMsgNum),
           v(s.PostBadAddr), v(s.PostBadToken), v(s.PostNormal), v(s.PostForward), v(s.DiscardBadAddr),
           v(s.DiscardBadToken), v(s.DiscardMsgNum));
}

// The pool size computed by the settings depends on this block size.
static_assert(sizeof(MSG_CB_S) == DF_MSG_CB_BYTES, "the settings size the pool by this");

u64 _MSG_MsgMemSizeOf(u32 num, u32 size)
{
    return DF_MsgPoolMemSize(num, size);
}

bool _MSG_PoolFits(u32 num, u32 size)
{
    return DF_MsgPoolFits(num, size);
}

u64 _MSG_GetMsgMemSize(void)
{
    return _MSG_MsgMemSizeOf(g_uiMsgUnitNum, g_uiMsgUnitSize);
}

i32 __MSG_MsgStatSoftdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc == 0) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nmsg parameter is invalid.");
        return DF_ERR;
    }
    if (argc > 2) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is too much.");
        return DF_ERR;
    }
    // An argc of 1 is the command name alone, without an option.
    if (argc == 1) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is too little.");
        return DF_ERR;
    }
    u32 check = 0;
    u32 stat = 0;
    u32 help = 0;
    // Resetting optind lets each call parse afresh; opterr 0 stops getopt from printing its own
    // messages.
    optind = 0;
    opterr = 0;
    // Each option acts as soon as it is parsed, so "-c -s" runs both before the count refuses the
    // command.
    for (int opt = 0; (opt = getopt(static_cast<int>(argc), argv, "csh")) != -1;) {
        switch (opt) {
        case 's':
            _MSG_ShowStat();
            ++stat;
            break;
        case 'c':
            _MSG_Checker();
            DF_LOG(DF_LOG_INFO, "Check msg successful.");
            ++check;
            break;
        case 'h':
            DF_LOG(DF_LOG_NOTICE, "msg usage: \n\tmsg -c:check message\n\tmsg -s:print messsage stat "
                                  "infomation\n\tmsg -h :print msg command help infomation");
            ++help;
            break;
        default:
            DF_LOG(DF_LOG_WARN, "Command ERROR.\nmsg parameter is invalid, -c or -s or -h");
            return DF_ERR;
        }
    }
    if (check + stat + help != 1) {
        DF_LOG(DF_LOG_WARN,
               "Command ERROR.\nmsg parameter is invalid, -c or -s or -h, checkflag=%u, statflag=%u, helpflag=%u",
               check, stat, help);
        return DF_ERR;
    }
    return DF_OK;
}

MSG_CB_S *_MSG_GetCB(const void *msg)
{
    const u64 unit = UnitOf(msg);
    // Unlike ValidCB, returns the block of any unit start whatever its state.
    return unit == 0 ? nullptr : &g_pstMsgCB[unit];
}

u32 _MSG_GetFreeUnitNum(void)
{
    if (!g_bMsgReady.load(std::memory_order_acquire)) {
        return 0;
    }
    LckGuard guard(&g_stMsgLock, MSG_LOCK_POS_CHECK);
    u32 n = 0;
    // Counts zero bits in whole words; the permanent busy bit of unit 0 is counted as busy.
    for (u32 w = 0; w < g_uiUnitNum / 64; ++w) {
        n += static_cast<u32>(64 - __builtin_popcountll(g_pulBitMap[w]));
    }
    return n;
}

void _MSG_ResetForTest(void)
{
    // Ready is cleared first, so calls made meanwhile see no pool.
    g_bMsgReady.store(false, std::memory_order_release);
    _MSGQ_ResetForTest();
    g_pulBitMap = nullptr;
    g_pstMsgCB = nullptr;
    g_pstMsgBody = nullptr;
    g_ulMsgFresh = 1;
    g_ulSearchPos = 0;
    g_uiUnitNum = 0;
    g_uiUnitSize = 0;
    g_uiLastChkTick = 0;
    g_ulLastChkPos = 0;
    g_stMsgChkLock = DF_INVALID_U32;
    g_uiQ922InService = 0;
    t_pCurMsg = nullptr;
    t_bHeld = false;
    // Clears every counter stored from BusyUnit through DiscardMsgNum, stepping through them as
    // consecutive atomics.
    for (auto *c = &g_stMsgStat.BusyUnit; c <= &g_stMsgStat.DiscardMsgNum; ++c) {
        c->store(0, std::memory_order_relaxed);
    }
}
