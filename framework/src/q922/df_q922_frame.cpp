/*
 * Reads link frame headers and seals them with CRC32C. A data frame's CRC field covers the header
 * with that field zeroed, seeded with the payload's CRC. A control frame stores, little-endian at
 * LC_CTRL_CRC_OFF, a CRC of the bytes before it. The check passes any frame without LC_FLAG_CRC.
 */
#include "q922/df_q922_frame.h"

#include <cstring>

#include "softdbg/df_socket.h"

i32 __LC_ReadHdr(const void *frame, u32 received, LC_FRAME_HDR_S *out)
{
    if (frame == nullptr || out == nullptr || received < LC_OLD_SHORT_FRAME_LEN) {
        return DF_ERR;
    }
    std::memset(out, 0, sizeof(*out));
    // A frame shorter than the header, but at least the old short length, fills only its received
    // bytes; the rest stays zero.
    std::memcpy(out, frame, received < LC_HDR_LEN ? received : LC_HDR_LEN);
    return DF_OK;
}

// The payload CRC seeds the header CRC, so one stored value covers both.
u32 __LC_DataFrameCrc(const LC_FRAME_HDR_S *hdr, u32 dataCrc)
{
    LC_FRAME_HDR_S copy = *hdr;
    copy.uiCrc = 0;
    return DF_Crc32c(dataCrc, &copy, LC_HDR_LEN);
}

void __LC_SealDataFrame(LC_FRAME_HDR_S *hdr, const void *data, u32 dataLen)
{
    hdr->ucFlags |= LC_FLAG_CRC;
    const u32 dataCrc = (data != nullptr && dataLen != 0) ? DF_Crc32c(0, data, dataLen) : 0;
    hdr->uiCrc = __LC_DataFrameCrc(hdr, dataCrc);
}

void __LC_SealCtrlFrame(LC_FRAME_HDR_S *hdr)
{
    hdr->ucFlags |= LC_FLAG_CRC;
    const u32 crc = DF_Crc32c(0, hdr, LC_CTRL_CRC_OFF);
    // Little-endian whatever the host.
    u8 *at = reinterpret_cast<u8 *>(hdr) + LC_CTRL_CRC_OFF;
    at[0] = static_cast<u8>(crc);
    at[1] = static_cast<u8>(crc >> 8);
    at[2] = static_cast<u8>(crc >> 16);
    at[3] = static_cast<u8>(crc >> 24);
}

bool __LC_CheckFrameCrc(const LC_FRAME_HDR_S *hdr, u32 received, const void *data, u32 dataLen)
{
    if ((hdr->ucFlags & LC_FLAG_CRC) == 0) {
        return true;
    }
    if (__LC_IsCtrlFrame(hdr->ucType)) {
        // The CRC over the bytes up to and including the stored field must come out zero, and the
        // frame must reach LC_SHORT_FRAME_LEN.
        return received >= LC_SHORT_FRAME_LEN && DF_Crc32c(0, hdr, LC_CTRL_CRC_OFF + 4) == 0;
    }
    const u32 dataCrc = (data != nullptr && dataLen != 0) ? DF_Crc32c(0, data, dataLen) : 0;
    return __LC_DataFrameCrc(hdr, dataCrc) == hdr->uiCrc;
}
