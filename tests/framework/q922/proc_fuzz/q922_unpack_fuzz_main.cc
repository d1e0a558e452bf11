// libFuzzer entry for the Q.922 unpacking of packed frames (see scripts/fuzz). Kept out of the unit-test glob by
// its extension; the round lives in q922_proc_fuzz_body.cpp, which the unit tests also run.
#include <cstddef>
#include <cstdint>

#include "q922_proc_fuzz_body.h"
#include "q922_fuzz_env.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    q922fuzz::StartFramework();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    q922fuzz::RunUnpack(data, size);
    return 0;
}
