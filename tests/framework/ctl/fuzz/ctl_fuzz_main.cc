// libFuzzer entry for the control channel's request decoder (see scripts/fuzz). Kept out of the
// unit-test glob by its extension; the round itself lives in ctl_fuzz_body.cpp, which the unit
// tests also run.
#include <cstddef>
#include <cstdint>

#include "ctl_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    ctlfuzz::RunOne(data, size);
    return 0;
}
