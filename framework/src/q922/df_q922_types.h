// Records shared by the Q.922 layer's parts: the address and link tables (df_q922itf), the
// ports and the socket task (df_q922sock), and the link procedures run by the main task.
//
// Who touches what:
//
//   g_stLcLock      local address table, link bit map and search position, peer hash and map
//                   entries, the marker of a link block on add and remove
//   task 9 (LcMain) everything else of a link block; frees removed blocks (_LC_FreeLinkCB)
//   task 10 (LcSock) the epoll set and the receive ring slots; reached only through control
//                   messages on a socket pair
//
// Hand-off between the ports and the link procedures:
//
//   receive  LcSock reads a frame, checks it with _LC_CheckFrame (bad ones are counted and
//            dropped there), and sends task 9 a framework message: ServiceType 0, SenderTid 10,
//            ReceiverNodeId 0, ReceiverTid 9, Length = the data bytes after the 48-byte header.
//            The message's opaque record (_LC_GetMsgOpaque(body)) holds the frame header as
//            received (a 46-byte frame padded with 0), the bytes received and the source. The
//            procedures find the frame's link with _LC_FindRxLink.
//   send     the procedures send a frame of a link with _LC_SendFrame (a gather list: header,
//            then data), or a reply to a source with their own reply sockets.
//   start    _LC_ModuleInit creates "LcMain" with _LC_MainTaskInit / _LC_MainTask, which the
//            link procedures define; _LC_MainTaskInit allocates the opaque records with
//            _LC_AllocMsgOpaque before anything else.
#pragma once

#include <netinet/in.h>
#include <linux/if_packet.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "df_types.h"
#include "q922/df_q922.h"

struct DF_MSG_HEAD_S;

// ---- limits ----
inline constexpr u32 LC_MAX_LINKS = 32768;
inline constexpr u32 LC_LOCAL_ADDR_NUM = 4;
inline constexpr u32 LC_HASH_NUM = 512;
inline constexpr u32 LC_MAP_ENTRY_SIZE = 40;
inline constexpr u32 LC_OPAQUE_SIZE = 112;
inline constexpr u32 LC_HDR_LEN = 48;        // I and UI frames: header, then data
inline constexpr u32 LC_SHORT_FRAME_LEN = 46; // RR, REJ, SABME, UA, DISCONNECT
inline constexpr u32 LC_OLD_SHORT_FRAME_LEN = 16;
inline constexpr u32 LC_MAX_DATA = 1424;
inline constexpr u32 LC_MAX_FRAME = LC_HDR_LEN + LC_MAX_DATA;   // 1472
inline constexpr u32 LC_BIG_FRAME_LIMIT = 65509;                // big frames are shorter
// Big messages: the receive's third piece, after the header and a 1424-byte body.
inline constexpr u32 LC_EXTRA_BUF_LEN = 63988;
inline constexpr u32 LC_IQ_LEN = 512;
inline constexpr u32 LC_WIN_LEN = 128;
inline constexpr u32 LC_SAR_MAX = 128;
inline constexpr u32 LC_LINK_COUNTER_NUM = 36;
inline constexpr u16 LC_NO_LINK = 0xFFFF; // a removed map entry, and "no link" of the lookup
inline constexpr u16 LC_ETH_REPLY_TYPE = 0x0805;

// ---- frame header (host byte order, no padding) ----
enum : u8 {
    LC_FRAME_I = 0,
    LC_FRAME_RR = 1,
    LC_FRAME_REJ = 2,
    LC_FRAME_SABME = 3,
    LC_FRAME_UA = 4,
    LC_FRAME_DISC = 5,
    LC_FRAME_UI = 6,
    LC_FRAME_TYPE_NUM = 7,
};
inline constexpr u8 LC_FLAG_POLL = 0x01;
inline constexpr u8 LC_FLAG_RETRANS = 0x02;
inline constexpr u8 LC_FLAG_CRC = 0x04;
inline constexpr u8 LC_FLAG_LINK = 0x80;

