/*
 * This code is the agent's link to the management plane. A bridge node-id message stores the local
 * node id and node bitmap in the shared s_omm. The first such message registers the agent with the
 * management library, and later ones raise the update flag that a waiting forwarder polls. The
 * library then hands incoming messages to msgHandler, which decodes certificate event reports,
 * keeps any cipher map, forwards reports from the management service to each other node's agent
 * and passes the event to the certificate sink. Outgoing requests are built with NewRequest,
 * encoded by EncodeToMsg and sent by sendSyncMsg; getCertificateInfo turns the decoded answer into
 * paths under the conf folder, a password and a cipher list.
 */
#include "arb_user_omm_adapter.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "arb_agent_wire.h"
#include "arb_log_limiter.h"
#include "arb_user_dispatch.h"
#include "arb_user_conf_root.h"
#include "arb_user_log.h"
#include "arb_user_omm_adapter_state.h"
#include "bounded_str.h"
#include "lvos.h"
#include "omm_agent.h"

// Appends the caller's function name and line to a library call, so ARB_MSGOBJ(MSGOBJ_CreateSub,
// 1, T, P) becomes MSGOBJ_CreateSub(1, T, P, __func__, __LINE__).
#define ARB_MSGOBJ(call, ...) call(__VA_ARGS__, __func__, __LINE__)

