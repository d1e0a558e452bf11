// Pieces shared by the management-plane library's source files and its tests; not for hosts.
#pragma once

#include <cstddef>

#include "df_types.h"
#include "msg_agent.h"

// ---------------------------------------------------------------------------------------------
// Host services (registered through OMM_AgentRegSysInfo), with their fall-backs.

// Memory for objects, strings and messages. Each block remembers the free function that matches
// its allocator, so OmmLibFree is right even when the host registered its allocator in between.
void *OmmLibAlloc(size_t size);
void OmmLibFree(void *p);
// Starts entry(argument) on a thread made by the host's slot-3 function. Returns false when no
// such function is registered or it refused; the caller then starts its own thread.
bool OmmLibCreateHostThread(OmmThreadEntry entry, void *argument);
u32 OmmLibLocalNid(void);
void OmmLibLog(u32 type, const char *function, u32 line, const char *format, ...) DF_PRINTF_FMT(4, 5);

// ---------------------------------------------------------------------------------------------
// Frame: one datagram = the 36-byte header (MSG_INFO_S, little-endian, field by field) followed
// by exactly bodySize bytes of body.

inline constexpr size_t MSG_FRAME_HEAD_LEN = sizeof(MSG_INFO_S);
inline constexpr size_t MSG_FRAME_MAX_LEN = MSG_FRAME_HEAD_LEN + MSG_MAX_BODY_SIZE;

enum MsgFrameVerdict : u32 {
    MSG_FRAME_OK = 0,
    MSG_FRAME_SHORT,         // fewer bytes than the header
    MSG_FRAME_OVERSIZED,     // more bytes than the receiver's limit
    MSG_FRAME_SIZE_MISMATCH, // bodySize disagrees with the bytes that came
    MSG_FRAME_BAD_TYPE,      // not a request, answer or report
    MSG_FRAME_BAD_RESERVED,  // reserved header words not zero
};

// Writes the header's wire form into out (MSG_FRAME_HEAD_LEN bytes).
void MsgEncodeFrameHead(const MSG_INFO_S *info, u8 *out);
// Checks one received datagram of len bytes (len may exceed what was stored when the datagram
// was cut; nothing past min(len, stored) is read, and a cut datagram is always OVERSIZED).
// bodyLimit is the largest body this receiver accepts. On MSG_FRAME_OK *out holds the header.
MsgFrameVerdict MsgDecodeFrame(const u8 *buf, size_t len, size_t bodyLimit, MSG_INFO_S *out);
const char *MsgFrameVerdictName(MsgFrameVerdict verdict);

// Socket names in the runtime folder: "n<node>_p<pid>.sock" for a registered process id and
// "n<node>_p<pid>_s<seq>_<os pid>.sock" for the private socket of one synchronous request.
// Parses a file name (no folder); false for anything else or numbers out of range.
bool MsgParseSockName(const char *name, u32 *node, u32 *pid, bool *isPrivate);