struct LC_FRAME_HDR_S {
    u16 usSndLink;    // the sender's local link number
    u16 usRcvLink;    // the receiver's number as known to the sender, 0 until learned
    u8 ucType;        // LC_FRAME_*
    u8 ucFlags;       // LC_FLAG_*
    u16 usNs;
    u16 usNr;
    u16 usVa;
    u16 usSndEthType; // Ethernet: the sender's local EtherType (host order); 0 on UDP
    u16 usRcvEthType;
    u32 uiMsgId;
    u8 ucSarType;
    u8 ucSarFlags;
    u16 usSarTotal;
    u16 usSarIndex;
    u16 usPieceLen;
    u32 uiCrc;
    u32 SenderTid;
    u32 ReceiverNodeId;
    u32 ReceiverTid;
    u32 Length;
};
static_assert(std::is_trivially_copyable_v<LC_FRAME_HDR_S>);
static_assert(sizeof(LC_FRAME_HDR_S) == LC_HDR_LEN);
static_assert(offsetof(LC_FRAME_HDR_S, ucType) == 4);
static_assert(offsetof(LC_FRAME_HDR_S, ucFlags) == 5);
static_assert(offsetof(LC_FRAME_HDR_S, usNs) == 6);
static_assert(offsetof(LC_FRAME_HDR_S, usSndEthType) == 12);
static_assert(offsetof(LC_FRAME_HDR_S, usRcvEthType) == 14);
static_assert(offsetof(LC_FRAME_HDR_S, uiMsgId) == 16);
static_assert(offsetof(LC_FRAME_HDR_S, ucSarType) == 20);
static_assert(offsetof(LC_FRAME_HDR_S, usSarTotal) == 22);
static_assert(offsetof(LC_FRAME_HDR_S, usPieceLen) == 26);
static_assert(offsetof(LC_FRAME_HDR_S, uiCrc) == 28);
static_assert(offsetof(LC_FRAME_HDR_S, SenderTid) == 32);
static_assert(offsetof(LC_FRAME_HDR_S, Length) == 44);

// Verdict of the structural check of a received frame.
enum LC_FRAME_CHECK_E : i32 {
    LC_FRAME_OK = 0,
    LC_FRAME_BAD_LEN = 1,  // too short or long for its type, or past the frame limit
    LC_FRAME_BAD_TYPE = 2, // type above 6
};

// Checks a received frame of len bytes (its first min(len, 48) bytes are in hdr, the rest zero):
// type 0 .. 6; length below 65509 with big messages (bigMsg), else at most 1472; RR, REJ, SABME,
// UA and DISCONNECT exactly 16 or 46 bytes; I and UI at least 48. Pure; no counters.
LC_FRAME_CHECK_E _LC_CheckFrame(const LC_FRAME_HDR_S *hdr, u64 len, bool bigMsg);
// Copies the first min(len, 48) bytes of a frame into hdr and zeroes the rest, then checks it.
LC_FRAME_CHECK_E _LC_DecodeFrameHdr(const void *frame, u64 len, bool bigMsg, LC_FRAME_HDR_S *hdr);

// ---- link control block (1776 bytes, one per link number) ----
inline constexpr u32 LC_CB_FREE = 0;
inline constexpr u32 LC_CB_USED = 0x0A0A0A0Au;
inline constexpr u32 LC_CB_REMOVED = 0x0D0D0D0Du;
inline constexpr u16 LC_TRACE_EVENT = 0x1; // link events at NOTICE (set at creation)
inline constexpr u16 LC_TRACE_FRAME = 0x2; // frame traffic at NOTICE

enum : u8 {
    LC_ST_UNASSIGNED = 0,
    LC_ST_BUILDING = 1,
    LC_ST_WORKING = 2,
    LC_ST_TIMER_RECOVERY = 3,
};

// Where a link's frames go: IPv4 (family, peer port, peer address) or link layer (family, peer
// EtherType, local interface index, address length 6, peer MAC).
union LC_DEST_U {
    sockaddr_in stIn;
    sockaddr_ll stLl;
};
static_assert(sizeof(LC_DEST_U) == 20);

struct LC_IQUEUE_S {
    u16 usHead;
    u16 usTail;
    u16 usCount;
    u16 usSpare;
    u16 ausUnit[LC_IQ_LEN];
};
struct LC_WINDOW_S {
    u16 usCount;
    u16 usNext;
    u16 usOldest;
    u16 usSpare;
    u16 ausUnit[LC_WIN_LEN];
};
struct LC_SAR_WIN_S {
    u32 uiMsgId;
    u16 usTotal; // 0: window unused
    u16 usHeld;
    u32 uiDeadline;
    u16 ausUnit[LC_SAR_MAX];
};

