/*
 * The socket task of the Q.922 layer: it owns an epoll set that holds one end of a control
 * socketpair and every port handed to it, and turns readable ports into messages for the main
 * task. Callers in the same process build UDP, Unix or packet sockets with the _LC_Create
 * functions and hand them over with _LC_SockAddPort or _LC_SockRmvPort, which send a fixed-size
 * control record over the pair. The task loop applies those records, so the port table, the epoll
 * set and the rx-ring registry are changed from the task's side. Packet sockets with a mapped
 * TPACKET_V2 ring are read in place through g_stSockRxRing, found by fd in g_pucRxRingMap; every
 * other port is read with recvmsg. _LC_SockTaskInit must run before the loop and before any
 * hand-over, since SendCtrl fails while the write end is still -1.
 */
#include "q922/df_q922sock.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "log/df_log.h"
#include "lvos.h"
#include "mem/df_memory.h"
#include "msg/df_msg.h"
#include "q922/df_q922_testing.h"
#include "taskid/df_taskid.h"

// Rx-ring registry: a negative iSock marks a free slot, and a freed slot is reset to {-1, 0, 0};
// RegRing fills a slot as socket, next frame index 0, ring base.
LC_RX_RING_SLOT_S g_stSockRxRing[LC_RX_RING_SLOTS] = {{-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}, {-1, 0, 0}};
// Indexed by fd from 0 to LC_MAX_FD - 1; holds the ring slot of that fd or LC_NO_RING. Allocated
// once by _LC_SockTaskInit and only refilled by later inits.
u8 *g_pucRxRingMap = nullptr;

