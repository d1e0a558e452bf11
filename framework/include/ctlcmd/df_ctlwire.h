// Wire layout of the local control channel, shared by the daemon's server and the operator's
// client. Header-only and free of logging. Each request and each reply is one datagram: a 16-byte
// header and a body; integers are in host byte order, nothing is padded.
//
//   0                8        12       16
//   +----------------+--------+--------+---------------------------------+
//   | "DFCTL_CH"     | uiType | uiLen  | body (uiLen bytes)              |
//   +----------------+--------+--------+---------------------------------+
//
//   request (1):  uiTmOut (u32 seconds, 0 = none), then the words, each ending in a NUL
//   return  (2):  the return code (u32); ends the session
//   print   (3):  text and its NUL            error (4): the same, for the error stream
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "df_types.h"

inline constexpr u32 CTL_MSG_REQUEST = 1;
inline constexpr u32 CTL_MSG_RET = 2;
inline constexpr u32 CTL_MSG_PRINT = 3;
inline constexpr u32 CTL_MSG_ERR = 4;
inline constexpr u32 CTL_MSG_TYPE_MAX = 4;

// "DFCTL_CH" read as a little-endian u64.
inline constexpr u64 CTL_MSG_MAGIC = 0x48435F4C54434644ull;
inline constexpr u32 CTL_MSG_HEAD_LEN = 16;
// The largest datagram the server takes, header included.
inline constexpr u32 CTL_MSG_MAX_LEN = 8192;
// The bounds of uiLen. A request's received size is uiLen + 16 and at most CTL_MSG_MAX_LEN, so a
// request holds at most CTL_MSG_MAX_LEN - 16 body bytes.
inline constexpr u32 CTL_MSG_LEN_MIN = 4;
inline constexpr u32 CTL_MSG_LEN_MAX = 8192;
inline constexpr u32 CTL_REQ_WORDS_MAX = CTL_MSG_MAX_LEN - CTL_MSG_HEAD_LEN - sizeof(u32);
// The longest reply text (its NUL follows).
inline constexpr u32 CTL_TEXT_MAX = 8175;

// Return codes of the server itself; handlers send their own.
inline constexpr u32 CTL_RET_OK = 0;
inline constexpr u32 CTL_RET_NO_CB = 118;
inline constexpr u32 CTL_RET_NO_FUNC = 120;
inline constexpr u32 CTL_RET_INVALID = 126;

struct CTL_MSG_HEAD_S {
    u64 ulMagic;
    u32 uiType;
    u32 uiLen;
};
static_assert(std::is_trivially_copyable_v<CTL_MSG_HEAD_S>);
static_assert(sizeof(CTL_MSG_HEAD_S) == CTL_MSG_HEAD_LEN);
static_assert(offsetof(CTL_MSG_HEAD_S, ulMagic) == 0);
static_assert(offsetof(CTL_MSG_HEAD_S, uiType) == 8);
static_assert(offsetof(CTL_MSG_HEAD_S, uiLen) == 12);
static_assert(CTL_MSG_HEAD_LEN + CTL_TEXT_MAX + 1 == CTL_MSG_MAX_LEN);

// Builds a request of the given words (each gets its NUL) in buf of cap bytes; the datagram's
// size, or 0 when it does not fit in cap or in one request.
inline size_t CTL_PutRequest(u8 *buf, size_t cap, u32 timeoutSec, const char *const *words, size_t count)
{
    if (buf == nullptr || (words == nullptr && count != 0)) {
        return 0;
    }
    cap = cap > CTL_MSG_MAX_LEN ? CTL_MSG_MAX_LEN : cap;
    size_t at = CTL_MSG_HEAD_LEN + sizeof(u32);
    if (cap < at) {
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t n = std::strlen(words[i]) + 1;
        if (n > cap - at) {
            return 0;
        }
        std::memcpy(buf + at, words[i], n);
        at += n;
    }
    const CTL_MSG_HEAD_S head{CTL_MSG_MAGIC, CTL_MSG_REQUEST, static_cast<u32>(at - CTL_MSG_HEAD_LEN)};
    std::memcpy(buf, &head, sizeof(head));
    std::memcpy(buf + CTL_MSG_HEAD_LEN, &timeoutSec, sizeof(timeoutSec));
    return at;
}

// One reply as a client reads it. False for anything that is not a well-formed reply: too short,
// a wrong magic, an unknown type, a length that disagrees with the datagram, a return without its
// code or a text without its NUL.
struct CTL_REPLY_S {
    u32 uiType;
    u32 uiCode;       // type 2
    const char *text; // types 3 and 4: NUL-terminated, inside the datagram
};
inline bool CTL_ReadReply(const u8 *data, size_t size, CTL_REPLY_S *out)
{
    if (data == nullptr || out == nullptr || size < CTL_MSG_HEAD_LEN || size > CTL_MSG_MAX_LEN) {
        return false;
    }
    CTL_MSG_HEAD_S head{};
    std::memcpy(&head, data, sizeof(head));
    if (head.ulMagic != CTL_MSG_MAGIC || size - CTL_MSG_HEAD_LEN != head.uiLen) {
        return false;
    }
    const u8 *body = data + CTL_MSG_HEAD_LEN;
    out->uiType = head.uiType;
    out->uiCode = 0;
    out->text = nullptr;
    switch (head.uiType) {
    case CTL_MSG_RET:
        if (head.uiLen != sizeof(u32)) {
            return false;
        }
        std::memcpy(&out->uiCode, body, sizeof(u32));
        return true;
    case CTL_MSG_PRINT:
    case CTL_MSG_ERR:
        if (head.uiLen == 0 || body[head.uiLen - 1] != '\0') {
            return false;
        }
        out->text = reinterpret_cast<const char *>(body);
        return true;
    default:
        return false;
    }
}
