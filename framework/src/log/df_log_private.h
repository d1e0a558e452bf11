// Shared between the log module's own files only.
#pragma once

#include <cstdarg>

#include "log/df_log_internal.h"

i32 __LOG_LogBuffer(char *buf, const DF_TIME_S *now, u32 level, const char *file, i32 line, const char *func,
                    u64 monoMs, u64 logId, u32 withTime, const char *fmt, va_list args) DF_PRINTF_FMT(10, 0);

// Archive options ("logpolicy", "logarchive"); the archiving itself belongs to the log task.
i32 _LOG_ApplyArchiveOptions(const char *policy, const char *archive);
