#include "q922/df_q922_proc.h"

#include <getopt.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "config/df_config.h"
#include "dbgcmd/df_dbgcmd.h"
#include "log/df_log.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "q922/df_q922_seg.h"
#include "softdbg/df_socket.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"

namespace {

using Link = LC_PROC_LINK_S;

// Inconsistent internal state: nothing sound is left to do.
[[noreturn]] void Terminate(const char *what)
{
    DF_LOG(DF_LOG_ERROR, "Q922 internal state broken: %s.", what);
    (void)raise(SIGILL);
    std::exit(-1);
}

bool Live(const Link *lk)
{
    return lk->uiMarker == LC_LINK_INUSE || lk->uiMarker == LC_LINK_REMOVED;
}

Link *LinkOf(LC_CORE_S *core, u32 linkNo)
{
    if (core->pstLinks == nullptr || linkNo == 0 || linkNo >= core->uiMaxLinks) {
        return nullptr;
    }
    return &core->pstLinks[linkNo];
}

LC_OPAQUE_S *OpaqueOf(LC_CORE_S *core, u16 unit)
{
    if (unit == 0 || unit >= core->uiUnitNum) {
        Terminate("no opaque record for a unit");
    }
    return &core->pstOpaque[unit];
}

bool CrcOn(const LC_CORE_S *core)
{
    return (core->uiOpt.load(std::memory_order_relaxed) & LC_OPT_CRC) != 0;
}

void Count(Link *lk, u32 counter)
{
    ++lk->auiCnt[counter];
}

void SetFastBit(LC_CORE_S *core, u16 linkNo, bool on)
{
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
    lk->usRetry = 0;
    lk->usTimer = LC_TIMEOUT(0);
    SetFastBit(core, lk->usLocalLink, true);
}

void IncTimer(LC_CORE_S *core, Link *lk)
{
    if (lk->usRetry < 0xFFFF) {
        ++lk->usRetry;
    }
    lk->usTimer = LC_TIMEOUT(lk->usRetry);
    SetFastBit(core, lk->usLocalLink, true);
}

void StopTimer(Link *lk)
{
    lk->usRetry = 0;
    lk->usTimer = 0;
}

// ---- sending ----

void BaseHdr(const Link *lk, u8 type, u8 flags, LC_FRAME_HDR_S *h)
{
    std::memset(h, 0, sizeof(*h));
    h->usSendLink = lk->usLocalLink;
    h->usRecvLink = lk->usPeerLink;
    h->ucType = type;
    h->ucFlags = flags;
    h->usSendEthType = lk->usLocalEthType;
    h->usRecvEthType = lk->usPeerEthType;
}

void SendCtrl(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h)
{
    (void)core->stX.pfnSendFrame(core->stX.ctx, lk->usLocalLink, h, LC_CTRL_LEN, nullptr, 0);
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
    if (type == LC_FRAME_SABME) {
        Count(lk, LC_CNT_SEND_SABME);
    } else if (type == LC_FRAME_UA) {
        Count(lk, LC_CNT_SEND_UA);
    }
    if ((lk->usTrace & LC_TRACE_EVENT) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Sent %s to dest(%d), %d bytes.", LC_FRAME_NAMES[type], lk->usPeerLink,
               static_cast<i32>(LC_CTRL_LEN));
    }
}

// SEND_S_PROC: RR and REJ.
void SendS(LC_CORE_S *core, Link *lk, u8 type, u8 poll)
{
    LC_FRAME_HDR_S h;
    BaseHdr(lk, type, static_cast<u8>(LC_FLAG_LINK | poll), &h);
    h.usNs = lk->usVs;
    h.usNr = lk->usVr;
    h.usVa = lk->usVa;
    if (CrcOn(core)) {
        __LC_SealCtrlFrame(&h);
    }
    SendCtrl(core, lk, &h);
    if (type == LC_FRAME_REJ) {
        Count(lk, LC_CNT_SEND_REJ);
    } else {
        Count(lk, poll != 0 ? LC_CNT_SEND_INQRR : LC_CNT_SEND_RR);
    }
    if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Sent %s to dest(%d): c/r=%d, Vs=%d, Vr=%d, Va=%d.", LC_FRAME_NAMES[type], lk->usPeerLink,
               poll, lk->usVs, lk->usVr, lk->usVa);
    }
}

u16 WinUnit(const Link *lk, u16 seq)
{
    return lk->stWin.ausUnit[seq % LC_WIN_LEN];
}

