// Message units.
#pragma once

#include "df_types.h"

i32 _MSG_ModuleInit(void);
// Message life check and statistics, run from the main loop.
void _MSG_Checker(void);
void _MSG_ShowStat(void);
u32 _MSG_GetMsgMemSize(void);
