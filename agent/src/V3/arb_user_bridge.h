// The bridge sub-module: the agent's one plain TCP link to the kernel's arbitration endpoint.
#pragma once

#include "df_types.h"
#include "tcp_link.h"

// The "bridge" sub-module start: 0 or -1. The link and its threads are not created yet.
i32 bridgeModuleInit(void);

// Creates the link kit's master over the agent's callbacks (pools 1 and 2, logging, the peer
// check) with a pool of 65 links, then starts its workers. 0, or -1 after an ERROR record.
i32 initTcpLink(void);

// The bridge link's dataReady and linkEvent callbacks (kit threads). A received buffer starts
// 172 bytes before payload and belongs to the callee.
void bridgeMsgDataReady(u32 linkId, u8 *payload, i32 len);
void bridgeMsgLinkEvent(u32 linkId, const TcpLinkEvent *event);
