// Quorum links: the agent's TLS links to the quorum servers, opened and closed at the kernel's
// request. The agent keeps no table of them: the kernel and the link kit hold the link ids and
// the agent passes them through.
#pragma once

#include "arb_user_comm.h"
#include "df_types.h"
#include "tcp_link.h"

// The "quorum" sub-module start: registers the kernel requests below with the bridge task
// thread's dispatcher. 0 or -1.
i32 quorumModuleInit(void);

// Kernel requests (bridge task thread); each takes over its record.
void handleArbDataReqMsg(ArbUserContext *context);        // operation 1
void handleArbLinkConnect(ArbUserContext *context);       // operation 5
void handleArbLinkDisconnect(ArbUserContext *context);    // operation 6
void handleArbLinkDisconnectAll(ArbUserContext *context); // operation 9

// A quorum link's dataReady and linkEvent callbacks (kit threads). A received buffer starts 196
// bytes before msg (bridge header, then data header) and belongs to the callee.
void dataMsgDataReady(u32 linkId, u8 *msg, i32 len);
void dataMsgLinkEvent(u32 linkId, const TcpLinkEvent *event);

// The quorum links' protocol table: 24-byte headers, the framing of bridge_msg, the callbacks
// above.
const TcpLinkIntf *getDataLinkIntf(void);
