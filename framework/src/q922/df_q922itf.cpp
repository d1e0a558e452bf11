/*
 * Keeps the layer's tables and runs the public calls that change them. _LC_ModuleInit sizes the
 * link blocks, number bit map, peer hash buckets and map entries from the configured link count,
 * takes number 0 for good, creates g_stLcLock, publishes the count and then starts the main and
 * socket tasks. Adding a local address opens its port and registers it with the socket task;
 * adding a link takes a free number and hooks a map entry into its peer's bucket. Removing a link
 * only marks its block and unhooks the peer, and the number stays taken until the main task calls
 * _LC_FreeLinkCB. _LC_FindRxLink maps each received frame to a link in use.
 */
#include "q922/df_q922itf.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "config/df_config.h"
#include "lock/df_lock.h"
#include "log/df_log.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "q922/df_q922.h"
#include "q922/df_q922_testing.h"
#include "q922/df_q922_types.h"
#include "q922/df_q922sock.h"
#include "task/df_task.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"

LC_LINK_CB_S *g_pstLcLinkCB = nullptr;
// Bit n stays set from the moment number n is taken until _LC_FreeLinkCB, so a removed link's
// number is not handed out again before its block is freed.
u64 *g_pulLcBitMap = nullptr;
// Where the next-fit search starts. TakeLinkNo moves it past each number it takes, and
// _LC_FreeLinkCB lowers it to any freed number below it.
u64 g_ulLcSearchPos = 0;
LC_HASH_HEAD_S *g_pstAddrLstHead = nullptr;
// Indexed by link number, so entry n is link n's map entry; the bucket lists are threaded through
// these entries.
LC_ADDR_MAP_S *g_pstAddrMaps = nullptr;
LC_LOCAL_ADDR_S g_stLcLocalAddr[LC_LOCAL_ADDR_NUM] = {};
LC_MSG_OPAQUE_S *g_pstLcMsgOpaque = nullptr;
// Invalid until DF_CreateMutex fills it in during _LC_ModuleInit.
u32 g_stLcLock = DF_INVALID_U32;
std::atomic<u32> g_uiQ922XmitFlag{0};
LC_MOD_STAT_S g_stLcModStat;
// The extra receive buffer of big messages; published before the option bit that uses it.
std::atomic<u8 *> g_stIOVecBuf{nullptr};

