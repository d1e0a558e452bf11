// Leveled log records: what every module and the layers above call.
//
// A record is filtered by the calling task's level, then formatted once, in place, into the log's
// ring; the log task (logfile/) drains the ring into the log file. See log/df_log_internal.h for
// the ring.
//
// Record: "[YYYY-MM-DD hh:mm:ss,mmm]" (DF_LogText only) "[mono ms][id hex][LEVEL][" message
//         "][module][file:func,line][process,pid,tid]\n"
#pragma once

#include <cstdarg>

#include "df_types.h"

enum : u32 {
    DF_LOG_DEBUG = 0,
    DF_LOG_INFO = 1,
    DF_LOG_WARN = 2,
    DF_LOG_ERROR = 3,
    DF_LOG_NOTICE = 4,
    DF_LOG_LEVEL_NUM = 5,
};

struct DF_TIME_S {
    u32 uiUSec;
    u32 uiMSec;
    u32 uiSec;
    u32 uiMin;
    u32 uiHour;
    u32 uiDay;
    u32 uiMonth;
    u32 uiYear;
};
static_assert(sizeof(DF_TIME_S) == 32);

void DF_LogText(u32 level, const char *file, i32 line, const char *func, const char *fmt, ...)
    DF_PRINTF_FMT(5, 6);
void DF_LogOmm(u32 level, const char *file, i32 line, const char *func, u64 logId, const char *fmt, ...)
    DF_PRINTF_FMT(6, 7);
void DF_LogTextEx(u32 level, const char *file, i32 line, const char *func, const char *fmt, va_list args)
    DF_PRINTF_FMT(5, 0);

i32 DF_SetLogLevel(u32 tid, u32 level);
i32 DF_GetLogLevel(u32 tid);
i32 DF_GetCurrentTime(DF_TIME_S *pstTm);
i32 DF_GetMonoTime(u64 *ms);

#define DF_LOG(level, fmt, ...) DF_LogText((level), __FILE_NAME__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DF_LOG_OMM(level, id, fmt, ...) \
    DF_LogOmm((level), __FILE_NAME__, __LINE__, __func__, (id), fmt __VA_OPT__(, ) __VA_ARGS__)
