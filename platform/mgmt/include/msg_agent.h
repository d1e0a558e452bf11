// Management-plane message library: message objects and the local message transport.
//
// Message objects
//   An object holds 1..MSGOBJ_MAX_RECORDS records; each record has a 64-bit opcode and up to
//   MSGOBJ_MAX_ITEMS typed items, addressed by item id: unsigned values (1, 2, 4 or 8 bytes wide)
//   and strings (at most MSGOBJ_MAX_STRING_LEN bytes, no NUL inside). Every call that can fail
//   records its error in the object; MSGOBJ_GetLastErrorSub stays non-zero from the first failure
//   on, so a caller may make several calls and check once.
//
//   Encoded form (little-endian, no padding, nothing after the last record):
//
//     object head (24)  | magic "MOBJ" u32 | version u16 | recordNum u16 | objType u32 | pid u32 |
//                       | totalLen u32 | reserved u32 (0) |
//     record head (16)  | opcode u64 | itemNum u16 | reserved u16 (0) | itemBytes u32 |
//     item head (8)     | id u32 | type u8 | width u8 | valueLen u16 |  then valueLen bytes
//
//   The decoder reads through a bounds-checked cursor and refuses anything that disagrees:
//   lengths, counts above the limits, duplicate item ids, unknown types, NUL inside a string,
//   non-zero reserved fields and trailing bytes.
//
// Transport
//   Every registered (node id, process id) owns one Unix datagram socket
//   "<dir>/n<node>_p<pid>.sock". The folder comes from ARB_MSG_RUNTIME_DIR (default
//   "/run/arb_msg"), read once by MSG_ClientInit, unless MSG_SetRuntimeDir chose one before; it
//   is created 0700 and refused when it belongs to another user or others may write to it, so
//   only this user's processes can reach the sockets. A datagram is one message: the 36-byte
//   header MSG_INFO_S and then exactly bodySize bytes. The receiver refuses a datagram that is
//   short, longer than its limit (MSG_MAX_BODY_SIZE, or the size given to Msg_RegisterCfgFunc),
//   or inconsistent, that is not addressed to it, or whose sending socket is not the one of the
//   node and process id it claims.
//
//   Each MSG_RegisterPID starts a receive thread (through the host's slot-3 function when there
//   is one). It calls the handler for every request and report, one at a time, and frees the
//   message after the handler returns.
//
//   A synchronous request travels from a private socket "<dir>/n<node>_p<pid>_s<seq>_<ospid>.sock"
//   made for that one request; the answer must come back to it from the destination's socket
//   with the same sequence number before the deadline (the header's waitSec, at most the
//   library's limit). A handler that blocks therefore never holds up the answers to this
//   process's requests. The answering side uses MSG_SendAckMsg, which sends to the private socket
//   that the request came from.
//
// Ownership: MSG_SendSyncMsg, MSG_PostAsyncMsg and MSG_SendAckMsg take the message they send and
// free it, whatever their result. An answer handed out by MSG_SendSyncMsg belongs to the caller
// (MSG_FreeMsg). A message passed to a handler belongs to the library.
//
// Every call is thread-safe; one object or message is used by one thread at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "df_types.h"
#include "omm_agent.h"

// ---------------------------------------------------------------------------------------------
// Results. 0 is success everywhere; the codes only help the reader of a log.

enum MsgResult : u32 {
    MSG_OK = 0,
    MSG_ERR_PARAM = 0x5001,     // null or out-of-range argument
    MSG_ERR_NO_RECORD = 0x5002, // record index not in the object
    MSG_ERR_NO_ITEM = 0x5003,   // item not present
    MSG_ERR_TYPE = 0x5004,      // item present with another type
    MSG_ERR_FULL = 0x5005,      // record already holds MSGOBJ_MAX_ITEMS items
    MSG_ERR_RANGE = 0x5006,     // value does not fit the given width
    MSG_ERR_NO_MEM = 0x5007,
    MSG_ERR_SPACE = 0x5008,     // destination buffer too small
    MSG_ERR_NOT_INIT = 0x5009,  // MSG_ClientInit not called, or the process id not registered
    MSG_ERR_EXIST = 0x500A,     // process id already registered (here or by another process)
    MSG_ERR_SYS = 0x500B,       // a system call failed
    MSG_ERR_SEND = 0x500C,      // the destination does not exist or cannot take the message
    MSG_ERR_TIMEOUT = 0x500D,   // no answer before the deadline
    MSG_ERR_BAD_MSG = 0x500E,   // not a message of this library
};

// ---------------------------------------------------------------------------------------------
// Message objects