namespace {

constexpr u32 kEpollEvents = 4;
// Pause after a failed message allocation or an epoll_wait error other than EINTR, so the loop
// does not spin while the condition lasts.
constexpr u32 kNoMsgPauseMs = 10;
// With kCtrlSendPauseMs, a caller waits up to about 100 x 10 ms, one second, for room in the
// control queue.
constexpr u32 kCtrlSendTries = 100;
constexpr u32 kCtrlSendPauseMs = 10;
// Upper bound on control records served after a stop, so a steady sender cannot hold the task
// open.
constexpr u32 kCtrlDrainMax = 64;

// A port the task was given: only these are ever watched or closed by it.
struct SockPort {
    // -1 marks a free entry; the ring fields are mapped addresses that __LC_SockClose unmaps, 0
    // meaning none.
    i32 fd;
    DF_Q922_ADDR_S addr;
    u64 rxRing;
    u64 txRing;
};

// Pid taken at init; control records that carry any other pid are dropped.
u32 s_uiPid = 0;
// [0]: callers write; [1]: the task reads. Both only in this process (close-on-exec).
std::atomic<i32> s_aiCtrl[2] = {-1, -1};
i32 s_iEpoll = -1;
SockPort s_astPorts[LC_LOCAL_ADDR_NUM] = {{-1, {}, 0, 0}, {-1, {}, 0, 0}, {-1, {}, 0, 0}, {-1, {}, 0, 0}};
// Stop flag and the eventfd that wakes epoll_wait; both are set only by _LC_StopSockTaskForTest.
std::atomic<bool> s_bStop{false};
std::atomic<i32> s_iStopFd{-1};

// The receive paths use the extra buffer as a spill area, so big frames are taken only when the
// option bit is set and the buffer exists.
bool BigMsgOn()
{
    return (g_uiQ922XmitFlag.load(std::memory_order_acquire) & LC_OPT_BIG_MSG) != 0 &&
           g_stIOVecBuf.load(std::memory_order_acquire) != nullptr;
}

void Count(std::atomic<u32> &c)
{
    c.fetch_add(1, std::memory_order_relaxed);
}

// Reads errno when called, so it must be evaluated before any other call that could change errno.
const char *Err()
{
    return strerror(errno);
}

// UDP ports are logged as dotted IP and host-order port; packet ports as interface index, name
// ("?" when the index is unknown) and EtherType.
void LogPort(const DF_Q922_ADDR_S &a, const char *what, i32 fd)
{
    if (a.ucType == DF_Q922_ADDR_UDP) {
        in_addr ip{};
        ip.s_addr = a.unVal.stUdp.uiIp;
        char text[INET_ADDRSTRLEN] = {};
        (void)inet_ntop(AF_INET, &ip, text, sizeof(text));
        DF_LOG(DF_LOG_INFO, "Local address(IP %s, port %d) %s, fd(%d).", text, ntohs(a.unVal.stUdp.usPort), what, fd);
        return;
    }
    char name[IFNAMSIZ] = {};
    if (if_indextoname(a.unVal.stEthPort.uiIfIndex, name) == nullptr) {
        memcpy(name, "?", 2);
    }
    DF_LOG(DF_LOG_INFO, "Local address(idx%d, %s, type 0x%x) %s, fd(%d).", static_cast<i32>(a.unVal.stEthPort.uiIfIndex),
           name, static_cast<u32>(ntohs(a.unVal.stEthPort.usEthType)), what, fd);
}

// Hands a received frame to the main task; frees it when that fails.
void Deliver(void *msg, u32 dataLen)
{
    // On success the message belongs to the messaging layer; on failure it is freed here, so
    // callers must not touch msg after Deliver.
    DF_MSG_HEAD_S h{};
    h.ServiceType = 0;
    h.SenderTid = DF_TID_LCSOCK;
    h.ReceiverNodeId = 0;
    h.ReceiverTid = DF_TID_LCMAIN;
    h.Length = dataLen;
    if (DF_SetMsgHeader(msg, &h) != DF_OK || DF_SendMsg(msg) != DF_OK) {
        Count(g_stLcModStat.SockSendFailed);
        (void)DF_FreeMsg(msg);
        return;
    }
    Count(g_stLcModStat.SockRecvFrames);
}

// Returns the first slot with a negative iSock, or -1 when every slot is taken.
i32 FreeRingSlot()
{
    for (u32 i = 0; i < LC_RX_RING_SLOTS; ++i) {
        if (g_stSockRxRing[i].iSock < 0) {
            return static_cast<i32>(i);
        }
    }
    return -1;
}

// The caller keeps fd within LC_MAX_FD and the map allocated; the slot index is kept as a u8 in
// the fd map.
i32 RegRing(i32 fd, u64 ring)
{
    const i32 slot = FreeRingSlot();
    if (slot < 0) {
        return -1;
    }
    g_stSockRxRing[slot] = {fd, 0, ring};
    g_pucRxRingMap[fd] = static_cast<u8>(slot);
    return slot;
}

// A fd that is already present, or a full table, is refused with a warning and the fd is left
// open. The entry is filled before the ring is registered, so a ring that finds no slot is still
// unmapped at removal or stop; that fd is then read with recvmsg, because its map entry stays
// LC_NO_RING.
void AddPort(const LC_SOCK_CTRL_S &m)
{
    SockPort *free = nullptr;
    for (auto &p : s_astPorts) {
        if (p.fd == m.iFd) {
            DF_LOG(DF_LOG_WARN, "Bad fd value(%d).", m.iFd);
            return;
        }
        if (p.fd < 0 && free == nullptr) {
            free = &p;
        }
    }
    if (free == nullptr) {
        DF_LOG(DF_LOG_WARN, "Bad fd value(%d).", m.iFd);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m.iFd;
    // The epoll set must hold every port in the table; a failure here ends the process through
    // __LC_Fatal.
    if (epoll_ctl(s_iEpoll, EPOLL_CTL_ADD, m.iFd, &ev) != 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to add epoll socket(%s).", Err());
        __LC_Fatal();
    }
    *free = {m.iFd, m.stAddr, m.ulRxRing, m.ulTxRing};
    if (m.ulRxRing != 0 && RegRing(m.iFd, m.ulRxRing) < 0) {
        DF_LOG(DF_LOG_WARN, "Failed to reg rx ring(%d).", m.iFd);
    }
    LogPort(m.stAddr, "added", m.iFd);
}

void RmvPort(const LC_SOCK_CTRL_S &m)
{
    // AddPort refuses duplicates, so at most one entry matches.
    SockPort *port = nullptr;
    for (auto &p : s_astPorts) {
        if (p.fd >= 0 && p.fd == m.iFd) {
            port = &p;
        }
    }
    // Only a port this task was given is ever closed here.
    if (port == nullptr) {
        DF_LOG(DF_LOG_WARN, "Bad fd value(%d).", m.iFd);
        return;
    }
    // Removed from epoll before the close, so the set never names a closed descriptor.
    if (epoll_ctl(s_iEpoll, EPOLL_CTL_DEL, m.iFd, nullptr) != 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to delete epoll socket(%s).", Err());
        __LC_Fatal();
    }
    // m.iFd was range-checked by __LC_SockCtrlMsg, so this index stays inside the map.
    const u8 slot = g_pucRxRingMap[m.iFd];
    if (slot == LC_NO_RING) {
        if (port->rxRing != 0) {
            DF_LOG(DF_LOG_WARN, "Failed to unreg rx ring(%d).", m.iFd);
        }
    } else {
        g_stSockRxRing[slot] = {-1, 0, 0};
        g_pucRxRingMap[m.iFd] = LC_NO_RING;
    }
    // Copied before the entry is cleared, for the log line after it.
    const DF_Q922_ADDR_S addr = port->addr;
    __LC_SockClose(port->fd, port->rxRing, port->txRing);
    *port = {-1, {}, 0, 0};
    LogPort(addr, "deleted", m.iFd);
}

// Builds a record with the magic and the caller's pid, then tries a non-blocking send. errno is
// preset to EBADF so the log gives a reason when the write end is not yet open and the loop never
// runs. Returns DF_OK only when the whole record was queued.
i32 SendCtrl(u32 cmd, i32 fd, const DF_Q922_ADDR_S *addr, const LC_PORT_RING_S *ring)
{
    LC_SOCK_CTRL_S m{};
    m.uiMagic = LC_CTRL_MAGIC;
    m.uiPid = static_cast<u32>(getpid());
    m.uiCmd = cmd;
    m.iFd = fd;
    if (addr != nullptr) {
        m.stAddr = *addr;
    }
    if (ring != nullptr) {
        m.ulTxRing = ring->ulTxRing;
        m.ulRxRing = ring->ulRxRing;
    }
    const i32 ctrl = s_aiCtrl[0].load(std::memory_order_acquire);
    errno = EBADF;
    for (u32 i = 0; ctrl >= 0 && i < kCtrlSendTries; ++i) {
        const ssize_t n = send(ctrl, &m, sizeof(m), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof(m))) {
            return DF_OK;
        }
        // A short send, or any error other than EAGAIN or EINTR, ends the tries at once.
        if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
        // The task is behind with its control messages: give it a moment, a bounded number of times.
        LVOS_msleep(kCtrlSendPauseMs);
    }
    DF_LOG(DF_LOG_ERROR, "Failed to send msg to ctrl socket(%s).", Err());
    return DF_ERR;
}

// The whole union is zeroed first so the bytes past the MAC and type are defined; the type comes
// from the decoded header and is stored in network order.
void RecordSource(LC_MSG_OPAQUE_S *op, i32 ifIndex, const u8 *mac)
{
    op->iIfIndex = ifIndex;
    op->unSrc.ulValue = 0;
    memcpy(op->unSrc.stEthPeer.aucMac, mac, 6);
    op->unSrc.stEthPeer.usEthType = htons(op->stHdr.usSndEthType);
}

} // namespace

