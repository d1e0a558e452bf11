// What the agent hands the framework's boot: its start table, its settings and its option
// parsing. The daemon's main is the only caller.
#pragma once

#include "boot/df_boot.h"

extern const BOOT_APP_S g_stArbBootApp;
