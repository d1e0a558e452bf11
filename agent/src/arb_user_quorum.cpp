#include "arb_user_quorum.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "arb_log_limiter.h"
#include "arb_user_bridge_msg.h"
#include "arb_user_dispatch.h"
#include "arb_user_log.h"
#include "arb_user_quorum_state.h"
#include "bounded_str.h"
#include "lvos.h"

namespace {

enum : u32 {
    EV_CONNECT_NULL = ARB_LOG_EV_QUORUM,
    EV_CONNECT_MSG_NULL,
    EV_SUPPRESSED,
    EV_CREATE_LINK,
    EV_ADD_LINK,
    EV_DISCONNECT_NULL,
    EV_DISCONNECT_MSG_NULL,
    EV_DISCONNECT_REPORT,
    EV_DATA_NULL,
    EV_RECEIVE_FAILED,
    EV_INVALID_MSG,
    EV_CONTEXT_MEM,
    EV_EVENT_NULL,
    EV_EVENT_CONTEXT,
    EV_EVENT_INVALID,
    EV_DATA_REQ_NULL,
    EV_DATA_REQ_MSG_NULL,
    EV_DISCONNECT_ALL_NULL,
    EV_FD_RESERVE,
};

ArbQuorumState s_quorum;

// Descriptors a new quorum link must leave free: the operator's control and debug channels, the
// debug channel's answer file, a bridge re-dial and the log files need their own. Without them a
// kernel that asks for links past the descriptor limit would shut the operator out.
constexpr int kFdReserve = 16;

// Whether kFdReserve descriptors besides the link's own can still be opened: taken and given back
// at once, which costs little beside the link's handshake.
bool DescriptorsToSpare()
{
    int held[kFdReserve + 1];
    int n = 0;
    held[n] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held[n] >= 0) {
        for (++n; n <= kFdReserve; ++n) {
            held[n] = fcntl(held[0], F_DUPFD_CLOEXEC, 0);
            if (held[n] < 0) {
                break;
            }
        }
    }
    const bool enough = n > kFdReserve;
    while (n > 0) {
        (void)close(held[--n]);
    }
    return enough;
}

u64 NowSeconds()
{
    return s_quorum.clock.load()();
}

// A copy of the header: the kernel's bytes sit in a pool buffer at no particular alignment.
ArbBridgeMsgHdr ReadHeader(const ArbUserContext *context)
{
    ArbBridgeMsgHdr hdr{};
    std::memcpy(&hdr, context->reqMsg, sizeof(hdr));
    return hdr;
}

// The kernel's address texts are fixed-size fields with no promise of a terminator: cut them so
// that nothing reads past the field.
void TerminateAddr(TcpLinkAddr *addr)
{
    addr->addr[sizeof(addr->addr) - 1] = '\0';
}

void LogConnect(const TcpLinkAddr &remote, const TcpLinkAddr &local)
{
    if (arbLogLimiterAllowAt(&s_quorum.connectLog, DF_LOG_ERROR, EV_SUPPRESSED, NowSeconds())) {
        ARB_LOG(DF_LOG_INFO, EV_CREATE_LINK,
                "Create tcp link. remote ip: %s, remote port: %u, local ip: %s, local port: %u.", remote.addr,
                static_cast<u32>(remote.port), local.addr, static_cast<u32>(local.port));
    }
}

struct EventMapRow {
    u32 linkEvent;
    u32 opCode;
    bool keepLinkId; // failures carry no link: the kernel matches them by the addresses
};
constexpr EventMapRow kEventMap[] = {
    {TCP_LINK_EVENT_UP, ARB_OP_LINK_UP, true},
    {TCP_LINK_EVENT_DOWN, ARB_OP_LINK_DOWN, true},
    {TCP_LINK_EVENT_CONNECT_FAIL, ARB_OP_LINK_CONNECT_FAIL, false},
    {TCP_LINK_EVENT_TLS_FAIL, ARB_OP_LINK_TLS_FAIL, false},
};

constexpr ArbOpRow kQuorumOps[] = {
    {ARB_OP_DATA_TO_QUORUM, handleArbDataReqMsg},
    {ARB_OP_LINK_CONNECT, handleArbLinkConnect},
    {ARB_OP_LINK_DISCONNECT, handleArbLinkDisconnect},
    {ARB_OP_LINK_DISCONNECT_ALL, handleArbLinkDisconnectAll},
};

const TcpLinkIntf s_dataLinkIntf = {
    .hdrLen = ARB_DATA_HDR_LEN,
    .dataAlloc = dataMsgDataAlloc,
    .dataReady = dataMsgDataReady,
    .linkEvent = dataMsgLinkEvent,
};

} // namespace

u64 arbQuorumWallClock(void)
{
    u64 now = 0;
    (void)LVOS_GetTime(&now);
    return now;
}

ArbQuorumState &arbQuorumState(void)
{
    return s_quorum;
}

i32 quorumModuleInit(void)
{
    return arbRegisterOpHandlers(kQuorumOps);
}

const TcpLinkIntf *getDataLinkIntf(void)
{
    return &s_dataLinkIntf;
}

// ---------------------------------------------------------------------------------------------
// Kernel requests

