#include "q922/df_q922_proc.h"

#include <arpa/inet.h>


#include <csignal>
#include <cstdlib>
#include <cstring>

#include "config/df_config.h"
#include "log/df_log.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "q922/df_q922_seg.h"
#include "softdbg/df_socket.h"

namespace {

using Link = LC_LINK_CB_S;

// Inconsistent internal state: nothing sound is left to do.
[[noreturn]] void Terminate(const char *what)
{
    // Any broken invariant ends the process rather than letting the link table drift further.
    DF_LOG(DF_LOG_ERROR, "Q922 internal state broken: %s.", what);
    (void)raise(SIGILL);
    // Reached only when SIGILL is handled or ignored and raise returns.
    std::exit(-1);
}

bool Live(const Link *lk)
{
    // A REMOVED link still counts as live, so its frames keep being handled until the slow scan
    // reaps it.
    return lk->uiMarker == LC_CB_USED || lk->uiMarker == LC_CB_REMOVED;
}

Link *LinkOf(LC_CORE_S *core, u32 linkNo)
{
    // Link 0 is never a link, so 0 can stand for no link, as the transport's lookup returns.
    if (core->pstLinks == nullptr || linkNo == 0 || linkNo >= core->uiMaxLinks) {
        return nullptr;
    }
    return &core->pstLinks[linkNo];
}

LC_MSG_OPAQUE_S *OpaqueOf(LC_CORE_S *core, u16 unit)
{
    if (unit == 0 || unit >= core->uiUnitNum) {
        Terminate("no opaque record for a unit");
    }
    return &core->pstOpaque[unit];
}

bool CrcOn(const LC_CORE_S *core)
{
    // Read on each use, so a change to the shared option word takes effect on the next frame.
    return (core->puiOpt->load(std::memory_order_relaxed) & LC_OPT_CRC) != 0;
}

void Count(Link *lk, u32 counter)
{
    ++lk->auiCounter[counter];
}

void SetFastBit(LC_CORE_S *core, u16 linkNo, bool on)
{
    // One bit per link, 64 links per word: link 70 is bit 6 of word 1.
    u64 &word = core->pulFastBits[linkNo / 64];
    const u64 bit = 1ull << (linkNo % 64);
    word = on ? (word | bit) : (word & ~bit);
}

bool FastBit(const LC_CORE_S *core, u32 linkNo)
{
    return (core->pulFastBits[linkNo / 64] >> (linkNo % 64) & 1u) != 0;
}

// ---- timers (in fast-timer visits) ----

void RestartTimer(LC_CORE_S *core, Link *lk)
{
    // usTimer counts visits of the fast scan; setting the fast bit makes the scan look at this
    // link again.
    lk->usRetry = 0;
    lk->usTimer = LC_TIMEOUT(0);
    SetFastBit(core, lk->usLocalLink, true);
}

void IncTimer(LC_CORE_S *core, Link *lk)
{
    // The retry count saturates instead of wrapping to 0, which would shorten the timeout and
    // defeat the rebuild test in TimeoutProc.
    if (lk->usRetry < 0xFFFF) {
        ++lk->usRetry;
    }
    lk->usTimer = LC_TIMEOUT(lk->usRetry);
    SetFastBit(core, lk->usLocalLink, true);
}

void StopTimer(Link *lk)
{
    // The fast bit is left set; the fast scan clears it lazily when it finds usTimer at 0.
    lk->usRetry = 0;
    lk->usTimer = 0;
}

// ---- sending ----

void BaseHdr(const Link *lk, u8 type, u8 flags, LC_FRAME_HDR_S *h)
{
    // The whole header is zeroed, so fields a control frame does not use, such as N(S) and N(R) of
    // a U frame, go out as 0.
    std::memset(h, 0, sizeof(*h));
    h->usSndLink = lk->usLocalLink;
    h->usRcvLink = lk->usPeerLink;
    h->ucType = type;
    h->ucFlags = flags;
    h->usSndEthType = lk->usLocalEthType;
    h->usRcvEthType = __LC_PeerEthType(lk);
}

void SendCtrl(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h)
{
    (void)core->stX.pfnSendFrame(core->stX.ctx, lk->usLocalLink, h, LC_SHORT_FRAME_LEN, nullptr, 0);
}

// SEND_U_PROC: SABME, UA, DISCONNECT.
void SendU(LC_CORE_S *core, Link *lk, u8 type, u8 poll)
{
    LC_FRAME_HDR_S h;
    BaseHdr(lk, type, static_cast<u8>(LC_FLAG_LINK | poll), &h);
    if (CrcOn(core)) {
        __LC_SealCtrlFrame(&h);
    }
    SendCtrl(core, lk, &h);
    // DISCONNECT goes through here too but has no send counter.
    if (type == LC_FRAME_SABME) {
        Count(lk, LC_LS_SEND_SABME);
    } else if (type == LC_FRAME_UA) {
        Count(lk, LC_LS_SEND_UA);
    }
    if ((lk->usTrace & LC_TRACE_EVENT) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Sent %s to dest(%d), %d bytes.", LC_FRAME_NAMES[type], lk->usPeerLink,
               static_cast<i32>(LC_SHORT_FRAME_LEN));
    }
}

// SEND_S_PROC: RR and REJ.
void SendS(LC_CORE_S *core, Link *lk, u8 type, u8 poll)
{
    LC_FRAME_HDR_S h;
    BaseHdr(lk, type, static_cast<u8>(LC_FLAG_LINK | poll), &h);
    // An S frame carries all three sequence variables, so the peer learns both what arrived here
    // and what this end has acknowledged.
    h.usNs = lk->usVs;
    h.usNr = lk->usVr;
    h.usVa = lk->usVa;
    if (CrcOn(core)) {
        __LC_SealCtrlFrame(&h);
    }
    SendCtrl(core, lk, &h);
    if (type == LC_FRAME_REJ) {
        Count(lk, LC_LS_SEND_REJ);
    } else {
        Count(lk, poll != 0 ? LC_LS_SEND_INQRR : LC_LS_SEND_RR);
    }
    if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Sent %s to dest(%d): c/r=%d, Vs=%d, Vr=%d, Va=%d.", LC_FRAME_NAMES[type], lk->usPeerLink,
               poll, lk->usVs, lk->usVr, lk->usVa);
    }
}

u16 WinUnit(const Link *lk, u16 seq)
{
    // Slots are indexed by sequence number modulo LC_WIN_LEN, which works because at most
    // LC_WIN_LEN frames are outstanding between Va and Vs.
    return lk->stWin.ausUnit[seq % LC_WIN_LEN];
}