namespace {

constexpr const char *kNotActive = "Q922 is not activated.";
constexpr u32 kTaskStack = TSK_STACK_DEFAULT;
// One link block (1776 bytes) plus one map entry (40 bytes) per link, giving the per-link term of
// _LC_GetQ922MemSize.
constexpr u32 kMemPerLink = sizeof(LC_LINK_CB_S) + LC_MAP_ENTRY_SIZE;
static_assert(kMemPerLink == 1816);
constexpr u32 kMemFixed = 16400;

// Lock call-site positions of g_stLcLock.
enum : u32 {
    LC_LOCK_POS_ADD_LOCAL = 0,
    LC_LOCK_POS_RMV_LOCAL = 1,
    LC_LOCK_POS_ADD_LINK = 2,
    LC_LOCK_POS_RMV_LINK = 3,
    LC_LOCK_POS_LOOKUP = 4,
    LC_LOCK_POS_FREE = 5,
    LC_LOCK_POS_RX = 6,
};

// Set by the first _LC_ModuleInit even when no links are configured, so any later call is refused;
// only _LC_ResetForTest clears it.
bool s_bStarted = false;
// The configured number of links once the tables exist; readers on other tasks acquire it.
std::atomic<u32> s_uiMaxLinks{0};
// Bounds the unit numbers that _LC_GetOpaqByUnitNo accepts; it is 0 until the records are
// allocated, so every lookup gives null before then.
u32 s_uiOpaqueUnits = 0;
// When false, _LC_ModuleInit stops once the tables and lock exist and creates no tasks.
bool s_bCreateTasks = true;

// Logs a warning on every call made while the layer is off.
bool Active()
{
    if (s_uiMaxLinks.load(std::memory_order_acquire) == 0) {
        DF_LOG(DF_LOG_WARN, "%s", kNotActive);
        return false;
    }
    return true;
}

u64 AddrValue(const DF_Q922_ADDR_S *a)
{
    return a->unVal.ulValue;
}

unsigned long long PrintValue(const DF_Q922_ADDR_S *a)
{
    return static_cast<unsigned long long>(AddrValue(a));
}

// Compares the kind and the 8-byte value only; no other bytes of the records take part.
bool SameAddr(const DF_Q922_ADDR_S *a, const DF_Q922_ADDR_S *b)
{
    return a->ucType == b->ucType && AddrValue(a) == AddrValue(b);
}

// Entry of the local table holding addr, or null. Under g_stLcLock.
LC_LOCAL_ADDR_S *FindLocal(const DF_Q922_ADDR_S *addr)
{
    for (auto &e : g_stLcLocalAddr) {
        if (e.uiUsed != 0 && SameAddr(&e.stAddr, addr)) {
            return &e;
        }
    }
    return nullptr;
}

// Map entry of a peer, or null. Under g_stLcLock.
LC_ADDR_MAP_S *FindPeer(const DF_Q922_ADDR_S *peer)
{
    // Walks only the bucket of the peer's hash. DF_AddQ922Link refuses a peer that is already
    // present, so at most one entry can match.
    for (LC_ADDR_MAP_S *m = g_pstAddrLstHead[_LC_AddrHash(peer)].pstFirst; m != nullptr; m = m->pstNext) {
        if (SameAddr(&m->stPeer, peer)) {
            return m;
        }
    }
    return nullptr;
}

// Appending at the tail keeps each bucket in the order its entries were added. The caller must
// hold g_stLcLock.
void HashAppend(LC_ADDR_MAP_S *m)
{
    LC_HASH_HEAD_S &b = g_pstAddrLstHead[_LC_AddrHash(&m->stPeer)];
    m->pstNext = nullptr;
    m->pstPrev = b.pstLast;
    if (b.pstLast != nullptr) {
        b.pstLast->pstNext = m;
    } else {
        b.pstFirst = m;
    }
    b.pstLast = m;
}

// The caller passes the bucket, computed from m->stPeer before it clears that peer. The head and
// tail are moved only when m is actually at that end, and m's own links are cleared afterwards.
void HashUnlink(LC_ADDR_MAP_S *m, u32 bucket)
{
    LC_HASH_HEAD_S &b = g_pstAddrLstHead[bucket];
    if (m->pstPrev != nullptr) {
        m->pstPrev->pstNext = m->pstNext;
    } else if (b.pstFirst == m) {
        b.pstFirst = m->pstNext;
    }
    if (m->pstNext != nullptr) {
        m->pstNext->pstPrev = m->pstPrev;
    } else if (b.pstLast == m) {
        b.pstLast = m->pstPrev;
    }
    m->pstNext = nullptr;
    m->pstPrev = nullptr;
}

// Word n/64, bit n%64. For example, n = 70 reads bit 6 of word 1.
bool BitSet(u64 n)
{
    return (g_pulLcBitMap[n / 64] >> (n % 64) & 1u) != 0;
}

void SetBit(u64 n, bool on)
{
    if (on) {
        g_pulLcBitMap[n / 64] |= u64{1} << (n % 64);
    } else {
        g_pulLcBitMap[n / 64] &= ~(u64{1} << (n % 64));
    }
}

// Next-fit: the first free number from the search position to the end, else from 0 up to it.
u64 TakeLinkNo(u32 max)
{
    u64 n = DF_FindNextZeroBit(g_pulLcBitMap, max, g_ulLcSearchPos);
    if (n == DF_BIT_NONE && g_ulLcSearchPos != 0) {
        n = DF_FindNextZeroBit(g_pulLcBitMap, g_ulLcSearchPos, 0);
    }
    if (n == DF_BIT_NONE) {
        return DF_BIT_NONE;
    }
    SetBit(n, true);
    g_ulLcSearchPos = n + 1 >= max ? 0 : n + 1;
    return n;
}

// The union is zeroed first so the unused bytes of either form are 0. The UDP port and address are
// copied in the network order they are stored in. For Ethernet, the peer's EtherType goes into
// sll_protocol as stored, the interface index comes from the local port, and only usLocalEthType
// is turned to host order to match the frame headers.
void FillDest(LC_LINK_CB_S *cb, const DF_Q922_ADDR_S *local, const DF_Q922_ADDR_S *peer)
{
    memset(&cb->unDest, 0, sizeof(cb->unDest));
    if (peer->ucType == DF_Q922_ADDR_UDP) {
        cb->unDest.stIn.sin_family = AF_INET;
        cb->unDest.stIn.sin_port = peer->unVal.stUdp.usPort;
        cb->unDest.stIn.sin_addr.s_addr = peer->unVal.stUdp.uiIp;
        cb->usLocalEthType = 0;
        return;
    }
    cb->unDest.stLl.sll_family = AF_PACKET;
    cb->unDest.stLl.sll_protocol = peer->unVal.stEthPeer.usEthType;
    cb->unDest.stLl.sll_ifindex = static_cast<i32>(local->unVal.stEthPort.uiIfIndex);
    cb->unDest.stLl.sll_halen = 6;
    memcpy(cb->unDest.stLl.sll_addr, peer->unVal.stEthPeer.aucMac, 6);
    cb->usLocalEthType = ntohs(local->unVal.stEthPort.usEthType);
}

// The peer record a received frame's source stands for.
DF_Q922_ADDR_S SourceAddr(const LC_MSG_OPAQUE_S *op)
{
    DF_Q922_ADDR_S a{};
    a.ucType = op->iIfIndex == -1 ? DF_Q922_ADDR_UDP : DF_Q922_ADDR_ETH_PEER;
    a.unVal = op->unSrc;
    return a;
}

} // namespace

