// The receive framing the agent gives the link kit for its two kinds of links, and the
// validation of arbitration data messages from quorum servers. The formats themselves are in
// arb_agent_wire.h.
//
// Every received message lives in one pool-0 buffer that is already a complete bridge message:
//
//   bridge link:  [ bridge header as received | payload (dataLen)                  ]
//   quorum link:  [ bridge header built here  | data header (24) | rest (total - 24) ]
//                 0                           172                196
//
// so forwarding to the kernel needs no copy.
#pragma once

#include "arb_agent_wire.h"
#include "df_types.h"
#include "tcp_link.h"

// Receive framing (the kit's dataAlloc). header holds hdrLen bytes (172 or 24) in the kit's
// buffer. The callee answers through allocDone exactly once: a buffer with room for the body,
// or (null, -1) to refuse the message, after which the kit closes the link. A supplied buffer
// comes from pool 0 and goes to the link's dataReady, which owns it from then on.
// A bridge message that pool 0 has no room for is the exception: its body is read into a sink
// and dropped (bridgeMsgDataReady recognises it), so that a kernel flooding the agent loses
// messages instead of its bridge link and with it every quorum link.
void bridgeMsgDataAlloc(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx);
// True for the payload of a message that was read into the sink; the call gives the sink back.
bool arbBridgeSinkRelease(const u8 *payload);
void dataMsgDataAlloc(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx);

// Recognises the all-ones header and rewrites it in place into a placeholder (opCode 16, a
// valid magic, 24 payload bytes, linkId the link it arrived on), so that the framing consumes
// what follows it; true when rewritten.
bool isKnowAbmalDateProc(u32 linkId, ArbBridgeMsgHdr *hdr);

// Validation of a data message from a quorum server: 0 valid, -1 not.
// tlvs must hold msgLen readable bytes (msgLen is the header's dataLen).
i32 isArbDataMsgValid(const ArbDataMsgHdr *hdr, const ArbTlvItem *tlvs, u32 msgLen);
// The same for a message whose bytes after the header are known to be bodyLen long: a TLV area
// longer than what was received (hdrLen below 24) fails instead of being read past the buffer.
i32 isArbDataMsgValidInBuf(const ArbDataMsgHdr *hdr, const u8 *body, u32 bodyLen);
// item must hold 8 + its tlvLen readable bytes. A null item fails without a record.
i32 isTlvItemValid(u32 ver, const ArbTlvItem *item, u32 op);

// The start of the pool buffer behind what a dataReady callback was given.
inline u8 *arbMsgBufFromBridgePayload(u8 *payload)
{
    return payload - ARB_BRIDGE_HDR_LEN;
}
inline u8 *arbMsgBufFromDataBody(u8 *body)
{
    return body - ARB_DATA_BODY_OFFSET;
}
