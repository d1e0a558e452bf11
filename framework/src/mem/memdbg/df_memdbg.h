// Memory debugging.
#pragma once

#include "df_types.h"

// Static memory the debugging layer needs for the configured limits.
u32 MEMDBG_GetMemDbgMemSize(void);
