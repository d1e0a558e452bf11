// One round of the softdbg codec fuzzer, shared by the libFuzzer target and the regression table
// of the unit tests: whatever the bytes, the codec must neither crash nor step outside them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace softdbgfuzz {

// Runs data (exactly size bytes, nothing readable past them) through the decoder, the word split,
// the client-side reply walk and an encode/walk round trip; traps on a broken invariant.
void RunOne(const std::uint8_t *data, std::size_t size);

} // namespace softdbgfuzz
