// The bridge task thread's dispatcher and the one way to the kernel, both owned by the bridge.
//
//   module start:  arbRegisterOpHandlers(module's constexpr rows)  (before the bridge link exists)
//   any thread:    arbPostToKernel(record)  -->  bridge task thread  -->  handler of record's opCode
//   quorum receive: arbRelayToKernel(record) -->  same, or that handler on the receiving thread
//                   when the bridge task thread has nothing queued and no handler running
//
// Everything the agent says to the kernel, and every kernel request, passes the bridge task
// thread's queue (or, for a relayed message, its busy mark), so the kernel hears things in the
// order they were posted. The bridge
// knows no module's handlers: each module registers its operation codes at its start.
#pragma once

#include <cstddef>

#include "arb_user_comm.h"
#include "df_types.h"
#include "tcp_link.h"

// One row of a module's operation table: how the bridge task thread treats opCode. The handler
// takes over the record.
struct ArbOpRow {
    u32 opCode;
    ArbTaskHandler handler;
};
// Operation codes the dispatcher can hold (0 .. ARB_OP_TABLE_SIZE - 1).
inline constexpr u32 ARB_OP_TABLE_SIZE = 32;

// Registers rows with the dispatcher: 0, or -1 with nothing registered when a code is out of
// range, a handler is null or a code already has another handler. Registering the same row again
// is harmless. Called at a module's start, before the bridge link is created.
i32 arbRegisterOpHandlers(const ArbOpRow *rows, size_t count);
template <size_t N>
i32 arbRegisterOpHandlers(const ArbOpRow (&rows)[N])
{
    return arbRegisterOpHandlers(rows, N);
}

// Hands a record to the bridge task thread, behind everything posted before it; the record goes
// with it. Its buffer is a complete bridge message (header and payload), and its opCode names a
// registered handler (else the thread refuses it with an ERROR record).
void arbPostToKernel(ArbUserContext *context);

// A quorum peer's message (op 2) on its way to the kernel, as arbPostToKernel; sent from the
// calling thread when nothing posted before it is still queued or being handled (the kernel then
// hears things in the same order, without the hand-over to the bridge task thread). The caller
// may hold a quorum link's receive side: the send takes only the bridge link's locks and never
// waits.
void arbRelayToKernel(ArbUserContext *context);

// A report without payload to the kernel: a bridge header with the magic, opCode, linkId and
// linkInfo (zeroed when null), posted as above. 0, or -1 after an ERROR record when no memory
// was left for it.
i32 arbPostReportToKernel(u32 opCode, u32 linkId, const TcpLinkInfo *linkInfo);

// The completion of every send the agent makes (the kit's callback signature): releases the
// record and its buffer, with an ERROR record for a failed send.
void sendArbBridgeMsgCallbackIntf(u32 linkId, void *sendContext, i32 result);