// ip and port are in network order and go into sockaddr_in unchanged. Buffer sizes are set best
// effort. With port 0 the kernel picks one and getsockname reads it back, so *boundPort always
// holds the bound port in network order.
i32 _LC_CreateUDPPort(u32 ip, u16 port, u16 *boundPort)
{
    const i32 fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DF_LOG(DF_LOG_INFO, "Failed to create udp socket(%s).", Err());
        return -1;
    }
    const i32 size = static_cast<i32>(LC_SOCK_BUF_BYTES);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = port;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        char text[INET_ADDRSTRLEN] = {};
        (void)inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
        DF_LOG(DF_LOG_INFO, "Failed to bind udp socket(%s, IP %s, port %d).", Err(), text, ntohs(port));
        (void)close(fd);
        return -1;
    }
    if (port == 0) {
        socklen_t len = sizeof(a);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            DF_LOG(DF_LOG_INFO, "Failed to get portno of udp socket(%s).", Err());
            (void)close(fd);
            return -1;
        }
    }
    if (boundPort != nullptr) {
        *boundPort = a.sin_port;
    }
    return fd;
}

i32 _LC_CreateUnixPort(const sockaddr_un *addr)
{
    if (addr == nullptr) {
        return -1;
    }
    const i32 fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DF_LOG(DF_LOG_INFO, "Failed to create unix socket(%s).", Err());
        return -1;
    }
    const i32 size = static_cast<i32>(LC_SOCK_BUF_BYTES);
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (bind(fd, reinterpret_cast<const sockaddr *>(addr), sizeof(sockaddr_un)) != 0) {
        // sun_path need not be terminated, so it is copied into a zeroed buffer one byte longer; a
        // name that starts with NUL is logged from its second byte.
        char path[sizeof(addr->sun_path) + 1] = {};
        memcpy(path, addr->sun_path, sizeof(addr->sun_path));
        DF_LOG(DF_LOG_INFO, "Failed to bind unix socket(%s, path %s).", Err(), path[0] == '\0' ? path + 1 : path);
        (void)close(fd);
        return -1;
    }
    return fd;
}

