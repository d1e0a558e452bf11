/*
 * Splits messages into link frames on the send side and rebuilds them on the receive side. On
 * send, __LC_FillMsg turns one queued message unit into window entries: one whole frame, several
 * fragments described by the opaque records of the message's consecutive units, or no entry at all
 * when the message is copied behind the data of the previous whole frame (the candidate carried in
 * LC_PACK_S between calls). On receive, __LC_SARProc dispatches by SAR type: whole and packed
 * frames are delivered at once, while a first fragment opens the link's reassembly window (stSar),
 * which later fragments fill until the message can be copied out. Every outgoing frame or packed
 * sub-message takes the next id from the link's puiMsgId counter, and fragments are matched on it.
 * __LC_ClrSARWinTout drops a reassembly whose deadline has passed.
 */
#include "q922/df_q922_seg.h"

#include <cstring>

#include "log/df_log.h"
#include "msg/df_msg.h"
#include "softdbg/df_socket.h"

namespace {

bool CrcOn(const LC_CORE_S *core)
{
    // Read on every frame, relaxed, because the options may change while the engine runs; a change
    // affects only frames built afterwards.
    return (core->puiOpt->load(std::memory_order_relaxed) & LC_OPT_CRC) != 0;
}

// LC_SAME_XMIT: deadlines close enough to share a frame.
bool SameXmit(u32 a, u32 b)
{
    // The unsigned differences wrap, so either order counts and so does a tick wrap: a=1000,
    // b=1015 gives b-a=15, within 20, while a-b wraps to a huge value.
    return static_cast<u32>(a - b) <= LC_SAME_XMIT_TICKS || static_cast<u32>(b - a) <= LC_SAME_XMIT_TICKS;
}

// A frame's data: the second piece of the opaque record's gather list.
u8 *DataOf(const LC_MSG_OPAQUE_S &op)
{
    return static_cast<u8 *>(op.astIov[1].iov_base);
}

u32 LenOf(const LC_MSG_OPAQUE_S &op)
{
    return static_cast<u32>(op.astIov[1].iov_len);
}

void SetData(LC_MSG_OPAQUE_S *op, u8 *data, u32 len)
{
    // The first piece always points at the record's own header, so header and data leave as one
    // gather list.
    op->astIov[0].iov_base = &op->stHdr;
    op->astIov[0].iov_len = LC_HDR_LEN;
    op->astIov[1].iov_base = data;
    op->astIov[1].iov_len = len;
}

void WinAppend(LC_LINK_CB_S *lk, u16 unit)
{
    // Frame Va+count goes in slot (Va+count) mod 128: Va=126 with 3 frames queued gives slot 1.
    const u16 slot = static_cast<u16>(lk->usVa + lk->stWin.usCount) % LC_WIN_LEN;
    lk->stWin.ausUnit[slot] = unit;
    ++lk->stWin.usCount;
}

// The frame header of one piece of a message, keeping the application fields already recorded.
void PieceHdr(LC_FRAME_HDR_S *h, u32 msgId, u8 sarType, u16 total, u16 index, u16 piece)
{
    // The kept fields are copied out first because the memset clears them; everything else, flags
    // included, starts at zero.
    const LC_FRAME_HDR_S app = *h;
    std::memset(h, 0, sizeof(*h));
    h->uiMsgId = msgId;
    h->ucSarType = sarType;
    h->usSarTotal = total;
    h->usSarIndex = index;
    h->usPieceLen = piece;
    h->SenderTid = app.SenderTid;
    h->ReceiverNodeId = app.ReceiverNodeId;
    h->ReceiverTid = app.ReceiverTid;
    h->Length = app.Length;
}

// FILL_BIG_MSG: fragment k is described by the opaque record of the message's unit k and points
// into the message; only the last one releases it.
i32 FillBig(LC_CORE_S *core, LC_LINK_CB_S *lk, u16 unit, u8 *msg, u32 room, LC_PACK_S *pack)
{
    const LC_MSG_OPAQUE_S &head = core->pstOpaque[unit];
    const u32 len = head.stHdr.Length;
    // Fragment count is len / LC_MAX_DATA rounded up: len = 2*LC_MAX_DATA+1 gives 3 fragments, the
    // last holding 1 byte.
    const u32 n = (len + LC_MAX_DATA - 1) / LC_MAX_DATA;
    if (n > room) {
        return -1;
    }
    // A unit is never larger than a piece, so the message has a unit for every fragment.
    const u32 units = (core->uiUnitSize + 3 + len) / core->uiUnitSize;
    if (n > LC_SAR_MAX || n > units || unit + n > core->uiUnitNum) {
        return -1;
    }
    // All fragments share one message id, which the receiver's window matches on.
    const u32 msgId = core->puiMsgId[lk->usLocalLink]++;
    // Header and deadline are copied before the loop because its first pass clears the head record
    // itself (unit + 0).
    const LC_FRAME_HDR_S app = head.stHdr;
    const u32 deadline = head.uiDeadline;
    for (u32 k = 0; k < n; ++k) {
        LC_MSG_OPAQUE_S *op = &core->pstOpaque[unit + k];
        const u8 type = k == 0 ? LC_SAR_FIRST : (k + 1 == n ? LC_SAR_LAST : LC_SAR_MIDDLE);
        const u32 piece = k + 1 == n ? len - k * LC_MAX_DATA : LC_MAX_DATA;
        std::memset(op, 0, sizeof(*op));
        op->stHdr = app;
        PieceHdr(&op->stHdr, msgId, type, static_cast<u16>(n), static_cast<u16>(k), static_cast<u16>(piece));
        SetData(op, msg + k * LC_MAX_DATA, piece);
        // Every fragment points into the same message, so only the last one's record frees it once
        // acknowledged.
        op->pFreeMsg = k + 1 == n ? msg : nullptr;
        op->uiDeadline = deadline;
        op->uiCrc = CrcOn(core) ? DF_Crc32c(0, DataOf(*op), piece) : 0;
        WinAppend(lk, static_cast<u16>(unit + k));
    }
    // Fragment data has no spare room, so nothing may be packed behind it.
    pack->pstCand = nullptr;
    return static_cast<i32>(n);
}

// FILL_SMALL_MSG: the message goes behind the candidate's data with a sub-header of its own.
bool TryPack(LC_CORE_S *core, LC_LINK_CB_S *lk, const LC_MSG_OPAQUE_S &op, u8 *msg, LC_PACK_S *pack)
{
    // The candidate starts with usSarTotal 1; packing needs spare room for a sub-header plus the
    // data and deadlines close enough to share a frame.
    LC_MSG_OPAQUE_S *cand = pack->pstCand;
    const u32 len = op.stHdr.Length;
    if (cand == nullptr || cand->stHdr.usSarTotal >= LC_SAR_MAX_PACKED || pack->uiSpare < len + LC_HDR_LEN ||
        !SameXmit(cand->uiDeadline, op.uiDeadline)) {
        return false;
    }
    LC_FRAME_HDR_S sub = op.stHdr;
    const u16 total = static_cast<u16>(cand->stHdr.usSarTotal + 1);
    PieceHdr(&sub, core->puiMsgId[lk->usLocalLink]++, LC_SAR_PACKED_SUB, total, static_cast<u16>(total - 1), static_cast<u16>(len));
    // The sub-header and data go right after the candidate's current data, in the unused room of
    // its message units.
    u8 *at = DataOf(*cand) + LenOf(*cand);
    std::memcpy(at, &sub, LC_HDR_LEN);
    std::memcpy(at + LC_HDR_LEN, msg, len);
    if (CrcOn(core)) {
        // The CRC continues from the candidate's value over the appended bytes instead of being
        // recomputed.
        cand->uiCrc = DF_Crc32c(cand->uiCrc, at, LC_HDR_LEN + len);
    }
    cand->stHdr.ucSarType = LC_SAR_PACKED;
    cand->stHdr.usSarTotal = total;
    SetData(cand, DataOf(*cand), LenOf(*cand) + LC_HDR_LEN + len);
    pack->uiSpare -= LC_HDR_LEN + len;
    (void)DF_FreeMsg(msg);
    return true;
}

// FILL_NORMAL_MSG: one frame; the room behind the data (EXTEND_MSG_SPACE) may take packed
// messages. The message's guard word stays clear of it.
i32 FillNormal(LC_CORE_S *core, LC_LINK_CB_S *lk, u16 unit, u8 *msg, LC_PACK_S *pack)
{
    LC_MSG_OPAQUE_S *op = &core->pstOpaque[unit];
    const u32 len = op->stHdr.Length;
    PieceHdr(&op->stHdr, core->puiMsgId[lk->usLocalLink]++, LC_SAR_WHOLE, 1, 0, static_cast<u16>(len));
    SetData(op, msg, len);
    op->pFreeMsg = msg;
    op->uiCrc = CrcOn(core) ? DF_Crc32c(0, msg, len) : 0;
    // Spare room is the units' bytes past the data and guard word, capped so the frame's data
    // stays within LC_MAX_DATA: 256-byte units and len 100 give room 152, then min(152,
    // LC_MAX_DATA-100).
    const u32 units = (core->uiUnitSize + 3 + len) / core->uiUnitSize;
    const u32 room = units * core->uiUnitSize - len - 4;
    pack->uiSpare = room < LC_MAX_DATA - len ? room : LC_MAX_DATA - len;
    WinAppend(lk, unit);
    // This frame becomes the candidate that later small messages may pack into.
    pack->pstCand = op;
    return 1;
}

void BadFrag(const LC_LINK_CB_S *lk, const LC_FRAME_HDR_S *h, u32 received)
{
    DF_LOG(DF_LOG_INFO, "Link(%d) received a bad frag(recv%d, total%d, seq%d, len%d).", lk->usLocalLink,
           static_cast<i32>(received), h->usSarTotal, h->usSarIndex, h->usPieceLen);
}

void BadLen(const LC_LINK_CB_S *lk, u32 len, u32 received)
{
    DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(len%d, recv%lu).", lk->usLocalLink, static_cast<i32>(len),
           static_cast<unsigned long>(received));
}

