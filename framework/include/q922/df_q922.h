// Q.922 data link: numbered point-to-point links between processes on different nodes, over
// IPv4 UDP or raw Ethernet, carrying ordinary framework messages.
//
// A link joins one local address (a UDP port, or an Ethernet interface with an EtherType) to one
// peer address of the same kind. An application opens its local addresses, adds a link per peer
// and then sends framework messages whose header names the link in ReceiverNodeId and the task
// on the peer node in ReceiverTid; ServiceType is LC_SERVICE_RELIABLE or LC_SERVICE_UNACKED. On
// the peer the message arrives with ServiceType = the local number of the link and
// ReceiverNodeId 0.
//
// The layer is on only when the maximum number of links is not 0 (DF_SetMaxQ922Links). Otherwise
// the module start writes "Q922 is not activated." once at NOTICE and every call below refuses
// with that text at WARN.
//
// Every call returns 0 or -1 and writes its own record.
#pragma once

#include <cstddef>

#include "df_types.h"

// Address kinds.
inline constexpr u8 DF_Q922_ADDR_UDP = 1;      // IPv4 address and UDP port, local or peer
inline constexpr u8 DF_Q922_ADDR_ETH_PORT = 2; // local Ethernet interface with an EtherType
inline constexpr u8 DF_Q922_ADDR_ETH_PEER = 3; // peer Ethernet station: MAC and EtherType

// ServiceType of a message handed to the layer.
inline constexpr u32 LC_SERVICE_RELIABLE = 0xFFFFFFFFu; // -1: numbered, acknowledged (I frames)
inline constexpr u32 LC_SERVICE_UNACKED = 0xFFFFFFFEu;  // -2: unacknowledged (UI frames)

// Layer options (DF_SetQ922Opt); options are only ever added.
inline constexpr u32 LC_OPT_BIG_MSG = 1; // frames up to 65508 bytes
inline constexpr u32 LC_OPT_CRC = 2;     // CRC-32C on every frame sent

// One address, local or peer (16 bytes). Integers are in network byte order where the socket
// interface wants them (IPv4 address, UDP port, EtherType); the interface index is host order.
// The 8-byte value is compared as one 64-bit value.
//
//   kind 1  ip[4] port[2] 0[2]       kind 2  ifindex[4] ethertype[2] 0[2]
//   kind 3  mac[6] ethertype[2]
struct DF_Q922_UDP_VAL_S {
    u32 uiIp;
    u16 usPort;
    u16 usZero;
};
struct DF_Q922_ETH_PORT_VAL_S {
    u32 uiIfIndex;
    u16 usEthType;
    u16 usZero;
};
struct DF_Q922_ETH_PEER_VAL_S {
    u8 aucMac[6];
    u16 usEthType;
};
union DF_Q922_ADDR_VAL_U {
    u64 ulValue;
    DF_Q922_UDP_VAL_S stUdp;
    DF_Q922_ETH_PORT_VAL_S stEthPort;
    DF_Q922_ETH_PEER_VAL_S stEthPeer;
};
struct DF_Q922_ADDR_S {
    u8 ucType;
    u8 aucReserved[7];
    DF_Q922_ADDR_VAL_U unVal;
};
static_assert(sizeof(DF_Q922_ADDR_VAL_U) == 8);
static_assert(sizeof(DF_Q922_ADDR_S) == 16);
static_assert(offsetof(DF_Q922_ADDR_S, unVal) == 8);
static_assert(offsetof(DF_Q922_ADDR_S, unVal.stUdp.usPort) == 12);
static_assert(offsetof(DF_Q922_ADDR_S, unVal.stEthPort.usEthType) == 12);
static_assert(offsetof(DF_Q922_ADDR_S, unVal.stEthPeer.usEthType) == 14);

// Builds an address record; ip, port and ethType are given in host byte order.
DF_Q922_ADDR_S DF_MakeQ922UdpAddr(u32 ip, u16 port);
DF_Q922_ADDR_S DF_MakeQ922EthPort(u32 ifIndex, u16 ethType);
DF_Q922_ADDR_S DF_MakeQ922EthPeer(const u8 mac[6], u16 ethType);

// Opens a port on a local address (at most 4). A UDP address with port 0 is refused.
i32 DF_AddQ922LocalAddr(const DF_Q922_ADDR_S *local);
// Closes it; refused while links use it.
i32 DF_RmvQ922LocalAddr(const DF_Q922_ADDR_S *local);
// Creates a link from an opened local address to a peer of the same kind and returns its number
// (1 .. max - 1). A peer has at most one link.
i32 DF_AddQ922Link(u16 *linkNo, const DF_Q922_ADDR_S *local, const DF_Q922_ADDR_S *peer);
// Removes a link; its number is reused once the link procedures have let it go.
i32 DF_RmvQ922Link(u32 linkNo);
// The link of a peer; 0xFFFF and -1 when there is none.
i32 DF_GetQ922LinkNoByAddr(u16 *linkNo, const DF_Q922_ADDR_S *peer);
// Adds options (LC_OPT_*): 0 .. 3.
i32 DF_SetQ922Opt(u32 opt);
// Interface index and name (at most 15 characters) of a network interface.
i32 DF_GetEthIdxByName(i32 *index, const char *name);
i32 DF_GetEthNameByIdx(u32 index, char name[16]);
// Writes the layer's counters at NOTICE.
void DF_ShowQ922Stat(void);