// Link counters, in the order of the link statistics text, then the unprinted ones.
enum : u32 {
    LC_LS_SEND_SABME, LC_LS_SEND_UA, LC_LS_SEND_I, LC_LS_SEND_UI, LC_LS_SEND_RR, LC_LS_SEND_INQRR,
    LC_LS_SEND_REJ,
    LC_LS_RECV_SABME, LC_LS_RECV_UA, LC_LS_RECV_I, LC_LS_RECV_UI, LC_LS_RECV_RR, LC_LS_RECV_INQRR,
    LC_LS_RECV_REJ,
    LC_LS_RECV_ACK, LC_LS_NR_ERR, LC_LS_RETRANS_I, LC_LS_REPORT_I, LC_LS_IQ_DISCARD, LC_LS_WIN_DROP,
    LC_LS_DLSEND_OK, LC_LS_IQ_OVERFLOW, LC_LS_SAR_REPORT,
    LC_LS_UNEXPECTED_FIRST, // one per frame type: LC_LS_UNEXPECTED_FIRST + type
    LC_LS_SABME_AT_WORKING = LC_LS_UNEXPECTED_FIRST + LC_FRAME_TYPE_NUM,
    LC_LS_SABME_AT_RECOVERY,
    LC_LS_RECV_DISC,
    LC_LS_COUNTER_USED,
};
static_assert(LC_LS_COUNTER_USED <= LC_LINK_COUNTER_NUM);

struct LC_LINK_CB_S {
    u32 uiMarker;       // LC_CB_FREE, LC_CB_USED, LC_CB_REMOVED
    u32 uiCreateTick;
    u16 usTrace;        // LC_TRACE_*
    u16 usLocalEthType; // Ethernet: the local port's EtherType (host order, as in frame headers)
    i32 iSock;          // the local address's socket
    DF_Q922_ADDR_S stPeer;
    LC_DEST_U unDest;
    u16 usLocalLink;
    u16 usPeerLink;     // learned from SABME and UA; 0 until then
    u8 ucState;         // LC_ST_*
    u8 ucRejCnt;
    u16 usVs;
    u16 usVr;
    u16 usVa;
    u16 usRetry;
    u16 usTimer;
    LC_IQUEUE_S stIQ;
    LC_WINDOW_S stWin;
    LC_SAR_WIN_S stSar;
    u32 auiCounter[LC_LINK_COUNTER_NUM];
};
static_assert(std::is_trivially_copyable_v<LC_LINK_CB_S>);
static_assert(sizeof(LC_LINK_CB_S) == 1776);
static_assert(offsetof(LC_LINK_CB_S, iSock) == 12);
static_assert(offsetof(LC_LINK_CB_S, stPeer) == 16);
static_assert(offsetof(LC_LINK_CB_S, unDest) == 32);
static_assert(offsetof(LC_LINK_CB_S, usLocalLink) == 52);
static_assert(offsetof(LC_LINK_CB_S, ucState) == 56);
static_assert(offsetof(LC_LINK_CB_S, usVs) == 58);
static_assert(offsetof(LC_LINK_CB_S, usRetry) == 64);
static_assert(offsetof(LC_LINK_CB_S, stIQ) == 68);
static_assert(offsetof(LC_LINK_CB_S, stWin) == 1100);
static_assert(offsetof(LC_LINK_CB_S, stSar) == 1364);
static_assert(offsetof(LC_LINK_CB_S, auiCounter) == 1632);

// ---- local address table entry ----
struct LC_LOCAL_ADDR_S {
    u32 uiUsed;
    u32 uiLinkNum; // links using this address
    i32 iSock;
    DF_Q922_ADDR_S stAddr;
    u64 ulRxRing; // Ethernet ports: ring mappings; else 0
    u64 ulTxRing;
};

// ---- peer hash map entry (one per link number) ----
struct LC_ADDR_MAP_S {
    DF_Q922_ADDR_S stPeer;
    u16 usLinkNo; // LC_NO_LINK after removal
    LC_ADDR_MAP_S *pstNext;
    LC_ADDR_MAP_S *pstPrev;
};
static_assert(sizeof(LC_ADDR_MAP_S) == LC_MAP_ENTRY_SIZE);
// A bucket: entries in the order they were added.
struct LC_HASH_HEAD_S {
    LC_ADDR_MAP_S *pstFirst;
    LC_ADDR_MAP_S *pstLast;
};
static_assert(sizeof(LC_HASH_HEAD_S) * LC_HASH_NUM == 8192);

// ---- message opaque record (112 bytes per message unit) ----
// The source of a received frame. Its 8-byte value is laid out as an address value, so a peer
// matches with one compare: UDP ip[4] port[2] 0[2] (network order); Ethernet mac[6] and the
// sender EtherType of the frame header in network order.
struct LC_MSG_OPAQUE_S {
    LC_FRAME_HDR_S stHdr;
    u32 uiRecvLen;    // bytes of the whole frame received
    i32 iIfIndex;     // -1: UDP source
    DF_Q922_ADDR_VAL_U unSrc;
    iovec astIov[2];  // sending: the header, then the data
    void *pFreeMsg;   // freed when the frame is acknowledged
    u32 uiDeadline;   // delivery deadline tick
    u32 uiCrc;        // CRC of the data
};
static_assert(std::is_trivially_copyable_v<LC_MSG_OPAQUE_S>);
static_assert(sizeof(LC_MSG_OPAQUE_S) == LC_OPAQUE_SIZE);
static_assert(offsetof(LC_MSG_OPAQUE_S, uiRecvLen) == 48);
static_assert(offsetof(LC_MSG_OPAQUE_S, unSrc) == 56);
static_assert(offsetof(LC_MSG_OPAQUE_S, astIov) == 64);
static_assert(offsetof(LC_MSG_OPAQUE_S, pFreeMsg) == 96);

