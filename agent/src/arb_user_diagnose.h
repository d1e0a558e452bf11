// The agent's debug command.
#pragma once

#include "df_types.h"

// The "diagnose" sub-module start: 0 or -1. The command itself is not registered yet.
i32 diagnoseModuleInit(void);
