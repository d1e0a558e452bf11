#include "timer/df_timer.h"

i32 TIMER_ModuleInit(void)
{
    return DF_OK;
}

u32 TM_GetTimesMemSize(void)
{
    return 0;
}
