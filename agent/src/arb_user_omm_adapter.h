// The agent's side of the management plane: the node information the kernel provides over the
// bridge link, registration with the management library, certificate event reports and their
// forwarding across the cluster, and the two synchronous requests of the certificate handling.
//
//   management service (270) --report 20497--> msgHandler (library thread, PID 640)
//        |                                         | sender 270: op 12 to the kernel, wait for op 13,
//        |                                         |   then one report per other node's agent
//        |                                         v
//        |                                   certificate event sink --> certificate task thread
//        +<--request 20495 / 20496-- getCertificateInfo / deleteCertificate (certificate thread)
//
// File names the service hands out are names inside "<root>/conf/", never paths: a name with a
// "/" or "..", or an empty one, is refused.
#pragma once

#include <atomic>

#include "arb_agent_mgmt_wire.h"
#include "arb_user_comm.h"
#include "df_types.h"
#include "msg_agent.h"
#include "tls_link.h"

inline constexpr u32 ARB_OMM_RESULT_FAILED = 0xFFFFFFFFu;
inline constexpr u32 ARB_MAX_NODE_NUM = 16;
inline constexpr u32 ARB_NIDS_WAIT_STEPS = 10;
inline constexpr u32 ARB_NIDS_WAIT_STEP_MS = 1000;
// Environment setting of the whole node-id wait, in milliseconds (ARB_NIDS_WAIT_STEPS .. the
// default), cut into the same number of steps; tests of the process shorten it.
inline constexpr const char *ARB_NIDS_WAIT_ENV = "ARB_NIDS_WAIT_MS";

// Cipher suites, selected by bit i of the map; the list always ends with the terminator.
inline constexpr u32 ARB_CIPHER_SUITE_NUM = 5;
inline constexpr u32 ARB_CIPHER_LIST_LEN = TCP_TLS_TEXT_LEN;
inline constexpr const char *g_arbCipherSuites[ARB_CIPHER_SUITE_NUM] = {
    "ECDHE-ECDSA-AES256-GCM-SHA384:", "AES256+RSA+SHA:", "AES256+RSA+SHA256:", "AES256-GCM-SHA384:",
    "AES128-GCM-SHA256:",
};
inline constexpr const char *g_arbCipherSuitesEnds = "@STRENGTH";
inline constexpr u32 ARB_CIPHER_MAP_ALL = 0xFFFFFFFFu;

// Written by the library thread when a report carries a map, read by the certificate thread; a
// member of the module's state (arb_user_omm_adapter_state.h).
extern std::atomic<u32> &g_arbCipherSuitesMap;

// Node information. Each value is read and written atomically on its own; the flags read as
// booleans.
u32 arbGetLocalNid(void);
void arbSetLocalNid(u32 nid);
u32 arbGetNodesBmp(void);
void arbSetNodesBmp(u32 bmp);
bool arbGetRegisterStatus(void);
void arbSetRegisterStatus(bool registered);
bool arbGetUpdateStatus(void);
void arbSetUpdateStatus(bool updated);

// The "omm" sub-module start: the agent counts as not registered and without node ids, and
// operation 13 is registered with the bridge task thread's dispatcher. 0 or -1.
i32 ommModuleInit(void);

// Where certificate events go (the certificate handling sets it at its start): a management
// event number, called on the library thread. Events that come while none is set are dropped
// with an ERROR record.
using ArbCertEventSink = void (*)(u32 event);
void arbOmmSetCertEventSink(ArbCertEventSink sink);

// Who hears of a successful registration (the certificate handling sets it at its start), called
// on the bridge task thread; none set: nobody.
using ArbOmmRegisteredSink = void (*)(void);
void arbOmmSetRegisteredSink(ArbOmmRegisteredSink sink);

// Registration with the management library: 0 or -1.
i32 initMsgIntf(void);

// Bridge operation 13 (bridge task thread): the kernel's node ids; the first one registers the
// agent with the management plane. Takes over the record.
void handleArbNidsMsg(ArbUserContext *context);

// The library's handler for PID 640 (library thread): 0 or -1. Never frees msg.
i32 msgHandler(void *msg);
void reportMsgHandle(void *msg, const MSG_INFO_S *info);
void reportCertificateEvent(void *msg, const MSG_INFO_S *info);

// Forwarding of a management-service event to the agents of the other nodes. The first asks
// the kernel for fresh node ids and may block up to about ten seconds.
void syncCertEventToCluster(u32 event);
void syncCertEventToPeer(u16 localNid, u16 peerNid, u32 event);

// Node-id request: operation 12 to the kernel, then the wait for its operation 13.
void arbGetNidsFromKernel(u32 start);
i32 arbGetNidBmpFromKernel(void);
i32 arbWaitForNodesInfoUpdate(void);

// A request to the management service: its result code (item 4095, 0 when absent), or
// 0xFFFFFFFF when it could not be made or answered. Destroys obj. The decoded answer goes to
// *ackOut (the caller destroys it) or is destroyed when ackOut is null.
u32 sendSyncMsg(MSGOBJ_S *obj, MSGOBJ_S **ackOut);
// Fetches the certificate information into certInfo: 0, the service's result code, or
// 0xFFFFFFFF. certInfo then holds the key's password: the caller wipes it when done.
u32 getCertificateInfo(TcpTlsCertInfo *certInfo);
void deleteCertificate(void);
// The cipher list of map into list (ARB_CIPHER_LIST_LEN bytes): 0, or -1 for a null list.
i32 arbGetCipherSuitInfo(char *list, u32 map);
