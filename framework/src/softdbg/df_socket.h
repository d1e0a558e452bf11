// Softdbg datagram codec, the channel's socket calls and CRC-32C.
//
// The codec decodes only what a client may send (types 1 and 2) and encodes only what the process
// sends back (types 5, 6 and 7); the layout is drawn in softdbg/df_dbgwire.h. Send, encode and the
// CRC never log: _SCK_SendMsg runs from inside the log facility while it holds its mutex.
#pragma once

#include <netinet/in.h>

#include <type_traits>

#include "df_types.h"
#include "softdbg/df_dbgwire.h"

// One message, in either direction; lives on its user's stack. Zero it, then set ulBufSize to
// SCK_MSG_MAX_LEN.
//   0 uiMsgType  8 ulBufSize  16 ulMsgSize  24 ucSeqNum  25 acData[1024]  1056 end
struct SCK_MSG_S {
    u32 uiMsgType;
    u64 ulBufSize;
    u64 ulMsgSize;
    u8 ucSeqNum;
    char acData[SCK_MSG_MAX_LEN];
};
static_assert(std::is_trivially_copyable_v<SCK_MSG_S>);
static_assert(sizeof(SCK_MSG_S) == 1056);
static_assert(offsetof(SCK_MSG_S, uiMsgType) == 0);
static_assert(offsetof(SCK_MSG_S, ulBufSize) == 8);
static_assert(offsetof(SCK_MSG_S, ulMsgSize) == 16);
static_assert(offsetof(SCK_MSG_S, ucSeqNum) == 24);
static_assert(offsetof(SCK_MSG_S, acData) == 25);

// The reflected CRC-32C (Castagnoli) table, polynomial 0x82F63B78.
extern const u32 g_uiCrc32cTab[256];

// Appends one TLV at ulMsgSize; -1 (nothing written) for a null msg, a null value with a
// non-zero length, or when the message would not stay below ulBufSize.
i32 __SCK_CreateTLV(u32 type, const void *value, u32 length, SCK_MSG_S *msg);
// Builds a whole reply of type 5, 6 or 7 in a zeroed msg whose ulBufSize and ucSeqNum are set.
i32 __SCK_EncodeMsg(u32 msgtype, const void *text, u32 length, SCK_MSG_S *msg);
// Checks and unpacks one received datagram of `received` bytes. A command text is stored
// NUL-terminated in acData, its length in ulMsgSize; a sequence TLV sets the channel's sequence
// number. 0, or -1 after one log record.
i32 __SCK_DecodeMsg(const void *datagram, u64 received, SCK_MSG_S *msg);

// Encodes a reply carrying the channel's current sequence number and sends it whole to dest.
i32 _SCK_SendMsg(u32 msgtype, i32 socket, const void *text, u64 length, const struct sockaddr_in *dest);
// Receives one datagram (at most 1024 bytes), stores its sender in source and decodes it.
i32 _SCK_RecieveMsg(i32 socket, SCK_MSG_S *msg, struct sockaddr_in *source);
// A UDP socket bound to the loopback address and the low 16 bits of port; descriptor or -1.
i32 _SCK_CreateServerSocket(u32 port);
// Closes socket; a negative descriptor is accepted and ignored. 0 or -1.
i32 _SCK_CloseSocket(i32 socket);
// The owner (uid) of the local UDP socket that sent a datagram from peer to our socket bound at
// local, asked of the kernel's socket diagnostics. 0 with *uid set, or -1 when the kernel does
// not know such a socket or cannot be asked. Never logs.
i32 _SCK_GetUdpSenderUid(const struct sockaddr_in *local, const struct sockaddr_in *peer, u32 *uid);

// CRC-32C of length bytes continuing from seed, without any inversion (callers wanting the
// standard CRC pass 0xFFFFFFFF and invert the result). Thread-safe.
u32 DF_Crc32c(u32 seed, const void *data, u32 length);
// The table-driven byte loop; DF_Crc32c gives the same results, faster where the CPU helps.
u32 __DF_Crc32cSw(u32 seed, const void *data, u32 length);