// SEND_I_PROC for the window frame with sequence number seq.
void SendI(LC_CORE_S *core, Link *lk, u16 seq, bool poll, bool retrans)
{
    // The header is built in place in the opaque record of the frame's unit, so each
    // retransmission rewrites flags, N(R), Va and CRC with current values.
    LC_MSG_OPAQUE_S *op = OpaqueOf(core, WinUnit(lk, seq));
    LC_FRAME_HDR_S &h = op->stHdr;
    h.usSndLink = lk->usLocalLink;
    h.usRcvLink = lk->usPeerLink;
    h.ucType = LC_FRAME_I;
    h.ucFlags = static_cast<u8>((poll ? LC_FLAG_POLL : 0) | (retrans ? LC_FLAG_RETRANS : 0));
    h.usNs = seq;
    h.usNr = lk->usVr;
    h.usVa = lk->usVa;
    h.usSndEthType = lk->usLocalEthType;
    h.usRcvEthType = __LC_PeerEthType(lk);
    h.uiCrc = 0;
    const bool expired = __LC_Expired(op->uiDeadline, __LC_Now(core));
    const u8 *data = static_cast<const u8 *>(op->astIov[1].iov_base);
    u32 len = static_cast<u32>(op->astIov[1].iov_len);
    if (expired) {
        // Only the header travels, so that the sequence numbers stay continuous.
        h.ucSarFlags |= LC_SAR_FLAG_EXPIRED;
        data = nullptr;
        len = 0;
    }
    // The data CRC stored in the record seeds the CRC over the header, as __LC_DataFrameCrc
    // describes; an expired frame sends no data, so its seed is 0.
    if (CrcOn(core)) {
        h.ucFlags |= LC_FLAG_CRC;
        LC_FRAME_HDR_S copy = h;
        copy.uiCrc = 0;
        h.uiCrc = DF_Crc32c(expired ? 0 : op->uiCrc, &copy, LC_HDR_LEN);
    }
    Count(lk, LC_LS_SEND_I);
    if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Sent I_Frame to dest(%d): Vs=%d, Vr=%d, Va=%d, %d bytes.", lk->usPeerLink, seq, lk->usVr,
               lk->usVa, static_cast<i32>(LC_HDR_LEN + len));
    }
    (void)core->stX.pfnSendFrame(core->stX.ctx, lk->usLocalLink, &h, LC_HDR_LEN, data, len);
    // The timer starts only if not already running, so a steady stream of frames does not keep
    // pushing the oldest frame's timeout further out.
    if (lk->usTimer == 0) {
        RestartTimer(core, lk);
    }
}

// INVOKE_TRANSMISSION: the last n frames of the window, poll on the last.
void InvokeTransmission(LC_CORE_S *core, Link *lk, u32 n)
{
    // Sends the n frames __LC_FillMsg just placed at Vs onward, polling only on the last so the
    // peer answers the batch with one RR: with Vs 5 and n 3, frames 5, 6 and 7 go, 7 with poll,
    // and Vs ends at 8.
    for (u32 i = 0; i < n; ++i) {
        SendI(core, lk, lk->usVs, i + 1 == n, false);
        ++lk->usVs;
    }
}

// INVOKE_RETRANSMISSION: frames nr .. Vs - 1 again; Vs stays.
void InvokeRetransmission(LC_CORE_S *core, Link *lk, u16 nr)
{
    // The u16 subtraction survives wrap: Vs 2 and nr 65534 give 4 frames, 65534 through 1; a count
    // above the window size means nr lies outside it and nothing is resent.
    const u16 n = static_cast<u16>(lk->usVs - nr);
    if (n > LC_WIN_LEN) {
        return;
    }
    if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Link(%d) retransmit, sent(%d), acked(%d).", lk->usLocalLink, lk->usVs, nr);
    }
    for (u16 i = 0; i < n; ++i) {
        SendI(core, lk, static_cast<u16>(nr + i), i + 1 == n, true);
        Count(lk, LC_LS_RETRANS_I);
    }
}

// TRY_TO_BUILD_LINK.
void BuildLink(LC_CORE_S *core, Link *lk)
{
    // SABME is sent with poll and the timer restarted, so TimeoutProc repeats the SABME while the
    // link stays BUILDING.
    SendU(core, lk, LC_FRAME_SABME, LC_FLAG_POLL);
    lk->ucState = LC_ST_BUILDING;
    RestartTimer(core, lk);
}

u16 IQHeadUnit(const Link *lk)
{
    return lk->stIQ.ausUnit[lk->stIQ.usHead];
}

void IQPop(Link *lk)
{
    // The popped slot is not cleared; only head and count move.
    lk->stIQ.usHead = static_cast<u16>((lk->stIQ.usHead + 1) % LC_IQ_LEN);
    --lk->stIQ.usCount;
}

void FreeUnitMsg(u16 unit)
{
    void *msg = _MSG_GetMsgByUnitNo(unit);
    if (msg != nullptr) {
        (void)DF_FreeMsg(msg);
    }
}

// TRY_TO_SEND_I.
void TrySendI(LC_CORE_S *core, Link *lk)
{
    // Only a WORKING link takes new frames into the window; in the other states queued messages
    // wait.
    if (lk->ucState != LC_ST_WORKING) {
        return;
    }
    LC_PACK_S pack{nullptr, 0};
    u32 added = 0;
    const u32 now = __LC_Now(core);
    // Expired messages at the head are dropped; otherwise __LC_FillMsg puts as many frames as the
    // window room allows, and a negative result leaves the message at the head for a later call.
    // The same pack is passed for every message of one batch.
    while (lk->stIQ.usCount != 0 && lk->stWin.usCount < LC_WIN_LEN) {
        const u16 unit = IQHeadUnit(lk);
        LC_MSG_OPAQUE_S *op = OpaqueOf(core, unit);
        if (__LC_Expired(op->uiDeadline, now)) {
            IQPop(lk);
            FreeUnitMsg(unit);
            Count(lk, LC_LS_IQ_DISCARD);
            continue;
        }
        const i32 n = __LC_FillMsg(core, lk, unit, LC_WIN_LEN - lk->stWin.usCount, &pack);
        if (n < 0) {
            break;
        }
        IQPop(lk);
        added += static_cast<u32>(n);
    }
    // All frames filled in this call are sent together, so one poll covers the batch.
    InvokeTransmission(core, lk, added);
}

// RELEASE_CONFIRM_FRAME_PROC: every frame before nr is acknowledged.
void ReleaseConfirmed(LC_CORE_S *core, Link *lk, u16 nr)
{
    // The count is taken modulo 2^16: Va 65535 and nr 1 release 2 frames. Callers have checked nr
    // against Vs, so a count above the window's means its counts are broken.
    const u16 n = static_cast<u16>(nr - lk->usVa);
    if (n > lk->stWin.usCount) {
        Terminate("more acknowledgements than window frames");
    }
    for (u16 i = 0; i < n; ++i) {
        const u16 slot = lk->usVa % LC_WIN_LEN;
        LC_MSG_OPAQUE_S *op = OpaqueOf(core, lk->stWin.ausUnit[slot]);
        // The pointer is cleared before the free, and slots whose record holds no message only
        // leave the window.
        if (op->pFreeMsg != nullptr) {
            void *msg = op->pFreeMsg;
            op->pFreeMsg = nullptr;
            (void)DF_FreeMsg(msg);
        }
        lk->stWin.ausUnit[slot] = 0;
        --lk->stWin.usCount;
        ++lk->usVa;
        Count(lk, LC_LS_RECV_ACK);
    }
}

