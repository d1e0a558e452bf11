/*
 * A bare bridge sub-module: its start does nothing, initTcpLink creates a link master of 65 links
 * with the agent's peer check and starts it, and the bridge callbacks give each received buffer
 * back to the pool and ignore link events.
 */
#include "V3/arb_user_bridge.h"

#include "arb_user_certificate.h"
#include "arb_user_comm.h"
#include "arb_user_log.h"
#include "V3/arb_user_bridge_msg.h"

namespace {

enum : u32 {
    EV_MASTER_CREATE = ARB_LOG_EV_BRIDGE,
    EV_MASTER_RUN,
};

constexpr u32 kLinkPoolCapacity = 65;

} // namespace

i32 bridgeModuleInit(void)
{
    return DF_OK;
}

i32 initTcpLink(void)
{
    // Copies the kit's default master callbacks and replaces only the peer check; creation must
    // succeed before run is tried.
    TcpLinkMasterIntf intf = *getTcpLinkMasterIntf();
    intf.crlCheck = arbCliCrlCheck;
    if (tcpLinkMasterCreate(kLinkPoolCapacity, &intf) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_MASTER_CREATE, "Tcp link master create failed.");
        return DF_ERR;
    }
    if (tcpLinkMasterRun() != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_MASTER_RUN, "Tcp link master run failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void bridgeMsgDataReady(u32 linkId, u8 *payload, i32 len)
{
    (void)linkId;
    (void)len;
    // Nothing consumes kernel requests yet; the buffer is still ours to give back.
    if (payload != nullptr) {
        (void)freeRepMem(arbMsgBufFromBridgePayload(payload));
    }
}

void bridgeMsgLinkEvent(u32 linkId, const TcpLinkEvent *event)
{
    (void)linkId;
    (void)event;
}