namespace {

// Log event ids run consecutively from ARB_LOG_EV_OMM, so inserting an entry in the middle
// renumbers every entry after it.
enum : u32 {
    EV_NIDS_CONTEXT_NULL = ARB_LOG_EV_OMM,
    EV_NIDS_MSG_NULL,
    EV_NIDS_INFO,
    EV_MSG_INTF_INIT,
    EV_REG_SYS,
    EV_REG_CFG,
    EV_CLIENT_INIT,
    EV_REG_PID,
    EV_MSG_NULL,
    EV_PROBE,
    EV_MSG_INFO,
    EV_MSG_TYPE,
    EV_MSG_OPCODE,
    EV_DECODE,
    EV_RECORD_OPCODE,
    EV_REPORT_PARAM,
    EV_CIPHER_MAP,
    EV_CERT_EVENT,
    EV_NIDS_TIMEOUT,
    EV_PEER_OBJ,
    EV_PEER_SEND,
    EV_NIDS_START,
    EV_NIDS_EVENT,
    EV_NIDS_ALLOC,
    EV_NIDS_UPDATED,
    EV_SYNC_MSG,
    EV_CERT_INFO,
    EV_CERT_INFO_OBJ,
    EV_CERT_INFO_SEND,
    EV_CERT_NAME,
    EV_DEL_CERT,
    EV_CIPHER_LIST,
    EV_SUPPRESSED,
    EV_NO_SINK,
};

// Module state shared by the bridge task thread, the library thread and the certificate thread;
// arbOmmState returns it by reference.
ArbOmmState s_omm;

// This module handles only the node-id operation; ommModuleInit registers the table with the
// dispatcher.
constexpr ArbOpRow kOmmOps[] = {
    {ARB_OP_NIDS, handleArbNidsMsg},
};

// Passed by address to Msg_RegisterCfgFunc in initMsgIntf, together with kMsgCfgSize.
constexpr MSG_CFG_S kMsgCfg = {5005, 1, {128, 128, 128, 128}};
constexpr u32 kMsgCfgSize = 2048;

// Objects are destroyed through the library on every return path; callers use reset() to destroy
// them early, before logging or blocking work.
struct ObjDeleter {
    void operator()(MSGOBJ_S *obj) const { MSGOBJ_DestroySub(obj, __func__, __LINE__); }
};
using ObjPtr = std::unique_ptr<MSGOBJ_S, ObjDeleter>;

// A message of this library that the caller still owns (an answer); freed unless handed on.
struct MsgDeleter {
    void operator()(void *msg) const { (void)MSG_FreeMsg(msg); }
};
using MsgPtr = std::unique_ptr<void, MsgDeleter>;

// Header of a message the agent sends: the value 10 is how long a request waits for its answer.
MSG_INFO_S MakeInfo(u32 bodySize, u16 msgType, u16 dstPid)
{
    // Value-initialized first, then filled with the library's defaults, and only then are the
    // agent's fields written over them.
    MSG_INFO_S info{};
    MSG_InitMsgInfo(&info);
    info.sendPid = static_cast<u16>(ARB_OMM_AGENT_PID);
    info.dstPid = dstPid;
    info.bodySize = bodySize;
    info.msgType = msgType;
    info.opcode = ARB_OMM_HDR_OPCODE;
    info.waitSec = ARB_OMM_MSG_WAIT_SEC;
    return info;
}

// A request object: record 0 with opcode and unsigned items. Null when the library refused.
ObjPtr NewRequest(u64 opcode)
{
    // The object gets one record, and its opcode is set only when creation succeeded. The result
    // of setting it is ignored here; callers check MSGOBJ_GetLastErrorSub before encoding.
    ObjPtr obj(ARB_MSGOBJ(MSGOBJ_CreateSub, 1, ARB_OMM_OBJ_TYPE, ARB_OMM_AGENT_PID));
    if (obj != nullptr) {
        (void)ARB_MSGOBJ(MSGOBJ_SetRecordOpcodeSub, obj.get(), 0, opcode);
    }
    return obj;
}

// The item is written into record 0 as a 4-byte unsigned value, and the result is ignored, just as
// NewRequest ignores it.
void SetU32(MSGOBJ_S *obj, u32 item, u32 value)
{
    (void)ARB_MSGOBJ(MSGOBJ_SetItemUnsignedSub, obj, 0, item, value, sizeof(u32), MSGOBJ_ITEM_UNSIGNED);
}

// The encoded object in a fresh message for PID 640: the message and its body size in *size,
// or null after the record that names the failed step.
void *EncodeToMsg(MSGOBJ_S *obj, u32 *size, bool peerReport)
{
    // The first call writes the encoded length into *size, and that length then sizes the message.
    // peerReport only picks the log event: EV_PEER_OBJ with the library's error code for
    // forwarding, EV_SYNC_MSG for requests.
    if (ARB_MSGOBJ(MSGOBJ_GetObjInfoSub, obj, size, nullptr, nullptr) != MSG_OK) {
        if (peerReport) {
            ARB_LOG(DF_LOG_ERROR, EV_PEER_OBJ, "Get message obj info failed. result: %u.",
                    ARB_MSGOBJ(MSGOBJ_GetLastErrorSub, obj));
        } else {
            ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Get msg obj info failed.");
        }
        return nullptr;
    }
    void *msg = ARB_MSGOBJ(MSG_AllocMsgSub, *size, ARB_OMM_AGENT_PID);
    if (msg == nullptr) {
        if (peerReport) {
            ARB_LOG(DF_LOG_ERROR, EV_PEER_OBJ, "Alloc message failed.");
        } else {
            ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Alloc msg mem failed.");
        }
        return nullptr;
    }
    // On an encode failure the message is freed here, because the caller only receives null and
    // cannot free it.
    const u32 rc = ARB_MSGOBJ(MSGOBJ_EncodeSub, obj, msg, *size);
    if (rc != MSG_OK) {
        (void)MSG_FreeMsg(msg);
        if (peerReport) {
            ARB_LOG(DF_LOG_ERROR, EV_PEER_OBJ, "Encode message failed. result: %u.", rc);
        } else {
            ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Encode msg obj failed.");
        }
        return nullptr;
    }
    return msg;
}

// "<root>/conf/<name>" into out. The management service names files inside that folder: a name
// that could reach outside it (a "/" or ".."), or no name at all, is refused.
bool JoinConfName(char (&out)[TCP_TLS_TEXT_LEN], const char *name, u32 item)
{
    // For example, "key.pem" becomes "<root>/conf/key.pem", while "a/b", "..x" and "" are refused
    // before anything is written to out.
    if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_CERT_NAME, "Cert file name of item %u refused: (%s).", item,
                name == nullptr ? "" : name);
        return false;
    }
    (void)snprintf_s(out, sizeof(out), sizeof(out) - 1, "%s/conf/%s", arbQsdRoot(), name);
    return true;
}

// The key's password lives in the answer object until it is destroyed: wiped first.
void WipeString(char *text)
{
    // Null is tolerated. The length comes from strlen, so wiping stops at the first zero byte.
    if (text != nullptr) {
        OPENSSL_cleanse(text, std::strlen(text));
    }
}

} // namespace

// A reference binding the global name to the state member, so both names reach the same atomic.
std::atomic<u32> &g_arbCipherSuitesMap = s_omm.cipherSuitesMap;

