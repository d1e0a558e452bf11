#include "lock/df_lock.h"

i32 LCK_ModuleInit(void)
{
    return DF_OK;
}

void LCK_CheckLock(void)
{
}
