// The link kit as its host sees it: the records that cross between the kit and the host, and
// the calls that create, start and stop the link master.
//
// The host creates the master once, hands it callbacks for logging, memory and peer checking,
// and then learns about links and messages through the callbacks it registers per link
// (`TcpLinkIntf`). Every record below is a fixed binary layout shared with the host; the sizes
// and offsets are pinned at the end of this header.
#pragma once

#include <cstddef>
#include <type_traits>

#include "df_types.h"

struct x509_store_ctx_st; // OpenSSL's X509_STORE_CTX; kept opaque so hosts need no OpenSSL headers

inline constexpr u32 TCP_LINK_FAMILY_INET = 2;   // the platform's AF_INET
inline constexpr u32 TCP_LINK_FAMILY_INET6 = 10; // the platform's AF_INET6
inline constexpr u32 TCP_LINK_ADDR_LEN = 64;

inline constexpr i32 TCP_LINK_ROLE_CLIENT = 0;
inline constexpr i32 TCP_LINK_ROLE_SERVER = 1;

inline constexpr u32 TCP_LINK_EVENT_UP = 0;
inline constexpr u32 TCP_LINK_EVENT_DOWN = 1;
inline constexpr u32 TCP_LINK_EVENT_CONNECT_FAIL = 2;
inline constexpr u32 TCP_LINK_EVENT_TLS_FAIL = 3;

// linkId handed to `linkEvent` for links that never became usable.
inline constexpr u32 TCP_LINK_ID_NONE = 0xFFFFFFFFu;
// Largest protocol header the kit buffers for a link.
inline constexpr u32 TCP_LINK_HDR_MAX = 256;
// Link ids carry the slot in their low 16 bits, so no pool can be larger.
inline constexpr u32 TCP_LINK_CAPACITY_MAX = 65535;

// Opcodes of the host's peer check during TLS verification.
inline constexpr u32 TCP_LINK_PEER_CHECK_CN = 1;    // info holds the leaf's subject common name
inline constexpr u32 TCP_LINK_PEER_CHECK_STORE = 2; // info's first pointer is the X509_STORE_CTX
inline constexpr u32 TCP_LINK_PEER_INFO_LEN = 64;

// Log levels the kit uses; it uses no others.
inline constexpr u32 TCP_LINK_LOG_DEBUG = 0;
inline constexpr u32 TCP_LINK_LOG_INFO = 1;
inline constexpr u32 TCP_LINK_LOG_ERROR = 3;

//  0        4                                 68     70   72
//  +--------+---------------------------------+------+----+
//  | family | addr (64 chars, NUL-terminated) | port | -- |
//  +--------+---------------------------------+------+----+
struct TcpLinkAddr {
    u32 family;                   // TCP_LINK_FAMILY_INET or TCP_LINK_FAMILY_INET6
    char addr[TCP_LINK_ADDR_LEN]; // textual address
    u16 port;                     // host byte order
};

struct TcpLinkInfo {
    i32 role; // TCP_LINK_ROLE_CLIENT or TCP_LINK_ROLE_SERVER
    TcpLinkAddr local;
    TcpLinkAddr remote;
};

struct TcpLinkEvent {
    u32 event; // TCP_LINK_EVENT_*
    TcpLinkInfo info;
};

// Called by the host exactly once from inside `dataAlloc`. bodyLen > 0 with a buffer: receive
// that many body bytes into it; 0 with a buffer: the message is complete; anything else refuses
// the message and the link closes.
using TcpLinkAllocDoneFn = void (*)(void *allocCtx, u8 *bodyBuf, i32 bodyLen);

// Per-link protocol table, copied into the link when it is added.
struct TcpLinkIntf {
    u32 hdrLen; // at most TCP_LINK_HDR_MAX
    // A header of hdrLen bytes arrived; the bytes stay in the kit's buffer.
    void (*dataAlloc)(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx);
    // A body is complete (len >= 0, the host owns body from now on) or abandoned (len = -1,
    // the host releases body).
    void (*dataReady)(u32 linkId, u8 *body, i32 len);
    // The event record lives only for the duration of the call.
    void (*linkEvent)(u32 linkId, const TcpLinkEvent *event);
};