// If a handler catches SIGILL and returns, exit still ends the process.
[[noreturn]] void __LC_Fatal(void)
{
    (void)raise(SIGILL);
    std::exit(-1);
}

u32 _LC_GetMaxLinks(void)
{
    return s_uiMaxLinks.load(std::memory_order_acquire);
}

// Reads the raw 16-bit values at offsets 12 and 14; the first must be non-zero and the second
// zero. This check is also applied to UDP peers.
bool _LC_LocalAddrValid(const DF_Q922_ADDR_S *local)
{
    if (local == nullptr) {
        return false;
    }
    u16 at12 = 0;
    u16 at14 = 0;
    memcpy(&at12, reinterpret_cast<const u8 *>(local) + 12, sizeof(at12));
    memcpy(&at14, reinterpret_cast<const u8 *>(local) + 14, sizeof(at14));
    return (local->ucType == DF_Q922_ADDR_UDP || local->ucType == DF_Q922_ADDR_ETH_PORT) && at12 != 0 && at14 == 0;
}

bool _LC_AddrPairValid(const DF_Q922_ADDR_S *local, const DF_Q922_ADDR_S *peer)
{
    if (local == nullptr || peer == nullptr || !_LC_LocalAddrValid(local)) {
        return false;
    }
    if (local->ucType == DF_Q922_ADDR_UDP) {
        return peer->ucType == DF_Q922_ADDR_UDP && _LC_LocalAddrValid(peer);
    }
    // Only the peer's EtherType is checked; any MAC is accepted.
    return peer->ucType == DF_Q922_ADDR_ETH_PEER && peer->unVal.stEthPeer.usEthType != 0;
}

// Does not include the address kind. The sum may wrap in 32 bits before the modulo: for example,
// 1000 + 30 = 1030, and 1030 mod 512 gives bucket 6.
u32 _LC_AddrHash(const DF_Q922_ADDR_S *addr)
{
    u32 at8 = 0;
    u16 at12 = 0;
    memcpy(&at8, reinterpret_cast<const u8 *>(addr) + 8, sizeof(at8));
    memcpy(&at12, reinterpret_cast<const u8 *>(addr) + 12, sizeof(at12));
    return (at8 + at12) % LC_HASH_NUM;
}

// Takes the address and port in host order and stores them in network order, the same order a
// received frame's source is recorded in.
DF_Q922_ADDR_S DF_MakeQ922UdpAddr(u32 ip, u16 port)
{
    DF_Q922_ADDR_S a{};
    a.ucType = DF_Q922_ADDR_UDP;
    a.unVal.stUdp.uiIp = htonl(ip);
    a.unVal.stUdp.usPort = htons(port);
    return a;
}

DF_Q922_ADDR_S DF_MakeQ922EthPort(u32 ifIndex, u16 ethType)
{
    DF_Q922_ADDR_S a{};
    a.ucType = DF_Q922_ADDR_ETH_PORT;
    a.unVal.stEthPort.uiIfIndex = ifIndex;
    a.unVal.stEthPort.usEthType = htons(ethType);
    return a;
}

// A null mac leaves the MAC all zero.
DF_Q922_ADDR_S DF_MakeQ922EthPeer(const u8 mac[6], u16 ethType)
{
    DF_Q922_ADDR_S a{};
    a.ucType = DF_Q922_ADDR_ETH_PEER;
    if (mac != nullptr) {
        memcpy(a.unVal.stEthPeer.aucMac, mac, 6);
    }
    a.unVal.stEthPeer.usEthType = htons(ethType);
    return a;
}