ArbOmmState &arbOmmState(void)
{
    return s_omm;
}

// Both flags are cleared before the handler is registered, so the first node-id message takes the
// registration path in handleArbNidsMsg.
i32 ommModuleInit(void)
{
    arbSetUpdateStatus(false);
    arbSetRegisterStatus(false);
    return arbRegisterOpHandlers(kOmmOps);
}

void arbOmmSetCertEventSink(ArbCertEventSink sink)
{
    // This release store pairs with the acquire load in reportCertificateEvent, so the library
    // thread sees everything the setter did before storing the sink.
    s_omm.certEventSink.store(sink, std::memory_order_release);
}

void arbOmmSetRegisteredSink(ArbOmmRegisteredSink sink)
{
    // Pairs with the acquire load in handleArbNidsMsg on the bridge task thread.
    s_omm.registeredSink.store(sink, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Node information

u32 arbGetLocalNid(void)
{
    // atomic_t holds an i32, and the casts keep the bit pattern, so a value with bit 31 set
    // round-trips unchanged.
    return static_cast<u32>(atomic_read(&s_omm.localNodeId));
}

void arbSetLocalNid(u32 nid)
{
    atomic_set(&s_omm.localNodeId, static_cast<i32>(nid));
}

u32 arbGetNodesBmp(void)
{
    return static_cast<u32>(atomic_read(&s_omm.nodesBmp));
}

void arbSetNodesBmp(u32 bmp)
{
    atomic_set(&s_omm.nodesBmp, static_cast<i32>(bmp));
}

bool arbGetRegisterStatus(void)
{
    return atomic_read(&s_omm.isRegisterOmm) != 0;
}

void arbSetRegisterStatus(bool registered)
{
    atomic_set(&s_omm.isRegisterOmm, registered ? 1 : 0);
}

bool arbGetUpdateStatus(void)
{
    return atomic_read(&s_omm.isUpdated) != 0;
}

void arbSetUpdateStatus(bool updated)
{
    atomic_set(&s_omm.isUpdated, updated ? 1 : 0);
}

// ---------------------------------------------------------------------------------------------
// Registration

i32 initMsgIntf(void)
{
    // The setting gives the whole wait, and it is divided into ARB_NIDS_WAIT_STEPS steps. For
    // example, ARB_NIDS_WAIT_MS=2000 gives 200 ms per step. The default is the current step times
    // the step count, so leaving the setting unset keeps the current step.
    s_omm.nidsWaitStepMs.store(arbReadPeriodSetting(ARB_NIDS_WAIT_ENV, ARB_NIDS_WAIT_STEPS * s_omm.nidsWaitStepMs.load(),
                                                ARB_NIDS_WAIT_STEPS, ARB_NIDS_WAIT_STEPS * ARB_NIDS_WAIT_STEP_MS) /
                           ARB_NIDS_WAIT_STEPS);
    // Every slot is registered even when one fails, so the record covers the whole attempt.
    const i32 sum = OMM_AgentRegSysInfo(OMM_SYS_SLEEP, LVOS_sleep) +
                    OMM_AgentRegSysInfo(OMM_SYS_LOCAL_TIME, LVOS_GetLocalTime) +
                    OMM_AgentRegSysInfo(OMM_SYS_TIME, LVOS_GetTime) +
                    OMM_AgentRegSysInfo(OMM_SYS_LOCAL_NID, arbGetLocalNid) +
                    OMM_AgentRegSysInfo(OMM_SYS_ALLOC, ommMallocIntf) +
                    OMM_AgentRegSysInfo(OMM_SYS_FREE, ommFreeIntf) +
                    OMM_AgentRegSysInfo(OMM_SYS_CREATE_THREAD, ommCreateThreadIntf) +
                    OMM_AgentRegSysInfo(OMM_SYS_LOG, ommLogLinkIntf);
    if (sum != 0) {
        ARB_LOG(DF_LOG_ERROR, EV_REG_SYS, "Register omm agent intface failed.");
        return DF_ERR;
    }
    // Copied into a local because the registration call takes the size by pointer.
    const u32 size = kMsgCfgSize;
    if (Msg_RegisterCfgFunc(&kMsgCfg, &size) != MSG_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_REG_CFG, "Register msg cfg func failed.");
        return DF_ERR;
    }
    // The steps run in this order: system hooks, message config, client init, then the PID
    // handler. msgHandler can only be called after the last step. A failure returns DF_ERR without
    // undoing the earlier steps.
    if (MSG_ClientInit("MSG_CLIENT_ARB") != MSG_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_CLIENT_INIT, "Init msg client failed.");
        return DF_ERR;
    }
    if (MSG_RegisterPID(ARB_OMM_AGENT_PID, msgHandler) != MSG_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_REG_PID, "Msg register failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void handleArbNidsMsg(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_NIDS_CONTEXT_NULL);
    ARB_CHECK_RET_VOID(context->reqMsg != nullptr, "((void *)0) != context->reqMsg", EV_NIDS_MSG_NULL);
    ArbBridgeMsgHdr hdr{};
    // Copied out rather than cast, as ReadHeader does in the quorum module, because the request
    // buffer has no particular alignment.
    std::memcpy(&hdr, context->reqMsg, sizeof(hdr));
    ARB_LOG(DF_LOG_INFO, EV_NIDS_INFO, "get node info, localNid(%u), nodesBmp(%u), isReg(%d).", hdr.localNid,
            hdr.nodesBmp, static_cast<i32>(arbGetRegisterStatus()));
    // The node id and bitmap are stored before the update flag is raised.
    arbSetLocalNid(hdr.localNid);
    arbSetNodesBmp(hdr.nodesBmp);
    // Once the agent is registered, a node-id message answers arbGetNidsFromKernel and raises the
    // flag that arbWaitForNodesInfoUpdate polls. Before registration, the message instead triggers
    // registration and leaves the flag down.
    if (arbGetRegisterStatus()) {
        arbSetUpdateStatus(true);
    } else {
        if (initMsgIntf() != DF_OK) {
            ARB_LOG(DF_LOG_ERROR, EV_MSG_INTF_INIT, "Msg agent intf init failed.");
        } else if (const ArbOmmRegisteredSink sink = s_omm.registeredSink.load(std::memory_order_acquire)) {
            // Requests to the management service can succeed from now on.
            sink();
        }
        // Set whatever initMsgIntf returned, so registration is attempted only once and every
        // later message takes the update branch.
        arbSetRegisterStatus(true);
    }
    // Every path past the null checks releases the context here.
    releaseArbContext(context);
}

// ---------------------------------------------------------------------------------------------
// Incoming reports

i32 msgHandler(void *msg)
{
    if (msg == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_MSG_NULL, "Msg pointer is null.");
        return DF_ERR;
    }
    ARB_LOG(DF_LOG_INFO, EV_PROBE, "PROBE: Receive Msg OK.");
    MSG_INFO_S info{};
    if (ARB_MSGOBJ(MSG_GetMsgInfoSub, msg, &info) != MSG_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_MSG_INFO, "Get msg info failed.");
        return DF_ERR;
    }
    // Only reports are handled; requests and any other type are answered with DF_ERR.
    if (info.msgType != MSG_TYPE_REPORT) {
        ARB_LOG(DF_LOG_ERROR, EV_MSG_TYPE, "Invalid msg type: %u.", static_cast<u32>(info.msgType));
        return DF_ERR;
    }
    reportMsgHandle(msg, &info);
    return DF_OK;
}

