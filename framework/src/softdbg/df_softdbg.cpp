#include "softdbg/df_softdbg.h"

i32 _DBG_MoudleInit(void)
{
    return DF_OK;
}

void _DBG_PrintMsg(const char *msg, u32 len)
{
    (void)msg;
    (void)len;
}
