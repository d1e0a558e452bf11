#include "arb_fuzz_bodies.h"

#include <semaphore.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "arb_agent_mgmt_wire.h"
#include "arb_agent_wire.h"
#include "../arb_msg_model.h"
#include "arb_user_bridge.h"
#include "arb_user_bridge_msg.h"
#include "arb_user_comm.h"
#include "arb_user_omm_adapter.h"
#include "arb_user_quorum.h"
#include "msg_agent.h"
#include "msg_internal.h"

namespace arbfuzz {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr u32 kLinkId = 0x00030007;
// A stream ends long before this; the bound only keeps every loop finite.
constexpr u32 kMaxMessages = 4096;
constexpr u32 kAlwaysFits = 64 * 1024;

void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

u32 Load32(const u8 *p)
{
    return arbmodel::Load32(p);
}

u64 LoadLe(const u8 *p, size_t width)
{
    u64 v = 0;
    for (size_t i = 0; i < width; ++i) {
        v |= u64{p[i]} << (8 * i);
    }
    return v;
}

void StoreLe(u8 *p, u64 v, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        p[i] = static_cast<u8>(v >> (8 * i));
    }
}

// What the framing callback answered through allocDone.
struct Answer {
    u32 calls = 0;
    u8 *buf = nullptr;
    i32 len = 0;
};

void Capture(void *ctx, u8 *buf, i32 len)
{
    auto *answer = static_cast<Answer *>(ctx);
    ++answer->calls;
    answer->buf = buf;
    answer->len = len;
}

// Reads the body the way the kit does: as many bytes as the stream still has, at most len.
bool ReadBody(u8 *room, i32 len, const u8 *&at, const u8 *end)
{
    if (len <= 0) {
        return true;
    }
    const size_t want = static_cast<size_t>(len);
    const size_t have = std::min<size_t>(want, static_cast<size_t>(end - at));
    std::memcpy(room, at, have);
    at += have;
    return have == want;
}

ArbUserContext *TakeQueued()
{
    ArbUserContext *context = getThreadTask(&g_arbBridgeTaskThread);
    if (context != nullptr) {
        (void)sem_trywait(&g_arbBridgeTaskThread.semaphore);
    }
    return context;
}

constexpr size_t kObjHeadLen = 24;

u32 g_certEvents = 0;
u32 g_lastCertEvent = 0;