void handleArbLinkConnect(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_CONNECT_NULL);
    ARB_CHECK_RET_VOID(context->reqMsg != nullptr, "((void *)0) != context->reqMsg", EV_CONNECT_MSG_NULL);
    ArbBridgeMsgHdr hdr = ReadHeader(context);
    TerminateAddr(&hdr.linkInfo.remote);
    TerminateAddr(&hdr.linkInfo.local);
    LogConnect(hdr.linkInfo.remote, hdr.linkInfo.local);
    if (!DescriptorsToSpare()) {
        // Answered like a connect that failed at once, so the kernel can match it to its request.
        ARB_LOG(DF_LOG_ERROR, EV_FD_RESERVE, "Too few free descriptors for a quorum link, %d are kept for the agent.",
                kFdReserve);
        ARB_LOG(DF_LOG_ERROR, EV_ADD_LINK, "Add tcp link failed.");
        (void)arbPostReportToKernel(ARB_OP_LINK_CONNECT_FAIL, ARB_INVALID_LINK_ID, &hdr.linkInfo);
        releaseArbContext(context);
        return;
    }
    if (tcpTlsLinkAddViaIp(&hdr.linkInfo.remote, &hdr.linkInfo.local, getDataLinkIntf()) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_ADD_LINK, "Add tcp link failed.");
    }
    releaseArbContext(context);
}

void handleArbLinkDisconnect(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_DISCONNECT_NULL);
    ARB_CHECK_RET_VOID(context->reqMsg != nullptr, "((void *)0) != context->reqMsg", EV_DISCONNECT_MSG_NULL);
    ArbBridgeMsgHdr hdr = ReadHeader(context);
    TerminateAddr(&hdr.linkInfo.remote);
    TerminateAddr(&hdr.linkInfo.local);
    if (hdr.linkInfo.local.addr[0] == '\0' || isTcpLinkExistPatch(hdr.linkId) != 0) {
        s_quorum.disconnNotFoundCnt = 0;
        tcpLinkDelViaId(hdr.linkId);
        releaseArbContext(context);
        return;
    }
    ++s_quorum.disconnNotFoundCnt;
    if (s_quorum.disconnNotFoundCnt <= 2) {
        tcpLinkDelViaId(hdr.linkId);
        releaseArbContext(context);
        return;
    }
    // The kernel keeps asking to close a link the kit no longer has: it missed the down event,
    // so give it one.
    TcpLinkEvent event{};
    event.event = TCP_LINK_EVENT_DOWN;
    event.info = hdr.linkInfo;
    ARB_LOG(DF_LOG_INFO, EV_DISCONNECT_REPORT,
            "Dlt tcp link. linkId: %u link not exist, try report link down  .local tcp information(%s, %d) remote "
            "tcp information(%s, %d) not_found_count (%d).",
            hdr.linkId, event.info.local.addr, static_cast<i32>(event.info.local.port), event.info.remote.addr,
            static_cast<i32>(event.info.remote.port), static_cast<i32>(s_quorum.disconnNotFoundCnt));
    dataMsgLinkEvent(hdr.linkId, &event);
    releaseArbContext(context);
    s_quorum.disconnNotFoundCnt = 0;
}

void handleArbLinkDisconnectAll(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_DISCONNECT_ALL_NULL);
    tcpTlsLinkDelAll();
    releaseArbContext(context);
}

void handleArbDataReqMsg(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_DATA_REQ_NULL);
    ARB_CHECK_RET_VOID(context->reqMsg != nullptr, "((void *)0) != context->reqMsg", EV_DATA_REQ_MSG_NULL);
    const ArbBridgeMsgHdr hdr = ReadHeader(context);
    const TcpLinkSndEntry entry = {
        .buf = context->reqMsg + ARB_BRIDGE_HDR_LEN,
        .len = context->msgLen - ARB_BRIDGE_HDR_LEN,
        .sendCallback = sendArbBridgeMsgCallbackIntf,
        .sendContext = context,
    };
    tcpLinkSndBuf(hdr.linkId, &entry);
}

// ---------------------------------------------------------------------------------------------
// Quorum link callbacks (kit threads)

void dataMsgDataReady(u32 linkId, u8 *msg, i32 len)
{
    (void)linkId;
    ARB_CHECK_RET_VOID(msg != nullptr, "msg != ((void *)0)", EV_DATA_NULL);
    u8 *buf = arbMsgBufFromDataBody(msg);
    if (len < 0) {
        ARB_LOG(DF_LOG_ERROR, EV_RECEIVE_FAILED, "Receive arb msg data failed.");
        (void)freeRepMem(buf);
        return;
    }
    ArbDataMsgHdr dataHdr{};
    std::memcpy(&dataHdr, buf + ARB_BRIDGE_HDR_LEN, sizeof(dataHdr));
    // The TLV area is checked against what was actually received, not only against the header's
    // own lengths.
    if (isArbDataMsgValidInBuf(&dataHdr, msg, static_cast<u32>(len)) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_INVALID_MSG, "Invalid msg: opCode %u version: %u", dataHdr.op,
                static_cast<u32>(dataHdr.ver));
        (void)freeRepMem(buf);
        return;
    }
    ArbUserContext *context = allocArbContext();
    if (context == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_CONTEXT_MEM, "Alloc context mem failed.");
        (void)freeRepMem(buf);
        return;
    }
    context->reqMsg = buf;
    context->msgLen = static_cast<u32>(len) + ARB_DATA_BODY_OFFSET;
    context->opCode = ARB_OP_DATA_FROM_QUORUM;
    arbRelayToKernel(context);
}

void dataMsgLinkEvent(u32 linkId, const TcpLinkEvent *event)
{
    ARB_CHECK_RET_VOID(event != nullptr, "event != ((void *)0)", EV_EVENT_NULL);
    const EventMapRow *row = nullptr;
    for (const EventMapRow &r : kEventMap) {
        if (r.linkEvent == event->event) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_EVENT_INVALID, "Invalid link event. linkId: %u, event: %u.", linkId, event->event);
        return;
    }
    if (arbPostReportToKernel(row->opCode, row->keepLinkId ? linkId : ARB_INVALID_LINK_ID, &event->info) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_EVENT_CONTEXT, "Alloc arb event context failed.");
    }
}