// ---- module statistics ----
struct LC_MOD_STAT_S {
    std::atomic<u32> DlSendBadLen, DlSendUIBadLen, DlSendBadLinkNo, DlSendLinkInactive, DlSendBadXmitT;
    std::atomic<u32> DlRecvBadAddr, DlRecvBadLen, DlRecvBadCrc, DlRecvBadLinkNo;
    // Not printed: the socket task's own.
    std::atomic<u32> SockNoMsg;     // no message for a frame; it waits in the socket or ring
    std::atomic<u32> SockRecvFrames; // frames handed to the main task
    std::atomic<u32> SockSendFailed; // handing to the main task failed; the frame is dropped
    std::atomic<u32> SockBadCtrl;    // control messages refused
};
static_assert(sizeof(std::atomic<u32>) == sizeof(u32));

// ---- layer state (df_q922itf.cpp) ----
extern LC_LINK_CB_S *g_pstLcLinkCB;
extern u64 *g_pulLcBitMap;
extern u64 g_ulLcSearchPos;
extern LC_HASH_HEAD_S *g_pstAddrLstHead; // LC_HASH_NUM buckets
extern LC_ADDR_MAP_S *g_pstAddrMaps;
extern LC_LOCAL_ADDR_S g_stLcLocalAddr[LC_LOCAL_ADDR_NUM];
extern LC_MSG_OPAQUE_S *g_pstLcMsgOpaque;
extern u32 g_stLcLock;
extern std::atomic<u32> g_uiQ922XmitFlag;
// The extra receive buffer of big messages (LC_EXTRA_BUF_LEN), set before the option bit.
extern std::atomic<u8 *> g_stIOVecBuf;
extern LC_MOD_STAT_S g_stLcModStat;

// The configured maximum number of links once the layer runs; 0 while it is off.
u32 _LC_GetMaxLinks(void);

// Opaque records: allocated once (0 or -1, ERROR "Failed to malloc q922 opaque data."), then the
// record of a message's first unit, or null for anything that is not a message.
i32 _LC_AllocMsgOpaque(void);
LC_MSG_OPAQUE_S *_LC_GetMsgOpaque(const void *body);
LC_MSG_OPAQUE_S *_LC_GetOpaqByUnitNo(u16 unit);

// The link a received frame belongs to, or 0: the receiver link field if non-zero, else (SABME
// or UI only) the link whose peer is the source. The link must be in use, of the source's kind,
// and its peer value must equal the source. Takes g_stLcLock.
u16 _LC_FindRxLink(const LC_MSG_OPAQUE_S *opaque);

// Frees a removed link's block and number (task 9, the slow timer): the number becomes the
// search position if lower and the local address loses one link.
void _LC_FreeLinkCB(u16 linkNo);

// Sends one frame of a link: iovCnt (1 or 2) pieces gathered into one datagram to the link's
// destination over its local address's socket. The bytes sent, or -1 (the link is gone, or the
// send failed; the caller counts).
i64 _LC_SendFrame(const LC_LINK_CB_S *cb, const iovec *iov, u32 iovCnt);

// Writes g_stLcModStat at NOTICE.
void __LC_PrintModStat(void);

// Address rules: a local address is kind 1 or 2 with a non-zero port or EtherType and zero
// bytes 14..15; a pair is two valid UDP addresses, or an Ethernet port and a peer station with a
// non-zero EtherType.
bool _LC_LocalAddrValid(const DF_Q922_ADDR_S *local);
bool _LC_AddrPairValid(const DF_Q922_ADDR_S *local, const DF_Q922_ADDR_S *peer);
// The peer hash bucket of an address: (u32 at offset 8 + u16 at offset 12) mod 512.
u32 _LC_AddrHash(const DF_Q922_ADDR_S *addr);
// Stops the process: SIGILL, then exit -1. For broken invariants only.
[[noreturn]] void __LC_Fatal(void);

// ---- defined by the link procedures (main task, task 9) ----
i32 _LC_MainTaskInit(u64 arg);
void _LC_MainTask(DF_MSG_HEAD_S *head, void *body);
