#include "ctl/df_ctl_server.h"

i32 _CTL_MoudleInit(void)
{
    return DF_OK;
}
