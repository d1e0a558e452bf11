// One round of the frame header fuzzer, shared by the libFuzzer target and the regression table
// of the unit tests: whatever the bytes, the decoder must not read past them, and what it passes
// must be a frame the main task can take.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q922fuzz {

// Decodes data (exactly size bytes) with and without big messages; traps on a broken invariant.
void RunOne(const std::uint8_t *data, std::size_t size);

} // namespace q922fuzz
