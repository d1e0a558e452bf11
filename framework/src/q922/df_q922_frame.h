// Frames of the Q.922 link procedures: the 48-byte header, the frame types and flags, the length
// rules a received frame must meet, and the CRC-32C that may guard every frame.
//
// Every frame starts with the header in host byte order. I and UI frames are the header followed
// by their data; RR, REJ, SABME, UA and DISCONNECT are 46 bytes (the header without its last two
// bytes), their CRC, when present, stored little-endian at byte 40.
//
//   0 sender link | 2 receiver link | 4 type | 5 flags | 6 N(S) | 8 N(R) | 10 Va
//   12 sender EtherType | 14 receiver EtherType
//   16 message id | 20 SAR type | 21 SAR flags | 22 total | 24 index | 26 piece length | 28 CRC
//   32 SenderTid | 36 ReceiverNodeId | 40 ReceiverTid | 44 Length
#pragma once

#include <cstddef>
#include <type_traits>

#include "df_types.h"

struct LC_FRAME_HDR_S {
    u16 usSendLink;
    u16 usRecvLink;
    u8 ucType;
    u8 ucFlags;
    u16 usNs;
    u16 usNr;
    u16 usVa;
    u16 usSendEthType;
    u16 usRecvEthType;
    u32 uiMsgId;
    u8 ucSarType;
    u8 ucSarFlags;
    u16 usSarTotal;
    u16 usSarIndex;
    u16 usPieceLen;
    u32 uiCrc;
    u32 uiSenderTid;
    u32 uiReceiverNodeId;
    u32 uiReceiverTid;
    u32 uiLength;
};
static_assert(std::is_trivially_copyable_v<LC_FRAME_HDR_S>);
static_assert(sizeof(LC_FRAME_HDR_S) == 48);
static_assert(offsetof(LC_FRAME_HDR_S, usRecvLink) == 2);
static_assert(offsetof(LC_FRAME_HDR_S, ucType) == 4);
static_assert(offsetof(LC_FRAME_HDR_S, ucFlags) == 5);
static_assert(offsetof(LC_FRAME_HDR_S, usNs) == 6);
static_assert(offsetof(LC_FRAME_HDR_S, usNr) == 8);
static_assert(offsetof(LC_FRAME_HDR_S, usVa) == 10);
static_assert(offsetof(LC_FRAME_HDR_S, usSendEthType) == 12);
static_assert(offsetof(LC_FRAME_HDR_S, usRecvEthType) == 14);
static_assert(offsetof(LC_FRAME_HDR_S, uiMsgId) == 16);
static_assert(offsetof(LC_FRAME_HDR_S, ucSarType) == 20);
static_assert(offsetof(LC_FRAME_HDR_S, ucSarFlags) == 21);
static_assert(offsetof(LC_FRAME_HDR_S, usSarTotal) == 22);
static_assert(offsetof(LC_FRAME_HDR_S, usSarIndex) == 24);
static_assert(offsetof(LC_FRAME_HDR_S, usPieceLen) == 26);
static_assert(offsetof(LC_FRAME_HDR_S, uiCrc) == 28);
static_assert(offsetof(LC_FRAME_HDR_S, uiSenderTid) == 32);
static_assert(offsetof(LC_FRAME_HDR_S, uiReceiverNodeId) == 36);
static_assert(offsetof(LC_FRAME_HDR_S, uiReceiverTid) == 40);
static_assert(offsetof(LC_FRAME_HDR_S, uiLength) == 44);

inline constexpr u32 LC_HDR_LEN = 48;
inline constexpr u32 LC_CTRL_LEN = 46;
// A control frame from a peer that sends only the address part.
inline constexpr u32 LC_CTRL_SHORT_LEN = 16;
inline constexpr u32 LC_CTRL_CRC_OFF = 40;
inline constexpr u32 LC_MAX_PIECE = 1424;
inline constexpr u32 LC_MAX_FRAME = LC_HDR_LEN + LC_MAX_PIECE; // 1472
// With big messages on, a frame is shorter than this.
inline constexpr u32 LC_BIG_FRAME_LIMIT = 65509;
inline constexpr u32 LC_BIG_UI_MAX = 65460;

enum LC_FRAME_TYPE_E : u8 {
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

enum LC_SAR_TYPE_E : u8 {
    LC_SAR_WHOLE = 0,
    LC_SAR_FIRST = 1,
    LC_SAR_MIDDLE = 2,
    LC_SAR_LAST = 3,
    LC_SAR_PACKED = 4,
    LC_SAR_PACKED_SUB = 5,
};
inline constexpr u8 LC_SAR_FLAG_EXPIRED = 0x01;
inline constexpr u32 LC_SAR_MAX_FRAGS = 128;
inline constexpr u32 LC_SAR_MAX_PACKED = 8;

// The names the layer's records use for each frame type.
inline constexpr const char *LC_FRAME_NAMES[LC_FRAME_TYPE_NUM] = {"I", "RR", "REJ", "SABME", "UA", "DISCONNECT", "UI"};

constexpr bool __LC_IsCtrlFrame(u8 type)
{
    return type >= LC_FRAME_RR && type <= LC_FRAME_DISC;
}

// Whether a received frame of `received` bytes whose type byte is `type` has an acceptable
// length: control frames 16 or 46 bytes, I and UI at least the header; at most 1472 bytes, or
// below 65509 with big messages.
constexpr bool __LC_FrameLenOk(u8 type, u32 received, bool bigMsgs)
{
    if (type >= LC_FRAME_TYPE_NUM) {
        return false;
    }
    if (bigMsgs ? received >= LC_BIG_FRAME_LIMIT : received > LC_MAX_FRAME) {
        return false;
    }
    if (__LC_IsCtrlFrame(type)) {
        return received == LC_CTRL_SHORT_LEN || received == LC_CTRL_LEN;
    }
    return received >= LC_HDR_LEN;
}

// Reads the header of a received frame of `received` bytes; the part beyond what arrived reads
// as 0. -1 when fewer than 16 bytes arrived.
i32 __LC_ReadHdr(const void *frame, u32 received, LC_FRAME_HDR_S *out);

// CRC of an I or UI frame: the data's CRC seeds the CRC over the header with its CRC field 0.
u32 __LC_DataFrameCrc(const LC_FRAME_HDR_S *hdr, const void *data, u32 dataLen);
// CRC of a 46-byte frame over its first 40 bytes.
u32 __LC_CtrlFrameCrc(const LC_FRAME_HDR_S *hdr);
// Sets the CRC flag and stores the CRC of an I/UI frame (in uiCrc) or a control frame (little-
// endian at byte 40, that is in uiReceiverTid).
void __LC_SealDataFrame(LC_FRAME_HDR_S *hdr, const void *data, u32 dataLen);
void __LC_SealCtrlFrame(LC_FRAME_HDR_S *hdr);
// Whether a received frame passes its CRC: true when the frame carries none. A short control
// frame that claims a CRC cannot carry one and fails.
bool __LC_CheckFrameCrc(const LC_FRAME_HDR_S *hdr, u32 received, const void *data, u32 dataLen);
