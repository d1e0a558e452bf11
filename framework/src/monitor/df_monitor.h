// Task busy-time monitor.
#pragma once

#include "df_types.h"

i32 _MON_ModuleInit(void);
