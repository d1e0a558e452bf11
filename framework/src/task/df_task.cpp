#include "task/df_task.h"

#include "boot/df_config.h"
#include "task/df_taskid.h"

i32 _TSK_ModuleInit(void)
{
    return DF_OK;
}

i32 DF_BookTaskID(u32 tid, u32 isBook)
{
    (void)isBook;
    return tid >= DF_TID_APP_MODULE && tid < DF_GetMaxTaskNum() ? DF_OK : DF_ERR;
}

u32 _TSK_GetTaskMemSize(void)
{
    return 0;
}
