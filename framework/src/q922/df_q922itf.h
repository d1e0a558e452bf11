// Q.922 data link (unused in the agent's configuration).
#pragma once

#include "df_types.h"

i32 _LC_ModuleInit(void);
u32 _LC_GetQ922MemSize(void);