void ClearWindow(LC_CORE_S *core, Link *lk, bool count)
{
    for (u16 i = 0; i < lk->stWin.usCount; ++i) {
        // Slots are walked from Va in sequence order; count decides whether dropped messages add
        // to LC_LS_WIN_DROP.
        const u16 slot = static_cast<u16>(lk->usVa + i) % LC_WIN_LEN;
        LC_MSG_OPAQUE_S *op = OpaqueOf(core, lk->stWin.ausUnit[slot]);
        if (op->pFreeMsg != nullptr) {
            void *msg = op->pFreeMsg;
            op->pFreeMsg = nullptr;
            (void)DF_FreeMsg(msg);
            if (count) {
                Count(lk, LC_LS_WIN_DROP);
            }
        }
        lk->stWin.ausUnit[slot] = 0;
    }
    lk->stWin.usCount = 0;
}

// CLEAR_LINK.
void ClearLink(LC_CORE_S *core, Link *lk, u32 what)
{
    if ((what & LC_CLR_IQ) != 0) {
        while (lk->stIQ.usCount != 0) {
            const u16 unit = IQHeadUnit(lk);
            IQPop(lk);
            FreeUnitMsg(unit);
            Count(lk, LC_LS_IQ_DISCARD);
        }
        // Head and tail restart at 0 once the ring is empty.
        lk->stIQ.usHead = 0;
        lk->stIQ.usTail = 0;
    }
    if ((what & LC_CLR_WIN) != 0) {
        ClearWindow(core, lk, true);
    }
    if ((what & LC_CLR_SAR) != 0) {
        __LC_ClearSARWin(core, lk);
    }
    lk->usVs = 0;
    lk->usVr = 0;
    lk->usVa = 0;
    lk->usRetry = 0;
    lk->usTimer = 0;
    lk->ucRejCnt = 0;
}

// After a reset of the sequence numbers the frames still in the window are renumbered from 0.
void RenumberWindowFrom(Link *lk, u16 oldVa)
{
    // ClearLink sets Va to 0, so frames numbered from oldVa must move to the slots of their new
    // numbers: with oldVa 9 and three frames, those of 9, 10 and 11 take the slots of 0, 1 and 2.
    u16 units[LC_WIN_LEN];
    const u16 n = lk->stWin.usCount;
    for (u16 i = 0; i < n; ++i) {
        units[i] = lk->stWin.ausUnit[static_cast<u16>(oldVa + i) % LC_WIN_LEN];
    }
    std::memset(lk->stWin.ausUnit, 0, sizeof(lk->stWin.ausUnit));
    std::memcpy(lk->stWin.ausUnit, units, n * sizeof(u16));
}

// N(R) must lie in [Va, Vs].
bool NrValid(const Link *lk, u16 nr)
{
    // Both spans are measured from Va modulo 2^16: with Va 65534 and Vs 2 the span is 4, so nr 0
    // is valid and nr 3 is not.
    return static_cast<u16>(nr - lk->usVa) <= static_cast<u16>(lk->usVs - lk->usVa);
}

// An N(R) just behind Va: an acknowledgement overtaken by a later one (frames may arrive out of
// order); it says nothing new.
bool NrStale(const Link *lk, u16 nr)
{
    // With Va 10, nr 7 is 3 behind and is ignored when 3 is at most LC_WIN_LEN; nr equal to Va is
    // never stale.
    const u16 behind = static_cast<u16>(lk->usVa - nr);
    return behind != 0 && behind <= LC_WIN_LEN;
}

void Establish(LC_CORE_S *core, Link *lk)
{
    BuildLink(core, lk);
}

// The protocol error of an impossible N(R): reset and establish again.
void NrError(LC_CORE_S *core, Link *lk, u16 nr)
{
    Count(lk, LC_LS_NR_ERR);
    DF_LOG(DF_LOG_DEBUG, "Link(%d) recv invalid n_r(%d), Va:%d Vs:%d, reset %d times.", lk->usLocalLink, nr, lk->usVa,
           lk->usVs, lk->auiCounter[LC_LS_NR_ERR]);
    ClearLink(core, lk, LC_CLR_WIN | LC_CLR_SAR);
    Establish(core, lk);
}

// What to do with the N(R) of a received frame: act on it, ignore it, or the link was reset.
enum class Nr { Act, Ignore, Reset };

// Callers act on N(R) only for Act; after Reset the link is BUILDING and the rest of the frame is
// ignored.
Nr CheckNr(LC_CORE_S *core, Link *lk, u16 nr)
{
    if (NrValid(lk, nr)) {
        return Nr::Act;
    }
    if (NrStale(lk, nr)) {
        return Nr::Ignore;
    }
    NrError(core, lk, nr);
    return Nr::Reset;
}

// Transmit after N(R) = Vs, else retransmit from N(R).
void SendOrResend(LC_CORE_S *core, Link *lk, u16 nr)
{
    // N(R) equal to Vs means the peer has everything, so new frames may go; otherwise the frames
    // from N(R) on are sent again.
    if (nr == lk->usVs) {
        TrySendI(core, lk);
    } else {
        InvokeRetransmission(core, lk, nr);
    }
}

// ---- received frames, by type and state ----

using Handler = i32 (*)(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg);

#define LC_LOG_EVENT(lk, text)                                                                                         \
    do {                                                                                                               \
        if (((lk)->usTrace & LC_TRACE_EVENT) != 0) {                                                                   \
            DF_LOG(DF_LOG_NOTICE, text, (lk)->usLocalLink);                                                            \
        }                                                                                                              \
    } while (0)

i32 Unexpected(LC_CORE_S *, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    // One counter per frame type from LC_LS_UNEXPECTED_FIRST; DISCONNECT falls under the default
    // text. Returning 0 leaves the message with the caller.
    u32 &n = lk->auiCounter[LC_LS_UNEXPECTED_FIRST + h->ucType];
    ++n;
    const i32 no = lk->usLocalLink;
    const i32 st = lk->ucState;
    switch (h->ucType) {
    case LC_FRAME_I:
        DF_LOG(DF_LOG_DEBUG, "Link(%d) recv I at %d, %d times.", no, st, n);
        break;
    case LC_FRAME_RR:
        DF_LOG(DF_LOG_DEBUG, "Link(%d) recv RR at %d, %d times.", no, st, n);
        break;
    case LC_FRAME_REJ:
        DF_LOG(DF_LOG_DEBUG, "Link(%d) recv REJ at %d, %d times.", no, st, n);
        break;
    case LC_FRAME_SABME:
        DF_LOG(DF_LOG_DEBUG, "Link(%d) recv SABME at %d, %d times.", no, st, n);
        break;
    case LC_FRAME_UA:
        DF_LOG(DF_LOG_DEBUG, "Link(%d) recv UA at %d, %d times.", no, st, n);
        break;
    default:
        DF_LOG(DF_LOG_DEBUG, "Link(%d) recv NOROUTE at %d, %d times.", no, st, n);
        break;
    }
    return 0;
}