// Delivers the received message itself; false leaves it with the caller.
bool DeliverReceived(LC_CORE_S *core, LC_LINK_CB_S *lk, void *msg, const LC_FRAME_HDR_S *h)
{
    DF_MSG_HEAD_S head{lk->usLocalLink, h->SenderTid, 0, h->ReceiverTid, h->Length};
    // On failure the message is not freed, so the caller keeps ownership.
    if (DF_SetMsgHeader(msg, &head) != DF_OK) {
        return false;
    }
    return core->stX.pfnDeliver(core->stX.ctx, msg) == DF_OK;
}

// __LC_SARNoFrag.
i32 SarNoFrag(LC_CORE_S *core, LC_LINK_CB_S *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    // A whole frame ends any reassembly in progress and frees its held fragments.
    __LC_ClearSARWin(core, lk);
    if ((h->ucSarFlags & LC_SAR_FLAG_EXPIRED) != 0) {
        // Expired frames are dropped; returning 0 leaves the message with the caller.
        return 0;
    }
    // The stated length must account for exactly the bytes received.
    if (h->Length == 0 || h->Length + LC_HDR_LEN != received || msg == nullptr) {
        BadLen(lk, h->Length, received);
        return 0;
    }
    if (!DeliverReceived(core, lk, msg, h)) {
        return 0;
    }
    ++lk->auiCounter[LC_LS_SAR_REPORT];
    return 1;
}

