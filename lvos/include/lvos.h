// The few operating-system helpers the program uses.
#pragma once

#include "df_types.h"

// Wall-clock seconds since the epoch (a negative value becomes 0); also stored in *out.
u64 LVOS_GetTime(u64 *out);
// Local wall-clock seconds: UTC seconds plus the local offset; also stored in *out.
u64 LVOS_GetLocalTime(u64 *out);
// Sleeps n hundredths of a second; a signal ends the wait early.
void LVOS_sleep(u32 n);
// Sleeps ms milliseconds; a signal ends the wait early.
void LVOS_msleep(u32 ms);
i32 LVOS_access(const char *path, i32 mode);
// Decimal, or hexadecimal after "0x"/"0X"; stops at the first invalid character.
u64 LVOS_StrToU64(const char *str);