void CountCertEvent(u32 event)
{
    ++g_certEvents;
    g_lastCertEvent = event;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Rounds

void PrepareRounds()
{
    initTaskThread(&g_arbBridgeTaskThread, "ARB_FUZZ_BRIDGE", nullptr);
    arbOmmSetCertEventSink(CountCertEvent);
}

void FinishRounds()
{
    for (ArbUserContext *c = TakeQueued(); c != nullptr; c = TakeQueued()) {
        releaseArbContext(c);
    }
    (void)sem_destroy(&g_arbBridgeTaskThread.semaphore);
    g_arbBridgeTaskThread.name = nullptr;
    arbOmmSetCertEventSink(nullptr);
}

void RunBridgeStream(const std::uint8_t *data, std::size_t size)
{
    const u8 *at = data;
    const u8 *const end = data + size;
    for (u32 n = 0; n < kMaxMessages && static_cast<size_t>(end - at) >= ARB_BRIDGE_HDR_LEN; ++n) {
        // The kit's header buffer is larger than any header.
        u8 header[TCP_LINK_HDR_MAX] = {};
        std::memcpy(header, at, ARB_BRIDGE_HDR_LEN);
        const u8 *const received = at;
        at += ARB_BRIDGE_HDR_LEN;
        Answer answer;
        bridgeMsgDataAlloc(kLinkId, header, Capture, &answer);
        Check(answer.calls == 1);
        const u32 magic = Load32(received + 4);
        const u32 dataLen = Load32(received + 8);
        if (answer.buf == nullptr) {
            // Refused: the link closes and nothing after this header is read.
            Check(answer.len == -1);
            // A message of ordinary size always finds room in an otherwise empty pool.
            Check(magic != ARB_BRIDGE_MSG_MAGIC || dataLen > kAlwaysFits);
            Check(magic != ARB_BRIDGE_MAGIC_ALL_ONES);
            return;
        }
        Check(answer.len >= 0);
        u8 *buf = arbMsgBufFromBridgePayload(answer.buf);
        ArbBridgeMsgHdr hdr{};
        std::memcpy(&hdr, buf, sizeof(hdr));
        Check(hdr.magic == ARB_BRIDGE_MSG_MAGIC);
        Check(hdr.dataLen == static_cast<u32>(answer.len));
        // The buffer starts with the header as the framing left it in the kit's buffer.
        Check(std::memcmp(buf, header, ARB_BRIDGE_HDR_LEN) == 0);
        if (magic == ARB_BRIDGE_MAGIC_ALL_ONES) {
            Check(hdr.opCode == ARB_OP_KNOWN_ERROR && hdr.dataLen == ARB_DATA_HDR_LEN && hdr.linkId == kLinkId);
            Check(std::memcmp(buf + 16, received + 16, ARB_BRIDGE_HDR_LEN - 16) == 0);
        } else {
            Check(magic == ARB_BRIDGE_MSG_MAGIC);
            Check(std::memcmp(buf, received, ARB_BRIDGE_HDR_LEN) == 0);
        }
        if (!ReadBody(answer.buf, answer.len, at, end)) {
            // The stream ended inside the body: the kit abandons it to the link's dataReady.
            bridgeMsgDataReady(kLinkId, answer.buf, -1);
            return;
        }
        Check(freeRepMem(buf) == 0);
    }
}

void RunQuorumStream(const std::uint8_t *data, std::size_t size)
{
    const u8 *at = data;
    const u8 *const end = data + size;
    for (u32 n = 0; n < kMaxMessages && static_cast<size_t>(end - at) >= ARB_DATA_HDR_LEN; ++n) {
        u8 header[TCP_LINK_HDR_MAX] = {};
        std::memcpy(header, at, ARB_DATA_HDR_LEN);
        const u8 *const received = at;
        at += ARB_DATA_HDR_LEN;
        ArbDataMsgHdr dataHdr{};
        std::memcpy(&dataHdr, received, sizeof(dataHdr));
        const u32 total = u32{dataHdr.hdrLen} + dataHdr.dataLen;
        const bool acceptable = dataHdr.dataLen <= ARB_DATA_MAX_LEN && total >= ARB_DATA_HDR_LEN;

        Answer answer;
        dataMsgDataAlloc(kLinkId, header, Capture, &answer);
        Check(answer.calls == 1);
        Check((answer.buf != nullptr) == acceptable);
        if (answer.buf == nullptr) {
            Check(answer.len == -1);
            return;
        }
        Check(answer.len >= 0 && static_cast<u32>(answer.len) == total - ARB_DATA_HDR_LEN);
        u8 *buf = arbMsgBufFromDataBody(answer.buf);
        ArbBridgeMsgHdr bridge{};
        std::memcpy(&bridge, buf, sizeof(bridge));
        Check(bridge.opCode == ARB_OP_DATA_FROM_QUORUM && bridge.magic == ARB_BRIDGE_MSG_MAGIC &&
              bridge.dataLen == total && bridge.linkId == kLinkId);
        Check(std::memcmp(buf + ARB_BRIDGE_HDR_LEN, received, ARB_DATA_HDR_LEN) == 0);
        if (!ReadBody(answer.buf, answer.len, at, end)) {
            dataMsgDataReady(kLinkId, answer.buf, -1);
            Check(TakeQueued() == nullptr);
            return;
        }
        const u32 bodyLen = static_cast<u32>(answer.len);

        // The validators over an exact-size copy, so that a read past the body is caught.
        Bytes exact(answer.buf, answer.buf + bodyLen);
        const bool walksItems = dataHdr.op <= ARB_DATA_OP_MAX && dataHdr.op != ARB_DATA_OP_NO_ITEMS;
        const bool valid = walksItems && dataHdr.dataLen > bodyLen
                               ? false
                               : arbmodel::ModelValid(dataHdr.ver, dataHdr.op, dataHdr.hdrLen, dataHdr.dataLen,
                                                      exact.data(), dataHdr.dataLen);
        Check((isArbDataMsgValidInBuf(&dataHdr, exact.data(), bodyLen) == DF_OK) == valid);
        if (dataHdr.dataLen <= bodyLen) {
            Check((isArbDataMsgValid(&dataHdr, reinterpret_cast<const ArbTlvItem *>(exact.data()), dataHdr.dataLen) ==
                   DF_OK) == arbmodel::ModelValid(dataHdr.ver, dataHdr.op, dataHdr.hdrLen, dataHdr.dataLen,
                                                  exact.data(), dataHdr.dataLen));
        }

        // The received message goes to the kernel whole, or not at all.
        dataMsgDataReady(kLinkId, answer.buf, answer.len);
        ArbUserContext *context = TakeQueued();
        Check((context != nullptr) == valid);
        if (context != nullptr) {
            Check(context->reqMsg == buf && context->msgLen == bodyLen + ARB_DATA_BODY_OFFSET &&
                  context->opCode == ARB_OP_DATA_FROM_QUORUM);
            Check(TakeQueued() == nullptr);
            releaseArbContext(context);
        }
    }
}

void RunMgmtDatagram(const std::uint8_t *data, std::size_t size)
{
    // The datagram as the receive thread gets it, in a buffer of exactly its size.
    Bytes dgram(data, data + size);
    MSG_INFO_S info{};
    const MsgFrameVerdict verdict = MsgDecodeFrame(dgram.data(), dgram.size(), MSG_MAX_BODY_SIZE, &info);
    Check((verdict == MSG_FRAME_SHORT) == (size < MSG_FRAME_HEAD_LEN));
    if (verdict == MSG_FRAME_OK) {
        Check(info.bodySize == size - MSG_FRAME_HEAD_LEN);
        u8 head[MSG_FRAME_HEAD_LEN];
        MsgEncodeFrameHead(&info, head);
        Check(std::memcmp(head, data, MSG_FRAME_HEAD_LEN) == 0);
    }

    // A sender's socket name is outside input too.
    char name[108] = {};
    std::memcpy(name, data, std::min(size, sizeof(name) - 1));
    u32 node = 0, pid = 0;
    bool isPrivate = false;
    (void)MsgParseSockName(name, &node, &pid, &isPrivate);

    if (size <= MSG_FRAME_HEAD_LEN) {
        return;
    }
    const u32 bodyLen = static_cast<u32>(std::min<size_t>(size - MSG_FRAME_HEAD_LEN, MSG_MAX_BODY_SIZE));
    Bytes body(data + MSG_FRAME_HEAD_LEN, data + MSG_FRAME_HEAD_LEN + bodyLen);
    MSGOBJ_S *obj = MSGOBJ_DecodeSub(body.data(), bodyLen, ARB_OMM_AGENT_PID, __func__, __LINE__);
    const bool decoded = obj != nullptr;
    if (decoded) {
        // What decodes encodes back to the same bytes, the owner's process id aside.
        u32 encodedLen = 0;
        Check(MSGOBJ_GetObjInfoSub(obj, &encodedLen, nullptr, nullptr, __func__, __LINE__) == MSG_OK);
        Check(encodedLen == bodyLen);
        Bytes again(encodedLen);
        Check(MSGOBJ_EncodeSub(obj, again.data(), encodedLen, __func__, __LINE__) == MSG_OK);
        Check(LoadLe(again.data() + 12, 4) == ARB_OMM_AGENT_PID);
        StoreLe(again.data() + 12, LoadLe(body.data() + 12, 4), 4);
        Check(again == body);
        MSGOBJ_DestroySub(obj, __func__, __LINE__);
    }

    if (verdict != MSG_FRAME_OK || info.msgType != MSG_TYPE_REPORT) {
        return;
    }
    // A report of the management service itself is forwarded to the other nodes, which needs the
    // kernel's answer; the decoding is the same for any sender.
    if (info.sendPid == ARB_OMM_SERVICE_PID) {
        info.sendPid = ARB_OMM_SERVICE_PID + 1;
    }
    const u32 before = g_certEvents;
    reportMsgHandle(body.data(), &info);
    if (g_certEvents != before) {
        Check(g_certEvents == before + 1);
        Check(decoded);
        Check(info.opcode == ARB_OMM_HDR_OPCODE || info.opcode == ARB_OMM_HDR_OPCODE_CIPHER);
        Check(LoadLe(body.data() + kObjHeadLen, 8) == ARB_OMM_OP_CERT_EVENT);
    }
}

} // namespace arbfuzz