// Holds a fragment in the reassembly window; false when it cannot be kept.
bool Hold(LC_CORE_S *core, LC_LINK_CB_S *lk, const LC_FRAME_HDR_S *h, void *msg)
{
    const u16 unit = _MSG_GetMsgUnitNo(msg);
    // Unit 0 marks an empty slot in the reassembly window, so it cannot be held.
    if (unit == 0 || unit >= core->uiUnitNum) {
        return false;
    }
    // The message must outlive this call; if the transport cannot keep it, the fragment is
    // refused.
    if (core->stX.pfnKeep != nullptr && core->stX.pfnKeep(core->stX.ctx, msg) != DF_OK) {
        return false;
    }
    LC_MSG_OPAQUE_S *op = &core->pstOpaque[unit];
    // The unit's opaque record is reused to describe the received fragment, with the message as
    // its data.
    std::memset(op, 0, sizeof(*op));
    op->stHdr = *h;
    SetData(op, static_cast<u8 *>(msg), h->usPieceLen);
    lk->stSar.ausUnit[h->usSarIndex] = unit;
    ++lk->stSar.usHeld;
    return true;
}

// __LC_SARFirstFrag.
i32 SarFirst(LC_CORE_S *core, LC_LINK_CB_S *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    __LC_ClearSARWin(core, lk);
    if ((h->ucSarFlags & LC_SAR_FLAG_EXPIRED) != 0) {
        return 0;
    }
    // A first fragment must fill a maximum-size frame and announce 2 .. LC_SAR_MAX fragments.
    if (received != LC_MAX_FRAME || h->usSarTotal < 2 || h->usSarTotal > LC_SAR_MAX || h->usSarIndex != 0 ||
        h->usPieceLen != LC_MAX_DATA || msg == nullptr) {
        BadFrag(lk, h, received);
        return 0;
    }
    lk->stSar.uiMsgId = h->uiMsgId;
    lk->stSar.usTotal = h->usSarTotal;
    lk->stSar.usHeld = 0;
    // 12000 ticks, 120 s at 10 ms a tick, for the rest to arrive.
    lk->stSar.uiDeadline = __LC_Now(core) + LC_SAR_TIMEOUT_TICKS;
    if (!Hold(core, lk, h, msg)) {
        // A zero total makes later fragments of this message fail the check in SarLatter.
        lk->stSar.usTotal = 0;
        return 0;
    }
    return 1;
}

