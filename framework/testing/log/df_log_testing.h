// Test hooks of the log's records side. Never included by production code.
#pragma once

#include "df_types.h"

// Frees the ring and the level table so phase 1 can run again.
void _LOG_ModuleReset(void);