i32 SabmeAtUnassigned(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    // The peer's link number is taken from the sender field of its SABME and used as the receiver
    // field of every later frame.
    lk->usPeerLink = h->usSndLink;
    SendU(core, lk, LC_FRAME_UA, 0);
    lk->ucState = LC_ST_WORKING;
    LC_LOG_EVENT(lk, "Link(%d) recv SABME at UNASSIGNED, setup OK.");
    TrySendI(core, lk);
    return 0;
}

i32 SabmeAtBuilding(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    lk->usPeerLink = h->usSndLink;
    // Both ends sent SABME at once: this UA carries poll, the peer answers it with its own UA, and
    // that UA moves this end to WORKING in UaAtBuilding.
    SendU(core, lk, LC_FRAME_UA, LC_FLAG_POLL);
    LC_LOG_EVENT(lk, "Link(%d) recv SABME at BUILDING, waitting UA.");
    return 0;
}

// The peer set the link up again: both ends start from sequence 0 and what is still
// unacknowledged here goes again.
i32 SabmeAtEstablished(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    const bool recovery = lk->ucState == LC_ST_TIMER_RECOVERY;
    const u32 n = ++lk->auiCounter[recovery ? LC_LS_SABME_AT_RECOVERY : LC_LS_SABME_AT_WORKING];
    lk->usPeerLink = h->usSndLink;
    SendU(core, lk, LC_FRAME_UA, 0);
    const u16 oldVa = lk->usVa;
    ClearLink(core, lk, LC_CLR_SAR);
    RenumberWindowFrom(lk, oldVa);
    StopTimer(lk);
    lk->ucState = LC_ST_WORKING;
    if ((lk->usTrace & LC_TRACE_EVENT) != 0) {
        DF_LOG(DF_LOG_NOTICE, recovery ? "Link(%d) recv SABME at TIMER_RECOVERY, %d times."
                                       : "Link(%d) recv SABME at WORKING, %d times.",
               lk->usLocalLink, n);
    }
    // Vs is 0 again, so every frame still in the window is sent anew as frames 0 onward, with poll
    // on the last.
    InvokeTransmission(core, lk, lk->stWin.usCount);
    return 0;
}

i32 UaAtBuilding(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    lk->usPeerLink = h->usSndLink;
    lk->ucState = LC_ST_WORKING;
    StopTimer(lk);
    // A UA with poll comes from a peer that also sent SABME; it is answered with UA so the peer
    // leaves BUILDING too.
    if ((h->ucFlags & LC_FLAG_POLL) != 0) {
        SendU(core, lk, LC_FRAME_UA, 0);
    }
    LC_LOG_EVENT(lk, "Link(%d) recv UA at BUILDING, setup OK.");
    TrySendI(core, lk);
    return 0;
}

// N(R) of an RR, or of an I frame, while WORKING.
void NrAtWorking(LC_CORE_S *core, Link *lk, u16 nr)
{
    // Everything acknowledged stops the timer and lets new frames go; a partial acknowledgement
    // restarts it for the frames left; N(R) equal to Va changes nothing.
    if (nr == lk->usVs) {
        ReleaseConfirmed(core, lk, nr);
        StopTimer(lk);
        TrySendI(core, lk);
    } else if (nr != lk->usVa) {
        ReleaseConfirmed(core, lk, nr);
        RestartTimer(core, lk);
    }
}

i32 RrAtWorking(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    if (CheckNr(core, lk, h->usNr) != Nr::Act) {
        return 0;
    }
    // A poll is answered before N(R) is acted on, so the reply carries the Vr of the moment.
    if ((h->ucFlags & LC_FLAG_POLL) != 0) {
        SendS(core, lk, LC_FRAME_RR, 0);
    }
    NrAtWorking(core, lk, h->usNr);
    return 0;
}

i32 RrAtRecovery(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    if (CheckNr(core, lk, h->usNr) != Nr::Act) {
        return 0;
    }
    ReleaseConfirmed(core, lk, h->usNr);
    // A polled RR is the peer's own inquiry and is only answered; only an RR without poll, the
    // answer to this end's polled RR, ends recovery.
    if ((h->ucFlags & LC_FLAG_POLL) != 0) {
        SendS(core, lk, LC_FRAME_RR, 0);
        return 0;
    }
    lk->ucState = LC_ST_WORKING;
    StopTimer(lk);
    SendOrResend(core, lk, h->usNr);
    return 0;
}

i32 RrAtUnassigned(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    // A polled RR to an unassigned link comes from a peer that still has it set up; the link is
    // built again. An RR without poll is ignored.
    if ((h->ucFlags & LC_FLAG_POLL) == 0) {
        return 0;
    }
    (void)received;
    (void)msg;
    Establish(core, lk);
    return 0;
}

i32 RejAtEstablished(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    if (CheckNr(core, lk, h->usNr) != Nr::Act) {
        return 0;
    }
    // A REJ also ends recovery; the peer asks for the frames from N(R) on.
    lk->ucState = LC_ST_WORKING;
    ReleaseConfirmed(core, lk, h->usNr);
    StopTimer(lk);
    SendOrResend(core, lk, h->usNr);
    return 0;
}

// TRY_TO_SEND_REJ: REJ for the first frame out of sequence, RR for the next two, then silence.
void AnswerGap(LC_CORE_S *core, Link *lk)
{
    // ucRejCnt saturates at 3 and is reset by the next in-sequence frame: counts 0, 1, 2 and 3
    // give REJ, RR, RR and nothing.
    if (lk->ucRejCnt == 0) {
        SendS(core, lk, LC_FRAME_REJ, 0);
    } else if (lk->ucRejCnt < 3) {
        SendS(core, lk, LC_FRAME_RR, 0);
    }
    if (lk->ucRejCnt < 3) {
        ++lk->ucRejCnt;
    }
}

// An I frame in sequence: on to reassembly. Returns 1 when msg was taken.
i32 InSequence(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    // Vr is advanced first, so the RR answering a poll already acknowledges this frame; the return
    // of __LC_SARProc tells whether msg was kept.
    ++lk->usVr;
    lk->ucRejCnt = 0;
    if ((h->ucFlags & LC_FLAG_POLL) != 0) {
        SendS(core, lk, LC_FRAME_RR, 0);
    }
    Count(lk, LC_LS_REPORT_I);
    return __LC_SARProc(core, lk, h, received, msg);
}