void reportMsgHandle(void *msg, const MSG_INFO_S *info)
{
    if (info == nullptr) {
        return;
    }
    ARB_LOG(DF_LOG_INFO, EV_PROBE, "PROBE: Report Msg OK, opcode(%u).", info->opcode);
    // Both header opcodes lead to the same handler, which reads the cipher map only for the cipher
    // opcode.
    if (info->opcode == ARB_OMM_HDR_OPCODE || info->opcode == ARB_OMM_HDR_OPCODE_CIPHER) {
        reportCertificateEvent(msg, info);
        return;
    }
    ARB_LOG(DF_LOG_ERROR, EV_MSG_OPCODE, "Invalid msg opcode: %u.", info->opcode);
}

void reportCertificateEvent(void *msg, const MSG_INFO_S *info)
{
    if (msg == nullptr || info == nullptr) {
        return;
    }
    // The decoded object is owned by ObjPtr and destroyed through reset() before forwarding.
    // Forwarding can block for the whole node-id wait, so the object is not held during it.
    ObjPtr obj(ARB_MSGOBJ(MSGOBJ_DecodeSub, msg, info->bodySize, ARB_OMM_AGENT_PID));
    if (obj == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_DECODE, "Decode msg failed.");
        return;
    }
    u64 opcode = 0;
    (void)ARB_MSGOBJ(MSGOBJ_GetRecordOpcodeSub, obj.get(), 0, &opcode);
    if (opcode != ARB_OMM_OP_CERT_EVENT) {
        obj.reset();
        ARB_LOG(DF_LOG_ERROR, EV_RECORD_OPCODE, "Msg opcode is invalid. opCode: %llu.",
                static_cast<unsigned long long>(opcode));
        return;
    }
    u32 event = 0;
    (void)ARB_MSGOBJ(MSGOBJ_GetItemUnsignedSub, obj.get(), 0, ARB_OMM_ITEM_EVENT, &event, sizeof(event));
    // The read's own result is ignored; the object's last error decides instead.
    if (ARB_MSGOBJ(MSGOBJ_GetLastErrorSub, obj.get()) != MSG_OK) {
        obj.reset();
        ARB_LOG(DF_LOG_ERROR, EV_REPORT_PARAM, "Get report msg param failed.");
        return;
    }
    // When the map item cannot be read, the stored map stays at its previous value, which is
    // ARB_CIPHER_MAP_ALL before any report carries one.
    if (info->opcode == ARB_OMM_HDR_OPCODE_CIPHER) {
        ARB_LOG(DF_LOG_INFO, EV_CERT_EVENT, "PROBE: before Arb agent receive certificate event: %u, sendPid: %u, map: %u",
                event, static_cast<u32>(info->sendPid), g_arbCipherSuitesMap.load());
        u32 map = 0;
        // The map is read alone so that a missing map does not hide behind the event's success.
        if (ARB_MSGOBJ(MSGOBJ_GetItemUnsignedSub, obj.get(), 0, ARB_OMM_ITEM_CIPHER_MAP, &map, sizeof(map)) ==
            MSG_OK) {
            g_arbCipherSuitesMap.store(map);
        } else {
            ARB_LOG(DF_LOG_ERROR, EV_CIPHER_MAP, "Get cipher list map failed.");
        }
    }
    obj.reset();
    ARB_LOG(DF_LOG_INFO, EV_CERT_EVENT, "Arb agent receive certificate event: %u, sendPid: %u, map:%u .", event,
            static_cast<u32>(info->sendPid), g_arbCipherSuitesMap.load());
    // Only the management service's reports travel on: a forwarded one stops at each node.
    if (info->sendPid == ARB_OMM_SERVICE_PID) {
        // Forwarded reports are sent with sendPid set to the agent's own PID (see MakeInfo), so a
        // receiving agent never forwards them again and a report crosses the cluster only once.
        syncCertEventToCluster(event);
    }
    // If forwarding timed out, the local sink still gets the event, because syncCertEventToCluster
    // only returns early.
    const ArbCertEventSink sink = s_omm.certEventSink.load(std::memory_order_acquire);
    if (sink == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_NO_SINK, "Certificate event %u dropped, certificate handling not started.", event);
        return;
    }
    sink(event);
}

