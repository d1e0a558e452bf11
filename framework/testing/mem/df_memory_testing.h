// Test hooks of the memory module.
#pragma once

#include "df_types.h"

// Tests only: unmaps the framework partitions the module mapped, frees the tables, clears the
// hook and the algorithm table so MEM_ModuleInit can run again. User partitions' memory stays
// with whoever supplied it.
void _MEM_ResetForTest(void);