inline constexpr u32 MSGOBJ_MAX_RECORDS = 16;
inline constexpr u32 MSGOBJ_MAX_ITEMS = 64;
inline constexpr u32 MSGOBJ_MAX_STRING_LEN = 4095;
inline constexpr u32 MSGOBJ_MAX_ITEM_ID = 0xFFFF;

// Item types as MSGOBJ_GetItemTypeSub reports them; MSGOBJ_ITEM_UNSIGNED is also the type
// argument of MSGOBJ_SetItemUnsignedSub.
enum MsgObjItemType : u32 {
    MSGOBJ_ITEM_NONE = 0,
    MSGOBJ_ITEM_UNSIGNED = 6,
    MSGOBJ_ITEM_STRING = 7,
};

struct MSGOBJ_S; // opaque

// recordNum records (1..MSGOBJ_MAX_RECORDS), all with opcode 0 and no item; null when the
// arguments are out of range or memory is short.
MSGOBJ_S *MSGOBJ_CreateSub(u32 recordNum, u32 objType, u32 pid, const char *function, u32 line);
void MSGOBJ_DestroySub(MSGOBJ_S *obj, const char *function, u32 line);
u32 MSGOBJ_GetLastErrorSub(const MSGOBJ_S *obj, const char *function, u32 line);

u32 MSGOBJ_SetRecordOpcodeSub(MSGOBJ_S *obj, u32 record, u64 opcode, const char *function, u32 line);
u32 MSGOBJ_GetRecordOpcodeSub(MSGOBJ_S *obj, u32 record, u64 *opcode, const char *function, u32 line);

// Adds or replaces an unsigned item. width is 1, 2, 4 or 8 and value must fit in it; type must
// be MSGOBJ_ITEM_UNSIGNED.
u32 MSGOBJ_SetItemUnsignedSub(MSGOBJ_S *obj, u32 record, u32 item, u64 value, u32 width, u32 type,
                              const char *function, u32 line);
// Copies the value into out (outSize 1, 2, 4 or 8 bytes); MSG_ERR_RANGE when it does not fit.
u32 MSGOBJ_GetItemUnsignedSub(MSGOBJ_S *obj, u32 record, u32 item, void *out, u32 outSize,
                              const char *function, u32 line);
// Adds or replaces a string item (copied; at most MSGOBJ_MAX_STRING_LEN bytes).
u32 MSGOBJ_SetItemStringSub(MSGOBJ_S *obj, u32 record, u32 item, const char *value, const char *function,
                            u32 line);
// *out points at the object's NUL-terminated copy (valid until the object is destroyed), or is
// null when the item is absent or not a string.
u32 MSGOBJ_GetItemStringSub(MSGOBJ_S *obj, u32 record, u32 item, char **out, const char *function, u32 line);
// The item's MsgObjItemType, MSGOBJ_ITEM_NONE when absent. Never changes the object's error.
u32 MSGOBJ_GetItemTypeSub(const MSGOBJ_S *obj, u32 record, u32 item, const char *function, u32 line);

// Encoded size in *size; recordNum and itemNum (the total over all records) when not null.
u32 MSGOBJ_GetObjInfoSub(MSGOBJ_S *obj, u32 *size, u32 *recordNum, u32 *itemNum, const char *function,
                         u32 line);
// Writes the encoded object into buf, which holds size bytes.
u32 MSGOBJ_EncodeSub(MSGOBJ_S *obj, void *buf, u32 size, const char *function, u32 line);
// A new object for pid from exactly size encoded bytes, or null when they are not one valid
// encoded object.
MSGOBJ_S *MSGOBJ_DecodeSub(const void *buf, u32 size, u32 pid, const char *function, u32 line);

// ---------------------------------------------------------------------------------------------
// Messages

inline constexpr u32 MSG_MAX_BODY_SIZE = 65536;
inline constexpr u32 MSG_DEFAULT_WAIT_SEC = 10;
inline constexpr u32 MSG_MAX_PIDS = 8; // process ids one process may register

enum MsgType : u16 {
    MSG_TYPE_REQUEST = 1,
    MSG_TYPE_ACK = 2,
    MSG_TYPE_REPORT = 3,
};