// ---------------------------------------------------------------------------------------------
// Forwarding

void syncCertEventToCluster(u32 event)
{
    // Asks the kernel for fresh node ids and blocks until they arrive or the wait runs out. On a
    // timeout no peer receives the event.
    if (arbGetNidBmpFromKernel() != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_NIDS_TIMEOUT, "wait update nodes info timeout.");
        return;
    }
    const u16 localNid = static_cast<u16>(arbGetLocalNid());
    const u32 bmp = arbGetNodesBmp();
    // For example, bmp 0b1011 with localNid 1 sends to nodes 0 and 3. Bits 16 and above are never
    // looked at.
    for (u32 i = 0; i < ARB_MAX_NODE_NUM; ++i) {
        if ((bmp & (1u << i)) != 0 && static_cast<u16>(i) != localNid) {
            syncCertEventToPeer(localNid, static_cast<u16>(i), event);
        }
    }
}

void syncCertEventToPeer(u16 localNid, u16 peerNid, u32 event)
{
    // The request carries one item, the event number, in record 0.
    ObjPtr obj = NewRequest(ARB_OMM_OP_CERT_EVENT);
    if (obj == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_PEER_OBJ, "Create message obj failed.");
        return;
    }
    SetU32(obj.get(), ARB_OMM_ITEM_EVENT, event);
    const u32 err = ARB_MSGOBJ(MSGOBJ_GetLastErrorSub, obj.get());
    if (err != MSG_OK) {
        obj.reset();
        ARB_LOG(DF_LOG_ERROR, EV_PEER_OBJ, "Get message last err failed. result: %u.", err);
        return;
    }
    u32 size = 0;
    void *msg = EncodeToMsg(obj.get(), &size, true);
    // The object is destroyed right after encoding, whatever the outcome, because the message
    // holds its own encoded copy.
    obj.reset();
    if (msg == nullptr) {
        return;
    }
    // The destination PID is the agent's own PID, and srcNodeId and dstNodeId pick the node. The
    // receiving agent's msgHandler therefore sees a report from the agent, not from the service.
    MSG_INFO_S info = MakeInfo(size, MSG_TYPE_REPORT, static_cast<u16>(ARB_OMM_AGENT_PID));
    info.srcNodeId = localNid;
    info.dstNodeId = peerNid;
    // A failed post is only logged; there is no retry, and the other peers are still tried.
    const u32 rc = MSG_PostAsyncMsg(msg, &info, nullptr); // takes msg
    if (rc != MSG_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_PEER_SEND, "Post async message failed. result: %u.", rc);
    }
}