// ethType is in network order. With a ring, the version must be set before PACKET_RX_RING, and the
// mapped ring is returned in ring->ulRxRing with ulTxRing 0. If the bind fails, the ring is
// unmapped, the fd is closed and *ring is zeroed, so the caller holds nothing on -1.
i32 _LC_CreateMACPort(u32 ifIndex, u16 ethType, LC_PORT_RING_S *ring)
{
    // Protocol 0 until bound: nothing is queued from other interfaces before the bind.
    const i32 fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DF_LOG(DF_LOG_INFO, "Failed to create mac socket(%s).", Err());
        return -1;
    }
    if (ring != nullptr) {
        const i32 version = TPACKET_V2;
        tpacket_req req{};
        req.tp_block_size = LC_RING_BLOCK_SIZE;
        req.tp_block_nr = LC_RING_BLOCK_NUM;
        req.tp_frame_size = LC_RING_FRAME_SIZE;
        req.tp_frame_nr = LC_RING_FRAME_NUM;
        if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof(version)) != 0 ||
            setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0) {
            DF_LOG(DF_LOG_INFO, "Failed to set rx ring(%s).", Err());
            (void)close(fd);
            return -1;
        }
        void *map = mmap(nullptr, LC_RING_BYTES, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map == MAP_FAILED) {
            DF_LOG(DF_LOG_INFO, "Failed to mmap rx/tx ring(%s).", Err());
            (void)close(fd);
            return -1;
        }
        ring->ulRxRing = reinterpret_cast<u64>(map);
        ring->ulTxRing = 0;
    }
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = ethType;
    a.sll_ifindex = static_cast<i32>(ifIndex);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
        DF_LOG(DF_LOG_INFO, "Failed to bind mac socket(%s, eth%d, type 0x%x).", Err(), static_cast<i32>(ifIndex),
               static_cast<u32>(ntohs(ethType)));
        __LC_SockClose(fd, ring != nullptr ? ring->ulRxRing : 0, 0);
        if (ring != nullptr) {
            *ring = {};
        }
        return -1;
    }
    if (ring != nullptr) {
        DF_LOG(DF_LOG_INFO, "rx ring of fd(%d) mapped to(%p~%p).", fd, reinterpret_cast<void *>(ring->ulRxRing),
               reinterpret_cast<void *>(ring->ulRxRing + LC_RING_BYTES));
    }
    return fd;
}

// Each part is released only if present (address non-zero, fd non-negative), so it also serves
// partly built ports; rings are unmapped before the fd is closed.
void __LC_SockClose(i32 fd, u64 rxRing, u64 txRing)
{
    if (txRing != 0 && munmap(reinterpret_cast<void *>(txRing), LC_RING_BYTES) != 0) {
        DF_LOG(DF_LOG_WARN, "Failed to unmap tx ring(%s, fd%d, addr %p).", Err(), fd, reinterpret_cast<void *>(txRing));
    }
    if (rxRing != 0 && munmap(reinterpret_cast<void *>(rxRing), LC_RING_BYTES) != 0) {
        DF_LOG(DF_LOG_WARN, "Failed to unmap rx ring(%s, fd%d, addr %p).", Err(), fd, reinterpret_cast<void *>(rxRing));
    }
    if (fd >= 0) {
        (void)close(fd);
    }
}

