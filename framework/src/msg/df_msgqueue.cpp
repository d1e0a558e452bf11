#include "msg/df_msgqueue.h"

u32 MSGQ_GetMsgQueueMemSize(void)
{
    return 0;
}