// Gives 0 while no links are configured. For example, 1024 links give 1024*1816 + 1024/8*2 =
// 1,859,840 bytes, plus 112 per message unit, plus the fixed 16400.
u32 _LC_GetQ922MemSize(void)
{
    const u32 links = DF_GetMaxQ922Links();
    if (links == 0) {
        return 0;
    }
    return links * kMemPerLink + links / 8 * 2 + DF_GetMsgUnitNum() * LC_OPAQUE_SIZE + kMemFixed;
}

// Any failed allocation or lock creation stops the process instead of returning an error. The
// tables are zeroed before their pointers are published.
i32 _LC_ModuleInit(void)
{
    if (s_bStarted) {
        DF_LOG(DF_LOG_WARN, "Q922 module can not be reinitialized.");
        return DF_ERR;
    }
    s_bStarted = true;
    const u32 max = DF_GetMaxQ922Links();
    if (max == 0) {
        DF_LOG(DF_LOG_NOTICE, "%s", kNotActive);
        return DF_OK;
    }
    void *cbs = DF_MemAlloc(0, max * static_cast<u32>(sizeof(LC_LINK_CB_S)));
    if (cbs == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc q922 link cb.");
        __LC_Fatal();
    }
    const u32 mapBytes = max / 8 + 8;
    void *map = DF_MemAlloc(0, mapBytes);
    if (map == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc q922 link bitmap.");
        __LC_Fatal();
    }
    void *heads = DF_MemAlloc(0, sizeof(LC_HASH_HEAD_S) * LC_HASH_NUM);
    if (heads == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc q922 hash head.");
        __LC_Fatal();
    }
    void *maps = DF_MemAlloc(0, max * LC_MAP_ENTRY_SIZE);
    if (maps == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc q922 addr maps.");
        __LC_Fatal();
    }
    memset(cbs, 0, u64{max} * sizeof(LC_LINK_CB_S));
    memset(map, 0, mapBytes);
    memset(heads, 0, sizeof(LC_HASH_HEAD_S) * LC_HASH_NUM);
    memset(maps, 0, u64{max} * LC_MAP_ENTRY_SIZE);
    g_pstLcLinkCB = static_cast<LC_LINK_CB_S *>(cbs);
    g_pulLcBitMap = static_cast<u64 *>(map);
    g_pstAddrLstHead = static_cast<LC_HASH_HEAD_S *>(heads);
    g_pstAddrMaps = static_cast<LC_ADDR_MAP_S *>(maps);
    // Number 0 means "no link": never handed out.
    g_pulLcBitMap[0] |= 1;
    g_ulLcSearchPos = 0;
    memset(g_stLcLocalAddr, 0, sizeof(g_stLcLocalAddr));
    if (DF_CreateMutex(&g_stLcLock) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "Failed to create q922 lock.");
        __LC_Fatal();
    }
    // Stored with release only after the tables, the reserved bit and the lock are in place.
    // Readers that acquire a non-zero value through Active or _LC_GetMaxLinks therefore see them
    // initialized.
    s_uiMaxLinks.store(max, std::memory_order_release);
    if (!s_bCreateTasks) {
        return DF_OK;
    }
    // The main task is created before the socket task that sends it frames.
    if (DF_CreateMsgTask("LcMain", DF_TID_LCMAIN, TSK_POLICY_NORMAL, 0, kTaskStack, nullptr, 0, _LC_MainTaskInit, 0,
                         _LC_MainTask, 0) < 0) {
        __LC_Fatal();
    }
    if (DF_CreateSelfTask("LcSock", DF_TID_LCSOCK, TSK_POLICY_NORMAL, 0, kTaskStack, nullptr, 0, _LC_SockTaskInit, 0,
                          _LC_SockTask, nullptr, 0) < 0) {
        __LC_Fatal();
    }
    return DF_OK;
}