// The result tells only whether the record was queued; the task applies it later and only logs a
// failure. Once added, the task closes the fd on removal or at stop.
i32 _LC_SockAddPort(i32 fd, const DF_Q922_ADDR_S *addr, const LC_PORT_RING_S *ring)
{
    return SendCtrl(LC_CTRL_ADD_PORT, fd, addr, ring);
}

i32 _LC_SockRmvPort(i32 fd, const DF_Q922_ADDR_S *addr)
{
    return SendCtrl(LC_CTRL_RMV_PORT, fd, addr, nullptr);
}

// At most two iovecs. The address length follows the family: AF_INET gives sockaddr_in, any other
// family sockaddr_ll. Returns the bytes sent or -1, without blocking and without SIGPIPE.
i64 _LC_SendFrame(const LC_LINK_CB_S *cb, const iovec *iov, u32 iovCnt)
{
    if (cb == nullptr || iov == nullptr || iovCnt == 0 || iovCnt > 2 || cb->iSock < 0) {
        return -1;
    }
    msghdr mh{};
    mh.msg_name = const_cast<LC_DEST_U *>(&cb->unDest);
    mh.msg_namelen = cb->unDest.stIn.sin_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_ll);
    mh.msg_iov = const_cast<iovec *>(iov);
    mh.msg_iovlen = iovCnt;
    const ssize_t n = sendmsg(cb->iSock, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<i64>(n);
}

