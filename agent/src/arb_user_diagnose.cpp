#include "arb_user_diagnose.h"

i32 diagnoseModuleInit(void)
{
    return DF_OK;
}