// Message header, 36 bytes:
//
//   0 srcNodeId u16 | 2 sendPid u16 | 4 dstNodeId u16 | 6 dstPid u16 | 8 bodySize u32 |
//  12 msgType u16   | 14 reserved0 u16 | 16 opcode u32 | 20 seqNo u32 | 24 waitSec u32 |
//  28 reserved1 u32 | 32 reserved2 u32
//
// seqNo is the library's: set when a request is sent and echoed by its answer. waitSec is how
// long a synchronous request waits for its answer.
struct MSG_INFO_S {
    u16 srcNodeId;
    u16 sendPid;
    u16 dstNodeId;
    u16 dstPid;
    u32 bodySize;
    u16 msgType;
    u16 reserved0;
    u32 opcode;
    u32 seqNo;
    u32 waitSec;
    u32 reserved1;
    u32 reserved2;
};
static_assert(sizeof(MSG_INFO_S) == 36);
static_assert(std::is_trivially_copyable_v<MSG_INFO_S>);
static_assert(offsetof(MSG_INFO_S, srcNodeId) == 0);
static_assert(offsetof(MSG_INFO_S, sendPid) == 2);
static_assert(offsetof(MSG_INFO_S, dstNodeId) == 4);
static_assert(offsetof(MSG_INFO_S, dstPid) == 6);
static_assert(offsetof(MSG_INFO_S, bodySize) == 8);
static_assert(offsetof(MSG_INFO_S, msgType) == 12);
static_assert(offsetof(MSG_INFO_S, opcode) == 16);
static_assert(offsetof(MSG_INFO_S, seqNo) == 20);
static_assert(offsetof(MSG_INFO_S, waitSec) == 24);
static_assert(offsetof(MSG_INFO_S, reserved2) == 32);

// Client configuration: a module number, a version and four queue depths. The library keeps it
// for MSG_GetCfgForTest; the size that comes with it is the largest message body this process
// sends or accepts (256 .. MSG_MAX_BODY_SIZE).
struct MSG_CFG_S {
    u16 moduleId;
    u32 version;
    u32 queueDepth[4];
};
static_assert(sizeof(MSG_CFG_S) == 24);
static_assert(offsetof(MSG_CFG_S, version) == 4);
static_assert(offsetof(MSG_CFG_S, queueDepth) == 8);
static_assert(std::is_trivially_copyable_v<MSG_CFG_S>);

using MsgHandlerFunc = i32 (*)(void *msg);

// 0, or MSG_ERR_PARAM for a null argument or a size out of range.
u32 Msg_RegisterCfgFunc(const MSG_CFG_S *cfg, const u32 *size);

// Chooses the runtime folder instead of ARB_MSG_RUNTIME_DIR; only before MSG_ClientInit.
u32 MSG_SetRuntimeDir(const char *dir);
// Prepares the runtime folder. A second call with the process already initialised returns 0.
u32 MSG_ClientInit(const char *clientName);
// Binds "<dir>/n<local node>_p<pid>.sock" and starts its receive thread, which calls
// handler(message) for every request and report addressed to it. MSG_ERR_EXIST when the id is
// registered already, in this process or by a live other one.
u32 MSG_RegisterPID(u32 pid, MsgHandlerFunc handler);

// size bytes of body (1 .. MSG_MAX_BODY_SIZE) for pid, null when out of range or short of memory.
void *MSG_AllocMsgSub(u32 size, u32 pid, const char *function, u32 line);
u32 MSG_FreeMsg(void *msg);
// Zeroes the header, sets both node ids to the local node and waitSec to MSG_DEFAULT_WAIT_SEC.
void MSG_InitMsgInfo(MSG_INFO_S *info);
// Copies the header of a message made by this library (a received one or an answer).
u32 MSG_GetMsgInfoSub(const void *msg, MSG_INFO_S *info, const char *function, u32 line);

// The sender (srcNodeId, sendPid) must be a process id registered here on that node, and
// bodySize at most the message's size. The message is freed in every case.
// Sends a request (msgType is set to MSG_TYPE_REQUEST) and waits for its answer: 0 and *ack the
// answer message, or an error and *ack null.
u32 MSG_SendSyncMsg(void *msg, MSG_INFO_S *info, void **ack);
// Sends a request or report (msgType 1 or 3) without waiting; ack must be null.
u32 MSG_PostAsyncMsg(void *msg, MSG_INFO_S *info, void **ack);
// Answers request (a message handed to a handler): the header's addresses, type and sequence
// number are taken from the request; opcode and bodySize from info.
u32 MSG_SendAckMsg(const void *request, void *ack, MSG_INFO_S *info);

// Tests and tools only: stops every receive thread, removes this process's sockets and forgets
// the registrations, the runtime folder and the configuration.
u32 MSG_ClientExit(void);
// Tests and tools only: the longest wait for an answer, in milliseconds (0 restores the default,
// MSG_DEFAULT_WAIT_SEC seconds). Also read from ARB_MSG_SYNC_WAIT_MS by MSG_ClientInit.
void MSG_SetSyncWaitLimit(u32 ms);

// ---------------------------------------------------------------------------------------------
// Atomic integers shared between the host's threads and the library's.

struct atomic_t {
    std::atomic<i32> counter{0};
};

inline i32 atomic_read(const atomic_t *v)
{
    return v->counter.load(std::memory_order_seq_cst);
}

inline void atomic_set(atomic_t *v, i32 value)
{
    v->counter.store(value, std::memory_order_seq_cst);
}