// ---------------------------------------------------------------------------------------------
// Node-id request

void arbGetNidsFromKernel(u32 start)
{
    ARB_LOG(DF_LOG_INFO, EV_NIDS_START, "Notify kernel push nids start: %u.", start);
    // The flag is cleared before the request goes out, so only a node-id message that arrives
    // after this point ends the wait. An invalid start returns with the flag already cleared, so a
    // wait that follows runs its full length.
    arbSetUpdateStatus(false);
    if (start != ARB_OP_NIDS_REQUEST) {
        ARB_LOG(DF_LOG_ERROR, EV_NIDS_EVENT, "event is err: %u.", start);
        return;
    }
    // No link: the kernel has always read 0 there.
    if (arbPostReportToKernel(ARB_OP_NIDS_REQUEST, 0, nullptr) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_NIDS_ALLOC, "Alloc arb event context failed.");
    }
}

i32 arbGetNidBmpFromKernel(void)
{
    // Blocks for up to ARB_NIDS_WAIT_STEPS times nidsWaitStepMs, which is 10 × 1000 ms by default.
    arbGetNidsFromKernel(ARB_OP_NIDS_REQUEST);
    return arbWaitForNodesInfoUpdate();
}

i32 arbWaitForNodesInfoUpdate(void)
{
    // The loop sleeps before each look, so even a flag that is already raised costs one step.
    // After ten looks without the flag it returns DF_ERR.
    for (u32 i = 0; i < ARB_NIDS_WAIT_STEPS; ++i) {
        LVOS_msleep(s_omm.nidsWaitStepMs.load());
        if (arbGetUpdateStatus()) {
            ARB_LOG(DF_LOG_INFO, EV_NIDS_UPDATED, "nodes info updated.");
            return DF_OK;
        }
    }
    return DF_ERR;
}

// ---------------------------------------------------------------------------------------------
// Requests to the management service

