// Message units and the receive side of message tasks.
//
// A message is a run of consecutive units of one fixed pool; its body is the first unit's
// address and its control block is the first unit's block. Unit 0 is never handed out, so unit
// number 0 means "no message".
//
//   g_pulBitMap   one bit per unit, 1 = busy (guarded by g_stMsgLock with g_ulSearchPos)
//   g_pstMsgCB    one MSG_CB_S per unit
//   g_pstMsgBody  count * unit size bytes of bodies
//
// Ownership travels in the block's token: owner task id << 16 | permission bits. Every operation
// checks it, so a task can never free, send or edit a message it has handed on. The token is
// written last (release) so a block becomes visible to its new owner complete.
//
//   free --alloc--> owner|19 --send--> receiver|4 --receive--> receiver|26
//        --> send again (queued), reserve (owner|19) or post-processing free (owner|1 -> 0)
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "df_types.h"
#include "msg/df_msg_api.h"

inline constexpr u32 MSG_SIGNATURE = 0x2012DF05u;

inline constexpr u32 MSG_STATE_FREE = 0x0A0A0A0Au;
inline constexpr u32 MSG_STATE_ALLOC = 0x0B0B0B0Bu;
inline constexpr u32 MSG_STATE_SENT = 0x0B1B1B1Bu;
inline constexpr u32 MSG_STATE_RECV = 0x0B2B2B2Bu;
inline constexpr u32 MSG_STATE_RELEASE = 0x0B3B3B3Bu;
inline constexpr u32 MSG_STATE_CONT = 0x0C0C0C0Cu;

inline constexpr u32 MSG_TOKEN_FREE = 1;
inline constexpr u32 MSG_TOKEN_SEND = 2;
inline constexpr u32 MSG_TOKEN_QUEUED = 4;
inline constexpr u32 MSG_TOKEN_PROC = 8;
inline constexpr u32 MSG_TOKEN_HEAD = 16;
inline constexpr u32 MSG_TOKEN_OWNED = MSG_TOKEN_FREE | MSG_TOKEN_SEND | MSG_TOKEN_HEAD; // 19
inline constexpr u32 MSG_TOKEN_RECEIVED = MSG_TOKEN_SEND | MSG_TOKEN_PROC | MSG_TOKEN_HEAD; // 26

inline constexpr u32 MSG_OPT_XMIT = 0;
inline constexpr u32 MSG_OPT_FLAGS = 1;
inline constexpr u16 MSG_FLAG_SELF = 1;   // may be sent to the sending task itself
inline constexpr u16 MSG_FLAG_SENDER = 2; // may carry a SenderTid other than the caller
inline constexpr i16 MSG_XMIT_DEFAULT = 16;

inline constexpr u64 DF_BIT_NONE = ~0ull;
inline constexpr u64 DF_BIT_MAX = 262144;


// Queue links, also the list head of a queue (Part of the queue block).
struct MSG_LINK_S {
    MSG_LINK_S *next;
    MSG_LINK_S *prev;
};

struct MSG_CB_S {
    std::atomic<u32> Token;
    std::atomic<u32> State;
    i32 Qid;
    std::atomic<u32> AllocTime;
    u32 Len;
    u32 Units;
    u32 Allocator;
    u32 Processor;
    u64 Caller;
    MSG_LINK_S stLink;
    u32 ServiceType;
    u32 SenderTid;
    u32 ReceiverNodeId;
    u32 ReceiverTid;
    u32 Length;
    i16 sXmitTime;
    u16 usFlags;
};
static_assert(sizeof(std::atomic<u32>) == sizeof(u32));
static_assert(std::is_standard_layout_v<MSG_CB_S>);
static_assert(sizeof(MSG_CB_S) == 80);
static_assert(offsetof(MSG_CB_S, State) == 4);
static_assert(offsetof(MSG_CB_S, Qid) == 8);
static_assert(offsetof(MSG_CB_S, AllocTime) == 12);
static_assert(offsetof(MSG_CB_S, Len) == 16);
static_assert(offsetof(MSG_CB_S, Units) == 20);
static_assert(offsetof(MSG_CB_S, Allocator) == 24);
static_assert(offsetof(MSG_CB_S, Processor) == 28);
static_assert(offsetof(MSG_CB_S, Caller) == 32);
static_assert(offsetof(MSG_CB_S, stLink) == 40);
static_assert(offsetof(MSG_CB_S, ServiceType) == 56);
static_assert(offsetof(MSG_CB_S, Length) == 72);
static_assert(offsetof(MSG_CB_S, sXmitTime) == 76);
static_assert(offsetof(MSG_CB_S, usFlags) == 78);