// Resets both tables and fills the fd map with LC_NO_RING, allocating the map only on the first
// call.
i32 _LC_SockTaskInit(u64)
{
    for (auto &s : g_stSockRxRing) {
        s = {-1, 0, 0};
    }
    for (auto &p : s_astPorts) {
        p = {-1, {}, 0, 0};
    }
    if (g_pucRxRingMap == nullptr) {
        auto *map = static_cast<u8 *>(DF_MemAlloc(0, LC_MAX_FD));
        if (map == nullptr) {
            DF_LOG(DF_LOG_ERROR, "Failed to malloc rx ring map.");
            return DF_ERR;
        }
        g_pucRxRingMap = map;
    }
    memset(g_pucRxRingMap, LC_NO_RING, LC_MAX_FD);
    s_uiPid = static_cast<u32>(getpid());
    // A pair rather than a named socket: no other process can reach the task's control end.
    i32 pair[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to create sock control fd.");
        return DF_ERR;
    }
    s_iEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (s_iEpoll < 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to create epoll socket(%s).", Err());
        (void)close(pair[0]);
        (void)close(pair[1]);
        return DF_ERR;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = pair[1];
    if (epoll_ctl(s_iEpoll, EPOLL_CTL_ADD, pair[1], &ev) != 0) {
        DF_LOG(DF_LOG_ERROR, "Failed to add sock control socket(%s).", Err());
        (void)close(pair[0]);
        (void)close(pair[1]);
        (void)close(s_iEpoll);
        s_iEpoll = -1;
        return DF_ERR;
    }
    // The write end is published last, with release, so a caller that sees it also sees the epoll
    // set and the read end ready.
    s_aiCtrl[1].store(pair[1], std::memory_order_release);
    s_aiCtrl[0].store(pair[0], std::memory_order_release);
    return DF_OK;
}

// Checks run in order: length, magic and pid, fd range, command; each refusal is counted in
// SockBadCtrl. An empty queue (n < 0) returns quietly.
void __LC_SockCtrlMsg(void)
{
    LC_SOCK_CTRL_S m{};
    // MSG_TRUNC: the datagram's real length, so a longer one is not taken for a good one.
    const ssize_t n = recv(s_aiCtrl[1].load(std::memory_order_relaxed), &m, sizeof(m), MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        return;
    }
    if (n != static_cast<ssize_t>(sizeof(m))) {
        DF_LOG(DF_LOG_WARN, "Bad msg len from control socket(%d).", static_cast<i32>(n));
        Count(g_stLcModStat.SockBadCtrl);
        return;
    }
    if (m.uiMagic != LC_CTRL_MAGIC || m.uiPid != s_uiPid) {
        DF_LOG(DF_LOG_WARN, "Bad msg from pid(%d).", static_cast<i32>(m.uiPid));
        Count(g_stLcModStat.SockBadCtrl);
        return;
    }
    if (m.iFd < 0 || m.iFd >= static_cast<i32>(LC_MAX_FD)) {
        DF_LOG(DF_LOG_WARN, "Bad fd value(%d).", m.iFd);
        Count(g_stLcModStat.SockBadCtrl);
        return;
    }
    switch (m.uiCmd) {
    case LC_CTRL_ADD_PORT:
        AddPort(m);
        break;
    case LC_CTRL_RMV_PORT:
        RmvPort(m);
        break;
    default:
        DF_LOG(DF_LOG_WARN, "Bad cmd(%d) from control socket(%d).", static_cast<i32>(m.uiCmd),
               s_aiCtrl[1].load(std::memory_order_relaxed));
        Count(g_stLcModStat.SockBadCtrl);
        break;
    }
}

// Walks frames from uiNext while the kernel has passed them to user space (TP_STATUS_USER). Each
// frame is copied out, then handed back with TP_STATUS_KERNEL under release ordering, and uiNext
// moves on.
void __LC_MACReadRxRing(u32 slotNo)
{
    if (slotNo >= LC_RX_RING_SLOTS || g_stSockRxRing[slotNo].iSock < 0) {
        return;
    }
    LC_RX_RING_SLOT_S &slot = g_stSockRxRing[slotNo];
    auto *ring = reinterpret_cast<u8 *>(slot.ulRing);
    const bool big = BigMsgOn();
    // The sockaddr_ll of each frame follows the aligned tpacket2_hdr.
    constexpr u32 kLlOff = TPACKET_ALIGN(sizeof(tpacket2_hdr));
    // At most one lap per call, so the other ports are served too.
    for (u32 seen = 0; seen < LC_RING_FRAME_NUM; ++seen) {
        u8 *frame = ring + u64{slot.uiNext} * LC_RING_FRAME_SIZE;
        auto *th = reinterpret_cast<tpacket2_hdr *>(frame);
        std::atomic_ref<u32> status(th->tp_status);
        if ((status.load(std::memory_order_acquire) & TP_STATUS_USER) == 0) {
            break;
        }
        const u32 len = th->tp_snaplen;
        const u32 off = th->tp_mac;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(frame + kLlOff);
        // Everything the kernel wrote is checked before it is used as a length or an offset.
        const bool whole = th->tp_len == len && off >= kLlOff + sizeof(sockaddr_ll) && off <= LC_RING_FRAME_SIZE &&
                           len <= LC_RING_FRAME_SIZE - off;
        if (!whole || len < LC_RING_MIN_FRAME || len > LC_MAX_FRAME) {
            Count(g_stLcModStat.DlRecvBadLen);
        } else if (ll->sll_halen != 6) {
            Count(g_stLcModStat.DlRecvBadAddr);
        } else {
            LC_FRAME_HDR_S hdr{};
            if (_LC_DecodeFrameHdr(frame + off, len, big, &hdr) != LC_FRAME_OK) {
                Count(g_stLcModStat.DlRecvBadLen);
            } else {
                // Data is what follows the LC_HDR_LEN header; a header-only frame still gets a
                // 4-byte message.
                const u32 dataLen = len > LC_HDR_LEN ? len - LC_HDR_LEN : 0;
                void *msg = DF_AllocMsg(dataLen > 0 ? dataLen : 4);
                LC_MSG_OPAQUE_S *op = msg != nullptr ? _LC_GetMsgOpaque(msg) : nullptr;
                if (msg == nullptr || op == nullptr) {
                    if (msg != nullptr) {
                        (void)DF_FreeMsg(msg);
                    }
                    // The frame stays in the ring and is read again next time.
                    Count(g_stLcModStat.SockNoMsg);
                    LVOS_msleep(kNoMsgPauseMs);
                    // Returns without handing the frame back or moving uiNext.
                    return;
                }
                op->stHdr = hdr;
                if (dataLen > 0) {
                    memcpy(msg, frame + off + LC_HDR_LEN, dataLen);
                }
                op->uiRecvLen = len;
                RecordSource(op, ll->sll_ifindex, ll->sll_addr);
                Deliver(msg, dataLen);
            }
        }
        status.store(TP_STATUS_KERNEL, std::memory_order_release);
        // Wraps to frame 0 after the last frame of the ring.
        slot.uiNext = slot.uiNext + 1 >= LC_RING_FRAME_NUM ? 0 : slot.uiNext + 1;
    }
}

// Scatters one datagram: the header into op->stHdr, data into msg up to LC_MAX_DATA, and, when big
// frames are on, the rest into the shared extra buffer. Truncated frames, frames that fail
// _LC_CheckFrame and senders that are neither IPv4 nor packet with a 6-byte address are counted
// and dropped.
void __LC_SockRecvFrame(i32 fd)
{
    void *msg = DF_AllocMsg(LC_MAX_DATA);
    LC_MSG_OPAQUE_S *op = msg != nullptr ? _LC_GetMsgOpaque(msg) : nullptr;
    if (msg == nullptr || op == nullptr) {
        if (msg != nullptr) {
            (void)DF_FreeMsg(msg);
        }
        // The datagram waits in the socket.
        Count(g_stLcModStat.SockNoMsg);
        LVOS_msleep(kNoMsgPauseMs);
        return;
    }
    const bool big = BigMsgOn();
    u8 *extra = big ? g_stIOVecBuf.load(std::memory_order_acquire) : nullptr;
    memset(&op->stHdr, 0, sizeof(op->stHdr));
    iovec iov[3] = {{&op->stHdr, LC_HDR_LEN}, {msg, LC_MAX_DATA}, {extra, LC_EXTRA_BUF_LEN}};
    sockaddr_storage from{};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = iov;
    mh.msg_iovlen = extra != nullptr ? 3 : 2;
    const ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
    // n == 0 is dropped as well.
    if (n <= 0) {
        (void)DF_FreeMsg(msg);
        return;
    }
    const u64 len = static_cast<u64>(n);
    if ((mh.msg_flags & MSG_TRUNC) != 0 || _LC_CheckFrame(&op->stHdr, len, big) != LC_FRAME_OK) {
        Count(g_stLcModStat.DlRecvBadLen);
        (void)DF_FreeMsg(msg);
        return;
    }
    if (from.ss_family == AF_INET && mh.msg_namelen >= sizeof(sockaddr_in)) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(&from);
        op->iIfIndex = -1;
        op->unSrc.ulValue = 0;
        op->unSrc.stUdp.uiIp = in->sin_addr.s_addr;
        op->unSrc.stUdp.usPort = in->sin_port;
    } else if (from.ss_family == AF_PACKET && mh.msg_namelen >= offsetof(sockaddr_ll, sll_addr) + 6 &&
               reinterpret_cast<const sockaddr_ll *>(&from)->sll_halen == 6) {
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(&from);
        RecordSource(op, ll->sll_ifindex, ll->sll_addr);
    } else {
        Count(g_stLcModStat.DlRecvBadAddr);
        (void)DF_FreeMsg(msg);
        return;
    }
    op->uiRecvLen = static_cast<u32>(len);
    // len is the header plus data; a frame no longer than the header gives dataLen 0.
    const u32 dataLen = len > LC_HDR_LEN ? static_cast<u32>(len - LC_HDR_LEN) : 0;
    if (dataLen <= LC_MAX_DATA) {
        Deliver(msg, dataLen);
        return;
    }
    // A big frame: one message of the whole data, its opaque record moved along.
    void *whole = DF_AllocMsg(dataLen);
    LC_MSG_OPAQUE_S *wop = whole != nullptr ? _LC_GetMsgOpaque(whole) : nullptr;
    if (whole == nullptr || wop == nullptr) {
        if (whole != nullptr) {
            (void)DF_FreeMsg(whole);
        }
        (void)DF_FreeMsg(msg);
        Count(g_stLcModStat.SockNoMsg);
        LVOS_msleep(kNoMsgPauseMs);
        return;
    }
    *wop = *op;
    memcpy(whole, msg, LC_MAX_DATA);
    memcpy(static_cast<u8 *>(whole) + LC_MAX_DATA, extra, dataLen - LC_MAX_DATA);
    (void)DF_FreeMsg(msg);
    Deliver(whole, dataLen);
}