i32 IAtWorking(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    i32 taken = 0;
    if (h->usNs == lk->usVr) {
        taken = InSequence(core, lk, h, received, msg);
    } else {
        const bool retrans = (h->ucFlags & LC_FLAG_RETRANS) != 0;
        // Measured from the frame's Va: with Va 4 in the frame, N(S) 5 and Vr 7 here, 1 is below
        // 3, so the frame is a retransmitted copy already received; it gets a plain RR rather than
        // counting toward the REJ sequence.
        const bool seen = static_cast<u16>(h->usNs - h->usVa) < static_cast<u16>(lk->usVr - h->usVa);
        if (!retrans || !seen) {
            AnswerGap(core, lk);
        } else {
            SendS(core, lk, LC_FRAME_RR, 0);
        }
    }
    // Reassembly may have delivered and the link may have been reset meanwhile only through
    // this frame's own N(R) below.
    if (lk->ucState == LC_ST_WORKING && CheckNr(core, lk, h->usNr) == Nr::Act) {
        NrAtWorking(core, lk, h->usNr);
    }
    return taken;
}

i32 IAtRecovery(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    i32 taken = 0;
    if (h->usNs == lk->usVr) {
        taken = InSequence(core, lk, h, received, msg);
    } else {
        AnswerGap(core, lk);
    }
    // In recovery N(R) only releases acknowledged frames; leaving recovery and sending again wait
    // for the answer to the polled RR.
    if (CheckNr(core, lk, h->usNr) == Nr::Act) {
        ReleaseConfirmed(core, lk, h->usNr);
    }
    return taken;
}

i32 UiAny(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    // UI frames take the same path in every state, unassigned included.
    return __LC_ReceiveUI(core, lk, h, received, msg);
}

i32 DiscAtEstablished(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *, u32, void *)
{
    // Every queued, windowed and partly reassembled message is freed and the peer's link number
    // forgotten; the marker is unchanged, so a later reliable message sets the link up again.
    const u8 state = lk->ucState;
    Count(lk, LC_LS_RECV_DISC);
    ClearLink(core, lk, LC_CLR_IQ | LC_CLR_WIN | LC_CLR_SAR);
    lk->ucState = LC_ST_UNASSIGNED;
    lk->usPeerLink = 0;
    StopTimer(lk);
    DF_LOG(DF_LOG_NOTICE, "Link(%d) recv NOROUTE at %d, delete OK.", lk->usLocalLink, state);
    return 0;
}

// The procedures by frame type (rows) and link state (columns).
constexpr Handler kProcTable[LC_FRAME_TYPE_NUM][LC_STATE_NUM] = {
    /* I     */ {Unexpected, Unexpected, IAtWorking, IAtRecovery},
    /* RR    */ {RrAtUnassigned, Unexpected, RrAtWorking, RrAtRecovery},
    /* REJ   */ {Unexpected, Unexpected, RejAtEstablished, RejAtEstablished},
    /* SABME */ {SabmeAtUnassigned, SabmeAtBuilding, SabmeAtEstablished, SabmeAtEstablished},
    /* UA    */ {Unexpected, UaAtBuilding, Unexpected, Unexpected},
    /* DISC  */ {Unexpected, DiscAtEstablished, DiscAtEstablished, DiscAtEstablished},
    /* UI    */ {UiAny, UiAny, UiAny, UiAny},
};

// Checked at compile time so that dispatch in _LC_ProcRecv never calls a null handler for any type
// and state.
constexpr bool TableComplete()
{
    for (const auto &row : kProcTable) {
        for (Handler h : row) {
            if (h == nullptr) {
                return false;
            }
        }
    }
    return true;
}
static_assert(TableComplete());

void CountReceived(Link *lk, const LC_FRAME_HDR_S *h)
{
    const bool poll = (h->ucFlags & LC_FLAG_POLL) != 0;
    // DISCONNECT and UI frames are not counted here.
    switch (h->ucType) {
    case LC_FRAME_I:
        Count(lk, LC_LS_RECV_I);
        break;
    case LC_FRAME_RR:
        Count(lk, poll ? LC_LS_RECV_INQRR : LC_LS_RECV_RR);
        break;
    case LC_FRAME_REJ:
        Count(lk, LC_LS_RECV_REJ);
        break;
    case LC_FRAME_SABME:
        Count(lk, LC_LS_RECV_SABME);
        break;
    case LC_FRAME_UA:
        Count(lk, LC_LS_RECV_UA);
        break;
    default:
        break;
    }
}

// REPLY_PEER_LINK: tell a source with no link here that its link is gone.
void ReplyNoLink(LC_CORE_S *core, const LC_FRAME_HDR_S *in, const void *src)
{
    // Without a reply callback a source with no link gets no answer.
    if (core->stX.pfnReply == nullptr) {
        return;
    }
    // Replies are rate-limited; a refused one is only counted in uiReplyLimited.
    if (!core->stReplyLimit.Allow(__LC_Now(core) / 100)) {
        ++core->uiReplyLimited;
        return;
    }
    LC_FRAME_HDR_S h;
    std::memset(&h, 0, sizeof(h));
    // The DISC is addressed to the sender's link number and EtherType; its own link number stays
    // 0, as no link here belongs to it.
    h.usRcvLink = in->usSndLink;
    h.ucType = LC_FRAME_DISC;
    h.usRcvEthType = in->usSndEthType;
    if (CrcOn(core)) {
        __LC_SealCtrlFrame(&h);
    }
    (void)core->stX.pfnReply(core->stX.ctx, src, &h, LC_SHORT_FRAME_LEN);
}

// TIMER_RECOVERY_PROC.
void TimeoutProc(LC_CORE_S *core, Link *lk)
{
    const u32 now = __LC_Now(core);
    switch (lk->ucState) {
    // A first timeout while WORKING polls the peer with RR and enters recovery; RestartTimer sets
    // the retry count to 0 for it.
    case LC_ST_WORKING:
        if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
            DF_LOG(DF_LOG_NOTICE, "Link(%d) timeout at WORKING.", lk->usLocalLink);
        }
        SendS(core, lk, LC_FRAME_RR, LC_FLAG_POLL);
        lk->ucState = LC_ST_TIMER_RECOVERY;
        RestartTimer(core, lk);
        return;
    case LC_ST_TIMER_RECOVERY: {
        bool allExpired = true;
        for (u16 i = 0; i < lk->stWin.usCount && allExpired; ++i) {
            allExpired = __LC_Expired(OpaqueOf(core, WinUnit(lk, static_cast<u16>(lk->usVa + i)))->uiDeadline, now);
        }
        // The link is rebuilt after more than 10 retries, or after more than 5 once every window
        // frame's deadline has passed; an empty window counts as all expired. Retry 7 with one
        // live frame polls again; retry 11 rebuilds regardless.
        if (lk->usRetry > 5 && (lk->usRetry > 10 || allExpired)) {
            DF_LOG(DF_LOG_NOTICE, "Link(%d) timeout too many times at RECOVERY, rebuild link.", lk->usLocalLink);
            ClearLink(core, lk, LC_CLR_WIN | LC_CLR_SAR);
            Establish(core, lk);
            return;
        }
        if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
            DF_LOG(DF_LOG_NOTICE, "Link(%d) timeout at RECOVERY, %d times.", lk->usLocalLink, lk->usRetry);
        }
        SendS(core, lk, LC_FRAME_RR, LC_FLAG_POLL);
        IncTimer(core, lk);
        return;
    }
    case LC_ST_BUILDING:
        // Only the run of expired messages at the head is dropped; the first live one stops the
        // loop.
        while (lk->stIQ.usCount != 0) {
            const u16 unit = IQHeadUnit(lk);
            if (!__LC_Expired(OpaqueOf(core, unit)->uiDeadline, now)) {
                break;
            }
            IQPop(lk);
            FreeUnitMsg(unit);
            Count(lk, LC_LS_IQ_DISCARD);
        }
        // With nothing left to send there is no reason to keep trying, so the link returns to
        // UNASSIGNED; otherwise SABME is repeated with a longer timeout.
        if (lk->stIQ.usCount == 0) {
            DF_LOG(DF_LOG_NOTICE, "Link(%d) cleared.", lk->usLocalLink);
            ClearLink(core, lk, LC_CLR_IQ | LC_CLR_WIN | LC_CLR_SAR);
            lk->ucState = LC_ST_UNASSIGNED;
            return;
        }
        DF_LOG(DF_LOG_NOTICE, "Link(%d) timeout at BUILDING, %d times.", lk->usLocalLink, lk->usRetry);
        SendU(core, lk, LC_FRAME_SABME, LC_FLAG_POLL);
        IncTimer(core, lk);
        return;
    default:
        return;
    }
}