u32 sendSyncMsg(MSGOBJ_S *obj, MSGOBJ_S **ackOut)
{
    // ackOut is cleared first, so every failure return leaves it null.
    if (ackOut != nullptr) {
        *ackOut = nullptr;
    }
    if (obj == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Msg pointer is null.");
        return ARB_OMM_RESULT_FAILED;
    }
    // Catches item writes that failed while the request was built, since SetU32 and NewRequest
    // ignore their results.
    if (ARB_MSGOBJ(MSGOBJ_GetLastErrorSub, obj) != MSG_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Get msg obj last err failed.");
        return ARB_OMM_RESULT_FAILED;
    }
    u32 size = 0;
    void *msg = EncodeToMsg(obj, &size, false);
    if (msg == nullptr) {
        return ARB_OMM_RESULT_FAILED;
    }
    MSG_INFO_S info = MakeInfo(size, MSG_TYPE_REQUEST, static_cast<u16>(ARB_OMM_SERVICE_PID));
    void *rawAck = nullptr;
    if (MSG_SendSyncMsg(msg, &info, &rawAck) != MSG_OK) { // takes msg
        ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Send sync msg failed.");
        return ARB_OMM_RESULT_FAILED;
    }
    // From here the answer message is freed on every return.
    MsgPtr ack(rawAck);
    MSG_INFO_S ackInfo{};
    if (ARB_MSGOBJ(MSG_GetMsgInfoSub, ack.get(), &ackInfo) != MSG_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Get ack msg info failed.");
        return ARB_OMM_RESULT_FAILED;
    }
    // Decoding happens before the raw bytes are wiped and freed. The decoded object is used after
    // ack.reset(), so it does not depend on the ack buffer.
    ObjPtr answer(ARB_MSGOBJ(MSGOBJ_DecodeSub, ack.get(), ackInfo.bodySize, ARB_OMM_AGENT_PID));
    // An answer may carry the key's password: its bytes do not outlive the decoding.
    OPENSSL_cleanse(ack.get(), ackInfo.bodySize);
    ack.reset();
    if (answer == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_SYNC_MSG, "Decode ack msg obj failed.");
        return ARB_OMM_RESULT_FAILED;
    }
    u32 result = 0;
    // A result item that is absent leaves result at 0, which counts as success. A readable item
    // returns its value.
    if (ARB_MSGOBJ(MSGOBJ_GetItemTypeSub, answer.get(), 0, ARB_OMM_ITEM_RESULT) != MSGOBJ_ITEM_NONE &&
        ARB_MSGOBJ(MSGOBJ_GetItemUnsignedSub, answer.get(), 0, ARB_OMM_ITEM_RESULT, &result, sizeof(result)) !=
            MSG_OK) {
        // A result that is there but unreadable is no success.
        result = ARB_OMM_RESULT_FAILED;
    }
    // With a null ackOut, the answer is destroyed when the function returns.
    if (ackOut != nullptr) {
        *ackOut = answer.release();
    }
    return result;
}

u32 getCertificateInfo(TcpTlsCertInfo *certInfo)
{
    if (certInfo == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_CERT_INFO, "Arb cert info is null.");
        return ARB_OMM_RESULT_FAILED;
    }
    ObjPtr request = NewRequest(ARB_OMM_OP_GET_CERT);
    if (request == nullptr) {
        // Failures go through s_omm's limiters, so repeated calls cannot flood the log.
        if (arbLogLimiterAllow(&s_omm.objLimiter, DF_LOG_ERROR, EV_SUPPRESSED)) {
            ARB_LOG(DF_LOG_ERROR, EV_CERT_INFO_OBJ, "Create msg obj failed.");
        }
        return ARB_OMM_RESULT_FAILED;
    }
    SetU32(request.get(), ARB_OMM_ITEM_CERT_KIND, ARB_OMM_CERT_KIND);
    SetU32(request.get(), ARB_OMM_ITEM_CERT_SUB, 0);
    MSGOBJ_S *rawAnswer = nullptr;
    const u32 result = sendSyncMsg(request.get(), &rawAnswer);
    ObjPtr answer(rawAnswer);
    // A nonzero service code or ARB_OMM_RESULT_FAILED is returned unchanged, after the answer is
    // destroyed.
    if (result != 0) {
        request.reset();
        answer.reset();
        if (arbLogLimiterAllow(&s_omm.sendLimiter, DF_LOG_ERROR, EV_SUPPRESSED)) {
            ARB_LOG(DF_LOG_ERROR, EV_CERT_INFO_SEND, "Send sync msg failed. result: %u.", result);
        }
        return result;
    }
    // These strings point into the answer object and stay valid only until answer.reset(), so they
    // are copied into filled before that call.
    char *passwd = nullptr;
    char *keyName = nullptr;
    char *certName = nullptr;
    char *caName = nullptr;
    char *crlName = nullptr;
    (void)ARB_MSGOBJ(MSGOBJ_GetItemStringSub, answer.get(), 0, ARB_OMM_ITEM_KEY_PASSWD, &passwd);
    (void)ARB_MSGOBJ(MSGOBJ_GetItemStringSub, answer.get(), 0, ARB_OMM_ITEM_KEY_FILE, &keyName);
    (void)ARB_MSGOBJ(MSGOBJ_GetItemStringSub, answer.get(), 0, ARB_OMM_ITEM_CERT_FILE, &certName);
    (void)ARB_MSGOBJ(MSGOBJ_GetItemStringSub, answer.get(), 0, ARB_OMM_ITEM_CA_FILE, &caName);
    (void)ARB_MSGOBJ(MSGOBJ_GetItemStringSub, answer.get(), 0, ARB_OMM_ITEM_CRL_FILE, &crlName);
    // The password, key, certificate and CA names are required; the CRL name is optional.
    bool ok = passwd != nullptr && keyName != nullptr && certName != nullptr && caName != nullptr;
    TcpTlsCertInfo filled{};
    if (ok) {
        // The && operators stop at the first refused name, and then nothing reaches certInfo.
        ok = JoinConfName(filled.caFile, caName, ARB_OMM_ITEM_CA_FILE) &&
             JoinConfName(filled.certFile, certName, ARB_OMM_ITEM_CERT_FILE) &&
             JoinConfName(filled.keyFile, keyName, ARB_OMM_ITEM_KEY_FILE) &&
             // Without a name there is no revocation list: the empty path tells the kit so.
             (crlName == nullptr || JoinConfName(filled.crlFile, crlName, ARB_OMM_ITEM_CRL_FILE));
    }
    if (ok) {
        (void)strncpy_s(filled.keyPasswd, sizeof(filled.keyPasswd), passwd, sizeof(filled.keyPasswd) - 1);
    }
    // The password is wiped on both outcomes, before the answer that holds it is destroyed.
    WipeString(passwd);
    request.reset();
    answer.reset();
    if (!ok) {
        ARB_LOG(DF_LOG_ERROR, EV_CERT_INFO, "Get cert info failed.");
        return ARB_OMM_RESULT_FAILED;
    }
    filled.type = 0;
    char list[ARB_CIPHER_LIST_LEN];
    // If the current map yields no list, the list falls back to every suite.
    if (arbGetCipherSuitInfo(list, g_arbCipherSuitesMap.load()) != DF_OK) {
        (void)arbGetCipherSuitInfo(list, ARB_CIPHER_MAP_ALL);
    }
    (void)strncpy_s(filled.cipherList, sizeof(filled.cipherList), list, sizeof(filled.cipherList) - 1);
    *certInfo = filled;
    // After the copy, the password remains only in *certInfo.
    OPENSSL_cleanse(&filled, sizeof(filled));
    return 0;
}