// SEND_I_PROC for the window frame with sequence number seq.
void SendI(LC_CORE_S *core, Link *lk, u16 seq, bool poll, bool retrans)
{
    LC_OPAQUE_S *op = OpaqueOf(core, WinUnit(lk, seq));
    LC_FRAME_HDR_S &h = op->stHdr;
    h.usSendLink = lk->usLocalLink;
    h.usRecvLink = lk->usPeerLink;
    h.ucType = LC_FRAME_I;
    h.ucFlags = static_cast<u8>((poll ? LC_FLAG_POLL : 0) | (retrans ? LC_FLAG_RETRANS : 0));
    h.usNs = seq;
    h.usNr = lk->usVr;
    h.usVa = lk->usVa;
    h.usSendEthType = lk->usLocalEthType;
    h.usRecvEthType = lk->usPeerEthType;
    h.uiCrc = 0;
    const bool expired = __LC_Expired(op->uiDeadline, __LC_Now(core));
    const u8 *data = op->pData;
    u32 len = op->uiDataLen;
    if (expired) {
        // Only the header travels, so that the sequence numbers stay continuous.
        h.ucSarFlags |= LC_SAR_FLAG_EXPIRED;
        data = nullptr;
        len = 0;
    }
    if (CrcOn(core)) {
        h.ucFlags |= LC_FLAG_CRC;
        LC_FRAME_HDR_S copy = h;
        copy.uiCrc = 0;
        h.uiCrc = DF_Crc32c(expired ? 0 : op->uiDataCrc, &copy, LC_HDR_LEN);
    }
    Count(lk, LC_CNT_SEND_I);
    if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Sent I_Frame to dest(%d): Vs=%d, Vr=%d, Va=%d, %d bytes.", lk->usPeerLink, seq, lk->usVr,
               lk->usVa, static_cast<i32>(LC_HDR_LEN + len));
    }
    (void)core->stX.pfnSendFrame(core->stX.ctx, lk->usLocalLink, &h, LC_HDR_LEN, data, len);
    if (lk->usTimer == 0) {
        RestartTimer(core, lk);
    }
}

// INVOKE_TRANSMISSION: the last n frames of the window, poll on the last.
void InvokeTransmission(LC_CORE_S *core, Link *lk, u32 n)
{
    for (u32 i = 0; i < n; ++i) {
        SendI(core, lk, lk->usVs, i + 1 == n, false);
        ++lk->usVs;
    }
}

// INVOKE_RETRANSMISSION: frames nr .. Vs - 1 again; Vs stays.
void InvokeRetransmission(LC_CORE_S *core, Link *lk, u16 nr)
{
    const u16 n = static_cast<u16>(lk->usVs - nr);
    if (n > LC_WIN_LEN) {
        return;
    }
    if ((lk->usTrace & LC_TRACE_FRAME) != 0) {
        DF_LOG(DF_LOG_NOTICE, "Link(%d) retransmit, sent(%d), acked(%d).", lk->usLocalLink, lk->usVs, nr);
    }
    for (u16 i = 0; i < n; ++i) {
        SendI(core, lk, static_cast<u16>(nr + i), i + 1 == n, true);
        Count(lk, LC_CNT_RETRANS_I);
    }
}

// TRY_TO_BUILD_LINK.
void BuildLink(LC_CORE_S *core, Link *lk)
{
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
    if (lk->ucState != LC_ST_WORKING) {
        return;
    }
    LC_PACK_S pack{nullptr};
    u32 added = 0;
    const u32 now = __LC_Now(core);
    while (lk->stIQ.usCount != 0 && lk->stWin.usCount < LC_WIN_LEN) {
        const u16 unit = IQHeadUnit(lk);
        LC_OPAQUE_S *op = OpaqueOf(core, unit);
        if (__LC_Expired(op->uiDeadline, now)) {
            IQPop(lk);
            FreeUnitMsg(unit);
            Count(lk, LC_CNT_IQ_DISCARD);
            continue;
        }
        const i32 n = __LC_FillMsg(core, lk, unit, LC_WIN_LEN - lk->stWin.usCount, &pack);
        if (n < 0) {
            break;
        }
        IQPop(lk);
        added += static_cast<u32>(n);
    }
    InvokeTransmission(core, lk, added);
}

// RELEASE_CONFIRM_FRAME_PROC: every frame before nr is acknowledged.
void ReleaseConfirmed(LC_CORE_S *core, Link *lk, u16 nr)
{
    const u16 n = static_cast<u16>(nr - lk->usVa);
    if (n > lk->stWin.usCount) {
        Terminate("more acknowledgements than window frames");
    }
    for (u16 i = 0; i < n; ++i) {
        const u16 slot = lk->usVa % LC_WIN_LEN;
        LC_OPAQUE_S *op = OpaqueOf(core, lk->stWin.ausUnit[slot]);
        if (op->pFreeMsg != nullptr) {
            void *msg = op->pFreeMsg;
            op->pFreeMsg = nullptr;
            (void)DF_FreeMsg(msg);
        }
        lk->stWin.ausUnit[slot] = 0;
        --lk->stWin.usCount;
        ++lk->usVa;
        Count(lk, LC_CNT_RECV_ACK);
    }
}