// A second call returns DF_OK without allocating again. Records are indexed by message unit
// number.
i32 _LC_AllocMsgOpaque(void)
{
    if (g_pstLcMsgOpaque != nullptr) {
        return DF_OK;
    }
    const u32 units = DF_GetMsgUnitNum();
    void *p = DF_MemAlloc(0, units * LC_OPAQUE_SIZE);
    if (p == nullptr) {
        DF_LOG(DF_LOG_ERROR, "Failed to malloc q922 opaque data.");
        return DF_ERR;
    }
    memset(p, 0, u64{units} * LC_OPAQUE_SIZE);
    s_uiOpaqueUnits = units;
    g_pstLcMsgOpaque = static_cast<LC_MSG_OPAQUE_S *>(p);
    return DF_OK;
}

LC_MSG_OPAQUE_S *_LC_GetOpaqByUnitNo(u16 unit)
{
    // Unit 0 and units at or above the allocated count give null.
    if (g_pstLcMsgOpaque == nullptr || unit == 0 || unit >= s_uiOpaqueUnits) {
        return nullptr;
    }
    return &g_pstLcMsgOpaque[unit];
}

LC_MSG_OPAQUE_S *_LC_GetMsgOpaque(const void *body)
{
    return _LC_GetOpaqByUnitNo(_MSG_GetMsgUnitNo(body));
}

i32 DF_AddQ922LocalAddr(const DF_Q922_ADDR_S *local)
{
    if (!Active()) {
        return DF_ERR;
    }
    if (!_LC_LocalAddrValid(local)) {
        DF_LOG(DF_LOG_INFO, "Invalid address.");
        return DF_ERR;
    }
    LC_PORT_RING_S ring{};
    i32 fd = -1;
    // The port is created before the lock is taken, so socket setup never runs under g_stLcLock.
    if (local->ucType == DF_Q922_ADDR_UDP) {
        fd = _LC_CreateUDPPort(local->unVal.stUdp.uiIp, local->unVal.stUdp.usPort, nullptr);
    } else {
        fd = _LC_CreateMACPort(local->unVal.stEthPort.uiIfIndex, local->unVal.stEthPort.usEthType, &ring);
    }
    if (fd < 0) {
        return DF_ERR;
    }
    LC_LOCAL_ADDR_S *entry = nullptr;
    {
        LckGuard guard(&g_stLcLock, LC_LOCK_POS_ADD_LOCAL);
        if (FindLocal(local) != nullptr) {
            DF_LOG(DF_LOG_INFO, "Local addr(%d, %llx) already exists.", local->ucType, PrintValue(local));
        } else {
            for (auto &e : g_stLcLocalAddr) {
                if (e.uiUsed == 0) {
                    entry = &e;
                    break;
                }
            }
            if (entry == nullptr) {
                DF_LOG(DF_LOG_INFO, "Too many local addresses.");
            } else {
                entry->uiUsed = 1;
                entry->uiLinkNum = 0;
                entry->iSock = fd;
                entry->stAddr = *local;
                entry->ulRxRing = ring.ulRxRing;
                entry->ulTxRing = ring.ulTxRing;
            }
        }
    }
    // A duplicate address or a full table leaves entry null, and the newly opened port is closed.
    if (entry == nullptr) {
        __LC_SockClose(fd, ring.ulRxRing, ring.ulTxRing);
        return DF_ERR;
    }
    // Registration with the socket task happens outside the lock, so for that time other calls can
    // already see the filled entry.
    if (_LC_SockAddPort(fd, local, &ring) != DF_OK) {
        // The task never saw the port: it is still ours to close.
        {
            LckGuard guard(&g_stLcLock, LC_LOCK_POS_ADD_LOCAL);
            memset(entry, 0, sizeof(*entry));
        }
        __LC_SockClose(fd, ring.ulRxRing, ring.ulTxRing);
        return DF_ERR;
    }
    return DF_OK;
}

i32 DF_RmvQ922LocalAddr(const DF_Q922_ADDR_S *local)
{
    if (!Active()) {
        return DF_ERR;
    }
    if (!_LC_LocalAddrValid(local)) {
        DF_LOG(DF_LOG_INFO, "Invalid address.");
        return DF_ERR;
    }
    LckGuard guard(&g_stLcLock, LC_LOCK_POS_RMV_LOCAL);
    LC_LOCAL_ADDR_S *e = FindLocal(local);
    if (e == nullptr) {
        DF_LOG(DF_LOG_INFO, "No local address matches(%d, %llx).", local->ucType, PrintValue(local));
        return DF_ERR;
    }
    // The count only drops when the main task frees a removed link's block, so a link that was
    // just removed still keeps the address busy.
    if (e->uiLinkNum != 0) {
        DF_LOG(DF_LOG_INFO, "Local addr(%d, %llx) is busy with %d links.", local->ucType, PrintValue(local),
               static_cast<i32>(e->uiLinkNum));
        return DF_ERR;
    }
    // The entry goes only once the socket task has been told; otherwise the port stays as it was.
    if (_LC_SockRmvPort(e->iSock, local) != DF_OK) {
        return DF_ERR;
    }
    memset(e, 0, sizeof(*e));
    return DF_OK;
}

