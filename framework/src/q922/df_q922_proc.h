// The Q.922 link procedures: link set-up, acknowledgement, retransmission and recovery, the send
// queue and the sliding window of each link, the two timers, and the main task "LcMain" that runs
// them all.
//
// The engine (LC_CORE_S) holds the procedure state of every link number and knows nothing of
// sockets or tasks: frames leave through the transport's pfnSendFrame, received frames come in
// through _LC_ProcRecv, time is the transport's pfnNow in ticks, and rebuilt messages leave
// through pfnDeliver. The main task owns one engine wired to the ports; tests drive engines
// directly, several in one thread, with their own clock and transport.
//
// Everything on one engine runs on one thread at a time, so link state needs no lock.
//
//   UNASSIGNED --message queued / polled RR--> BUILDING (SABME sent)
//   BUILDING --UA--> WORKING --timeout--> TIMER_RECOVERY --RR, REJ or SABME--> WORKING
//   any --bad N(R) / too many recovery timeouts--> BUILDING
//   BUILDING --queue empty by expiry--> UNASSIGNED;  established --DISCONNECT--> UNASSIGNED
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "df_types.h"
#include "q922/df_q922_frame.h"
#include "rate_limiter.h"

struct DF_MSG_HEAD_S;

inline constexpr u32 LC_IQ_LEN = 512;
inline constexpr u32 LC_WIN_LEN = 128;
inline constexpr u32 LC_SAR_TIMEOUT_TICKS = 12000;
// Messages whose deadlines are this close may share a frame.
inline constexpr u32 LC_SAME_XMIT_TICKS = 20;
inline constexpr u32 LC_TICKS_PER_XMIT_SEC = 100;
inline constexpr u32 LC_XMIT_MIN = 3;
inline constexpr u32 LC_XMIT_MAX = 120;

inline constexpr u32 LC_LINK_FREE = 0;
inline constexpr u32 LC_LINK_INUSE = 0x0A0A0A0Au;
inline constexpr u32 LC_LINK_REMOVED = 0x0D0D0D0Du;

inline constexpr u16 LC_TRACE_EVENT = 0x01;
inline constexpr u16 LC_TRACE_FRAME = 0x02;

// CLEAR_LINK bits.
inline constexpr u32 LC_CLR_IQ = 0x01;
inline constexpr u32 LC_CLR_WIN = 0x02;
inline constexpr u32 LC_CLR_SAR = 0x04;

// Application service types of messages sent through the layer.
inline constexpr u32 LC_SVC_RELIABLE = 0xFFFFFFFFu; // -1
inline constexpr u32 LC_SVC_UNACKED = 0xFFFFFFFEu;  // -2

// Layer options.
inline constexpr u32 LC_OPT_BIGMSG = 0x01;
inline constexpr u32 LC_OPT_CRC = 0x02;

enum LC_STATE_E : u8 {
    LC_ST_UNASSIGNED = 0,
    LC_ST_BUILDING = 1,
    LC_ST_WORKING = 2,
    LC_ST_TIMER_RECOVERY = 3,
    LC_ST_NUM = 4,
};
inline constexpr const char *LC_STATE_NAMES[LC_ST_NUM] = {"UNASSIGNED", "BUILDING", "WORKING", "TIMER_RECOVERY"};

// Link statistics; the first 25 in the order of the statistics text.
enum LC_LINK_CNT_E : u32 {
    LC_CNT_SEND_SABME,
    LC_CNT_SEND_UA,
    LC_CNT_SEND_I,
    LC_CNT_SEND_UI,
    LC_CNT_SEND_RR,
    LC_CNT_SEND_INQRR,
    LC_CNT_SEND_REJ,
    LC_CNT_RECV_SABME,
    LC_CNT_RECV_UA,
    LC_CNT_RECV_I,
    LC_CNT_RECV_UI,
    LC_CNT_RECV_RR,
    LC_CNT_RECV_INQRR,
    LC_CNT_RECV_REJ,
    LC_CNT_RECV_ACK,
    LC_CNT_NR_ERR,
    LC_CNT_RETRANS_I,
    LC_CNT_REPORT_I,
    LC_CNT_IQ_DISCARD,
    LC_CNT_WIN_DROP,
    LC_CNT_DLSEND_OK,
    LC_CNT_IQ_OVERFLOW,
    LC_CNT_SAR_REPORT,
    // Not printed: frames in a state with no procedure for them, one per frame type.
    LC_CNT_UNEXPECTED,
    LC_CNT_SABME_AT_WORKING = LC_CNT_UNEXPECTED + LC_FRAME_TYPE_NUM,
    LC_CNT_SABME_AT_RECOVERY,
    LC_CNT_RECV_DISC,
    LC_CNT_NUM,
};
static_assert(LC_CNT_NUM <= 36);

