#include "mem/df_memory.h"

i32 MEM_ModuleInit(void)
{
    return DF_OK;
}
