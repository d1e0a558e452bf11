// The bridge sub-module: the agent's one plain TCP link to the kernel's arbitration endpoint,
// the bridge task thread that handles the kernel's requests and emits every kernel-bound message
// in one order, and the timer thread that re-creates the link while it is down.
//
//   kit threads                      bridge task thread                  kit sender
//   bridgeMsgDataReady --schedule--> arbBridgeTaskHandler (by opCode)
//   dataMsgDataReady   --schedule-->   1, 5, 6, 9, 13: kernel requests
//   dataMsgLinkEvent   --schedule-->   2, 3, 4, 7, 8, 10..12: sendArbMsgUserToKernel --> bridge link
//
// The spin lock of g_arbBridgeLinkInfo guards only the link id and the count; it is never held
// across a call into the kit.
#pragma once

#include <pthread.h>

#include "arb_user_comm.h"
#include "df_types.h"
#include "tcp_link.h"

inline constexpr u16 ARB_BRIDGE_REMOTE_PORT = 36060;
inline constexpr u32 ARB_BRIDGE_CHECK_PERIOD_MS = 20000;
inline constexpr u32 ARB_LINK_POOL_CAPACITY = 65;

struct ArbBridgeLinkInfo {
    pthread_spinlock_t lock;
    u32 linkId;          // 0xFFFFFFFF while no bridge link is up
    u32 connectingCount; // (re)creations since start
};

extern ArbBridgeLinkInfo g_arbBridgeLinkInfo;
extern ArbUserThread g_arbBridgeTaskThread;
// The timer thread leaves at its next wake-up once set; the agent itself never sets it.
extern u8 g_arbBridgeThreadExitFlag;

// The "bridge" sub-module start: task thread, link master, bridge link, timer thread. 0 or -1.
i32 bridgeModuleInit(void);

// Creates the link kit's master over the agent's callbacks (pools 1 and 2, logging, the peer
// check) with a pool of 65 links, then starts its workers. 0, or -1 after an ERROR record.
i32 initTcpLink(void);

void initBridgeLinkInfo(void);
// Adds a new bridge link (the previous id is forgotten): 0 when the connect is under way, -1.
i32 createBridgeLink(void);
// Re-creates the bridge link when none is up.
void checkBridgeLinkCycle(void);
i32 bridgeTimerThreadProc(void *arg);

// The bridge link's dataReady and linkEvent callbacks (kit threads). A received buffer starts
// 172 bytes before payload and belongs to the callee.
void bridgeMsgDataReady(u32 linkId, u8 *payload, i32 len);
void bridgeMsgLinkEvent(u32 linkId, const TcpLinkEvent *event);

// The dispatcher of the bridge task thread; takes over the record.
void arbBridgeTaskHandler(ArbUserContext *listNode);
// Sends the record's buffer unchanged on the bridge link; the record goes with it.
void sendArbMsgUserToKernel(ArbUserContext *context);
// The completion of every send the agent makes; releases the record and its buffer.
void sendArbBridgeMsgCallback(u32 linkId, ArbUserContext *contxt, i32 result);
// The same with the kit's callback signature.
void sendArbBridgeMsgCallbackIntf(u32 linkId, void *sendContext, i32 result);

// A kernel-bound report: a record whose buffer is a zeroed bridge header with the magic set and
// no payload (msgLen 172); null after an ERROR record.
ArbUserContext *allocEventContext(void);

// The link id of the bridge link (0xFFFFFFFF when none) and the connecting count.
u32 arbGetBridgeLinkId(void);
u32 arbGetBridgeConnectingCount(void);

// The diagnose command's output: one INFO record. Returns 0.
i32 showDbgBridgeLinkInfo(void);

// Tests only: the port the bridge link dials and the timer thread's period; both are read when a
// link is created or the timer thread next waits. Stopping the timer thread wakes it at once and
// waits up to waitMs for its body to return (true when it has, or when none runs).
void _arbBridgeSetRemotePortForTest(u16 port);
void _arbBridgeSetCheckPeriodForTest(u32 periodMs);
bool _arbBridgeStopTimerThreadForTest(u32 waitMs);