// Blocks in epoll_wait without a timeout, so the stop flag is seen only after a wake-up. Ring fds
// go to the ring reader; every other port goes to recvmsg.
i32 _LC_SockTask(void *)
{
    epoll_event ev[kEpollEvents];
    const i32 ctrl = s_aiCtrl[1].load(std::memory_order_acquire);
    while (!s_bStop.load(std::memory_order_acquire)) {
        const i32 n = epoll_wait(s_iEpoll, ev, kEpollEvents, -1);
        if (n < 0) {
            if (errno != EINTR) {
                LVOS_msleep(kNoMsgPauseMs);
            }
            continue;
        }
        for (i32 i = 0; i < n; ++i) {
            const i32 fd = ev[i].data.fd;
            if (fd == ctrl) {
                __LC_SockCtrlMsg();
                // A port may have been closed: the rest of this batch may name it; the set is
                // level-triggered, so whatever is still ready comes back at once.
                break;
            }
            // The stop eventfd stays readable; the loop condition sees the flag.
            if (fd == s_iStopFd.load(std::memory_order_relaxed)) {
                continue;
            }
            if (fd >= 0 && fd < static_cast<i32>(LC_MAX_FD) && g_pucRxRingMap[fd] != LC_NO_RING) {
                __LC_MACReadRxRing(g_pucRxRingMap[fd]);
            } else {
                __LC_SockRecvFrame(fd);
            }
        }
    }
    // Hand-overs sent before the stop are served first, so their records are written.
    u8 peek = 0;
    // A one-byte peek only tests whether a record is queued; then every port still in the table is
    // removed from epoll and closed.
    for (u32 i = 0; i < kCtrlDrainMax && recv(ctrl, &peek, sizeof(peek), MSG_PEEK | MSG_DONTWAIT) >= 0; ++i) {
        __LC_SockCtrlMsg();
    }
    for (auto &p : s_astPorts) {
        if (p.fd >= 0) {
            (void)epoll_ctl(s_iEpoll, EPOLL_CTL_DEL, p.fd, nullptr);
            __LC_SockClose(p.fd, p.rxRing, p.txRing);
            p = {-1, {}, 0, 0};
        }
    }
    return 0;
}