// Module-wide counters of frames and messages refused before any link took them.
struct LC_MOD_STAT_S {
    u32 uiSendBadLen;
    u32 uiSendUIBadLen;
    u32 uiSendBadLinkNo;
    u32 uiSendLinkInactive;
    u32 uiSendBadXmitT;
    u32 uiRecvBadAddr;
    u32 uiRecvBadLen;
    u32 uiRecvBadCrc;
    u32 uiRecvBadLinkNo;
    u32 uiReplyLimited; // DISCONNECT answers held back by the rate limit
};

struct LC_IQUEUE_S {
    u16 usHead;
    u16 usTail;
    u16 usCount;
    u16 usSpare;
    u16 ausUnit[LC_IQ_LEN];
};
static_assert(sizeof(LC_IQUEUE_S) == 8 + 2 * LC_IQ_LEN);

// Frames Va .. Va + count - 1, each in slot (sequence number mod 128).
struct LC_WINDOW_S {
    u16 usCount;
    u16 usNext;
    u16 usOldest;
    u16 usSpare;
    u16 ausUnit[LC_WIN_LEN];
};
static_assert(sizeof(LC_WINDOW_S) == 8 + 2 * LC_WIN_LEN);

// The message being rebuilt on a link; total 0 = unused.
struct LC_SARWIN_S {
    u32 uiMsgId;
    u16 usTotal;
    u16 usHeld;
    u32 uiDeadline;
    u16 ausUnit[LC_SAR_MAX_FRAGS];
};
static_assert(sizeof(LC_SARWIN_S) == 12 + 2 * LC_SAR_MAX_FRAGS);

struct LC_PROC_LINK_S {
    u32 uiMarker;
    u16 usTrace;
    u16 usLocalEthType;
    u16 usPeerEthType;
    u16 usLocalLink;
    u16 usPeerLink;
    u8 ucState;
    u8 ucRejCnt;
    u16 usVs;
    u16 usVr;
    u16 usVa;
    u16 usRetry;
    u16 usTimer;
    u16 usPad;
    u32 uiNextMsgId;
    LC_IQUEUE_S stIQ;
    LC_WINDOW_S stWin;
    LC_SARWIN_S stSar;
    u32 auiCnt[36];
};
static_assert(std::is_trivially_copyable_v<LC_PROC_LINK_S>);

// What travels with a message that starts at a unit (the send side's frame descriptor): the frame
// header, the data, the message the frame releases when acknowledged, the deadline, the data CRC
// and the room left behind the data for packing.
struct LC_OPAQUE_S {
    LC_FRAME_HDR_S stHdr;
    u8 *pData;
    void *pFreeMsg;
    u32 uiDataLen;
    u32 uiDeadline;
    u32 uiDataCrc;
    u32 uiSpare;
};
static_assert(sizeof(LC_OPAQUE_S) <= 112);

// How an engine meets the world. Every call gets ctx back.
struct LC_XPORT_S {
    void *ctx;
    // The current tick (10 ms).
    u32 (*pfnNow)(void *ctx);
    // Sends one frame on a link: hdrLen bytes of header, then dataLen bytes of data (none for
    // control frames). The bytes are copied or sent before it returns. 0 or -1.
    i32 (*pfnSendFrame)(void *ctx, u16 linkNo, const void *hdr, u32 hdrLen, const void *data, u32 dataLen);
    // The link a received frame belongs to: the receiver link field when non-zero, else (SABME
    // and UI only) the link whose peer is the source; the link must be in use and its peer must be
    // the source. 0 when none.
    u16 (*pfnFindLink)(void *ctx, const LC_FRAME_HDR_S *hdr, const void *src);
    // Answers a source that has no link here (a DISCONNECT). Optional.
    i32 (*pfnReply)(void *ctx, const void *src, const void *frame, u32 len);
    // Hands a rebuilt or received message (header already set for its destination) to its task.
    // 0: the message is gone; otherwise the engine frees it.
    i32 (*pfnDeliver)(void *ctx, void *msg);
    // Keeps a received message that the engine holds beyond the current call (the main task
    // reserves it). Optional; 0 or -1.
    i32 (*pfnKeep)(void *ctx, void *msg);
    // The slow timer has finished with a removed link: its number may be reused. Optional.
    void (*pfnLinkFreed)(void *ctx, u16 linkNo);
    // Whether another link to the removed link's peer exists again (then no DISCONNECT is sent).
    // Optional.
    bool (*pfnPeerReused)(void *ctx, u16 linkNo);
};

