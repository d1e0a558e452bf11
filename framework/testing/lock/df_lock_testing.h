// Test hooks of the lock module.
#pragma once

#include "df_types.h"

// Frees the table and forgets the start, so a test can start the module again. No lock of the
// table may be held or used by another thread.
void _LCK_ResetForTest(void);
// Replaces the 100 ms pause of the table dump (null restores it).
void _LCK_SetDumpPauseForTest(void (*pause)(u32 ms));