// One message to send. The buffer stays the host's; it must stay valid until sendCallback
// reports the entry's outcome (0 all written, -1 refused, failed or discarded), exactly once.
struct TcpLinkSndEntry {
    const u8 *buf;
    u32 len;
    void (*sendCallback)(u32 linkId, void *sendContext, i32 result);
    void *sendContext;
};

union peerCheckInfo {
    char commonName[TCP_LINK_PEER_INFO_LEN]; // TCP_LINK_PEER_CHECK_CN
    x509_store_ctx_st *storeCtx;             // TCP_LINK_PEER_CHECK_STORE
};

// The format attribute lets the compiler check every log call of the kit.
typedef void (*TcpLinkLogFn)(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId,
                             const char *format, ...) DF_PRINTF_FMT(6, 7);

// What the host gives `tcpLinkMasterCreate`. The kit copies what it needs and keeps no pointer
// to the record.
struct TcpLinkMasterIntf {
    u32 logModuleId;  // handed back as the first argument of every log call
    TcpLinkLogFn log; // every message of the kit goes through it
    void *(*allocSockHandle)(u32 size);
    void (*freeSockHandle)(void *handle);
    i32 (*createSockHandleMem)(u32 blockSize, u32 count); // 0 = success
    void (*destroySockHandleMem)(void);
    void *(*allocLinkPool)(u32 size);
    void (*freeLinkPool)(void *pool);
    i32 (*createLinkPoolMem)(u32 size, u32 count); // 0 = success
    void (*destroyLinkPoolMem)(void);
    i32 (*crlCheck)(u32 opcode, peerCheckInfo *info); // 0 = pass; may be null
};

// Creates the one link master of the process: 0, or -1 with nothing left behind. Starts the
// kit's executor and TLS timer threads; links are neither received nor sent before
// tcpLinkMasterRun.
i32 tcpLinkMasterCreate(u32 capacity, const TcpLinkMasterIntf *intf);
// Starts the receive and send workers: 0 or -1.
i32 tcpLinkMasterRun(void);
// Stops the workers and the executor cooperatively and closes the listening sockets. The pool,
// the locks and the host's memory stay.
void tcpLinkMasterDestroy(void);
// Queues the deletion of a link; returns at once. The host hears TCP_LINK_EVENT_DOWN if the
// link was usable.
void tcpLinkDelViaId(u32 linkId);

// Adds a plain (TLS) client link from local (null: any) to remote; 0 when the connect is under
// way, -1 otherwise. The host learns the link's id from TCP_LINK_EVENT_UP.
i32 tcpLinkAddViaIp(const TcpLinkAddr *remote, const TcpLinkAddr *local, const TcpLinkIntf *intf);
i32 tcpTlsLinkAddViaIp(const TcpLinkAddr *remote, const TcpLinkAddr *local, const TcpLinkIntf *intf);
// Raises DELETE on every TLS link, on the calling thread.
void tcpTlsLinkDelAll(void);
// 1 when a link with this id exists, else 0.
i32 isTcpLinkExistPatch(u32 linkId);
// 0 with the link's information copied to out, or -1.
i32 tcpLinkQueryById(u32 linkId, TcpLinkInfo *out);
// Links whose local address and port equal local, or -1 for a malformed address.
i32 tcpLinkGetConnectionsCount(const TcpLinkAddr *local);
// Ends every link whose local address and port equal local.
void tcpDelLinkViaLocalIp(const TcpLinkAddr *local);
// Queues one entry on the link; its outcome always arrives through its sendCallback, at once on
// the calling thread when refused. A null entry is ignored.
void tcpLinkSndBuf(u32 linkId, const TcpLinkSndEntry *entry);

// A listening endpoint: the address, and the protocol table every accepted link gets.
struct TcpLinkListenAddr {
    TcpLinkAddr addr;
    TcpLinkIntf intf;
};
// Opens a plain (TLS) listening endpoint: 0 or -1 (also when all 8 endpoints are in use).
i32 tcpLinkAddListen(const TcpLinkListenAddr *listenAddr);
i32 tcpTlsLinkAddListen(const TcpLinkListenAddr *listenAddr);
// Closes the endpoint bound to addr and ends its links.
void tcpLinkDelListen(const TcpLinkAddr *addr);

