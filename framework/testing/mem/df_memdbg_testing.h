// Test hooks of the memory debugging layer; only tests (and the memory module's own test reset)
// use them.
#pragma once

#include "df_types.h"

// Forgets the layer (its tables live in partition 0, which the memory module's reset unmaps) so
// that the next module start installs it afresh.
void _MEMDBG_ResetForTest(void);
// Blocks in the list of (ucPtNo, tid), counted under the list's lock; at most limit.
u32 _MEMDBG_CountListed(u8 ucPtNo, u32 tid, u32 limit);
// Blocks of task tid freed by other threads that wait for a holder of its lists.
u32 _MEMDBG_CountWaiting(u32 tid);
