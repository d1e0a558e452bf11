// Message queues.
#pragma once

#include "df_types.h"

u32 MSGQ_GetMsgQueueMemSize(void);
