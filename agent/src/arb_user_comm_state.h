// The common runtime's module state. Private to the agent: the module and its test hooks use it;
// other modules see only the design's global g_repMemPartition, which names a member of it.
#pragma once

#include <array>

#include "arb_user_comm.h"
#include "df_types.h"

// The heap block behind a pool: kept so that it stays reachable (it is never given back while
// the process runs).
struct ArbRepMemBlock {
    void *block;
    u32 size;
};

constexpr std::array<ArbMemPartition, ARB_MEM_PARTITION_NUM> ArbEmptyPartitionTable()
{
    std::array<ArbMemPartition, ARB_MEM_PARTITION_NUM> table{};
    for (ArbMemPartition &entry : table) {
        entry.memNo = ARB_MEM_PARTITION_NONE;
    }
    return table;
}

struct ArbCommState {
    // Written only while the agent starts, read afterwards.
    std::array<ArbMemPartition, ARB_MEM_PARTITION_NUM> partitions = ArbEmptyPartitionTable();
    ArbRepMemBlock blocks[ARB_MEM_PARTITION_NUM] = {};

    // Tests: every pool back to "not created" and the heap blocks freed. Call it after the memory
    // module has forgotten its partitions and no thread uses a pool. Defined in the testing
    // library.
    void Reset();
};

ArbCommState &arbCommState(void);
