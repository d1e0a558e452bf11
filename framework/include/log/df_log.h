// Leveled log records.
//
// A record is filtered by the calling task's level, then formatted once, in place, into a ring:
//
//   pcBuffHead                         pcBuffTail            pcBuffLimit
//   |<------------- g_uiLogBuffLen ------------->|<- g_uiMaxLenPerLog ->|
//   [ free | unread (pcReadPtr..pcWritePtr) | free ][ spill area        ]
//
// A record that starts near the end runs on into the spill area; only its overflow is copied to
// the head. The ring is never filled completely (the free room must be greater than the largest
// record), so equal pointers mean empty. In syslog mode the ring is only formatting space.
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

struct LOG_CB_S {
    u32 uiPid;
    u32 uiArchiveTime;
    char *pcBuffHead;
    char *pcBuffTail;
    char *pcBuffLimit;
    char *pcReadPtr;
    char *pcWritePtr;
    u32 uiLevelFilterCnt;
    u32 uiInvalidParaCnt;
    u32 uiBuffFullCnt;
    u32 uiGetTimeErrCnt;
    u32 uiFormatErrCnt;
    u32 uiWriteErrCnt;
    u32 uiOpenErrCnt;
    u32 uiDefaultLevel;
    u32 uiArchivePolicy;
    u32 uiArchiveInterval;
    u64 ulArchiveSize;
    u32 uiScreenFlag;
    u32 uiSyslogFlag;
};

extern const char *const g_apsLogLevel[DF_LOG_LEVEL_NUM];
extern const int g_aiLogSyslogLevel[DF_LOG_LEVEL_NUM];
extern u32 g_uiLogDebugSwitch;

void DF_LogText(u32 level, const char *file, i32 line, const char *func, const char *fmt, ...)
    DF_PRINTF_FMT(5, 6);
void DF_LogOmm(u32 level, const char *file, i32 line, const char *func, u64 logId, const char *fmt, ...)
    DF_PRINTF_FMT(6, 7);
void DF_LogTextEx(u32 level, const char *file, i32 line, const char *func, const char *fmt, va_list args)
    DF_PRINTF_FMT(5, 0);
void __DF_LogText(u32 level, const char *file, i32 line, const char *func, u64 logId, u32 withTime,
                  const char *fmt, va_list args) DF_PRINTF_FMT(7, 0);

i32 DF_SetLogLevel(u32 tid, u32 level);
i32 DF_GetLogLevel(u32 tid);
i32 DF_GetCurrentTime(DF_TIME_S *pstTm);
i32 DF_GetMonoTime(u64 *ms);
void LOG_Debug(const char *fmt, ...) DF_PRINTF_FMT(1, 2);
i32 LOG_GetLogFilePath(char *path, u32 len);
i32 _LOG_ModuleInitPhase1(void);
u32 _LOG_GetLogSyslogStatus(void);

// Second phase, ring drain and the "log" command.
i32 _LOG_ModuleInitPhase2(void);
i32 _LOG_WriteToFile(void);
void __LOG_WriteLog(i32 fd);
// Writes out what is still in the ring at once, whether or not LogTask runs (the process is about
// to end). Waits at most waitMs for a drain already under way. 0; -1 when the file cannot be
// opened or the wait ran out. Nothing to do in syslog mode.
i32 _LOG_FlushRing(u32 waitMs);
i32 _LOG_LogSoftdbg(u32 argc, char **argv);

// The text of every record the softdbg task writes also goes to echo (the debug channel installs
// its sender when it starts; null stops the echo). The log never calls the channel itself.
using LOG_ECHO_PF = void (*)(const char *msg, u32 len);
void _LOG_SetDebugEcho(LOG_ECHO_PF echo);

// Read-only view of the control block, for diagnostics and tests.
const LOG_CB_S *_LOG_GetCB(void);
// Frees the ring and the level table so phase 1 can run again (tests only).
void _LOG_ModuleReset(void);

#define DF_LOG(level, fmt, ...) DF_LogText((level), __FILE_NAME__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define DF_LOG_OMM(level, id, fmt, ...) \
    DF_LogOmm((level), __FILE_NAME__, __LINE__, __func__, (id), fmt __VA_OPT__(, ) __VA_ARGS__)
