// libFuzzer driver (see scripts/fuzz); the round and the mutator live in arb_fuzz_bodies.cpp,
// whose rounds the unit tests replay over the kept corpus.
#include <cstddef>
#include <cstdint>

#include "arb_fuzz_bodies.h"
#include "arb_fuzz_env.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t *data, std::size_t size, std::size_t maxSize);

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    arbfuzz::StartEnvironment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    arbfuzz::RunMgmtDatagram(data, size);
    return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed)
{
    return arbfuzz::MutateMgmtDatagram(data, size, maxSize, seed, LLVMFuzzerMutate);
}
