// libFuzzer entry for the frame header decoder (see scripts/fuzz). Kept out of the unit-test glob
// by its extension; the round itself lives in q922_fuzz_body.cpp, which the unit tests also run.
#include <cstddef>
#include <cstdint>

#include "q922_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    q922fuzz::RunOne(data, size);
    return 0;
}
