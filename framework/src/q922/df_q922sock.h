// Q.922 ports and the socket task "LcSock" (task id 10).
//
// A port is a socket on a local address: IPv4 UDP, or a packet socket of datagram kind (the
// link-layer header removed) bound to an interface and an EtherType, read through a memory-mapped
// receive ring. The socket task waits on an epoll set holding every port and the reading end of
// a socket pair; callers hand ports over by writing control messages on the other end. Only this
// process holds the pair, and the task closes only ports it was given, so no other process can
// make it close or watch a descriptor.
//
// Ring (per Ethernet port): 1024 blocks of 4096 bytes, 2048 frames of 2048 bytes, 4 MiB mapped.
// A frame belongs to the task while its status word has TP_STATUS_USER: the word is read with
// acquire before the frame is read and written back with release once the frame is done, as the
// kernel's ring interface asks.
#pragma once

#include <sys/un.h>

#include "q922/df_q922_types.h"

inline constexpr u32 LC_RING_BLOCK_SIZE = 4096;
inline constexpr u32 LC_RING_BLOCK_NUM = 1024;
inline constexpr u32 LC_RING_FRAME_SIZE = 2048;
inline constexpr u32 LC_RING_FRAME_NUM = 2048;
inline constexpr u64 LC_RING_BYTES = u64{LC_RING_BLOCK_SIZE} * LC_RING_BLOCK_NUM;
static_assert(LC_RING_BYTES == u64{LC_RING_FRAME_SIZE} * LC_RING_FRAME_NUM);
inline constexpr u32 LC_RING_MIN_FRAME = 16;
inline constexpr u32 LC_SOCK_BUF_BYTES = 4u << 20;
inline constexpr u32 LC_RX_RING_SLOTS = 4;
inline constexpr u32 LC_MAX_FD = 8192;
inline constexpr u8 LC_NO_RING = 255;

// Control message between callers and the socket task (48 bytes, host byte order).
inline constexpr u32 LC_CTRL_MAGIC = 0xABBA;
enum : u32 {
    LC_CTRL_ADD_PORT = 0,
    LC_CTRL_RMV_PORT = 1,
};
struct LC_SOCK_CTRL_S {
    u32 uiMagic;
    u32 uiPid;
    u32 uiCmd;
    i32 iFd;
    DF_Q922_ADDR_S stAddr;
    u64 ulTxRing;
    u64 ulRxRing;
};
static_assert(sizeof(LC_SOCK_CTRL_S) == 48);
static_assert(offsetof(LC_SOCK_CTRL_S, stAddr) == 16);
static_assert(offsetof(LC_SOCK_CTRL_S, ulTxRing) == 32);

struct LC_RX_RING_SLOT_S {
    i32 iSock;    // -1: free
    u32 uiNext;   // next frame index
    u64 ulRing;   // ring address
};

// The socket task's ring slots and descriptor-to-slot map (LC_NO_RING: none).
extern LC_RX_RING_SLOT_S g_stSockRxRing[LC_RX_RING_SLOTS];
extern u8 *g_pucRxRingMap;

// Mappings of an Ethernet port.
struct LC_PORT_RING_S {
    u64 ulRxRing;
    u64 ulTxRing;
};

// Opening ports: the descriptor, or -1 after an INFO record. Addresses and ports are in network
// byte order. A UDP port 0 binds a free port, written to *boundPort when given. A MAC port with
// a ring record gets a receive ring mapped into it.
i32 _LC_CreateUDPPort(u32 ip, u16 port, u16 *boundPort);
i32 _LC_CreateUnixPort(const sockaddr_un *addr);
i32 _LC_CreateMACPort(u32 ifIndex, u16 ethType, LC_PORT_RING_S *ring);
// Unmaps a port's rings and closes it.
void __LC_SockClose(i32 fd, u64 rxRing, u64 txRing);

// Hands a port to the socket task, or has it close one: 0, or -1 after an ERROR record when the
// control message could not be sent (the caller still owns the port then).
i32 _LC_SockAddPort(i32 fd, const DF_Q922_ADDR_S *addr, const LC_PORT_RING_S *ring);
i32 _LC_SockRmvPort(i32 fd, const DF_Q922_ADDR_S *addr);

// The socket task: initialisation (in the creating thread) and body.
i32 _LC_SockTaskInit(u64 arg);
i32 _LC_SockTask(void *arg);

// One control message waiting on the task's end of the pair.
void __LC_SockCtrlMsg(void);
// Reads the frames ready in a ring slot; stops early when no message is free.
void __LC_MACReadRxRing(u32 slot);
// Reads one datagram of a port without a ring.
void __LC_SockRecvFrame(i32 fd);