i32 DF_AddQ922Link(u16 *linkNo, const DF_Q922_ADDR_S *local, const DF_Q922_ADDR_S *peer)
{
    if (!Active()) {
        return DF_ERR;
    }
    if (linkNo == nullptr || !_LC_AddrPairValid(local, peer)) {
        DF_LOG(DF_LOG_INFO, "Invalid q922 link parameters.");
        return DF_ERR;
    }
    const u32 max = _LC_GetMaxLinks();
    LckGuard guard(&g_stLcLock, LC_LOCK_POS_ADD_LINK);
    LC_LOCAL_ADDR_S *e = FindLocal(local);
    if (e == nullptr) {
        DF_LOG(DF_LOG_INFO, "No local address matches(%d, %llx).", local->ucType, PrintValue(local));
        return DF_ERR;
    }
    // A peer that already has a link is refused without a log line.
    if (FindPeer(peer) != nullptr) {
        return DF_ERR;
    }
    const u64 n = TakeLinkNo(max);
    if (n == DF_BIT_NONE) {
        DF_LOG(DF_LOG_INFO, "Can not find free q922 links.");
        return DF_ERR;
    }
    LC_ADDR_MAP_S *m = &g_pstAddrMaps[n];
    m->stPeer = *peer;
    m->usLinkNo = static_cast<u16>(n);
    HashAppend(m);
    LC_LINK_CB_S *cb = &g_pstLcLinkCB[n];
    // A taken number's block must still be free; anything else is a broken invariant and stops the
    // process.
    if (cb->uiMarker != LC_CB_FREE) {
        __LC_Fatal();
    }
    memset(cb, 0, sizeof(*cb));
    cb->uiCreateTick = DF_GetTick();
    cb->usTrace = LC_TRACE_EVENT;
    cb->iSock = e->iSock;
    ++e->uiLinkNum;
    cb->stPeer = *peer;
    FillDest(cb, local, peer);
    cb->usLocalLink = static_cast<u16>(n);
    cb->usPeerLink = 0;
    // The link starts unassigned with peer link 0. Both change later through the link procedures.
    cb->ucState = LC_ST_UNASSIGNED;
    cb->uiMarker = LC_CB_USED;
    *linkNo = static_cast<u16>(n);
    return DF_OK;
}

i32 DF_RmvQ922Link(u32 linkNo)
{
    if (!Active()) {
        return DF_ERR;
    }
    const u32 max = _LC_GetMaxLinks();
    if (linkNo == 0 || linkNo >= max) {
        DF_LOG(DF_LOG_INFO, "Invalid q922 link parameters(link %d)", static_cast<i32>(linkNo));
        return DF_ERR;
    }
    LckGuard guard(&g_stLcLock, LC_LOCK_POS_RMV_LINK);
    LC_LINK_CB_S *cb = &g_pstLcLinkCB[linkNo];
    // Numbers that were never taken, or are already removed, are refused.
    if (!BitSet(linkNo) || cb->uiMarker == LC_CB_REMOVED) {
        DF_LOG(DF_LOG_INFO, "Invalid q922 link parameters(link %d)", static_cast<i32>(linkNo));
        return DF_ERR;
    }
    LC_ADDR_MAP_S *m = &g_pstAddrMaps[linkNo];
    // Unhooking the peer stops FindPeer and the receive lookup from finding this link. The bit
    // stays set so the number is not reused before _LC_FreeLinkCB.
    HashUnlink(m, _LC_AddrHash(&m->stPeer));
    memset(&m->stPeer, 0, sizeof(m->stPeer));
    m->usLinkNo = LC_NO_LINK;
    if (cb->uiMarker != LC_CB_USED) {
        __LC_Fatal();
    }
    cb->uiMarker = LC_CB_REMOVED;
    return DF_OK;
}