// Sets the flag, then adds an eventfd with count 1 to wake epoll_wait; without an epoll set only
// the flag is set.
void _LC_StopSockTaskForTest(void)
{
    s_bStop.store(true, std::memory_order_release);
    if (s_iEpoll < 0) {
        return;
    }
    const i32 fd = eventfd(1, EFD_CLOEXEC);
    s_iStopFd.store(fd);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    (void)epoll_ctl(s_iEpoll, EPOLL_CTL_ADD, fd, &ev);
}

i32 _LC_RegRxRingForTest(i32 fd, void *ring)
{
    if (fd < 0 || fd >= static_cast<i32>(LC_MAX_FD) || g_pucRxRingMap == nullptr) {
        return -1;
    }
    return RegRing(fd, reinterpret_cast<u64>(ring));
}

i32 _LC_GetCtrlFdForTest(bool taskEnd)
{
    return s_aiCtrl[taskEnd ? 1 : 0].load(std::memory_order_acquire);
}

// Closes both pair ends, the epoll set and the stop fd, and drops the map pointer so the next init
// allocates a new map; the port table is reset by the next init.
void _LC_ResetSockForTest(void)
{
    for (auto &c : s_aiCtrl) {
        const i32 fd = c.exchange(-1);
        if (fd >= 0) {
            (void)close(fd);
        }
    }
    if (s_iEpoll >= 0) {
        (void)close(s_iEpoll);
        s_iEpoll = -1;
    }
    const i32 stopFd = s_iStopFd.exchange(-1);
    if (stopFd >= 0) {
        (void)close(stopFd);
    }
    s_bStop.store(false);
    g_pucRxRingMap = nullptr;
    for (auto &s : g_stSockRxRing) {
        s = {-1, 0, 0};
    }
    s_uiPid = 0;
}
