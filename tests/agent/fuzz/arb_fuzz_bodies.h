// One round of each fuzz target over the agent's decoders of outside input, and the
// structure-aware mutators that keep their inputs past the outer checks. The libFuzzer drivers
// (*_fuzz_main.cc, built by scripts/fuzz) and the corpus replay in the unit tests share them.
//
// A round traps on any broken promise, so libFuzzer and the unit tests see the same failure.
// Before the first round the framework's lock, memory and task modules must run, the agent's
// pool 0 must exist and PrepareRounds() must have been called; FinishRounds() undoes what it did.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arbfuzz {

void PrepareRounds();
void FinishRounds();

// The bytes a bridge link receives from the kernel's endpoint: bridge messages back to back.
void RunBridgeStream(const std::uint8_t *data, std::size_t size);
// The bytes a quorum link receives from a quorum server: data messages back to back.
void RunQuorumStream(const std::uint8_t *data, std::size_t size);
// One datagram of the management plane: the message header, then a message object as body.
void RunMgmtDatagram(const std::uint8_t *data, std::size_t size);

// A plain byte mutator (libFuzzer's LLVMFuzzerMutate, or a stand-in): the new size.
using ByteMutator = std::size_t (*)(std::uint8_t *data, std::size_t size, std::size_t maxSize);

// Structure-aware mutators: split the input into messages, items and records the way the
// receiver will, change one part with mutate, and mostly put the lengths, magics and counts
// back in agreement so that the change reaches the checks behind them. The new size.
std::size_t MutateBridgeStream(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                               ByteMutator mutate);
std::size_t MutateQuorumStream(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                               ByteMutator mutate);
std::size_t MutateMgmtDatagram(std::uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                               ByteMutator mutate);

} // namespace arbfuzz
