// Test hooks of the message module.
#pragma once

#include "df_types.h"
#include "msg/df_msg.h"

// Tests only.
MSG_CB_S *_MSG_GetCB(const void *msg);
u32 _MSG_GetFreeUnitNum(void);
// Forgets the pool and the queues so _MSG_ModuleInit can run again (memory goes with the memory
// module's reset). Counters and checker position back to 0.
void _MSG_ResetForTest(void);
