// The validation rules for arbitration data messages, written out plainly and apart from the
// code under test, so that the randomized tests and the fuzz targets can check its answers.
#pragma once

#include <cstring>

#include "df_types.h"

namespace arbmodel {

inline u32 Load32(const u8 *p)
{
    u32 v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Whether a message with these header fields and msgLen bytes of items at area is valid.
inline bool ModelValid(u32 ver, u32 op, u32 hdrLen, u32 dataLen, const u8 *area, u32 msgLen)
{
    if (op > 12) {
        return false;
    }
    if (op == 2) {
        return hdrLen == 24 && dataLen == 0;
    }
    u64 pos = 0;
    do {
        if (msgLen - pos < 8) {
            return false;
        }
        const u32 type = Load32(area + pos);
        const u64 len = Load32(area + pos + 4);
        if (len > msgLen - pos - 8) {
            return false;
        }
        const u32 count = len >= 4 ? Load32(area + pos + 8) : 0;
        bool ok = true;
        switch (type) {
        case 1:
            ok = len == 32;
            break;
        case 2:
            ok = count <= 16 && len == (op == 8 ? 264u : (ver == 1 || ver == 2) ? count * 16 + 4 : count * 16 + 8);
            break;
        case 3:
            ok = len == 8;
            break;
        case 4:
            ok = count <= 256 && len == count * 4 + 4;
            break;
        default:
            ok = len <= 51200;
            break;
        }
        if (!ok) {
            return false;
        }
        pos += 8 + len;
    } while (pos < msgLen);
    return true;
}

} // namespace arbmodel
