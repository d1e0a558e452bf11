// The main task "LcMain" (task id 9) in its simplest form: unacknowledged delivery only. Frames
// from the socket task that belong to a link are delivered as UI; application messages for a
// link, reliable or not, are sent as one UI frame each. Numbered, acknowledged delivery replaces
// this file.
#include <netinet/in.h>

#include <cstring>

#include "log/df_log.h"
#include "msg/df_msg.h"
#include "q922/df_q922_types.h"
#include "taskid/df_taskid.h"

namespace {

void Count(std::atomic<u32> &c)
{
    c.fetch_add(1, std::memory_order_relaxed);
}

void ReceiveFrame(void *body)
{
    const LC_MSG_OPAQUE_S *op = _LC_GetMsgOpaque(body);
    if (op == nullptr) {
        return;
    }
    const u16 link = _LC_FindRxLink(op);
    if (link == 0) {
        Count(g_stLcModStat.DlRecvBadLinkNo);
        return;
    }
    const LC_FRAME_HDR_S &h = op->stHdr;
    if (h.ucType != LC_FRAME_UI) {
        return;
    }
    if (u64{h.Length} + LC_HDR_LEN != op->uiRecvLen || h.Length == 0) {
        DF_LOG(DF_LOG_INFO, "Link(%d) received a bad message(len%d, recv%lu).", link, static_cast<i32>(h.Length),
               static_cast<unsigned long>(op->uiRecvLen));
        return;
    }
    DF_MSG_HEAD_S out{};
    out.ServiceType = link;
    out.SenderTid = h.SenderTid;
    out.ReceiverNodeId = 0;
    out.ReceiverTid = h.ReceiverTid;
    out.Length = h.Length;
    if (DF_SetMsgHeader(body, &out) == DF_OK) {
        (void)DF_SendMsg(body);
    }
}

void SendUI(const DF_MSG_HEAD_S *head, void *body)
{
    const u32 max = _LC_GetMaxLinks();
    if (head->Length == 0 || head->Length > LC_MAX_DATA) {
        Count(g_stLcModStat.DlSendUIBadLen);
        return;
    }
    if (head->ReceiverNodeId >= max) {
        Count(g_stLcModStat.DlSendBadLinkNo);
        return;
    }
    const LC_LINK_CB_S *cb = &g_pstLcLinkCB[head->ReceiverNodeId];
    if (cb->uiMarker != LC_CB_USED) {
        Count(g_stLcModStat.DlSendLinkInactive);
        return;
    }
    LC_FRAME_HDR_S h{};
    h.usSndLink = cb->usLocalLink;
    h.usRcvLink = cb->usPeerLink;
    h.ucType = LC_FRAME_UI;
    h.usSndEthType = cb->usLocalEthType;
    h.usRcvEthType = cb->stPeer.ucType == DF_Q922_ADDR_ETH_PEER ? ntohs(cb->stPeer.unVal.stEthPeer.usEthType) : 0;
    h.usSarTotal = 1;
    h.usPieceLen = static_cast<u16>(head->Length);
    h.SenderTid = head->SenderTid;
    h.ReceiverNodeId = head->ReceiverNodeId;
    h.ReceiverTid = head->ReceiverTid;
    h.Length = head->Length;
    const iovec iov[2] = {{&h, sizeof(h)}, {body, head->Length}};
    (void)_LC_SendFrame(cb, iov, 2);
}

} // namespace

i32 _LC_MainTaskInit(u64)
{
    return _LC_AllocMsgOpaque();
}

void _LC_MainTask(DF_MSG_HEAD_S *head, void *body)
{
    if (head == nullptr || body == nullptr) {
        return;
    }
    if (head->SenderTid == DF_TID_LCSOCK) {
        ReceiveFrame(body);
        return;
    }
    if (head->ServiceType == LC_SERVICE_RELIABLE || head->ServiceType == LC_SERVICE_UNACKED) {
        SendUI(head, body);
    }
}