// Called only for a REMOVED block, otherwise the process stops. It gives back one link of the
// local address sharing the block's socket, zeroes the block and map entry, and clears the bit.
// For example, freeing number 7 while the search position is 40 moves the position to 7.
void _LC_FreeLinkCB(u16 linkNo)
{
    const u32 max = _LC_GetMaxLinks();
    if (linkNo == 0 || linkNo >= max) {
        return;
    }
    LckGuard guard(&g_stLcLock, LC_LOCK_POS_FREE);
    LC_LINK_CB_S *cb = &g_pstLcLinkCB[linkNo];
    if (cb->uiMarker != LC_CB_REMOVED) {
        __LC_Fatal();
    }
    for (auto &e : g_stLcLocalAddr) {
        if (e.uiUsed != 0 && e.iSock == cb->iSock && e.uiLinkNum != 0) {
            --e.uiLinkNum;
            break;
        }
    }
    memset(cb, 0, sizeof(*cb));
    memset(&g_pstAddrMaps[linkNo], 0, sizeof(LC_ADDR_MAP_S));
    SetBit(linkNo, false);
    if (linkNo < g_ulLcSearchPos) {
        g_ulLcSearchPos = linkNo;
    }
}

i32 DF_GetQ922LinkNoByAddr(u16 *linkNo, const DF_Q922_ADDR_S *peer)
{
    if (!Active()) {
        return DF_ERR;
    }
    if (linkNo == nullptr || peer == nullptr) {
        DF_LOG(DF_LOG_INFO, "Invalid q922 link parameters.");
        return DF_ERR;
    }
    LckGuard guard(&g_stLcLock, LC_LOCK_POS_LOOKUP);
    const LC_ADDR_MAP_S *m = FindPeer(peer);
    if (m == nullptr) {
        *linkNo = LC_NO_LINK;
        return DF_ERR;
    }
    *linkNo = m->usLinkNo;
    return DF_OK;
}

u16 _LC_FindRxLink(const LC_MSG_OPAQUE_S *op)
{
    const u32 max = _LC_GetMaxLinks();
    if (max == 0 || op == nullptr) {
        return 0;
    }
    const DF_Q922_ADDR_S src = SourceAddr(op);
    LckGuard guard(&g_stLcLock, LC_LOCK_POS_RX);
    // A non-zero receiver link is used as given, but it still has to pass the checks that follow.
    u32 link = op->stHdr.usRcvLink;
    if (link == 0) {
        // With no receiver link, only SABME and UI frames may be matched by their source.
        if (op->stHdr.ucType != LC_FRAME_SABME && op->stHdr.ucType != LC_FRAME_UI) {
            return 0;
        }
        const LC_ADDR_MAP_S *m = FindPeer(&src);
        if (m == nullptr) {
            return 0;
        }
        link = m->usLinkNo;
    }
    if (link >= max) {
        return 0;
    }
    const LC_LINK_CB_S *cb = &g_pstLcLinkCB[link];
    // Removed and free blocks give 0, and so does a frame whose source differs from the link's
    // peer.
    if (cb->uiMarker != LC_CB_USED || !SameAddr(&cb->stPeer, &src)) {
        return 0;
    }
    return static_cast<u16>(link);
}

i32 DF_SetQ922Opt(u32 opt)
{
    if (!Active()) {
        return DF_ERR;
    }
    // Any bit outside big messages and CRC is refused. Bits are only ever added by fetch_or, never
    // cleared here.
    if (opt > (LC_OPT_BIG_MSG | LC_OPT_CRC)) {
        DF_LOG(DF_LOG_WARN, "DF_SetQ922Opt parameter invalid, uiOpt = %u.", opt);
        return DF_ERR;
    }
    if ((opt & LC_OPT_BIG_MSG) != 0 && g_stIOVecBuf.load(std::memory_order_acquire) == nullptr) {
        // Kept for the life of the process, like every buffer of the layer.
        auto *buf = static_cast<u8 *>(std::malloc(LC_EXTRA_BUF_LEN));
        if (buf == nullptr) {
            DF_LOG(DF_LOG_WARN, "Failed to malloc buffer(%s).", strerror(errno));
            DF_LOG(DF_LOG_WARN, "_LC_UpdateIoBuf failed, can not update IO buffer.");
            return DF_ERR;
        }
        u8 *expected = nullptr;
        // If another call published a buffer first, this one frees its own copy. The buffer is in
        // place before the option bit is set with release.
        if (!g_stIOVecBuf.compare_exchange_strong(expected, buf, std::memory_order_acq_rel)) {
            std::free(buf);
        }
    }
    g_uiQ922XmitFlag.fetch_or(opt, std::memory_order_release);
    return DF_OK;
}

