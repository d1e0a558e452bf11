// Structural check of a received frame: everything the socket task can tell from the header and
// the length alone, before a frame costs the main task anything.
#include <cstring>

#include "q922/df_q922_types.h"

LC_FRAME_CHECK_E _LC_CheckFrame(const LC_FRAME_HDR_S *hdr, u64 len, bool bigMsg)
{
    if (hdr == nullptr) {
        return LC_FRAME_BAD_LEN;
    }
    if (hdr->ucType >= LC_FRAME_TYPE_NUM) {
        return LC_FRAME_BAD_TYPE;
    }
    if (bigMsg ? len >= LC_BIG_FRAME_LIMIT : len > LC_MAX_FRAME) {
        return LC_FRAME_BAD_LEN;
    }
    if (hdr->ucType == LC_FRAME_I || hdr->ucType == LC_FRAME_UI) {
        return len >= LC_HDR_LEN ? LC_FRAME_OK : LC_FRAME_BAD_LEN;
    }
    return (len == LC_SHORT_FRAME_LEN || len == LC_OLD_SHORT_FRAME_LEN) ? LC_FRAME_OK : LC_FRAME_BAD_LEN;
}

LC_FRAME_CHECK_E _LC_DecodeFrameHdr(const void *frame, u64 len, bool bigMsg, LC_FRAME_HDR_S *hdr)
{
    if (hdr == nullptr) {
        return LC_FRAME_BAD_LEN;
    }
    memset(hdr, 0, sizeof(*hdr));
    if (frame == nullptr) {
        return LC_FRAME_BAD_LEN;
    }
    memcpy(hdr, frame, len < LC_HDR_LEN ? len : LC_HDR_LEN);
    // Too short to name its own type: nothing more can be read from it.
    if (len < offsetof(LC_FRAME_HDR_S, ucType) + 1) {
        return LC_FRAME_BAD_LEN;
    }
    return _LC_CheckFrame(hdr, len, bigMsg);
}
