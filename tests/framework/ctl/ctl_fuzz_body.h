// One round of the control request fuzzer, shared by the libFuzzer target and the regression
// table of the unit tests: whatever the bytes, the checks and the word split must neither crash
// nor step outside them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ctlfuzz {

// Runs data as a received request through the server's checks and word split, as a reply through
// the client's reader, and its words through the client's encoder; traps on a broken invariant.
void RunOne(const std::uint8_t *data, std::size_t size);

} // namespace ctlfuzz