void FreeOwned(LC_CORE_S *core)
{
    // Links and opaque records are freed only when the engine allocated them; message ids and fast
    // bits are always its own. Nulling pstLinks makes later entry calls return early.
    if (core->bOwnLinks && core->pstLinks != nullptr) {
        (void)DF_MemFree(core->pstLinks);
    }
    if (core->bOwnOpaque && core->pstOpaque != nullptr) {
        (void)DF_MemFree(core->pstOpaque);
    }
    if (core->puiMsgId != nullptr) {
        (void)DF_MemFree(core->puiMsgId);
    }
    if (core->pulFastBits != nullptr) {
        (void)DF_MemFree(core->pulFastBits);
    }
    core->pstLinks = nullptr;
    core->pstOpaque = nullptr;
    core->puiMsgId = nullptr;
    core->pulFastBits = nullptr;
    core->bOwnLinks = false;
    core->bOwnOpaque = false;
}

// Zeroed memory from the engine's partition.
template <typename T> T *Take(u8 ptNo, u32 count)
{
    // The size is computed in 64 bits so a product above what DF_MemAlloc takes is refused; a
    // count of 0 also gives nullptr, which _LC_ProcInit treats as failure.
    const u64 bytes = static_cast<u64>(count) * sizeof(T);
    if (bytes == 0 || bytes > 0xFFFFFFFFu) {
        return nullptr;
    }
    void *p = DF_MemAlloc(ptNo, static_cast<u32>(bytes));
    if (p != nullptr) {
        std::memset(p, 0, static_cast<size_t>(bytes));
    }
    return static_cast<T *>(p);
}

} // namespace

u32 __LC_Now(const LC_CORE_S *core)
{
    return core->stX.pfnNow(core->stX.ctx);
}

bool __LC_Expired(u32 deadline, u32 now)
{
    // Wrap-safe comparison: once now passes the deadline the u32 difference wraps to a huge value,
    // e.g. deadline 100 and now 105 give 0xFFFFFFFB; a deadline more than LC_SAR_TIMEOUT_TICKS
    // ahead also counts as expired.
    return static_cast<u32>(deadline - now) > LC_SAR_TIMEOUT_TICKS;
}

u16 __LC_PeerEthType(const LC_LINK_CB_S *cb)
{
    // Only an Ethernet peer has an EtherType; it is stored in network order and returned in host
    // order, and every other peer gives 0.
    return cb->stPeer.ucType == DF_Q922_ADDR_ETH_PEER ? ntohs(cb->stPeer.unVal.stEthPeer.usEthType) : 0;
}

i32 _LC_ProcInit(LC_CORE_S *core, const LC_XPORT_S *xport, const LC_CORE_CFG_S *cfg)
{
    // At least 2 links are needed because link 0 is never used.
    if (core == nullptr || xport == nullptr || cfg == nullptr || xport->pfnNow == nullptr ||
        xport->pfnSendFrame == nullptr || xport->pfnFindLink == nullptr || xport->pfnDeliver == nullptr ||
        cfg->uiMaxLinks < 2 || cfg->uiMaxLinks > LC_MAX_LINKS) {
        DF_LOG(DF_LOG_ERROR, "Invalid q922 engine parameters.");
        return DF_ERR;
    }
    // Unit numbers travel as u16, so at most 0x10000 units fit, numbered 0 to 0xFFFF.
    if (g_uiMsgUnitSize > LC_MAX_DATA || g_uiMsgUnitNum > 0x10000) {
        DF_LOG(DF_LOG_ERROR, "Bad msg unit size.");
        return DF_ERR;
    }
    core->stX = *xport;
    core->uiMaxLinks = cfg->uiMaxLinks;
    core->uiUnitNum = g_uiMsgUnitNum;
    core->uiUnitSize = g_uiMsgUnitSize;
    core->uiFastPos = 0;
    core->uiSlowPos = 0;
    core->uiReplyLimited = 0;
    core->stReplyLimit.Refill();
    // The engine's own option word keeps only the big-message and CRC bits and is used only when
    // no shared word is given.
    core->uiOwnOpt.store(cfg->uiOpt & (LC_OPT_BIG_MSG | LC_OPT_CRC), std::memory_order_relaxed);
    core->puiOpt = cfg->puiOpt != nullptr ? cfg->puiOpt : &core->uiOwnOpt;
    core->pstStat = cfg->pstStat != nullptr ? cfg->pstStat : &core->stOwnStat;
    core->bOwnLinks = cfg->pstLinks == nullptr;
    core->bOwnOpaque = cfg->pstOpaque == nullptr;
    core->pstLinks = core->bOwnLinks ? Take<LC_LINK_CB_S>(cfg->ucPtNo, cfg->uiMaxLinks) : cfg->pstLinks;
    core->pstOpaque = core->bOwnOpaque ? Take<LC_MSG_OPAQUE_S>(cfg->ucPtNo, core->uiUnitNum) : cfg->pstOpaque;
    core->puiMsgId = Take<u32>(cfg->ucPtNo, cfg->uiMaxLinks);
    // One bit per link rounded up by a word: 128 links take 3 words.
    core->pulFastBits = Take<u64>(cfg->ucPtNo, cfg->uiMaxLinks / 64 + 1);
    if (core->pstLinks == nullptr || core->pstOpaque == nullptr || core->puiMsgId == nullptr ||
        core->pulFastBits == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc q922 fast timer, size=%d", static_cast<i32>(cfg->uiMaxLinks / 8));
        // On partial failure only what this call obtained is freed and the pointers are nulled, so
        // the engine stays unusable.
        FreeOwned(core);
        return DF_ERR;
    }
    return DF_OK;
}

