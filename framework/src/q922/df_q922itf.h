// Q.922 data link: the module start and the boot's sizing. The interface calls are in
// q922/df_q922.h; the records the layer's parts share are in df_q922_types.h.
#pragma once

#include "df_types.h"

// The "q922" row of the module start table (task id 9).
i32 _LC_ModuleInit(void);
// Bytes the layer needs from the static partition: 0 without links.
u32 _LC_GetQ922MemSize(void);
