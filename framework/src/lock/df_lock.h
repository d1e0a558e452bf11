// Checked mutexes and read-write locks.
#pragma once

#include "df_types.h"

i32 LCK_ModuleInit(void);
// Periodic hold check, run from the main loop.
void LCK_CheckLock(void);