i32 DF_GetEthIdxByName(i32 *index, const char *name)
{
    if (index == nullptr || name == nullptr) {
        return DF_ERR;
    }
    const i32 fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DF_LOG(DF_LOG_INFO, "Failed to create udp socket(%s).", strerror(errno));
        return DF_ERR;
    }
    ifreq req{};
    i32 ret = DF_ERR;
    // The name, with its terminator, must fit the 16-byte field, so names of 16 characters or more
    // are refused.
    if (strnlen(name, IFNAMSIZ) >= IFNAMSIZ) {
        DF_LOG(DF_LOG_INFO, "Failed to get eth index(%s, %s).", name, strerror(ENAMETOOLONG));
    } else {
        memcpy(req.ifr_name, name, strlen(name) + 1);
        if (ioctl(fd, SIOCGIFINDEX, &req) < 0) {
            DF_LOG(DF_LOG_INFO, "Failed to get eth index(%s, %s).", name, strerror(errno));
        } else {
            *index = req.ifr_ifindex;
            ret = DF_OK;
        }
    }
    (void)close(fd);
    return ret;
}

i32 DF_GetEthNameByIdx(u32 index, char name[16])
{
    if (name == nullptr) {
        return DF_ERR;
    }
    const i32 fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DF_LOG(DF_LOG_INFO, "Failed to create udp socket(%s).", strerror(errno));
        return DF_ERR;
    }
    ifreq req{};
    req.ifr_ifindex = static_cast<i32>(index);
    i32 ret = DF_ERR;
    if (ioctl(fd, SIOCGIFNAME, &req) < 0) {
        DF_LOG(DF_LOG_INFO, "Failed to get eth name(%s, %d).", strerror(errno), static_cast<i32>(index));
    } else {
        // The name is cut at the last byte so it always ends in a terminator.
        memcpy(name, req.ifr_name, IFNAMSIZ);
        name[IFNAMSIZ - 1] = '\0';
        ret = DF_OK;
    }
    (void)close(fd);
    return ret;
}

// Prints the nine send and receive counters only; the socket task's four counters are left out.
void __LC_PrintModStat(void)
{
    const auto v = [](const std::atomic<u32> &c) { return c.load(std::memory_order_relaxed); };
    const LC_MOD_STAT_S &s = g_stLcModStat;
    DF_LOG(DF_LOG_NOTICE,
           "---Q922Stat Begin---\nDlSend: BadLen(%u) UIBadLen(%u) BadLinkNo(%u) LinkInactive(%u) BadXmitT(%u)\n"
           "DlRecv: BadAddr(%u) BadLen(%u) BadCrc(%u) BadLinkNo(%u)\n---Q922Stat End---",
           v(s.DlSendBadLen), v(s.DlSendUIBadLen), v(s.DlSendBadLinkNo), v(s.DlSendLinkInactive), v(s.DlSendBadXmitT),
           v(s.DlRecvBadAddr), v(s.DlRecvBadLen), v(s.DlRecvBadCrc), v(s.DlRecvBadLinkNo));
}

void DF_ShowQ922Stat(void)
{
    __LC_PrintModStat();
}

void _LC_SetTaskCreationForTest(bool create)
{
    s_bCreateTasks = create;
}

// Drops every table pointer without freeing it and marks the lock invalid, so _LC_ModuleInit can
// run again.
void _LC_ResetForTest(void)
{
    s_uiMaxLinks.store(0, std::memory_order_release);
    s_bStarted = false;
    s_bCreateTasks = true;
    g_pstLcLinkCB = nullptr;
    g_pulLcBitMap = nullptr;
    g_ulLcSearchPos = 0;
    g_pstAddrLstHead = nullptr;
    g_pstAddrMaps = nullptr;
    memset(g_stLcLocalAddr, 0, sizeof(g_stLcLocalAddr));
    g_pstLcMsgOpaque = nullptr;
    s_uiOpaqueUnits = 0;
    g_stLcLock = DF_INVALID_U32;
    g_uiQ922XmitFlag.store(0, std::memory_order_relaxed);
    // Walks the statistics fields as one run of atomics, from the first field to the last, relying
    // on each atomic having the size of a u32.
    for (auto *c = &g_stLcModStat.DlSendBadLen; c <= &g_stLcModStat.SockBadCtrl; ++c) {
        c->store(0, std::memory_order_relaxed);
    }
}
