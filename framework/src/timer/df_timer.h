// Relative timers and the framework clock.
#pragma once

#include "df_types.h"

i32 TIMER_ModuleInit(void);
u32 TM_GetTimesMemSize(void);
