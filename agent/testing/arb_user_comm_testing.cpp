/*
 * Resets the common runtime for tests: an empty partition table and every block freed.
 */
#include "arb_user_comm_testing.h"

#include <cstdlib>

void ArbCommState::Reset()
{
    partitions = ArbEmptyPartitionTable();
    for (ArbRepMemBlock &entry : blocks) {
        std::free(entry.block);
        entry = ArbRepMemBlock{nullptr, 0};
    }
}