// Diagnostic commands: argv[1] is "showconns", "showconn" (argv[3] the link id) or "showAsync";
// 0 when a command matched, else -1. Output goes through the host's log callback.
i32 tcpDoDiagnose(i32 argc, char *argv[]);
void tcpDoDiagnoseHelp(void);

// One working link, as "showconns" lists it.
struct TcpLinkDiagView {
    u32 linkId;
    TcpLinkInfo info;
};
// Copies up to max of the working links "showconns" lists, in pool order, into out and returns
// how many it copied; *capacity (when not null) gets the pool's size. The locks are held only
// while copying, so the caller may report the copies however slowly it likes.
u32 tcpLinkDiagSnapshot(TcpLinkDiagView *out, u32 max, u32 *capacity);

static_assert(sizeof(TcpLinkAddr) == 72);
static_assert(offsetof(TcpLinkAddr, family) == 0);
static_assert(offsetof(TcpLinkAddr, addr) == 4);
static_assert(offsetof(TcpLinkAddr, port) == 68);
static_assert(sizeof(TcpLinkInfo) == 148);
static_assert(offsetof(TcpLinkInfo, role) == 0);
static_assert(offsetof(TcpLinkInfo, local) == 4);
static_assert(offsetof(TcpLinkInfo, remote) == 76);
static_assert(sizeof(TcpLinkEvent) == 152);
static_assert(offsetof(TcpLinkEvent, event) == 0);
static_assert(offsetof(TcpLinkEvent, info) == 4);
static_assert(sizeof(TcpLinkIntf) == 32);
static_assert(offsetof(TcpLinkIntf, hdrLen) == 0);
static_assert(offsetof(TcpLinkIntf, dataAlloc) == 8);
static_assert(offsetof(TcpLinkIntf, dataReady) == 16);
static_assert(offsetof(TcpLinkIntf, linkEvent) == 24);
static_assert(sizeof(TcpLinkSndEntry) == 32);
static_assert(offsetof(TcpLinkSndEntry, buf) == 0);
static_assert(offsetof(TcpLinkSndEntry, len) == 8);
static_assert(offsetof(TcpLinkSndEntry, sendCallback) == 16);
static_assert(offsetof(TcpLinkSndEntry, sendContext) == 24);
static_assert(sizeof(peerCheckInfo) == 64);
static_assert(offsetof(peerCheckInfo, commonName) == 0);
static_assert(offsetof(peerCheckInfo, storeCtx) == 0);
static_assert(sizeof(TcpLinkMasterIntf) == 88);
static_assert(offsetof(TcpLinkMasterIntf, logModuleId) == 0);
static_assert(offsetof(TcpLinkMasterIntf, log) == 8);
static_assert(offsetof(TcpLinkMasterIntf, allocSockHandle) == 16);
static_assert(offsetof(TcpLinkMasterIntf, freeSockHandle) == 24);
static_assert(offsetof(TcpLinkMasterIntf, createSockHandleMem) == 32);
static_assert(offsetof(TcpLinkMasterIntf, destroySockHandleMem) == 40);
static_assert(offsetof(TcpLinkMasterIntf, allocLinkPool) == 48);
static_assert(offsetof(TcpLinkMasterIntf, freeLinkPool) == 56);
static_assert(offsetof(TcpLinkMasterIntf, createLinkPoolMem) == 64);
static_assert(offsetof(TcpLinkMasterIntf, destroyLinkPoolMem) == 72);
static_assert(offsetof(TcpLinkMasterIntf, crlCheck) == 80);
static_assert(std::is_trivially_copyable_v<TcpLinkAddr> && std::is_trivially_copyable_v<TcpLinkInfo> &&
              std::is_trivially_copyable_v<TcpLinkEvent> && std::is_trivially_copyable_v<TcpLinkIntf> &&
              std::is_trivially_copyable_v<TcpLinkSndEntry> && std::is_trivially_copyable_v<peerCheckInfo> &&
              std::is_trivially_copyable_v<TcpLinkMasterIntf>);
