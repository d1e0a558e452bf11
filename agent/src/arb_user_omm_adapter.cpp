#include "arb_user_omm_adapter.h"

#include <atomic>
#include <cstring>

#include "arb_user_log.h"
#include "V3/arb_user_bridge_msg.h"

namespace {

enum : u32 {
    EV_NIDS_CONTEXT_NULL = ARB_LOG_EV_OMM,
    EV_NIDS_MSG_NULL,
    EV_NIDS_INFO,
    EV_MSG_INTF_INIT,
};

std::atomic<u32> g_localNodeId{0};
std::atomic<u32> g_nodesBmp{0};
std::atomic<u32> g_isRegisterOmm{0};
std::atomic<u32> g_isUpdated{0};

} // namespace

u32 arbGetLocalNid(void)
{
    return g_localNodeId.load();
}

void arbSetLocalNid(u32 nid)
{
    g_localNodeId.store(nid);
}

u32 arbGetNodesBmp(void)
{
    return g_nodesBmp.load();
}

void arbSetNodesBmp(u32 bmp)
{
    g_nodesBmp.store(bmp);
}

bool arbGetRegisterStatus(void)
{
    return g_isRegisterOmm.load() != 0;
}

void arbSetRegisterStatus(bool registered)
{
    g_isRegisterOmm.store(registered ? 1 : 0);
}

bool arbGetUpdateStatus(void)
{
    return g_isUpdated.load() != 0;
}

void arbSetUpdateStatus(bool updated)
{
    g_isUpdated.store(updated ? 1 : 0);
}

i32 initMsgIntf(void)
{
    // The management library joins with the certificate work; until then there is nothing to
    // register with.
    return DF_OK;
}

void handleArbNidsMsg(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_NIDS_CONTEXT_NULL);
    ARB_CHECK_RET_VOID(context->reqMsg != nullptr, "((void *)0) != context->reqMsg", EV_NIDS_MSG_NULL);
    ArbBridgeMsgHdr hdr{};
    std::memcpy(&hdr, context->reqMsg, sizeof(hdr));
    ARB_LOG(DF_LOG_INFO, EV_NIDS_INFO, "get node info, localNid(%u), nodesBmp(%u), isReg(%d).", hdr.localNid,
            hdr.nodesBmp, static_cast<i32>(arbGetRegisterStatus()));
    arbSetLocalNid(hdr.localNid);
    arbSetNodesBmp(hdr.nodesBmp);
    if (arbGetRegisterStatus()) {
        arbSetUpdateStatus(true);
    } else {
        if (initMsgIntf() != DF_OK) {
            ARB_LOG(DF_LOG_ERROR, EV_MSG_INTF_INIT, "Msg agent intf init failed.");
        }
        arbSetRegisterStatus(true);
    }
    releaseArbContext(context);
}