// __LC_ReportBigMsg: every fragment is held; their lengths were checked when they came.
void ReportBig(LC_CORE_S *core, LC_LINK_CB_S *lk)
{
    const LC_SAR_WIN_S &w = lk->stSar;
    const LC_FRAME_HDR_S first = core->pstOpaque[w.ausUnit[0]].stHdr;
    const u32 len = first.Length;
    // The length must need exactly usTotal fragments: a total of 3 accepts lengths above
    // 2*LC_MAX_DATA up to 3*LC_MAX_DATA.
    if (static_cast<u32>(w.usTotal - 1) * LC_MAX_DATA >= len || len > static_cast<u32>(w.usTotal) * LC_MAX_DATA) {
        DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(len%d, frag%d).", lk->usLocalLink, static_cast<i32>(len),
               w.usTotal);
        return;
    }
    u8 *out = static_cast<u8 *>(DF_AllocMsg(len));
    if (out == nullptr) {
        DF_LOG(DF_LOG_INFO, "No free space for msglen(%d).", static_cast<i32>(len));
        return;
    }
    u32 copied = 0;
    for (u16 i = 0; i < w.usTotal; ++i) {
        const LC_MSG_OPAQUE_S &frag = core->pstOpaque[w.ausUnit[i]];
        // Stops before writing past the allocated length; the mismatch is then caught below.
        if (LenOf(frag) > len - copied) {
            break;
        }
        std::memcpy(out + copied, DataOf(frag), LenOf(frag));
        copied += LenOf(frag);
    }
    if (copied != len) {
        DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(len%d, recv%d).", lk->usLocalLink, static_cast<i32>(len),
               static_cast<i32>(copied));
        (void)DF_FreeMsg(out);
        return;
    }
    // The held fragments are freed afterwards by the caller's __LC_ClearSARWin.
    __LC_Deliver(core, lk, out, &first, len);
}

