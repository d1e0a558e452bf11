// The main task "LcMain" (task id 9): the process's one link-procedure engine, wired to the
// layer's link table, opaque records, options and counters, to the ports for sending and to the
// framework's messages and timers.
//
//   task 1 (timer)   expiry: parameter 0 the fast timer (50 ms), 1 the slow timer (1 s)
//   task 10 (LcSock) a received frame; its header, length and source in the opaque record
//   anyone else      an application message: ServiceType -1 reliable, -2 UI
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dbgcmd/df_dbgcmd.h"
#include "log/df_log.h"
#include "msg/df_msg.h"
#include "q922/df_q922.h"
#include "q922/df_q922_proc.h"
#include "q922/df_q922_types.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"

namespace {

// Periods of the two looping timers; the fast one drives each link's retransmission countdown,
// which the engine counts in visits of its fast scan rather than in milliseconds.
constexpr u32 kFastTimerMs = 50;
constexpr u32 kSlowTimerMs = 1000;
// Passed as the timer parameter and read back from uiParam1 of the expiry message, to tell the two
// timers apart.
constexpr u32 kTimerFast = 0;
constexpr u32 kTimerSlow = 1;

// Reply sockets for sources that have no link here.
i32 s_iReplyUdp = -1;
// Stays -1 when the packet socket cannot be opened; MainReply then returns DF_ERR for every
// Ethernet source while UDP replies still work.
i32 s_iReplyMac = -1;

u32 MainNow(void *)
{
    return DF_GetTick();
}

// Sends header and data as one frame through the link's port; a frame without data goes as the
// header alone in a single iovec, e.g. a 46-byte control frame.
i32 MainSendFrame(void *, u16 linkNo, const void *hdr, u32 hdrLen, const void *data, u32 dataLen)
{
    iovec iov[2] = {{const_cast<void *>(hdr), hdrLen}, {const_cast<void *>(data), dataLen}};
    return _LC_SendFrame(&g_pstLcLinkCB[linkNo], iov, dataLen != 0 ? 2 : 1) < 0 ? DF_ERR : DF_OK;
}

u16 MainFindLink(void *, const LC_FRAME_HDR_S *, const void *src)
{
    // The engine treats link 0 as no link, so LC_NO_LINK is mapped to 0 and the frame ends up
    // counted as having a bad link number.
    const u16 no = _LC_FindRxLink(static_cast<const LC_MSG_OPAQUE_S *>(src));
    return no == LC_NO_LINK ? 0 : no;
}

i32 MainReply(void *, const void *src, const void *frame, u32 len)
{
    const LC_MSG_OPAQUE_S *op = static_cast<const LC_MSG_OPAQUE_S *>(src);
    // A negative interface index marks a UDP source; its stored port and address are put into the
    // socket address unchanged.
    if (op->iIfIndex < 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = op->unSrc.stUdp.usPort;
        to.sin_addr.s_addr = op->unSrc.stUdp.uiIp;
        return sendto(s_iReplyUdp, frame, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0
                   ? DF_ERR
                   : DF_OK;
    }
    if (s_iReplyMac < 0) {
        return DF_ERR;
    }
    // A packet-socket address built from the source's interface, EtherType and 6-byte MAC, so the
    // reply goes back out where the frame came from.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = op->unSrc.stEthPeer.usEthType;
    to.sll_ifindex = op->iIfIndex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, op->unSrc.stEthPeer.aucMac, 6);
    return sendto(s_iReplyMac, frame, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof(to)) < 0
               ? DF_ERR
               : DF_OK;
}

i32 MainDeliver(void *, void *msg)
{
    return DF_SendMsg(msg) == DF_OK ? DF_OK : DF_ERR;
}

// The engine calls this before queueing a reliable message; a result other than DF_OK makes it
// drop the message instead of queueing it.
i32 MainKeep(void *, void *msg)
{
    return DF_ReserveMsg(msg);
}

void MainLinkFreed(void *, u16 linkNo)
{
    _LC_FreeLinkCB(linkNo);
}

// True when the removed link's peer address now resolves to a different link number; the slow scan
// then sends no DISC for the removed link.
bool MainPeerReused(void *, u16 linkNo)
{
    u16 other = LC_NO_LINK;
    return DF_GetQ922LinkNoByAddr(&other, &g_pstLcLinkCB[linkNo].stPeer) == DF_OK && other != linkNo;
}

i32 OpenReplySockets(void)
{
    s_iReplyUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Bound to loopback with port 0, so the system picks the local port that replies leave from.
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s_iReplyUdp < 0 || bind(s_iReplyUdp, reinterpret_cast<const sockaddr *>(&local), sizeof(local)) != 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to create main control fd(UDP), ret=%d", errno);
        if (s_iReplyUdp >= 0) {
            (void)close(s_iReplyUdp);
            s_iReplyUdp = -1;
        }
        return DF_ERR;
    }
    // A failure here is only logged and initialisation still succeeds.
    s_iReplyMac = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(LC_ETH_REPLY_TYPE));
    if (s_iReplyMac < 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to create main control fd(MAC), ret=%d", errno);
    }
    return DF_OK;
}

} // namespace

i32 _LC_MainTaskInit(u64 arg)
{
    (void)arg;
    // The opaque records must exist before the engine starts, since its configuration points at
    // them and received frames carry their header in them.
    if (_LC_AllocMsgOpaque() != DF_OK || OpenReplySockets() != DF_OK) {
        return DF_ERR;
    }
    // ctx is null; none of the callbacks above reads it.
    const LC_XPORT_S xport{nullptr,        MainNow,  MainSendFrame, MainFindLink,  MainReply,
                           MainDeliver,    MainKeep, MainLinkFreed, MainPeerReused};
    // The layer's own link table and opaque records are handed in, so the engine allocates and
    // frees neither; the option word is shared, so a change to g_uiQ922XmitFlag takes effect on
    // the next frame or message.
    const LC_CORE_CFG_S cfg{_LC_GetMaxLinks(), g_pstLcLinkCB, g_pstLcMsgOpaque, &g_uiQ922XmitFlag, 0, &g_stLcModStat, 0};
    if (_LC_ProcInit(&g_stLcMainCore, &xport, &cfg) != DF_OK) {
        return DF_ERR;
    }
    // Timers start only once the engine is ready, because each expiry runs a scan over its link
    // table.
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
    // Messages are routed by sender task; whether the engine kept a message is not looked at here.
    if (head == nullptr || body == nullptr) {
        return;
    }
    if (head->SenderTid == DF_TID_TIMER) {
        TM_EXPIRE_MSG_S expiry{};
        std::memcpy(&expiry, body, sizeof(expiry));
        // An expiry with any other parameter is ignored.
        if (expiry.uiParam1 == kTimerFast) {
            _LC_ProcFastTimer(&g_stLcMainCore);
        } else if (expiry.uiParam1 == kTimerSlow) {
            _LC_ProcSlowTimer(&g_stLcMainCore);
        }
        return;
    }
    if (head->SenderTid == DF_TID_LCSOCK) {
        // The socket task leaves the received header and length in the opaque record of the
        // message's unit; without a record the frame is dropped.
        const LC_MSG_OPAQUE_S *op = _LC_GetMsgOpaque(body);
        if (op != nullptr) {
            (void)_LC_ProcRecv(&g_stLcMainCore, &op->stHdr, op->uiRecvLen, body, op);
        }
        return;
    }
    (void)_LC_ProcAppMsg(&g_stLcMainCore, body);
}
