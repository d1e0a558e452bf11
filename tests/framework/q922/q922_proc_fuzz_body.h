// Rounds of the Q.922 reassembly and unpacking fuzzers, shared by the libFuzzer targets and the
// regression table of the unit tests. The message module must be running. Whatever the bytes,
// the procedures must stay inside what arrived, deliver nothing larger than a message may be,
// and give every unit back to the pool.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q922fuzz {

// The bytes are a run of records, each an in-sequence I frame for a working link: SAR type,
// total, index, piece length, message id, Length, then up to 1424 data bytes; a flag byte can
// move the clock past the reassembly deadline.
void RunReasm(const std::uint8_t *data, std::size_t size);
// The bytes are one packed frame: message count, the first piece length and Length, then the
// data with its sub-headers.
void RunUnpack(const std::uint8_t *data, std::size_t size);

} // namespace q922fuzz
