// Wire layout of the softdbg debug channel, shared by the daemon's codec and the operator's client.
//
// Header-only and free of logging, so the client can use it without the framework. Every datagram,
// in both directions, is one message; integers are u32 in host byte order, nothing is aligned:
//
//   0        4              8
//   +--------+--------------+-------------------------------------------+
//   |msgtype | totallength  | TLV | TLV | ...      (up to totallength)   |
//   +--------+--------------+-------------------------------------------+
//
//   TLV:  0      4        8
//         +------+--------+------------------------+
//         | type | length | value (length bytes)   |   next TLV at 8 + length
//         +------+--------+------------------------+
#pragma once

#include <cstring>
#include <type_traits>

#include "byte_cursor.h"
#include "df_types.h"

// Message types.
inline constexpr u32 SCK_MSG_COMMAND = 1;   // client -> process: command TLV, optional sequence TLV
inline constexpr u32 SCK_MSG_PROBE = 2;     // client -> process: optional sequence TLV
inline constexpr u32 SCK_MSG_PROBE_ACK = 5; // process -> client: sequence TLV
inline constexpr u32 SCK_MSG_OUTPUT = 6;    // process -> client: output TLV, sequence TLV
inline constexpr u32 SCK_MSG_DONE = 7;      // process -> client: sequence TLV; end of one command's output
inline constexpr u32 SCK_MSG_TYPE_MAX = 8;

// TLV types.
inline constexpr u32 SCK_TLV_COMMAND = 3;
inline constexpr u32 SCK_TLV_SEQNUM = 4;
inline constexpr u32 SCK_TLV_OUTPUT = 8;

inline constexpr u32 SCK_MSG_MAX_LEN = 1024;
inline constexpr u32 SCK_MSG_HEAD_LEN = 8;
inline constexpr u32 SCK_TLV_HEAD_LEN = 8;
inline constexpr u32 SCK_SEQ_TLV_LEN = SCK_TLV_HEAD_LEN + 1;
// An encoded message stays strictly below SCK_MSG_MAX_LEN, so one output piece holds at most this.
inline constexpr u32 SCK_OUTPUT_TEXT_MAX = SCK_MSG_MAX_LEN - 1 - SCK_MSG_HEAD_LEN - SCK_TLV_HEAD_LEN - SCK_SEQ_TLV_LEN;
static_assert(SCK_OUTPUT_TEXT_MAX == 998);

struct SCK_MSG_HEAD_S {
    u32 uiMsgType;
    u32 uiTotalLength;
};
static_assert(std::is_trivially_copyable_v<SCK_MSG_HEAD_S>);
static_assert(sizeof(SCK_MSG_HEAD_S) == SCK_MSG_HEAD_LEN);
static_assert(offsetof(SCK_MSG_HEAD_S, uiMsgType) == 0);
static_assert(offsetof(SCK_MSG_HEAD_S, uiTotalLength) == 4);

struct SCK_TLV_HEAD_S {
    u32 uiType;
    u32 uiLength;
};
static_assert(std::is_trivially_copyable_v<SCK_TLV_HEAD_S>);
static_assert(sizeof(SCK_TLV_HEAD_S) == SCK_TLV_HEAD_LEN);
static_assert(offsetof(SCK_TLV_HEAD_S, uiType) == 0);
static_assert(offsetof(SCK_TLV_HEAD_S, uiLength) == 4);

// Appends one TLV at *used of buf (capacity cap). The message must stay strictly below cap bytes;
// nothing is written otherwise. 0 or -1.
inline i32 SCK_PutTLV(u8 *buf, u64 cap, u64 *used, u32 type, const void *value, u32 length)
{
    if (buf == nullptr || used == nullptr || (value == nullptr && length != 0)) {
        return DF_ERR;
    }
    const u64 at = *used;
    if (at > cap || cap - at <= u64{SCK_TLV_HEAD_LEN} + length) {
        return DF_ERR;
    }
    const SCK_TLV_HEAD_S head{type, length};
    std::memcpy(buf + at, &head, sizeof(head));
    if (length != 0) {
        std::memcpy(buf + at + SCK_TLV_HEAD_LEN, value, length);
    }
    *used = at + SCK_TLV_HEAD_LEN + length;
    return DF_OK;
}

// Overwrites the header of a message built with SCK_PutTLV (the first TLV reserved its room).
inline void SCK_PutHead(u8 *buf, u32 msgType, u32 totalLength)
{
    const SCK_MSG_HEAD_S head{msgType, totalLength};
    std::memcpy(buf, &head, sizeof(head));
}

// Bounds-checked walk over the TLVs of one received datagram. The walk runs while the offset is
// below the header's totallength, but every TLV must lie wholly within the bytes received.
class SckTlvCursor {
public:
    // size: bytes received. Valid() is false when they do not even hold the header.
    SckTlvCursor(const void *data, u64 size) : cursor_(data, size) { valid_ = cursor_.Read(&head_); }
    bool Valid() const { return valid_; }
    const SCK_MSG_HEAD_S &Head() const { return head_; }
    bool AtEnd() const { return cursor_.Position() >= head_.uiTotalLength; }

    enum Step { STEP_TLV, STEP_END, STEP_BAD };
    // The next TLV: its header and a pointer to its value, which lies within the datagram.
    Step Next(SCK_TLV_HEAD_S *tlv, const u8 **value)
    {
        if (!valid_ || !cursor_.Ok()) {
            return STEP_BAD;
        }
        if (AtEnd()) {
            return STEP_END;
        }
        const u8 *at = cursor_.Read(tlv) ? cursor_.Take(tlv->uiLength) : nullptr;
        if (at == nullptr) {
            return STEP_BAD;
        }
        *value = at;
        return STEP_TLV;
    }

private:
    ByteCursor cursor_;
    SCK_MSG_HEAD_S head_{};
    bool valid_ = false;
};