void _LC_ProcFini(LC_CORE_S *core)
{
    if (core == nullptr || core->pstLinks == nullptr) {
        return;
    }
    // Every link in use is cleared so its queued and windowed messages are freed before the tables
    // go.
    for (u32 i = 1; i < core->uiMaxLinks; ++i) {
        Link *lk = &core->pstLinks[i];
        if (lk->uiMarker != LC_CB_FREE) {
            ClearLink(core, lk, LC_CLR_IQ | LC_CLR_WIN | LC_CLR_SAR);
        }
    }
    FreeOwned(core);
}

namespace {

i32 SendUI(LC_CORE_S *core, Link *lk, void *msg, const DF_MSG_HEAD_S &head)
{
    // UI data may not exceed one frame's data, or LC_BIG_UI_MAX with big messages on; a bad length
    // is counted and the message not kept.
    const u32 max = (core->puiOpt->load(std::memory_order_relaxed) & LC_OPT_BIG_MSG) != 0 ? LC_BIG_UI_MAX : LC_MAX_DATA;
    if (head.Length == 0 || head.Length > max) {
        ++core->pstStat->DlSendUIBadLen;
        return 0;
    }
    LC_FRAME_HDR_S h;
    // UI frames are unnumbered and sent whatever the link's state, as a single piece holding the
    // whole message.
    BaseHdr(lk, LC_FRAME_UI, 0, &h);
    h.usSarTotal = 1;
    h.usPieceLen = static_cast<u16>(head.Length);
    h.SenderTid = head.SenderTid;
    h.ReceiverNodeId = head.ReceiverNodeId;
    h.ReceiverTid = head.ReceiverTid;
    h.Length = head.Length;
    if (CrcOn(core)) {
        __LC_SealDataFrame(&h, msg, head.Length);
    }
    (void)core->stX.pfnSendFrame(core->stX.ctx, lk->usLocalLink, &h, LC_HDR_LEN, msg, head.Length);
    Count(lk, LC_LS_SEND_UI);
    // 0 tells the caller the engine did not keep msg.
    return 0;
}

// __LC_DLSend.
i32 QueueReliable(LC_CORE_S *core, Link *lk, void *msg, const DF_MSG_HEAD_S &head)
{
    const u16 unit = _MSG_GetMsgUnitNo(msg);
    const i32 xmit = _MSG_GetXmitTime(unit);
    // A negative transmit time is refused; otherwise it sets the deadline, now plus that many
    // times LC_TICKS_PER_XMIT_SEC.
    if (xmit < 0) {
        ++core->pstStat->DlSendBadXmitT;
        return 0;
    }
    LC_MSG_OPAQUE_S *op = OpaqueOf(core, unit);
    std::memset(op, 0, sizeof(*op));
    op->uiDeadline = __LC_Now(core) + static_cast<u32>(xmit) * LC_TICKS_PER_XMIT_SEC;
    op->stHdr.SenderTid = head.SenderTid;
    op->stHdr.ReceiverNodeId = head.ReceiverNodeId;
    op->stHdr.ReceiverTid = head.ReceiverTid;
    op->stHdr.Length = head.Length;
    if (lk->stIQ.usCount >= LC_IQ_LEN) {
        Count(lk, LC_LS_IQ_OVERFLOW);
        return 0;
    }
    // The message is reserved so it outlives the task's handling of it; if that fails it is
    // dropped.
    if (core->stX.pfnKeep != nullptr && core->stX.pfnKeep(core->stX.ctx, msg) != DF_OK) {
        return 0;
    }
    lk->stIQ.ausUnit[lk->stIQ.usTail] = unit;
    lk->stIQ.usTail = static_cast<u16>((lk->stIQ.usTail + 1) % LC_IQ_LEN);
    ++lk->stIQ.usCount;
    Count(lk, LC_LS_DLSEND_OK);
    // An unassigned link is set up first; a WORKING link with an empty window sends at once;
    // otherwise the message waits for an acknowledgement or the end of setup.
    if (lk->ucState == LC_ST_UNASSIGNED) {
        Establish(core, lk);
    } else if (lk->ucState == LC_ST_WORKING && lk->stWin.usCount == 0) {
        TrySendI(core, lk);
    }
    // 1 means the engine now holds msg until its frames are acknowledged or dropped.
    return 1;
}

} // namespace

i32 _LC_ProcAppMsg(LC_CORE_S *core, void *msg)
{
    DF_MSG_HEAD_S head{};
    if (core == nullptr || core->pstLinks == nullptr || DF_GetMsgHeader(msg, &head) != DF_OK) {
        return 0;
    }
    const u32 svc = head.ServiceType;
    if (svc != LC_SERVICE_RELIABLE && svc != LC_SERVICE_UNACKED) {
        return 0;
    }
    // ServiceType is reset to 0 and written back before any further check, so every message of
    // these two types leaves with 0, kept or not.
    head.ServiceType = 0;
    (void)DF_SetMsgHeader(msg, &head);
    const bool reliable = svc == LC_SERVICE_RELIABLE;
    if (reliable && (head.Length == 0 || head.Length > g_uiMaxLenPerMsg)) {
        ++core->pstStat->DlSendBadLen;
        return 0;
    }
    // ReceiverNodeId is the link number; out of range and inactive links are counted apart, and a
    // REMOVED link takes no new messages.
    if (head.ReceiverNodeId >= core->uiMaxLinks) {
        ++core->pstStat->DlSendBadLinkNo;
        return 0;
    }
    Link *lk = LinkOf(core, head.ReceiverNodeId);
    if (lk == nullptr || lk->uiMarker != LC_CB_USED) {
        ++core->pstStat->DlSendLinkInactive;
        return 0;
    }
    return reliable ? QueueReliable(core, lk, msg, head) : SendUI(core, lk, msg, head);
}

i32 _LC_ProcRecv(LC_CORE_S *core, const LC_FRAME_HDR_S *in, u32 received, void *msg, const void *src)
{
    if (core == nullptr || core->pstLinks == nullptr || in == nullptr) {
        return 0;
    }
    // The header may live in the opaque record of msg's unit, which holding a fragment rewrites.
    const LC_FRAME_HDR_S copy = *in;
    const LC_FRAME_HDR_S *hdr = &copy;
    const bool big = (core->puiOpt->load(std::memory_order_relaxed) & LC_OPT_BIG_MSG) != 0;
    const bool data = !__LC_IsCtrlFrame(hdr->ucType);
    // A data frame with bytes beyond the header needs the message that holds them.
    if (!__LC_FrameLenOk(hdr->ucType, received, big) || (data && received > LC_HDR_LEN && msg == nullptr)) {
        ++core->pstStat->DlRecvBadLen;
        return 0;
    }
    const u32 dataLen = data ? received - LC_HDR_LEN : 0;
    if (CrcOn(core) && !__LC_CheckFrameCrc(hdr, received, msg, dataLen)) {
        ++core->pstStat->DlRecvBadCrc;
        return 0;
    }
    // An unknown or dead link gets a DISC back unless the frame is itself a DISC, so two ends
    // without links do not keep answering each other.
    const u16 linkNo = core->stX.pfnFindLink(core->stX.ctx, hdr, src);
    Link *lk = LinkOf(core, linkNo);
    if (lk == nullptr || !Live(lk)) {
        ++core->pstStat->DlRecvBadLinkNo;
        if (hdr->ucType != LC_FRAME_DISC) {
            ReplyNoLink(core, hdr, src);
        }
        return 0;
    }
    CountReceived(lk, hdr);
    // The state indexes kProcTable, so it is checked before the lookup.
    if (lk->ucState >= LC_STATE_NUM) {
        Terminate("impossible link state");
    }
    // The handler returns 1 when it kept msg, 0 when the caller still owns it.
    return kProcTable[hdr->ucType][lk->ucState](core, lk, hdr, received, msg);
}

