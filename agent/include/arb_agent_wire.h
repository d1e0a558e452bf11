// The two binary formats the agent carries: what its peers (the kernel's endpoint, quorum
// servers) and the tools that stand in for them share with it.
//
// All multi-byte fields are in the host's byte order; the agent converts nothing.
//
// Bridge header (agent <-> kernel), 172 bytes, followed by dataLen payload bytes:
//
//    0 opCode   4 magic   8 dataLen   12 linkId
//   16 linkInfo: 16 role | 20 local (24 addr text, 88 port) | 92 remote (96 addr text, 160 port)
//  164 localNid   168 nodesBmp   172
//
// Arbitration data header (agent <-> quorum server), 24 bytes, followed by
// hdrLen + dataLen - 24 bytes of which the first dataLen are TLV items:
//
//    0 ver  2 cmdType  4 op  8 hdrLen  10 (2, carried)  12 msgSn  16 result  20 dataLen  24
//
// TLV item: 0 tlvType  4 tlvLen  8 value (tlvLen bytes); items follow without padding.
#pragma once

#include <cstddef>
#include <type_traits>

#include "df_types.h"
#include "tcp_link.h"

inline constexpr u32 ARB_BRIDGE_MSG_MAGIC = 123456;
// A header whose magic is all ones is a known error pattern of the kernel side.
inline constexpr u32 ARB_BRIDGE_MAGIC_ALL_ONES = 0xFFFFFFFFu;
inline constexpr u32 ARB_BRIDGE_HDR_LEN = 172;
inline constexpr u32 ARB_DATA_HDR_LEN = 24;
inline constexpr u32 ARB_DATA_MAX_LEN = 1024;
inline constexpr u32 ARB_DATA_OP_MAX = 12;
// The one operation that carries no items.
inline constexpr u32 ARB_DATA_OP_NO_ITEMS = 2;
// The operation whose ReqList item always has the fixed length below.
inline constexpr u32 ARB_DATA_OP_FIXED_REQ_LIST = 8;
inline constexpr u32 ARB_DATA_BODY_OFFSET = ARB_BRIDGE_HDR_LEN + ARB_DATA_HDR_LEN; // 196
inline constexpr u32 ARB_INVALID_LINK_ID = 0xFFFFFFFFu;

enum ArbBridgeOpCode : u32 {
    ARB_OP_DATA_TO_QUORUM = 1,
    ARB_OP_DATA_FROM_QUORUM = 2,
    ARB_OP_LINK_UP = 3,
    ARB_OP_LINK_DOWN = 4,
    ARB_OP_LINK_CONNECT = 5,
    ARB_OP_LINK_DISCONNECT = 6,
    ARB_OP_CERT_LOADED = 7,
    ARB_OP_CERT_INVALID = 8,
    ARB_OP_LINK_DISCONNECT_ALL = 9,
    ARB_OP_LINK_CONNECT_FAIL = 10,
    ARB_OP_LINK_TLS_FAIL = 11,
    ARB_OP_NIDS_REQUEST = 12,
    ARB_OP_NIDS = 13,
    ARB_OP_KNOWN_ERROR = 16, // placeholder for the all-ones header; never leaves the agent
};

enum ArbTlvType : u32 {
    ARB_TLV_ARRAY_ESN = 1,
    ARB_TLV_REQ_LIST = 2,
    ARB_TLV_CPS_SN = 3,
    ARB_TLV_VER_LIST = 4,
};
inline constexpr u32 ARB_TLV_HDR_LEN = 8;
inline constexpr u32 ARB_TLV_ARRAY_ESN_LEN = 32;
inline constexpr u32 ARB_TLV_CPS_SN_LEN = 8;
inline constexpr u32 ARB_TLV_REQ_LIST_MAX_COUNT = 16;
inline constexpr u32 ARB_TLV_REQ_LIST_ENTRY_LEN = 16;
inline constexpr u32 ARB_TLV_REQ_LIST_FIXED_LEN = 264;
inline constexpr u32 ARB_TLV_VER_LIST_MAX_COUNT = 256;
inline constexpr u32 ARB_TLV_VER_LIST_ENTRY_LEN = 4;
inline constexpr u32 ARB_TLV_UNKNOWN_MAX_LEN = 51200;

struct ArbBridgeMsgHdr {
    u32 opCode;
    u32 magic;
    u32 dataLen;
    u32 linkId;
    TcpLinkInfo linkInfo;
    u32 localNid;
    u32 nodesBmp;
};
static_assert(std::is_trivially_copyable_v<ArbBridgeMsgHdr> && std::is_standard_layout_v<ArbBridgeMsgHdr>);
static_assert(sizeof(ArbBridgeMsgHdr) == ARB_BRIDGE_HDR_LEN);
static_assert(offsetof(ArbBridgeMsgHdr, opCode) == 0);
static_assert(offsetof(ArbBridgeMsgHdr, magic) == 4);
static_assert(offsetof(ArbBridgeMsgHdr, dataLen) == 8);
static_assert(offsetof(ArbBridgeMsgHdr, linkId) == 12);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) == 16);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) + offsetof(TcpLinkInfo, role) == 16);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) + offsetof(TcpLinkInfo, local) == 20);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) + offsetof(TcpLinkInfo, local) + offsetof(TcpLinkAddr, addr) == 24);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) + offsetof(TcpLinkInfo, local) + offsetof(TcpLinkAddr, port) == 88);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) + offsetof(TcpLinkInfo, remote) == 92);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) + offsetof(TcpLinkInfo, remote) + offsetof(TcpLinkAddr, addr) == 96);
static_assert(offsetof(ArbBridgeMsgHdr, linkInfo) + offsetof(TcpLinkInfo, remote) + offsetof(TcpLinkAddr, port) ==
              160);
static_assert(offsetof(ArbBridgeMsgHdr, localNid) == 164);
static_assert(offsetof(ArbBridgeMsgHdr, nodesBmp) == 168);

struct ArbDataMsgHdr {
    u16 ver;
    u16 cmdType;
    u32 op;
    u16 hdrLen;
    u16 reserved; // carried, never read
    u32 msgSn;
    u32 result;
    u32 dataLen;
};
static_assert(std::is_trivially_copyable_v<ArbDataMsgHdr> && std::is_standard_layout_v<ArbDataMsgHdr>);
static_assert(sizeof(ArbDataMsgHdr) == ARB_DATA_HDR_LEN);
static_assert(offsetof(ArbDataMsgHdr, ver) == 0);
static_assert(offsetof(ArbDataMsgHdr, cmdType) == 2);
static_assert(offsetof(ArbDataMsgHdr, op) == 4);
static_assert(offsetof(ArbDataMsgHdr, hdrLen) == 8);
static_assert(offsetof(ArbDataMsgHdr, reserved) == 10);
static_assert(offsetof(ArbDataMsgHdr, msgSn) == 12);
static_assert(offsetof(ArbDataMsgHdr, result) == 16);
static_assert(offsetof(ArbDataMsgHdr, dataLen) == 20);

// The fixed part of a TLV item; the value follows it. Items sit at any byte offset, so they
// are read through a ByteCursor, never through this type's members.
struct ArbTlvItem {
    u32 tlvType;
    u32 tlvLen;
};
static_assert(std::is_trivially_copyable_v<ArbTlvItem>);
static_assert(sizeof(ArbTlvItem) == ARB_TLV_HDR_LEN);
static_assert(offsetof(ArbTlvItem, tlvType) == 0);
static_assert(offsetof(ArbTlvItem, tlvLen) == 4);
