// The bridge sub-module: the agent's one plain TCP link to the kernel's arbitration endpoint,
// the bridge task thread that handles the kernel's requests and emits every kernel-bound message
// in one order, and the timer thread that re-creates the link while it is down.
//
//   kit threads                      bridge task thread                  kit sender
//   bridgeMsgDataReady --schedule--> arbBridgeTaskHandler (by opCode, see arb_user_dispatch.h)
//   other modules      --arbPostToKernel-->  1, 5, 6, 9, 13: handlers the modules registered
//                                      2, 3, 4, 7, 8, 10..12: sendArbMsgUserToKernel --> bridge link
//   dataMsgDataReady   --arbRelayToKernel--> 2: the same, on the receiving thread when the bridge
//                                      task thread is idle with nothing queued
//
// The spin lock of g_arbBridgeLinkInfo guards only its fields; it is never held across a call
// into the kit.
//
// One bridge link at a time: no new dial while one is still connecting (unless its outcome is
// overdue, see ARB_BRIDGE_DIAL_PATIENCE), a link that comes up while another is up replaces it
// and the other is closed, and only the down event of the current link forgets it and closes
// the quorum links.
#pragma once

#include <pthread.h>

#include "arb_user_comm.h"
#include "arb_user_dispatch.h"
#include "df_types.h"
#include "tcp_link.h"

inline constexpr u16 ARB_BRIDGE_REMOTE_PORT = 36060;
inline constexpr u32 ARB_BRIDGE_CHECK_PERIOD_MS = 20000;
// The environment setting that shortens (or lengthens) the check period of a daemon, in
// milliseconds, between ARB_BRIDGE_CHECK_PERIOD_MIN_MS and the default; read at the sub-module
// start.
inline constexpr const char *ARB_BRIDGE_CHECK_PERIOD_ENV = "ARB_BRIDGE_CHECK_PERIOD_MS";
inline constexpr u32 ARB_BRIDGE_CHECK_PERIOD_MIN_MS = 100;
// Check periods a dial may stay without outcome before the next check dials beside it. Longer
// than the system's own connect time-out (about two minutes at the default period), so that a
// dial is only doubled when its outcome was lost.
inline constexpr u32 ARB_BRIDGE_DIAL_PATIENCE = 10;
inline constexpr u32 ARB_LINK_POOL_CAPACITY = 65;

struct ArbBridgeLinkInfo {
    pthread_spinlock_t lock;
    u32 linkId;          // 0xFFFFFFFF while no bridge link is up
    u32 connectingCount; // (re)creations since start
    u8 dialing;          // a dial is under way and has reported no outcome yet
    i64 dialStartMs;     // steady clock of the last dial
};

// Members of the bridge's module state (arb_user_bridge_state.h).
extern ArbBridgeLinkInfo &g_arbBridgeLinkInfo;
extern ArbUserThread &g_arbBridgeTaskThread;
// No more re-dials once set (the process is stopping).
extern u8 &g_arbBridgeThreadExitFlag;

// The "bridge" sub-module start: task thread, link master, bridge link, timer thread. 0 or -1.
i32 bridgeModuleInit(void);

// Creates the link kit's master over the agent's callbacks (pools 1 and 2, logging, the peer
// check) with a pool of 65 links, then starts its workers. 0, or -1 after an ERROR record.
i32 initTcpLink(void);

void initBridgeLinkInfo(void);
// Adds a new bridge link: 0 when the connect is under way, -1. The id of a link that is up is
// kept; the new link replaces it only when it comes up.
i32 createBridgeLink(void);
// Re-creates the bridge link when none is up and no dial is still connecting.
void checkBridgeLinkCycle(void);
i32 bridgeTimerThreadProc(void *arg);

// The bridge link's dataReady and linkEvent callbacks (kit threads). A received buffer starts
// 172 bytes before payload and belongs to the callee. A message that arrives on a link before
// the link's up event is held (up to two seconds) until the event; an abandoned body (len < 0)
// is released at once.
void bridgeMsgDataReady(u32 linkId, u8 *payload, i32 len);
void bridgeMsgLinkEvent(u32 linkId, const TcpLinkEvent *event);

// The dispatcher of the bridge task thread; takes over the record.
void arbBridgeTaskHandler(ArbUserContext *listNode);
// Sends the record's buffer unchanged on the bridge link; the record goes with it.
void sendArbMsgUserToKernel(ArbUserContext *context);
// The completion of every send the agent makes; releases the record and its buffer.
void sendArbBridgeMsgCallback(u32 linkId, ArbUserContext *contxt, i32 result);

// The bridge link's protocol table: 172-byte headers, the framing of bridge_msg, the callbacks
// above.
const TcpLinkIntf *getBridgeLinkIntf(void);

// The link kit's peer check during TLS verification: the agent adds no check of its own to the
// kit's CA and CRL verification, so every peer that passes the kit passes here (0).
i32 arbCliCrlCheck(u32 opcode, peerCheckInfo *info);


// The link id of the bridge link (0xFFFFFFFF when none) and the connecting count.
u32 arbGetBridgeLinkId(void);
u32 arbGetBridgeConnectingCount(void);

// The diagnose command's output: one INFO record. Returns 0.
i32 showDbgBridgeLinkInfo(void);