// DISCONNECT answers to sources without a link: a burst of 64, then one a second, so that frames
// with forged sources cannot turn the node into an amplifier.
inline constexpr u32 LC_REPLY_BURST = 64;

struct LC_CORE_S {
    LC_XPORT_S stX{};
    u32 uiMaxLinks = 0;
    // Layer options; other tasks may add to them while the engine runs.
    std::atomic<u32> uiOpt{0};
    u32 uiUnitNum = 0;
    u32 uiUnitSize = 0;
    u8 ucPtNo = 0;
    LC_PROC_LINK_S *pstLinks = nullptr; // uiMaxLinks entries, 0 unused
    LC_OPAQUE_S *pstOpaque = nullptr;   // uiUnitNum entries, by unit number
    u64 *pulFastBits = nullptr;         // one bit per link number: its timer runs
    u32 uiFastPos = 0;
    u32 uiSlowPos = 0;
    LC_MOD_STAT_S stStat{};
    RateLimiter stReplyLimit{LC_REPLY_BURST, 1};
};

// Sets an engine up for links 1 .. maxLinks - 1 over the message pool as configured; memory comes
// from partition ptNo. 0, or -1 after an ERROR record.
i32 _LC_ProcInit(LC_CORE_S *core, const LC_XPORT_S *xport, u32 maxLinks, u32 opt, u8 ptNo);
// Gives back every held message (queued, in windows, being rebuilt) and the engine's memory.
void _LC_ProcFini(LC_CORE_S *core);

// A link number taken by the link table: procedure state zeroed, UNASSIGNED, in use.
i32 _LC_ProcLinkOpen(LC_CORE_S *core, u16 linkNo, u16 localEthType, u16 peerEthType);
// The link table removed the link: it keeps running until the slow timer frees it.
i32 _LC_ProcLinkRemove(LC_CORE_S *core, u16 linkNo);

// An application message for the layer; its ServiceType says reliable (-1) or UI (-2). Returns 1
// when the engine took the message (queued it), 0 when the caller still owns it (to free).
i32 _LC_ProcAppMsg(LC_CORE_S *core, void *msg);
// One received frame: its header as read, the bytes received in all, the message holding its
// data (received - 48 bytes; may be null for control frames) and the source for the transport.
// Returns 1 when the engine took msg, 0 when the caller still owns it.
i32 _LC_ProcRecv(LC_CORE_S *core, const LC_FRAME_HDR_S *hdr, u32 received, void *msg, const void *src);

void _LC_ProcFastTimer(LC_CORE_S *core);
void _LC_ProcSlowTimer(LC_CORE_S *core);

// The timer value for a retry count, in fast-timer scans: 2^retry + 1, 65 from 7 on.
constexpr u16 LC_TIMEOUT(u16 retry)
{
    return retry >= 7 ? 65 : static_cast<u16>((1u << retry) + 1);
}

// Writes the link's statistics at NOTICE; -1 for a link not in use.
i32 __LC_PrintLinkStat(const LC_CORE_S *core, u16 linkNo);
void __LC_PrintModStat(const LC_CORE_S *core);

// ---- the main task ----

// The engine of the main task, and the transport the link table gives it before the task starts.
extern LC_CORE_S g_stLcMainCore;
void _LC_MainSetTransport(const LC_XPORT_S *xport);
// Reads a received frame that the socket task sent to the main task: header, bytes received and
// source. Set by the ports; 0 or -1 (the message is then dropped).
using LC_TAKE_FRAME_PF = i32 (*)(void *body, LC_FRAME_HDR_S *hdr, u32 *received, const void **src);
void _LC_MainSetFrameReader(LC_TAKE_FRAME_PF reader);
i32 _LC_MainTaskInit(u64 arg);
void _LC_MainTask(DF_MSG_HEAD_S *head, void *body);
// The "q922" debug command: "-l N" a link's statistics, "-a" every link in use, "-s" the module's.
i32 __LC_Q922Softdbg(u32 argc, char **argv);
