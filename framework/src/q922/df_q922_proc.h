// The Q.922 link procedures: link set-up, acknowledgement, retransmission and recovery, the send
// queue and the sliding window of each link, and the two timers.
//
// The engine (LC_CORE_S) runs the procedures over a table of link control blocks and knows
// nothing of sockets or tasks: frames leave through the transport's pfnSendFrame, received frames
// come in through _LC_ProcRecv, time is the transport's pfnNow in ticks, and rebuilt messages
// leave through pfnDeliver. The main task "LcMain" (df_q922_main.cpp) owns the one engine of the
// process, wired to the layer's link table and ports; tests and benchmarks drive engines of their
// own, several in one thread, with their own clock and transport.
//
// Everything on one engine runs on one thread at a time, so link state needs no lock.
//
//   UNASSIGNED --message queued / polled RR--> BUILDING (SABME sent)
//   BUILDING --UA--> WORKING --timeout--> TIMER_RECOVERY --RR, REJ or SABME--> WORKING
//   any --bad N(R) / too many recovery timeouts--> BUILDING
//   BUILDING --queue empty by expiry--> UNASSIGNED;  established --DISCONNECT--> UNASSIGNED
//
// Window: the frames Va .. Va + count - 1, frame s in slot s mod 128, each slot the unit number
// of the opaque record that describes the frame (header, data, the message to free on
// acknowledgement, deadline, data CRC).
#pragma once

#include <atomic>

#include "df_types.h"
#include "q922/df_q922_frame.h"
#include "q922/df_q922_types.h"
#include "rate_limiter.h"

struct DF_MSG_HEAD_S;

inline constexpr u32 LC_STATE_NUM = 4;
inline constexpr const char *LC_STATE_NAMES[LC_STATE_NUM] = {"UNASSIGNED", "BUILDING", "WORKING", "TIMER_RECOVERY"};

inline constexpr u32 LC_SAR_TIMEOUT_TICKS = 12000;
// Messages whose deadlines are this close may share a frame.
inline constexpr u32 LC_SAME_XMIT_TICKS = 20;
inline constexpr u32 LC_TICKS_PER_XMIT_SEC = 100;

// CLEAR_LINK bits.
inline constexpr u32 LC_CLR_IQ = 0x01;
inline constexpr u32 LC_CLR_WIN = 0x02;
inline constexpr u32 LC_CLR_SAR = 0x04;

// DISCONNECT answers to sources without a link: a burst of this many, then one a second, so that
// frames with forged sources cannot turn the node into an amplifier.
inline constexpr u32 LC_REPLY_BURST = 64;

// How an engine meets the world. Every call gets ctx back.
struct LC_XPORT_S {
    void *ctx;
    // The current tick (10 ms).
    u32 (*pfnNow)(void *ctx);
    // Sends one frame of a link: hdrLen bytes of header, then dataLen bytes of data (none for
    // control frames), as one datagram. The bytes are sent or copied before it returns.
    i32 (*pfnSendFrame)(void *ctx, u16 linkNo, const void *hdr, u32 hdrLen, const void *data, u32 dataLen);
    // The link a received frame belongs to (src as given to _LC_ProcRecv): the receiver link
    // field when non-zero, else (SABME and UI only) the link whose peer is the source; the link
    // must be in use and its peer must be the source. 0 when none.
    u16 (*pfnFindLink)(void *ctx, const LC_FRAME_HDR_S *hdr, const void *src);
    // Answers a source that has no link here (a DISCONNECT). Optional.
    i32 (*pfnReply)(void *ctx, const void *src, const void *frame, u32 len);
    // Hands a message (its header set for its destination task) on. 0: it is gone; otherwise
    // the engine still owns it.
    i32 (*pfnDeliver)(void *ctx, void *msg);
    // Keeps a message the engine received through its task queue beyond the current call (the
    // main task reserves it). Optional; 0 or -1.
    i32 (*pfnKeep)(void *ctx, void *msg);
    // The slow timer has finished with a removed link: its block and number may be reused.
    // Without it the engine zeroes the block itself.
    void (*pfnLinkFreed)(void *ctx, u16 linkNo);
    // Whether a link to the removed link's peer exists again (then no DISCONNECT). Optional.
    bool (*pfnPeerReused)(void *ctx, u16 linkNo);
};

