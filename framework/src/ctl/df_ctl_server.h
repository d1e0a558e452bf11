// Local control server.
#pragma once

#include "df_types.h"

i32 _CTL_MoudleInit(void);
