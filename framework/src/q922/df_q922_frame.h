// Frames of the Q.922 link procedures beyond the header record itself (q922/df_q922_types.h):
// the names of the frame types, the segmentation fields' values, the length rule the procedures
// rely on, and the CRC-32C that may guard every frame.
//
// I and UI frames are the 48-byte header followed by their data; RR, REJ, SABME, UA and
// DISCONNECT are 46 bytes (the header without its last two bytes), their CRC, when present,
// stored little-endian at byte 40 so that the CRC over bytes 0..43 of a sound frame is 0.
//
//   0 sender link | 2 receiver link | 4 type | 5 flags | 6 N(S) | 8 N(R) | 10 Va
//   12 sender EtherType | 14 receiver EtherType
//   16 message id | 20 SAR type | 21 SAR flags | 22 total | 24 index | 26 piece length | 28 CRC
//   32 SenderTid | 36 ReceiverNodeId | 40 ReceiverTid | 44 Length
#pragma once

#include "df_types.h"
#include "q922/df_q922_types.h"

inline constexpr u32 LC_CTRL_CRC_OFF = 40;
// UI frames with big messages on.
inline constexpr u32 LC_BIG_UI_MAX = 65460;

enum LC_SAR_TYPE_E : u8 {
    LC_SAR_WHOLE = 0,
    LC_SAR_FIRST = 1,
    LC_SAR_MIDDLE = 2,
    LC_SAR_LAST = 3,
    LC_SAR_PACKED = 4,
    LC_SAR_PACKED_SUB = 5,
};
inline constexpr u8 LC_SAR_FLAG_EXPIRED = 0x01;
inline constexpr u32 LC_SAR_MAX_PACKED = 8;

// The names the layer's records use for each frame type.
inline constexpr const char *LC_FRAME_NAMES[LC_FRAME_TYPE_NUM] = {"I", "RR", "REJ", "SABME", "UA", "DISCONNECT", "UI"};

constexpr bool __LC_IsCtrlFrame(u8 type)
{
    return type >= LC_FRAME_RR && type <= LC_FRAME_DISC;
}

// Whether a received frame of `received` bytes whose type byte is `type` has an acceptable
// length: control frames 16 or 46 bytes, I and UI at least the header; at most 1472 bytes, or
// below 65509 with big messages. The procedures check it again whoever handed the frame on.
constexpr bool __LC_FrameLenOk(u8 type, u32 received, bool bigMsgs)
{
    if (type >= LC_FRAME_TYPE_NUM) {
        return false;
    }
    if (bigMsgs ? received >= LC_BIG_FRAME_LIMIT : received > LC_MAX_FRAME) {
        return false;
    }
    if (__LC_IsCtrlFrame(type)) {
        return received == LC_OLD_SHORT_FRAME_LEN || received == LC_SHORT_FRAME_LEN;
    }
    return received >= LC_HDR_LEN;
}

// Reads the header of a received frame of `received` bytes; the part beyond what arrived reads
// as 0. -1 when fewer than 16 bytes arrived.
i32 __LC_ReadHdr(const void *frame, u32 received, LC_FRAME_HDR_S *out);

// CRC of an I or UI frame: the data's CRC (dataCrc) seeds the CRC over the header with its CRC
// field 0.
u32 __LC_DataFrameCrc(const LC_FRAME_HDR_S *hdr, u32 dataCrc);
// Sets the CRC flag and stores the CRC of an I/UI frame (in uiCrc) or a 46-byte frame (little-
// endian at byte 40).
void __LC_SealDataFrame(LC_FRAME_HDR_S *hdr, const void *data, u32 dataLen);
void __LC_SealCtrlFrame(LC_FRAME_HDR_S *hdr);
// Whether a received frame passes its CRC: true when it carries none. A 16-byte control frame
// that claims a CRC cannot carry one and fails.
bool __LC_CheckFrameCrc(const LC_FRAME_HDR_S *hdr, u32 received, const void *data, u32 dataLen);
