// Quorum links: the agent's TLS links to the quorum servers, opened and closed at the kernel's
// request.
#pragma once

#include "df_types.h"
#include "tcp_link.h"

// A quorum link's dataReady and linkEvent callbacks (kit threads). A received buffer starts 196
// bytes before msg (bridge header, then data header) and belongs to the callee.
void dataMsgDataReady(u32 linkId, u8 *msg, i32 len);
void dataMsgLinkEvent(u32 linkId, const TcpLinkEvent *event);