// What an engine runs on; null pointers make the engine allocate (and own) its own.
struct LC_CORE_CFG_S {
    u32 uiMaxLinks;               // link numbers 1 .. max - 1
    LC_LINK_CB_S *pstLinks;       // uiMaxLinks blocks
    LC_MSG_OPAQUE_S *pstOpaque;   // one per message unit
    std::atomic<u32> *puiOpt;     // layer options (LC_OPT_*), may grow while the engine runs
    u32 uiOpt;                    // the options when the engine keeps its own
    LC_MOD_STAT_S *pstStat;       // module counters
    u8 ucPtNo;                    // partition for what the engine allocates
};

struct LC_CORE_S {
    LC_XPORT_S stX{};
    u32 uiMaxLinks = 0;
    u32 uiUnitNum = 0;
    u32 uiUnitSize = 0;
    LC_LINK_CB_S *pstLinks = nullptr;
    LC_MSG_OPAQUE_S *pstOpaque = nullptr;
    std::atomic<u32> *puiOpt = nullptr;
    LC_MOD_STAT_S *pstStat = nullptr;
    u32 *puiMsgId = nullptr;    // per link: the next message id
    u64 *pulFastBits = nullptr; // per link: its timer runs
    u32 uiFastPos = 0;
    u32 uiSlowPos = 0;
    u32 uiReplyLimited = 0; // DISCONNECT answers held back
    bool bOwnLinks = false;
    bool bOwnOpaque = false;
    std::atomic<u32> uiOwnOpt{0};
    LC_MOD_STAT_S stOwnStat{};
    RateLimiter stReplyLimit{LC_REPLY_BURST, 1};
};

// Sets an engine up over the message pool as configured. 0, or -1 after an ERROR record.
i32 _LC_ProcInit(LC_CORE_S *core, const LC_XPORT_S *xport, const LC_CORE_CFG_S *cfg);
// Gives back every message the engine holds (queued, in windows, being rebuilt) and what it
// allocated.
void _LC_ProcFini(LC_CORE_S *core);

// An application message for the layer; its ServiceType says reliable (-1) or UI (-2), its
// ReceiverNodeId the link. Returns 1 when the engine took it (queued), 0 when the caller still
// owns it.
i32 _LC_ProcAppMsg(LC_CORE_S *core, void *msg);
// One received frame: its header as read, the bytes received in all, the message holding the
// data after the header (may be null for control frames) and the source, passed to the
// transport. Returns 1 when the engine took msg, 0 when the caller still owns it.
i32 _LC_ProcRecv(LC_CORE_S *core, const LC_FRAME_HDR_S *hdr, u32 received, void *msg, const void *src);

// __LC_FastTimer (every 50 ms) and __LC_SlowTimer (every second).
void _LC_ProcFastTimer(LC_CORE_S *core);
void _LC_ProcSlowTimer(LC_CORE_S *core);

// LC_TIMEOUT: the timer value for a retry count, in fast-timer visits: 2^retry + 1, 65 from 7 on.
constexpr u16 LC_TIMEOUT(u16 retry)
{
    return retry >= 7 ? 65 : static_cast<u16>((1u << retry) + 1);
}

// Writes a link's statistics at NOTICE; -1 for a block that is free.
i32 __LC_PrintLinkStat(const LC_CORE_S *core, u16 linkNo);

// Writes the engine's module counters at NOTICE (the layer's counters for the main task's engine).
void __LC_PrintEngineStat(const LC_CORE_S *core);

// The EtherType a link's frames name as the peer's (host order; 0 on UDP).
u16 __LC_PeerEthType(const LC_LINK_CB_S *cb);

// ---- the main task (df_q922_main.cpp) and its debug command (df_q922_cmd.cpp) ----
extern LC_CORE_S g_stLcMainCore;
// The "q922" debug command: "-l N" a link's statistics, "-a" every link's, "-s" the module's.
i32 __LC_Q922Softdbg(u32 argc, char **argv);