void _LC_ProcFastTimer(LC_CORE_S *core)
{
    if (core == nullptr || core->pstLinks == nullptr) {
        return;
    }
    const u32 max = core->uiMaxLinks;
    // Each tick visits max / 10 + 1 slots from where the last stopped: 1000 links give 101 slots,
    // so each link is visited about every 10 ticks.
    const u32 span = max / 10 + 1;
    u32 pos = core->uiFastPos;
    for (u32 i = 0; i < span; ++i, ++pos) {
        if (pos >= max) {
            pos = 0;
        }
        if (!FastBit(core, pos)) {
            continue;
        }
        Link *lk = &core->pstLinks[pos];
        // Bits of links without a running timer are cleared here rather than when the timer stops.
        if (!Live(lk) || lk->ucState == LC_ST_UNASSIGNED || lk->usTimer == 0) {
            SetFastBit(core, static_cast<u16>(pos), false);
            continue;
        }
        if (--lk->usTimer == 0) {
            // The bit is cleared before TimeoutProc, which sets it again when it restarts the
            // timer.
            SetFastBit(core, static_cast<u16>(pos), false);
            TimeoutProc(core, lk);
        }
    }
    core->uiFastPos = pos >= max ? 0 : pos;
}

void _LC_ProcSlowTimer(LC_CORE_S *core)
{
    if (core == nullptr || core->pstLinks == nullptr) {
        return;
    }
    const u32 max = core->uiMaxLinks;
    // A thirtieth of the table plus one slot per tick, wrapping like the fast scan.
    const u32 span = max / 30 + 1;
    u32 pos = core->uiSlowPos;
    for (u32 i = 0; i < span; ++i, ++pos) {
        if (pos >= max) {
            pos = 0;
        }
        Link *lk = &core->pstLinks[pos];
        if (lk->uiMarker == LC_CB_REMOVED) {
            const bool established = lk->ucState != LC_ST_UNASSIGNED;
            const bool reused = core->stX.pfnPeerReused != nullptr && core->stX.pfnPeerReused(core->stX.ctx, lk->usLocalLink);
            // A DISC goes only when the link was set up, the peer's link number is known and no
            // other link now uses the same peer address.
            if (established && lk->usPeerLink != 0 && !reused) {
                SendU(core, lk, LC_FRAME_DISC, 0);
            }
            ClearLink(core, lk, LC_CLR_IQ | LC_CLR_WIN | LC_CLR_SAR);
            SetFastBit(core, static_cast<u16>(pos), false);
            // The slot's message id restarts at 0 for whoever takes the link number next.
            core->puiMsgId[pos] = 0;
            if (core->stX.pfnLinkFreed != nullptr) {
                core->stX.pfnLinkFreed(core->stX.ctx, static_cast<u16>(pos));
            } else {
                std::memset(lk, 0, sizeof(*lk));
            }
        } else if (lk->uiMarker == LC_CB_USED) {
            // A link in use only has its stale reassembly state timed out.
            __LC_ClrSARWinTout(core, lk);
        }
    }
    core->uiSlowPos = pos >= max ? 0 : pos;
}

i32 __LC_PrintLinkStat(const LC_CORE_S *core, u16 linkNo)
{
    // Free, out of range and 0 links have no counters to print.
    if (core == nullptr || core->pstLinks == nullptr || linkNo == 0 || linkNo >= core->uiMaxLinks ||
        core->pstLinks[linkNo].uiMarker == LC_CB_FREE) {
        return DF_ERR;
    }
    const u32 *c = core->pstLinks[linkNo].auiCounter;
    DF_LOG(DF_LOG_NOTICE,
           "---LinkStat(%d)---\nSend: SABME(%u) UA(%u) I(%u) UI(%u) RR(%u) INQRR(%u) REJ(%u)\nRecv: SABME(%u) UA(%u) "
           "I(%u) UI(%u) RR(%u) INQRR(%u) REJ(%u)\nRecvAck(%u) NrErr(%u) RetransI(%u) ReportI(%u) IQDiscard(%u) "
           "WinDrop(%u) \nDlSendOK(%u) IQOverflow(%u) SARReport(%u)\n---LinkStat End---",
           linkNo, c[LC_LS_SEND_SABME], c[LC_LS_SEND_UA], c[LC_LS_SEND_I], c[LC_LS_SEND_UI], c[LC_LS_SEND_RR],
           c[LC_LS_SEND_INQRR], c[LC_LS_SEND_REJ], c[LC_LS_RECV_SABME], c[LC_LS_RECV_UA], c[LC_LS_RECV_I],
           c[LC_LS_RECV_UI], c[LC_LS_RECV_RR], c[LC_LS_RECV_INQRR], c[LC_LS_RECV_REJ], c[LC_LS_RECV_ACK],
           c[LC_LS_NR_ERR], c[LC_LS_RETRANS_I], c[LC_LS_REPORT_I], c[LC_LS_IQ_DISCARD], c[LC_LS_WIN_DROP],
           c[LC_LS_DLSEND_OK], c[LC_LS_IQ_OVERFLOW], c[LC_LS_SAR_REPORT]);
    return DF_OK;
}

void __LC_PrintEngineStat(const LC_CORE_S *core)
{
    if (core == nullptr || core->pstStat == nullptr) {
        return;
    }
    const LC_MOD_STAT_S &s = *core->pstStat;
    DF_LOG(DF_LOG_NOTICE,
           "---Q922Stat Begin---\nDlSend: BadLen(%u) UIBadLen(%u) BadLinkNo(%u) LinkInactive(%u) BadXmitT(%u)\nDlRecv: "
           "BadAddr(%u) BadLen(%u) BadCrc(%u) BadLinkNo(%u)\n---Q922Stat End---",
           s.DlSendBadLen.load(), s.DlSendUIBadLen.load(), s.DlSendBadLinkNo.load(), s.DlSendLinkInactive.load(),
           s.DlSendBadXmitT.load(), s.DlRecvBadAddr.load(), s.DlRecvBadLen.load(), s.DlRecvBadCrc.load(),
           s.DlRecvBadLinkNo.load());
}
