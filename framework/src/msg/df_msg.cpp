#include "msg/df_msg.h"

i32 _MSG_ModuleInit(void)
{
    return DF_OK;
}

void _MSG_Checker(void)
{
}

void _MSG_ShowStat(void)
{
}

u32 _MSG_GetMsgMemSize(void)
{
    return 0;
}
