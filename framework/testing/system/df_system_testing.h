// Test hooks of the command runner.
#pragma once

#include <sys/resource.h>

#include "df_types.h"

// Tests only: replaces the reading of the descriptor limit (null restores it).
void _DF_SetGetRlimitForTest(int (*getLimit)(int resource, rlimit *lim));