void ClearWindow(LC_CORE_S *core, Link *lk, bool count)
{
    for (u16 i = 0; i < lk->stWin.usCount; ++i) {
        const u16 slot = static_cast<u16>(lk->usVa + i) % LC_WIN_LEN;
        LC_OPAQUE_S *op = OpaqueOf(core, lk->stWin.ausUnit[slot]);
        if (op->pFreeMsg != nullptr) {
            void *msg = op->pFreeMsg;
            op->pFreeMsg = nullptr;
            (void)DF_FreeMsg(msg);
            if (count) {
                Count(lk, LC_CNT_WIN_DROP);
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
            Count(lk, LC_CNT_IQ_DISCARD);
        }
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
    return static_cast<u16>(nr - lk->usVa) <= static_cast<u16>(lk->usVs - lk->usVa);
}

// An N(R) just behind Va: an acknowledgement overtaken by a later one (frames may arrive out of
// order); it says nothing new.
bool NrStale(const Link *lk, u16 nr)
{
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
    Count(lk, LC_CNT_NR_ERR);
    DF_LOG(DF_LOG_DEBUG, "Link(%d) recv invalid n_r(%d), Va:%d Vs:%d, reset %d times.", lk->usLocalLink, nr, lk->usVa,
           lk->usVs, lk->auiCnt[LC_CNT_NR_ERR]);
    ClearLink(core, lk, LC_CLR_WIN | LC_CLR_SAR);
    Establish(core, lk);
}

// What to do with the N(R) of a received frame: act on it, ignore it, or the link was reset.
enum class Nr { Act, Ignore, Reset };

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
    u32 &n = lk->auiCnt[LC_CNT_UNEXPECTED + h->ucType];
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
    lk->usPeerLink = h->usSendLink;
    SendU(core, lk, LC_FRAME_UA, 0);
    lk->ucState = LC_ST_WORKING;
    LC_LOG_EVENT(lk, "Link(%d) recv SABME at UNASSIGNED, setup OK.");
    TrySendI(core, lk);
    return 0;
}

i32 SabmeAtBuilding(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    lk->usPeerLink = h->usSendLink;
    SendU(core, lk, LC_FRAME_UA, LC_FLAG_POLL);
    LC_LOG_EVENT(lk, "Link(%d) recv SABME at BUILDING, waitting UA.");
    return 0;
}

// The peer set the link up again: both ends start from sequence 0 and what is still
// unacknowledged here goes again.
i32 SabmeAtEstablished(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    const bool recovery = lk->ucState == LC_ST_TIMER_RECOVERY;
    const u32 n = ++lk->auiCnt[recovery ? LC_CNT_SABME_AT_RECOVERY : LC_CNT_SABME_AT_WORKING];
    lk->usPeerLink = h->usSendLink;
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
    InvokeTransmission(core, lk, lk->stWin.usCount);
    return 0;
}

i32 UaAtBuilding(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32, void *)
{
    lk->usPeerLink = h->usSendLink;
    lk->ucState = LC_ST_WORKING;
    StopTimer(lk);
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
    lk->ucState = LC_ST_WORKING;
    ReleaseConfirmed(core, lk, h->usNr);
    StopTimer(lk);
    SendOrResend(core, lk, h->usNr);
    return 0;
}

// TRY_TO_SEND_REJ: REJ for the first frame out of sequence, RR for the next two, then silence.
void AnswerGap(LC_CORE_S *core, Link *lk)
{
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
    ++lk->usVr;
    lk->ucRejCnt = 0;
    if ((h->ucFlags & LC_FLAG_POLL) != 0) {
        SendS(core, lk, LC_FRAME_RR, 0);
    }
    Count(lk, LC_CNT_REPORT_I);
    return __LC_SARProc(core, lk, h, received, msg);
}

i32 IAtWorking(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    i32 taken = 0;
    if (h->usNs == lk->usVr) {
        taken = InSequence(core, lk, h, received, msg);
    } else {
        const bool retrans = (h->ucFlags & LC_FLAG_RETRANS) != 0;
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
    if (CheckNr(core, lk, h->usNr) == Nr::Act) {
        ReleaseConfirmed(core, lk, h->usNr);
    }
    return taken;
}

i32 UiAny(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    return __LC_ReceiveUI(core, lk, h, received, msg);
}

i32 DiscAtEstablished(LC_CORE_S *core, Link *lk, const LC_FRAME_HDR_S *, u32, void *)
{
    const u8 state = lk->ucState;
    Count(lk, LC_CNT_RECV_DISC);
    ClearLink(core, lk, LC_CLR_IQ | LC_CLR_WIN | LC_CLR_SAR);
    lk->ucState = LC_ST_UNASSIGNED;
    lk->usPeerLink = 0;
    StopTimer(lk);
    DF_LOG(DF_LOG_NOTICE, "Link(%d) recv NOROUTE at %d, delete OK.", lk->usLocalLink, state);
    return 0;
}

// The procedures by frame type (rows) and link state (columns).
constexpr Handler kProcTable[LC_FRAME_TYPE_NUM][LC_ST_NUM] = {
    /* I     */ {Unexpected, Unexpected, IAtWorking, IAtRecovery},
    /* RR    */ {RrAtUnassigned, Unexpected, RrAtWorking, RrAtRecovery},
    /* REJ   */ {Unexpected, Unexpected, RejAtEstablished, RejAtEstablished},
    /* SABME */ {SabmeAtUnassigned, SabmeAtBuilding, SabmeAtEstablished, SabmeAtEstablished},
    /* UA    */ {Unexpected, UaAtBuilding, Unexpected, Unexpected},
    /* DISC  */ {Unexpected, DiscAtEstablished, DiscAtEstablished, DiscAtEstablished},
    /* UI    */ {UiAny, UiAny, UiAny, UiAny},
};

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
    switch (h->ucType) {
    case LC_FRAME_I:
        Count(lk, LC_CNT_RECV_I);
        break;
    case LC_FRAME_RR:
        Count(lk, poll ? LC_CNT_RECV_INQRR : LC_CNT_RECV_RR);
        break;
    case LC_FRAME_REJ:
        Count(lk, LC_CNT_RECV_REJ);
        break;
    case LC_FRAME_SABME:
        Count(lk, LC_CNT_RECV_SABME);
        break;
    case LC_FRAME_UA:
        Count(lk, LC_CNT_RECV_UA);
        break;
    default:
        break;
    }
}

// REPLY_PEER_LINK: tell a source with no link here that its link is gone.
void ReplyNoLink(LC_CORE_S *core, const LC_FRAME_HDR_S *in, const void *src)
{
    if (core->stX.pfnReply == nullptr) {
        return;
    }
    if (!core->stReplyLimit.Allow(__LC_Now(core) / 100)) {
        ++core->stStat.uiReplyLimited;
        return;
    }
    LC_FRAME_HDR_S h;
    std::memset(&h, 0, sizeof(h));
    h.usRecvLink = in->usSendLink;
    h.ucType = LC_FRAME_DISC;
    h.usRecvEthType = in->usSendEthType;
    if (CrcOn(core)) {
        __LC_SealCtrlFrame(&h);
    }
    (void)core->stX.pfnReply(core->stX.ctx, src, &h, LC_CTRL_LEN);
}

// TIMER_RECOVERY_PROC.
void TimeoutProc(LC_CORE_S *core, Link *lk)
{
    const u32 now = __LC_Now(core);
    switch (lk->ucState) {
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
        while (lk->stIQ.usCount != 0) {
            const u16 unit = IQHeadUnit(lk);
            if (!__LC_Expired(OpaqueOf(core, unit)->uiDeadline, now)) {
                break;
            }
            IQPop(lk);
            FreeUnitMsg(unit);
            Count(lk, LC_CNT_IQ_DISCARD);
        }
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

void FreeLinkMem(LC_CORE_S *core)
{
    if (core->pstLinks != nullptr) {
        (void)DF_MemFree(core->pstLinks);
    }
    if (core->pstOpaque != nullptr) {
        (void)DF_MemFree(core->pstOpaque);
    }
    if (core->pulFastBits != nullptr) {
        (void)DF_MemFree(core->pulFastBits);
    }
    core->pstLinks = nullptr;
    core->pstOpaque = nullptr;
    core->pulFastBits = nullptr;
}

} // namespace

u32 __LC_Now(const LC_CORE_S *core)
{
    return core->stX.pfnNow(core->stX.ctx);
}

bool __LC_Expired(u32 deadline, u32 now)
{
    return static_cast<u32>(deadline - now) > LC_SAR_TIMEOUT_TICKS;
}

i32 _LC_ProcInit(LC_CORE_S *core, const LC_XPORT_S *xport, u32 maxLinks, u32 opt, u8 ptNo)
{
    if (core == nullptr || xport == nullptr || xport->pfnNow == nullptr || xport->pfnSendFrame == nullptr ||
        xport->pfnFindLink == nullptr || xport->pfnDeliver == nullptr || maxLinks < 2 || maxLinks > 32768) {
        DF_LOG(DF_LOG_ERROR, "Invalid q922 engine parameters(links %u).", maxLinks);
        return DF_ERR;
    }
    if (g_uiMsgUnitSize > LC_MAX_PIECE) {
        DF_LOG(DF_LOG_ERROR, "Bad msg unit size.");
        return DF_ERR;
    }
    core->stX = *xport;
    core->uiMaxLinks = maxLinks;
    core->uiOpt.store(opt & (LC_OPT_BIGMSG | LC_OPT_CRC), std::memory_order_relaxed);
    core->uiUnitNum = g_uiMsgUnitNum;
    core->uiUnitSize = g_uiMsgUnitSize;
    core->ucPtNo = ptNo;
    core->uiFastPos = 0;
    core->uiSlowPos = 0;
    core->stStat = LC_MOD_STAT_S{};
    core->stReplyLimit.Refill();
    const u32 linkBytes = maxLinks * static_cast<u32>(sizeof(LC_PROC_LINK_S));
    const u32 opaqueBytes = core->uiUnitNum * static_cast<u32>(sizeof(LC_OPAQUE_S));
    const u32 bitBytes = (maxLinks / 64 + 1) * static_cast<u32>(sizeof(u64));
    core->pstLinks = static_cast<LC_PROC_LINK_S *>(DF_MemAlloc(ptNo, linkBytes));
    core->pstOpaque = static_cast<LC_OPAQUE_S *>(DF_MemAlloc(ptNo, opaqueBytes));
    core->pulFastBits = static_cast<u64 *>(DF_MemAlloc(ptNo, bitBytes));
    if (core->pstLinks == nullptr || core->pstOpaque == nullptr || core->pulFastBits == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc q922 opaque data.");
        FreeLinkMem(core);
        return DF_ERR;
    }
    std::memset(core->pstLinks, 0, linkBytes);
    std::memset(core->pstOpaque, 0, opaqueBytes);
    std::memset(core->pulFastBits, 0, bitBytes);
    return DF_OK;
}

void _LC_ProcFini(LC_CORE_S *core)
{
    if (core == nullptr || core->pstLinks == nullptr) {
        return;
    }
    for (u32 i = 1; i < core->uiMaxLinks; ++i) {
        Link *lk = &core->pstLinks[i];
        if (lk->uiMarker != LC_LINK_FREE) {
            ClearLink(core, lk, LC_CLR_IQ | LC_CLR_WIN | LC_CLR_SAR);
        }
    }
    FreeLinkMem(core);
}

i32 _LC_ProcLinkOpen(LC_CORE_S *core, u16 linkNo, u16 localEthType, u16 peerEthType)
{
    Link *lk = LinkOf(core, linkNo);
    if (lk == nullptr || lk->uiMarker != LC_LINK_FREE) {
        return DF_ERR;
    }
    std::memset(lk, 0, sizeof(*lk));
    lk->usTrace = LC_TRACE_EVENT;
    lk->usLocalEthType = localEthType;
    lk->usPeerEthType = peerEthType;
    lk->usLocalLink = linkNo;
    lk->ucState = LC_ST_UNASSIGNED;
    lk->uiMarker = LC_LINK_INUSE;
    return DF_OK;
}

i32 _LC_ProcLinkRemove(LC_CORE_S *core, u16 linkNo)
{
    Link *lk = LinkOf(core, linkNo);
    if (lk == nullptr || lk->uiMarker != LC_LINK_INUSE) {
        return DF_ERR;
    }
    lk->uiMarker = LC_LINK_REMOVED;
    return DF_OK;
}

namespace {

i32 SendUI(LC_CORE_S *core, Link *lk, void *msg, const DF_MSG_HEAD_S &head)
{
    const u32 max = (core->uiOpt.load(std::memory_order_relaxed) & LC_OPT_BIGMSG) != 0 ? LC_BIG_UI_MAX : LC_MAX_PIECE;
    if (head.Length == 0 || head.Length > max) {
        ++core->stStat.uiSendUIBadLen;
        return 0;
    }
    LC_FRAME_HDR_S h;
    BaseHdr(lk, LC_FRAME_UI, 0, &h);
    h.usSarTotal = 1;
    h.usPieceLen = static_cast<u16>(head.Length);
    h.uiSenderTid = head.SenderTid;
    h.uiReceiverNodeId = head.ReceiverNodeId;
    h.uiReceiverTid = head.ReceiverTid;
    h.uiLength = head.Length;
    if (CrcOn(core)) {
        __LC_SealDataFrame(&h, msg, head.Length);
    }
    (void)core->stX.pfnSendFrame(core->stX.ctx, lk->usLocalLink, &h, LC_HDR_LEN, msg, head.Length);
    Count(lk, LC_CNT_SEND_UI);
    return 0;
}

// __LC_DLSend.
i32 QueueReliable(LC_CORE_S *core, Link *lk, void *msg, const DF_MSG_HEAD_S &head)
{
    const u16 unit = _MSG_GetMsgUnitNo(msg);
    const i32 xmit = _MSG_GetXmitTime(unit);
    if (xmit < 0) {
        ++core->stStat.uiSendBadXmitT;
        return 0;
    }
    LC_OPAQUE_S *op = OpaqueOf(core, unit);
    std::memset(op, 0, sizeof(*op));
    op->uiDeadline = __LC_Now(core) + static_cast<u32>(xmit) * LC_TICKS_PER_XMIT_SEC;
    op->stHdr.uiSenderTid = head.SenderTid;
    op->stHdr.uiReceiverNodeId = head.ReceiverNodeId;
    op->stHdr.uiReceiverTid = head.ReceiverTid;
    op->stHdr.uiLength = head.Length;
    if (lk->stIQ.usCount >= LC_IQ_LEN) {
        Count(lk, LC_CNT_IQ_OVERFLOW);
        return 0;
    }
    if (core->stX.pfnKeep != nullptr && core->stX.pfnKeep(core->stX.ctx, msg) != DF_OK) {
        return 0;
    }
    lk->stIQ.ausUnit[lk->stIQ.usTail] = unit;
    lk->stIQ.usTail = static_cast<u16>((lk->stIQ.usTail + 1) % LC_IQ_LEN);
    ++lk->stIQ.usCount;
    Count(lk, LC_CNT_DLSEND_OK);
    if (lk->ucState == LC_ST_UNASSIGNED) {
        Establish(core, lk);
    } else if (lk->ucState == LC_ST_WORKING && lk->stWin.usCount == 0) {
        TrySendI(core, lk);
    }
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
    if (svc != LC_SVC_RELIABLE && svc != LC_SVC_UNACKED) {
        return 0;
    }
    head.ServiceType = 0;
    (void)DF_SetMsgHeader(msg, &head);
    const bool reliable = svc == LC_SVC_RELIABLE;
    if (reliable && (head.Length == 0 || head.Length > g_uiMaxLenPerMsg)) {
        ++core->stStat.uiSendBadLen;
        return 0;
    }
    if (head.ReceiverNodeId >= core->uiMaxLinks) {
        ++core->stStat.uiSendBadLinkNo;
        return 0;
    }
    Link *lk = LinkOf(core, head.ReceiverNodeId);
    if (lk == nullptr || lk->uiMarker != LC_LINK_INUSE) {
        ++core->stStat.uiSendLinkInactive;
        return 0;
    }
    return reliable ? QueueReliable(core, lk, msg, head) : SendUI(core, lk, msg, head);
}

i32 _LC_ProcRecv(LC_CORE_S *core, const LC_FRAME_HDR_S *hdr, u32 received, void *msg, const void *src)
{
    if (core == nullptr || core->pstLinks == nullptr || hdr == nullptr) {
        return 0;
    }
    const bool big = (core->uiOpt.load(std::memory_order_relaxed) & LC_OPT_BIGMSG) != 0;
    const bool data = !__LC_IsCtrlFrame(hdr->ucType);
    if (!__LC_FrameLenOk(hdr->ucType, received, big) || (data && received > LC_HDR_LEN && msg == nullptr)) {
        ++core->stStat.uiRecvBadLen;
        return 0;
    }
    const u32 dataLen = data ? received - LC_HDR_LEN : 0;
    if (CrcOn(core) && !__LC_CheckFrameCrc(hdr, received, msg, dataLen)) {
        ++core->stStat.uiRecvBadCrc;
        return 0;
    }
    const u16 linkNo = core->stX.pfnFindLink(core->stX.ctx, hdr, src);
    Link *lk = LinkOf(core, linkNo);
    if (lk == nullptr || !Live(lk)) {
        ++core->stStat.uiRecvBadLinkNo;
        if (hdr->ucType != LC_FRAME_DISC) {
            ReplyNoLink(core, hdr, src);
        }
        return 0;
    }
    CountReceived(lk, hdr);
    if (lk->ucState >= LC_ST_NUM) {
        Terminate("impossible link state");
    }
    return kProcTable[hdr->ucType][lk->ucState](core, lk, hdr, received, msg);
}

void _LC_ProcFastTimer(LC_CORE_S *core)
{
    if (core == nullptr || core->pstLinks == nullptr) {
        return;
    }
    const u32 max = core->uiMaxLinks;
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
        if (!Live(lk) || lk->ucState == LC_ST_UNASSIGNED || lk->usTimer == 0) {
            SetFastBit(core, static_cast<u16>(pos), false);
            continue;
        }
        if (--lk->usTimer == 0) {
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
    const u32 span = max / 30 + 1;
    u32 pos = core->uiSlowPos;
    for (u32 i = 0; i < span; ++i, ++pos) {
        if (pos >= max) {
            pos = 0;
        }
        Link *lk = &core->pstLinks[pos];
        if (lk->uiMarker == LC_LINK_REMOVED) {
            const bool established = lk->ucState != LC_ST_UNASSIGNED;
            const bool reused = core->stX.pfnPeerReused != nullptr && core->stX.pfnPeerReused(core->stX.ctx, lk->usLocalLink);
            if (established && lk->usPeerLink != 0 && !reused) {
                SendU(core, lk, LC_FRAME_DISC, 0);
            }
            ClearLink(core, lk, LC_CLR_IQ | LC_CLR_WIN | LC_CLR_SAR);
            SetFastBit(core, static_cast<u16>(pos), false);
            const u16 no = lk->usLocalLink;
            std::memset(lk, 0, sizeof(*lk));
            if (core->stX.pfnLinkFreed != nullptr) {
                core->stX.pfnLinkFreed(core->stX.ctx, no);
            }
        } else if (lk->uiMarker == LC_LINK_INUSE) {
            __LC_ClrSARWinTout(core, lk);
        }
    }
    core->uiSlowPos = pos >= max ? 0 : pos;
}

i32 __LC_PrintLinkStat(const LC_CORE_S *core, u16 linkNo)
{
    if (core == nullptr || core->pstLinks == nullptr || linkNo == 0 || linkNo >= core->uiMaxLinks ||
        core->pstLinks[linkNo].uiMarker == LC_LINK_FREE) {
        return DF_ERR;
    }
    const u32 *c = core->pstLinks[linkNo].auiCnt;
    DF_LOG(DF_LOG_NOTICE,
           "---LinkStat(%d)---\nSend: SABME(%u) UA(%u) I(%u) UI(%u) RR(%u) INQRR(%u) REJ(%u)\nRecv: SABME(%u) UA(%u) "
           "I(%u) UI(%u) RR(%u) INQRR(%u) REJ(%u)\nRecvAck(%u) NrErr(%u) RetransI(%u) ReportI(%u) IQDiscard(%u) "
           "WinDrop(%u) \nDlSendOK(%u) IQOverflow(%u) SARReport(%u)\n---LinkStat End---",
           linkNo, c[LC_CNT_SEND_SABME], c[LC_CNT_SEND_UA], c[LC_CNT_SEND_I], c[LC_CNT_SEND_UI], c[LC_CNT_SEND_RR],
           c[LC_CNT_SEND_INQRR], c[LC_CNT_SEND_REJ], c[LC_CNT_RECV_SABME], c[LC_CNT_RECV_UA], c[LC_CNT_RECV_I],
           c[LC_CNT_RECV_UI], c[LC_CNT_RECV_RR], c[LC_CNT_RECV_INQRR], c[LC_CNT_RECV_REJ], c[LC_CNT_RECV_ACK],
           c[LC_CNT_NR_ERR], c[LC_CNT_RETRANS_I], c[LC_CNT_REPORT_I], c[LC_CNT_IQ_DISCARD], c[LC_CNT_WIN_DROP],
           c[LC_CNT_DLSEND_OK], c[LC_CNT_IQ_OVERFLOW], c[LC_CNT_SAR_REPORT]);
    return DF_OK;
}

void __LC_PrintModStat(const LC_CORE_S *core)
{
    const LC_MOD_STAT_S &s = core->stStat;
    DF_LOG(DF_LOG_NOTICE,
           "---Q922Stat Begin---\nDlSend: BadLen(%u) UIBadLen(%u) BadLinkNo(%u) LinkInactive(%u) BadXmitT(%u)\nDlRecv: "
           "BadAddr(%u) BadLen(%u) BadCrc(%u) BadLinkNo(%u)\n---Q922Stat End---",
           s.uiSendBadLen, s.uiSendUIBadLen, s.uiSendBadLinkNo, s.uiSendLinkInactive, s.uiSendBadXmitT, s.uiRecvBadAddr,
           s.uiRecvBadLen, s.uiRecvBadCrc, s.uiRecvBadLinkNo);
}

// ---- the main task ----

LC_CORE_S g_stLcMainCore;

namespace {

LC_XPORT_S s_stMainXport{};
LC_TAKE_FRAME_PF s_pfnTakeFrame = nullptr;

constexpr u32 kFastTimerMs = 50;
constexpr u32 kSlowTimerMs = 1000;
constexpr u32 kTimerFast = 0;
constexpr u32 kTimerSlow = 1;

constexpr const char *kQ922Usage = "q922 usage: \n\tq922 -l link :print link statistics\n\tq922 -a :print statistics "
                                   "of every link\n\tq922 -s :print module statistics\n\tq922 -h :print q922 command "
                                   "help infomation";

} // namespace

void _LC_MainSetTransport(const LC_XPORT_S *xport)
{
    s_stMainXport = xport != nullptr ? *xport : LC_XPORT_S{};
}

void _LC_MainSetFrameReader(LC_TAKE_FRAME_PF reader)
{
    s_pfnTakeFrame = reader;
}

i32 _LC_MainTaskInit(u64 arg)
{
    (void)arg;
    if (_LC_ProcInit(&g_stLcMainCore, &s_stMainXport, g_uiMaxQ922Links, 0, 0) != DF_OK) {
        return DF_ERR;
    }
    i32 ret = DF_StartRelTimer(nullptr, kFastTimerMs, kTimerFast, 0, DF_RELTIMER_LOOP);
    if (ret == DF_OK) {
        ret = DF_StartRelTimer(nullptr, kSlowTimerMs, kTimerSlow, 0, DF_RELTIMER_LOOP);
    }
    if (ret != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "Failed to start timer, ret=%d", ret);
        return DF_ERR;
    }
    (void)DF_RegDbgCallBack(DF_TID_LCMAIN, "q922", __LC_Q922Softdbg);
    return DF_OK;
}

void _LC_MainTask(DF_MSG_HEAD_S *head, void *body)
{
    if (head == nullptr || body == nullptr) {
        return;
    }
    if (head->SenderTid == DF_TID_TIMER) {
        TM_EXPIRE_MSG_S expiry{};
        std::memcpy(&expiry, body, sizeof(expiry));
        if (expiry.uiParam1 == kTimerFast) {
            _LC_ProcFastTimer(&g_stLcMainCore);
        } else if (expiry.uiParam1 == kTimerSlow) {
            _LC_ProcSlowTimer(&g_stLcMainCore);
        }
        return;
    }
    if (head->SenderTid == DF_TID_LCSOCK) {
        LC_FRAME_HDR_S hdr{};
        u32 received = 0;
        const void *src = nullptr;
        if (s_pfnTakeFrame == nullptr || s_pfnTakeFrame(body, &hdr, &received, &src) != DF_OK) {
            return;
        }
        (void)_LC_ProcRecv(&g_stLcMainCore, &hdr, received, body, src);
        return;
    }
    (void)_LC_ProcAppMsg(&g_stLcMainCore, body);
}

i32 __LC_Q922Softdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc < 2) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nq922 parameter is invalid.");
        return DF_ERR;
    }
    if (argc > 3) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is too much.");
        return DF_ERR;
    }
    optind = 0;
    opterr = 0;
    i32 ret = DF_ERR;
    for (int opt = 0; (opt = getopt(static_cast<int>(argc), argv, "l:ash")) != -1;) {
        switch (opt) {
        case 'l': {
            char *end = nullptr;
            const unsigned long no = std::strtoul(optarg, &end, 10);
            if (end == optarg || *end != '\0' || no > 0xFFFF ||
                __LC_PrintLinkStat(&g_stLcMainCore, static_cast<u16>(no)) != DF_OK) {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\nq922 link(%s) is not in use.", optarg);
                return DF_ERR;
            }
            ret = DF_OK;
            break;
        }
        case 'a':
            for (u32 i = 1; i < g_stLcMainCore.uiMaxLinks; ++i) {
                (void)__LC_PrintLinkStat(&g_stLcMainCore, static_cast<u16>(i));
            }
            ret = DF_OK;
            break;
        case 's':
            __LC_PrintModStat(&g_stLcMainCore);
            ret = DF_OK;
            break;
        case 'h':
            DF_LOG(DF_LOG_NOTICE, "%s", kQ922Usage);
            ret = DF_OK;
            break;
        default:
            DF_LOG(DF_LOG_WARN, "Command ERROR.\nq922 parameter is invalid, -l or -a or -s or -h");
            return DF_ERR;
        }
    }
    if (ret != DF_OK) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nq922 parameter is invalid, -l or -a or -s or -h");
    }
    return ret;
}
