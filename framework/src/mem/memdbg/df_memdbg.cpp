#include "mem/memdbg/df_memdbg.h"

u32 MEMDBG_GetMemDbgMemSize(void)
{
    return 0;
}
