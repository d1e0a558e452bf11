/*
 * Decodes the fuzz bytes as a frame header twice, once without and once with big messages, and
 * traps whenever the result disagrees with the input or with the frame check. Check turns each
 * broken rule into a trap, which libFuzzer records as a crash.
 */
#include "q922_fuzz_body.h"

#include <cstring>

#include "q922/df_q922_types.h"

namespace q922fuzz {

namespace {

void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

void Round(const std::uint8_t *data, std::size_t size, bool big)
{
    // Zero-initialised, so the bytes the decoder leaves alone can be checked as zero below.
    LC_FRAME_HDR_S hdr{};
    const LC_FRAME_CHECK_E v = _LC_DecodeFrameHdr(data, size, big, &hdr);
    // The copy holds the frame's first bytes and zero after them.
    const std::size_t copied = size < LC_HDR_LEN ? size : LC_HDR_LEN;
    Check(copied == 0 || std::memcmp(&hdr, data, copied) == 0);
    const auto *raw = reinterpret_cast<const std::uint8_t *>(&hdr);
    for (std::size_t i = copied; i < LC_HDR_LEN; ++i) {
        Check(raw[i] == 0);
    }
    if (v != LC_FRAME_OK) {
        return;
    }
    Check(hdr.ucType < LC_FRAME_TYPE_NUM);
    // Only a frame within the length limit of its mode is accepted; the big limit is exclusive,
    // the normal one inclusive.
    Check(big ? size < LC_BIG_FRAME_LIMIT : size <= LC_MAX_FRAME);
    if (hdr.ucType == LC_FRAME_I || hdr.ucType == LC_FRAME_UI) {
        Check(size >= LC_HDR_LEN);
    } else {
        Check(size == LC_SHORT_FRAME_LEN || size == LC_OLD_SHORT_FRAME_LEN);
    }
    // Agrees with the check on the same header.
    Check(_LC_CheckFrame(&hdr, size, big) == LC_FRAME_OK);
}

} // namespace

void RunOne(const std::uint8_t *data, std::size_t size)
{
    Round(data, size, false);
    Round(data, size, true);
}

} // namespace q922fuzz