// __LC_SARLatterFrag: middle and last fragments.
i32 SarLatter(LC_CORE_S *core, LC_LINK_CB_S *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    if ((h->ucSarFlags & LC_SAR_FLAG_EXPIRED) != 0) {
        return 0;
    }
    const LC_SAR_WIN_S &w = lk->stSar;
    const u32 total = h->usSarTotal;
    const u32 index = h->usSarIndex;
    const u32 piece = h->usPieceLen;
    const bool middle = h->ucSarType == LC_SAR_MIDDLE;
    // A middle fragment sits at index 1 .. total-2 with a full piece; the last sits at total-1
    // with 1 .. LC_MAX_DATA bytes.
    const bool shapeOk = middle ? (index >= 1 && index + 2 <= total && piece == LC_MAX_DATA)
                                : (index + 1 == total && piece >= 1 && piece <= LC_MAX_DATA);
    if (w.usTotal == 0 || h->uiMsgId != w.uiMsgId || total != w.usTotal || index >= total || !shapeOk ||
        piece + LC_HDR_LEN != received || msg == nullptr) {
        BadFrag(lk, h, received);
        return 0;
    }
    if (w.ausUnit[index] != 0) {
        // A duplicate fragment is ignored and stays with the caller.
        return 0;
    }
    if (!Hold(core, lk, h, msg)) {
        return 0;
    }
    // Once all are held the message is rebuilt and the window cleared, which also frees this
    // fragment; 1 is still right because the engine took it.
    if (lk->stSar.usHeld == lk->stSar.usTotal) {
        ReportBig(core, lk);
        ++lk->auiCounter[LC_LS_SAR_REPORT];
        __LC_ClearSARWin(core, lk);
    }
    return 1;
}

// __LC_SARMotherFrag: up to 8 messages, each after the sub-header that describes it.
i32 SarPacked(LC_CORE_S *core, LC_LINK_CB_S *lk, const LC_FRAME_HDR_S *h, u32 received, void *msg)
{
    __LC_ClearSARWin(core, lk);
    if ((h->ucSarFlags & LC_SAR_FLAG_EXPIRED) != 0) {
        return 0;
    }
    if (h->usSarTotal > LC_SAR_MAX_PACKED) {
        DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(%d frags).", lk->usLocalLink, h->usSarTotal);
        return 0;
    }
    const u8 *data = static_cast<const u8 *>(msg);
    const u32 dataLen = received - LC_HDR_LEN;
    if (data == nullptr && dataLen != 0) {
        return 0;
    }
    u32 off = 0;
    // The first message is described by the frame header itself, whose usPieceLen still holds that
    // message's length; each later one has a sub-header in the data.
    LC_FRAME_HDR_S sub = *h;
    for (u32 i = 0; i < h->usSarTotal; ++i) {
        if (i != 0) {
            // The remaining byte count is compared instead of adding to off, so nothing overflows;
            // off never exceeds dataLen.
            if (LC_HDR_LEN > dataLen - off) {
                BadLen(lk, LC_HDR_LEN, dataLen - off);
                return 0;
            }
            std::memcpy(&sub, data + off, LC_HDR_LEN);
            off += LC_HDR_LEN;
            if (sub.ucSarType != LC_SAR_PACKED_SUB) {
                DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(fragtype %d).", lk->usLocalLink, sub.ucSarType);
                return 0;
            }
        }
        const u32 piece = sub.usPieceLen;
        if (piece > dataLen - off) {
            BadLen(lk, piece, dataLen - off);
            return 0;
        }
        if (piece != sub.Length) {
            DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(len%d, recv%d).", lk->usLocalLink,
                   static_cast<i32>(sub.Length), static_cast<i32>(piece));
            return 0;
        }
        // Each message is copied into a new one; an empty message or failed allocation skips only
        // that message.
        void *out = piece != 0 ? DF_AllocMsg(piece) : nullptr;
        if (out != nullptr) {
            std::memcpy(out, data + off, piece);
            __LC_Deliver(core, lk, out, &sub, piece);
            ++lk->auiCounter[LC_LS_SAR_REPORT];
        }
        off += piece;
    }
    // Always 0: everything was copied out, so the frame stays with the caller.
    return 0;
}

} // namespace

