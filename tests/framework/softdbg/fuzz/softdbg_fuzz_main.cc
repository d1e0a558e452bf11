// libFuzzer entry for the softdbg codec (see scripts/fuzz). Kept out of the unit-test glob by its
// extension; the round itself lives in softdbg_fuzz_body.cpp, which the unit tests also run.
#include <cstddef>
#include <cstdint>

#include "softdbg_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    softdbgfuzz::RunOne(data, size);
    return 0;
}
