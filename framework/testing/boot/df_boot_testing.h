// Test hooks of the boot.
#pragma once

#include "df_types.h"

// Tests only: runs the stop steps without ending the process (the calling thread keeps its signal
// mask); returns how many hooks ran.
u32 _BOOT_RunStopStepsForTest(i32 sig);
// Tests only: forgets the registered stop hooks.
void _BOOT_ResetStopHooksForTest(void);
