#include "arb_user_bridge_msg.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "arb_log_limiter.h"
#include "arb_user_comm.h"
#include "arb_user_log.h"
#include "byte_cursor.h"

namespace {

enum : u32 {
    EV_BRIDGE_MAGIC = ARB_LOG_EV_BRIDGE_MSG,
    EV_BRIDGE_ALLOC,
    EV_KNOWN_ERROR,
    EV_DATA_LEN,
    EV_DATA_ALLOC,
    EV_HDR_NULL,
    EV_OP_INVALID,
    EV_MSG_NULL,
    EV_ITEM_PAST_END,
    EV_ITEM_INVALID,
    EV_TLV_TOTAL,
    EV_ESN_LEN,
    EV_COUNT,
    EV_REQ_LIST_COUNT,
    EV_REQ_LIST_LEN,
    EV_CPS_SN_LEN,
    EV_VER_LIST_COUNT,
    EV_VER_LIST_LEN,
    EV_UNKNOWN_LEN,
    EV_AREA_PAST_BODY,
    EV_BRIDGE_SINK,
    EV_BRIDGE_SINK_SUPPRESSED,
};

// Room for the largest message the kernel sends towards a quorum server (a 64 KiB header and a
// 1 KiB area); a larger body that finds pool 0 full is refused, and the link closes, as before.
constexpr u32 kSinkLen = 64 * 1024 + 1024;
alignas(8) u8 s_bridgeSink[kSinkLen];
// One body at a time: a second bridge link (a re-dial beside a slow one) that finds pool 0 full
// while the sink is taken is refused.
std::atomic<bool> s_bridgeSinkBusy{false};
// A flood drops messages by the thousand: two records at once, then one every 10 seconds, so that
// the log ring keeps room for everything else (the debug channel's answers go through it). Used
// only by whoever holds the sink.
RateLimiter s_bridgeSinkLog{20, 10};

void Refuse(TcpLinkAllocDoneFn allocDone, void *allocCtx)
{
    allocDone(allocCtx, nullptr, -1);
}

// A zeroed pool-0 buffer of len bytes, or null.
u8 *AllocMsgBuf(u32 len)
{
    auto *buf = static_cast<u8 *>(allocRepMem(ARB_MEM_ID_SHARED, len));
    if (buf != nullptr) {
        std::memset(buf, 0, len);
    }
    return buf;
}

u32 ReqListRequiredLen(u32 ver, u32 count, u32 op)
{
    if (op == ARB_DATA_OP_FIXED_REQ_LIST) {
        return ARB_TLV_REQ_LIST_FIXED_LEN;
    }
    // Senders of versions 1 and 2 wrote a shorter list header.
    const u32 head = (ver == 1 || ver == 2) ? 4 : 8;
    return count * ARB_TLV_REQ_LIST_ENTRY_LEN + head;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Framing

bool isKnowAbmalDateProc(u32 linkId, ArbBridgeMsgHdr *hdr)
{
    if (hdr == nullptr || hdr->magic != ARB_BRIDGE_MAGIC_ALL_ONES) {
        return false;
    }
    ARB_LOG(DF_LOG_WARN, EV_KNOWN_ERROR, "Arb user bridge get a known error message( magic 0xff--) ");
    hdr->opCode = ARB_OP_KNOWN_ERROR;
    hdr->magic = ARB_BRIDGE_MSG_MAGIC;
    hdr->dataLen = ARB_DATA_HDR_LEN;
    hdr->linkId = linkId;
    return true;
}

void bridgeMsgDataAlloc(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx)
{
    if (allocDone == nullptr) {
        return;
    }
    if (header == nullptr) {
        Refuse(allocDone, allocCtx);
        return;
    }
    ArbBridgeMsgHdr hdr{};
    std::memcpy(&hdr, header, sizeof(hdr));
    if (hdr.magic != ARB_BRIDGE_MSG_MAGIC) {
        if (!isKnowAbmalDateProc(linkId, &hdr)) {
            ARB_LOG(DF_LOG_ERROR, EV_BRIDGE_MAGIC, "Arb bridge message magic is invalid. magic: %u.", hdr.magic);
            Refuse(allocDone, allocCtx);
            return;
        }
        std::memcpy(header, &hdr, sizeof(hdr));
    }
    // The body length travels to the kit as an i32 and the whole buffer is sized in a u32; a
    // dataLen beyond either would wrap into a buffer smaller than the bytes read into it.
    const u64 msgLen = u64{ARB_BRIDGE_HDR_LEN} + hdr.dataLen;
    u8 *buf = nullptr;
    if (hdr.dataLen <= static_cast<u32>(INT32_MAX) - ARB_BRIDGE_HDR_LEN) {
        buf = AllocMsgBuf(static_cast<u32>(msgLen));
    }
    if (buf == nullptr) {
        if (hdr.dataLen > kSinkLen || s_bridgeSinkBusy.exchange(true, std::memory_order_acquire)) {
            ARB_LOG(DF_LOG_ERROR, EV_BRIDGE_ALLOC, "Alloc arb msg data buffer failed. msgLen: %u.",
                    static_cast<u32>(std::min<u64>(msgLen, UINT32_MAX)));
            Refuse(allocDone, allocCtx);
            return;
        }
        if (arbLogLimiterAllow(&s_bridgeSinkLog, DF_LOG_ERROR, EV_BRIDGE_SINK_SUPPRESSED)) {
            ARB_LOG(DF_LOG_ERROR, EV_BRIDGE_ALLOC, "Alloc arb msg data buffer failed. msgLen: %u.",
                    static_cast<u32>(msgLen));
            ARB_LOG(DF_LOG_ERROR, EV_BRIDGE_SINK,
                    "Arb bridge message dropped, pool 0 is full. opCode: %u, msgLen: %u.", hdr.opCode,
                    static_cast<u32>(msgLen));
        }
        allocDone(allocCtx, s_bridgeSink, static_cast<i32>(hdr.dataLen));
        return;
    }
    std::memcpy(buf, &hdr, sizeof(hdr));
    allocDone(allocCtx, buf + ARB_BRIDGE_HDR_LEN, static_cast<i32>(hdr.dataLen));
}

bool arbBridgeSinkRelease(const u8 *payload)
{
    if (payload != s_bridgeSink) {
        return false;
    }
    s_bridgeSinkBusy.store(false, std::memory_order_release);
    return true;
}

void dataMsgDataAlloc(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx)
{
    if (allocDone == nullptr) {
        return;
    }
    if (header == nullptr) {
        Refuse(allocDone, allocCtx);
        return;
    }
    ArbDataMsgHdr hdr{};
    std::memcpy(&hdr, header, sizeof(hdr));
    if (hdr.dataLen > ARB_DATA_MAX_LEN) {
        ARB_LOG(DF_LOG_ERROR, EV_DATA_LEN, "Invalid Msg MsgLen: %u opCode: %u.", hdr.dataLen, hdr.op);
        Refuse(allocDone, allocCtx);
        return;
    }
    const u32 total = u32{hdr.hdrLen} + hdr.dataLen;
    // A message shorter than its own header has no body to read; asking the kit for a negative
    // length would leave it refusing a buffer it never hands back.
    if (total < ARB_DATA_HDR_LEN) {
        ARB_LOG(DF_LOG_ERROR, EV_DATA_LEN, "Invalid Msg MsgLen: %u opCode: %u.", total, hdr.op);
        Refuse(allocDone, allocCtx);
        return;
    }
    const u32 bufLen = ARB_BRIDGE_HDR_LEN + total;
    u8 *buf = AllocMsgBuf(bufLen);
    if (buf == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_DATA_ALLOC, "Alloc arb msg data buffer failed. MsgLen: %u.", bufLen);
        Refuse(allocDone, allocCtx);
        return;
    }
    ArbBridgeMsgHdr bridge{};
    bridge.opCode = ARB_OP_DATA_FROM_QUORUM;
    bridge.magic = ARB_BRIDGE_MSG_MAGIC;
    bridge.dataLen = total;
    bridge.linkId = linkId;
    std::memcpy(buf, &bridge, sizeof(bridge));
    std::memcpy(buf + ARB_BRIDGE_HDR_LEN, header, ARB_DATA_HDR_LEN);
    allocDone(allocCtx, buf + ARB_DATA_BODY_OFFSET, static_cast<i32>(total - ARB_DATA_HDR_LEN));
}

// ---------------------------------------------------------------------------------------------
// Validation

i32 isTlvItemValid(u32 ver, const ArbTlvItem *item, u32 op)
{
    if (item == nullptr) {
        return DF_ERR;
    }
    u32 tlvType = 0;
    u32 tlvLen = 0;
    ByteCursor fixed(reinterpret_cast<const u8 *>(item), ARB_TLV_HDR_LEN);
    (void)fixed.Read(&tlvType);
    (void)fixed.Read(&tlvLen);
    // The caller vouches for tlvLen value bytes; a list's count is read only when they hold it.
    ByteCursor value(reinterpret_cast<const u8 *>(item) + ARB_TLV_HDR_LEN, tlvLen);
    u32 count = 0;
    switch (tlvType) {
    case ARB_TLV_ARRAY_ESN:
        if (tlvLen != ARB_TLV_ARRAY_ESN_LEN) {
            ARB_LOG(DF_LOG_ERROR, EV_ESN_LEN, "Invalid Tlv ArrayEsn:len(%u) realSpaceLen(%u).", tlvLen,
                    ARB_TLV_ARRAY_ESN_LEN);
            return DF_ERR;
        }
        return DF_OK;
    case ARB_TLV_REQ_LIST: {
        (void)value.Read(&count);
        if (count > ARB_TLV_REQ_LIST_MAX_COUNT) {
            ARB_LOG(DF_LOG_ERROR, EV_COUNT, "Invalid count(%u).", count);
            return DF_ERR;
        }
        ARB_LOG(DF_LOG_DEBUG, EV_REQ_LIST_COUNT, " ReqList:count(%u) ", count);
        const u32 required = ReqListRequiredLen(ver, count, op);
        if (tlvLen != required) {
            ARB_LOG(DF_LOG_ERROR, EV_REQ_LIST_LEN, "Invalid Tlv ReqList:count(%u) len(%u) realSpaceLen(%u).", count,
                    tlvLen, required);
            return DF_ERR;
        }
        return DF_OK;
    }
    case ARB_TLV_CPS_SN:
        if (tlvLen != ARB_TLV_CPS_SN_LEN) {
            ARB_LOG(DF_LOG_ERROR, EV_CPS_SN_LEN, "Invalid Tlv CpsSn:len(%u) realSpaceLen(%u).", tlvLen,
                    ARB_TLV_CPS_SN_LEN);
            return DF_ERR;
        }
        return DF_OK;
    case ARB_TLV_VER_LIST: {
        (void)value.Read(&count);
        if (count > ARB_TLV_VER_LIST_MAX_COUNT) {
            ARB_LOG(DF_LOG_ERROR, EV_COUNT, "Invalid count(%u).", count);
            return DF_ERR;
        }
        ARB_LOG(DF_LOG_DEBUG, EV_VER_LIST_COUNT, " VerList:count(%u) ", count);
        const u32 required = count * ARB_TLV_VER_LIST_ENTRY_LEN + 4;
        if (tlvLen != required) {
            ARB_LOG(DF_LOG_ERROR, EV_VER_LIST_LEN, "Invalid Tlv VerList:count(%u) len(%u) realSpaceLen(%u).", count,
                    tlvLen, required);
            return DF_ERR;
        }
        return DF_OK;
    }
    default:
        if (tlvLen > ARB_TLV_UNKNOWN_MAX_LEN) {
            ARB_LOG(DF_LOG_ERROR, EV_UNKNOWN_LEN, "Unknow Tlv :len(%u) limit(%u).", tlvLen, ARB_TLV_UNKNOWN_MAX_LEN);
            return DF_ERR;
        }
        return DF_OK;
    }
}

i32 isArbDataMsgValid(const ArbDataMsgHdr *hdrIn, const ArbTlvItem *tlvs, u32 msgLen)
{
    if (hdrIn == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_HDR_NULL, "hdr is NULL.");
        return DF_ERR;
    }
    ArbDataMsgHdr hdr{};
    std::memcpy(&hdr, hdrIn, sizeof(hdr));
    if (hdr.op > ARB_DATA_OP_MAX) {
        ARB_LOG(DF_LOG_ERROR, EV_OP_INVALID, "Invalid opCode.");
        return DF_ERR;
    }
    if (hdr.op == ARB_DATA_OP_NO_ITEMS) {
        return hdr.hdrLen == ARB_DATA_HDR_LEN && hdr.dataLen == 0 ? DF_OK : DF_ERR;
    }
    if (tlvs == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_MSG_NULL, "Msg is NULL.");
        return DF_ERR;
    }
    const auto *area = reinterpret_cast<const u8 *>(tlvs);
    // Sums run in 64 bits: an item length near 2^32 cannot wrap the running total back inside the
    // area. Every pass moves at least 8 bytes further, so the walk ends within msgLen / 8 + 1 items.
    u64 total = 0;
    for (;;) {
        ByteCursor item(area + total, static_cast<size_t>(msgLen - total));
        ArbTlvItem fixed{};
        if (!item.Read(&fixed)) {
            fixed = ArbTlvItem{}; // a header cut by the end of the area is never read
        }
        const u64 next = total + ARB_TLV_HDR_LEN + fixed.tlvLen;
        if (next > msgLen) {
            ARB_LOG(DF_LOG_ERROR, EV_ITEM_PAST_END,
                    "Invalid msg ver: %u, cmdType: %u, op: %u, hdrLen: %u, msgSn: %u, result: %u, dataLen: %u, "
                    "tlvLen: %u, tlvType: %u",
                    static_cast<u32>(hdr.ver), static_cast<u32>(hdr.cmdType), hdr.op, static_cast<u32>(hdr.hdrLen),
                    hdr.msgSn, hdr.result, hdr.dataLen, fixed.tlvLen, fixed.tlvType);
            return DF_ERR;
        }
        if (isTlvItemValid(hdr.ver, reinterpret_cast<const ArbTlvItem *>(area + total), hdr.op) != DF_OK) {
            ARB_LOG(DF_LOG_ERROR, EV_ITEM_INVALID, "Invalid Tlv msg: type(%u), len(%u) msgLen(%u), msgSn(%u).",
                    fixed.tlvType, fixed.tlvLen, msgLen, hdr.msgSn);
            return DF_ERR;
        }
        if (next == msgLen) {
            return DF_OK;
        }
        total = next;
    }
}

i32 isArbDataMsgValidInBuf(const ArbDataMsgHdr *hdrIn, const u8 *body, u32 bodyLen)
{
    if (hdrIn == nullptr) {
        return isArbDataMsgValid(nullptr, nullptr, 0);
    }
    ArbDataMsgHdr hdr{};
    std::memcpy(&hdr, hdrIn, sizeof(hdr));
    const bool walksItems = hdr.op <= ARB_DATA_OP_MAX && hdr.op != ARB_DATA_OP_NO_ITEMS && body != nullptr;
    if (walksItems && hdr.dataLen > bodyLen) {
        ARB_LOG(DF_LOG_ERROR, EV_AREA_PAST_BODY, "Invalid msg:msgLen(%u), received(%u).", hdr.dataLen, bodyLen);
        return DF_ERR;
    }
    return isArbDataMsgValid(hdrIn, reinterpret_cast<const ArbTlvItem *>(body), hdr.dataLen);
}
