#include "q922/df_q922itf.h"

i32 _LC_ModuleInit(void)
{
    return DF_OK;
}

u32 _LC_GetQ922MemSize(void)
{
    return 0;
}