void deleteCertificate(void)
{
    // The request carries only the certificate kind. The answer is discarded, and a failure is
    // only logged.
    ObjPtr request = NewRequest(ARB_OMM_OP_DEL_CERT);
    if (request == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_DEL_CERT, "Create msg obj failed.");
        return;
    }
    SetU32(request.get(), ARB_OMM_ITEM_CERT_KIND, ARB_OMM_CERT_KIND);
    if (sendSyncMsg(request.get(), nullptr) != 0) {
        ARB_LOG(DF_LOG_ERROR, EV_DEL_CERT, "Send sync msg failed.");
    }
}

i32 arbGetCipherSuitInfo(char *list, u32 map)
{
    if (list == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_CIPHER_LIST, "Arb cert info is null.");
        return DF_ERR;
    }
    (void)memset_s(list, ARB_CIPHER_LIST_LEN, 0, ARB_CIPHER_LIST_LEN);
    size_t used = 0;
    auto append = [&](const char *text) {
        const size_t len = std::strlen(text);
        // One byte is kept for the terminator, and used never exceeds ARB_CIPHER_LIST_LEN - 1, so
        // room never underflows. Text past that point is cut.
        const size_t room = ARB_CIPHER_LIST_LEN - 1 - used;
        const size_t n = std::min(len, room);
        std::memcpy(list + used, text, n);
        used += n;
    };
    // Bit i selects suite i, and bits 5 and above are ignored. For example, map 0b101 gives
    // "ECDHE-ECDSA-AES256-GCM-SHA384:AES256+RSA+SHA256:@STRENGTH".
    for (u32 i = 0; i < ARB_CIPHER_SUITE_NUM; ++i) {
        if ((map & (1u << i)) != 0) {
            append(g_arbCipherSuites[i]);
        }
    }
    append(g_arbCipherSuitesEnds);
    // The buffer was zeroed and used stays within it, so this terminator lands inside the buffer
    // even when text was cut.
    list[used] = '\0';
    ARB_LOG(DF_LOG_INFO, EV_CIPHER_LIST, "Cipher list: %s.", list);
    return DF_OK;
}
