#include "monitor/df_monitor.h"

i32 _MON_ModuleInit(void)
{
    return DF_OK;
}
