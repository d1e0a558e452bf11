// The log between the framework's modules: the ring and its control block, the start, the debug
// channel's echo, and what the log task (logfile/) shares with the records' side.
//
//   pcBuffHead                         pcBuffTail            pcBuffLimit
//   |<------------- g_uiLogBuffLen ------------->|<- g_uiMaxLenPerLog ->|
//   [ free | unread (pcReadPtr..pcWritePtr) | free ][ spill area        ]
//
// A record that starts near the end runs on into the spill area; only its overflow is copied to
// the head. The ring is never filled completely (the free room must be greater than the largest
// record), so equal pointers mean empty. In syslog mode the ring is only formatting space.
#pragma once

#include <pthread.h>

#include <cstdarg>

#include "df_types.h"
#include "log/df_log.h"

inline constexpr u32 LOG_PATH_LEN = 256;
inline constexpr u32 LOG_FILE_LEN = 128;
inline constexpr u32 LOG_FULL_PATH_LEN = 512;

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

// The ring's control block, the log directory and file name, and the ring's mutex (the log task
// moves the read pointer under it).
extern LOG_CB_S g_sLogCB;
extern char g_szLogPath[LOG_PATH_LEN];
extern char g_szLogFile[LOG_FILE_LEN];
extern pthread_mutex_t g_tLogMutex;

void __DF_LogText(u32 level, const char *file, i32 line, const char *func, u64 logId, u32 withTime,
                  const char *fmt, va_list args) DF_PRINTF_FMT(7, 0);
void LOG_Debug(const char *fmt, ...) DF_PRINTF_FMT(1, 2);
i32 LOG_GetLogFilePath(char *path, u32 len);
i32 _LOG_ModuleInitPhase1(void);
u32 _LOG_GetLogSyslogStatus(void);

// The text of every record the softdbg task writes also goes to echo (the debug channel installs
// its sender when it starts; null stops the echo). The log never calls the channel itself.
using LOG_ECHO_PF = void (*)(const char *msg, u32 len);
void _LOG_SetDebugEcho(LOG_ECHO_PF echo);

// Read-only view of the control block, for diagnostics and tests.
const LOG_CB_S *_LOG_GetCB(void);
