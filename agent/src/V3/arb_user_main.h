// The arbitration agent's application module and its configuration hooks.
#pragma once

#include "df_types.h"

// Start function of the application module "ARBMODULE".
i32 initArbUserModule(void);
