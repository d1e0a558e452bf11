// Memory partitions: registry and allocation front.
#pragma once

#include "df_types.h"

i32 MEM_ModuleInit(void);