void __LC_Deliver(LC_CORE_S *core, LC_LINK_CB_S *link, void *msg, const LC_FRAME_HDR_S *hdr, u32 length)
{
    // Unlike DeliverReceived, this takes ownership and frees the message if setting its header or
    // delivery fails.
    DF_MSG_HEAD_S head{link->usLocalLink, hdr->SenderTid, 0, hdr->ReceiverTid, length};
    if (DF_SetMsgHeader(msg, &head) != DF_OK || core->stX.pfnDeliver(core->stX.ctx, msg) != DF_OK) {
        (void)DF_FreeMsg(msg);
    }
}

// Returns the window entries added: n for a fragmented message, 1 for a whole frame, 0 when packed
// into the candidate, -1 when it does not fit or the unit is bad.
i32 __LC_FillMsg(LC_CORE_S *core, LC_LINK_CB_S *link, u16 unit, u32 room, LC_PACK_S *pack)
{
    u8 *msg = static_cast<u8 *>(_MSG_GetMsgByUnitNo(unit));
    if (msg == nullptr || unit >= core->uiUnitNum) {
        return -1;
    }
    const LC_MSG_OPAQUE_S &op = core->pstOpaque[unit];
    if (op.stHdr.Length > LC_MAX_DATA) {
        return FillBig(core, link, unit, msg, room, pack);
    }
    // Packing is tried before the room check because it needs no window slot, so a small message
    // can still leave with a full window.
    if (TryPack(core, link, op, msg, pack)) {
        return 0;
    }
    if (room == 0) {
        return -1;
    }
    return FillNormal(core, link, unit, msg, pack);
}

i32 __LC_SARProc(LC_CORE_S *core, LC_LINK_CB_S *link, const LC_FRAME_HDR_S *hdr, u32 received, void *msg)
{
    // Returns 1 when the engine took msg, 0 when the caller still owns it.
    switch (hdr->ucSarType) {
    case LC_SAR_WHOLE:
        return SarNoFrag(core, link, hdr, received, msg);
    case LC_SAR_FIRST:
        return SarFirst(core, link, hdr, received, msg);
    case LC_SAR_MIDDLE:
    case LC_SAR_LAST:
        return SarLatter(core, link, hdr, received, msg);
    case LC_SAR_PACKED:
        return SarPacked(core, link, hdr, received, msg);
    default:
        DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(fragtype %d).", link->usLocalLink, hdr->ucSarType);
        return 0;
    }
}

i32 __LC_ReceiveUI(LC_CORE_S *core, LC_LINK_CB_S *link, const LC_FRAME_HDR_S *hdr, u32 received, void *msg)
{
    // UI frames skip segmentation and leave any reassembly in progress untouched; each must carry
    // one whole message.
    if (hdr->Length == 0 || hdr->Length + LC_HDR_LEN != received || msg == nullptr) {
        BadLen(link, hdr->Length, received);
        return 0;
    }
    ++link->auiCounter[LC_LS_RECV_UI];
    return DeliverReceived(core, link, msg, hdr) ? 1 : 0;
}

void __LC_ClearSARWin(LC_CORE_S *core, LC_LINK_CB_S *link)
{
    // Frees every held fragment and clears its record's data pointer; a zero total means no
    // reassembly is in progress.
    LC_SAR_WIN_S &w = link->stSar;
    for (u16 &unit : w.ausUnit) {
        if (unit != 0) {
            void *frag = _MSG_GetMsgByUnitNo(unit);
            if (frag != nullptr) {
                (void)DF_FreeMsg(frag);
            }
            SetData(&core->pstOpaque[unit], nullptr, 0);
            unit = 0;
        }
    }
    w.uiMsgId = 0;
    w.usTotal = 0;
    w.usHeld = 0;
    w.uiDeadline = 0;
}

void __LC_ClrSARWinTout(LC_CORE_S *core, LC_LINK_CB_S *link)
{
    // The signed difference stays right across a tick wrap: a deadline past 0xFFFFFFFF stays ahead
    // of a clock that has not yet wrapped.
    if (link->stSar.usTotal == 0 || static_cast<i32>(__LC_Now(core) - link->stSar.uiDeadline) < 0) {
        return;
    }
    __LC_ClearSARWin(core, link);
    DF_LOG(DF_LOG_DEBUG, "Link(%d) cleared its SAR window.", link->usLocalLink);
}