// Counters, in the order of the statistics text except that BusyUnit comes first and the two
// refused-reserve counters follow MulUnit.
struct MSG_STAT_S {
    std::atomic<u32> BusyUnit;
    std::atomic<u32> AllocBadLen, AllocNoUnit, AllocBadToken, AllocBadSig, AllocOneUnit, AllocMulUnit;
    std::atomic<u32> ResvBadAddr, ResvBadToken;
    std::atomic<u32> SendBadAddr, SendBadToken, SendBadSender, SendLoopMsg, SendBadQid, SendBadSig, SendMsgNum,
        SendReSendNum, SendQFailed;
    std::atomic<u32> FreeBadAddr, FreeBadToken, FreeMsgNum;
    std::atomic<u32> SetHeadBadAddr, SetHeadBadToken, SetHeadMsgNum;
    std::atomic<u32> RecvBadAddr, RecvBadToken, RecvMsgNum;
    std::atomic<u32> PostBadAddr, PostBadToken, PostNormal, PostForward;
    std::atomic<u32> DiscardBadAddr, DiscardBadToken, DiscardMsgNum;
};
static_assert(sizeof(MSG_STAT_S) == 34 * sizeof(u32));

extern MSG_STAT_S g_stMsgStat;
extern u32 g_uiQ922InService;

i32 DF_SetTaskMsgQMaxCnt(u32 tid, u32 max);

// The queue id of a task's messages, -1 for none. The task module, which makes the queues, hands
// its lookup (_TSK_GetMsgQID) over when it starts; until then every send finds no queue.
using MSG_QUEUE_OF_PF = i32 (*)(u32 tid);
void _MSG_SetQueueLookup(MSG_QUEUE_OF_PF lookup);

// Blocking receive of a message task: null once its queue is closed and empty; a failing queue
// ends the process.
void *_MSG_ReceiveMsg(u32 qid, DF_MSG_HEAD_S *out);
// After the handler: frees the message unless the handler sent or reserved it.
void _MSG_PostProc(void *msg);
// Frees every message waiting in a queue (its task is going away).
void _MSG_DiscardMsg(u32 qid);
u16 _MSG_GetMsgUnitNo(const void *msg);
void *_MSG_GetMsgByUnitNo(u16 unit);
i32 _MSG_GetXmitTime(u16 unit);

// First 1 (resp. 0) bit at or after from and below bits, DF_BIT_NONE when none (or null map,
// bits above DF_BIT_MAX, from >= bits). Bit i is bit i % 64 of word i / 64.
u64 DF_FindNextBit(const u64 *map, u64 bits, u64 from);
u64 DF_FindNextZeroBit(const u64 *map, u64 bits, u64 from);

i32 _MSG_ModuleInit(void);
// Leak check and statistics; both do nothing before the module has started.
void _MSG_Checker(void);
void _MSG_ShowStat(void);
u64 _MSG_GetMsgMemSize(void);
// The same for a pool of num units of size bytes; the settings refuse a pool whose need or whose
// bodies do not fit the 32-bit sizes of a partition request.
u64 _MSG_MsgMemSizeOf(u32 num, u32 size);
bool _MSG_PoolFits(u32 num, u32 size);
i32 __MSG_MsgStatSoftdbg(u32 argc, char **argv);
