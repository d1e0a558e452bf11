// Shared between the log module's own files only.
#pragma once

#include <atomic>
#include <pthread.h>

#include "log/df_log.h"

inline constexpr u32 LOG_PATH_LEN = 256;
inline constexpr u32 LOG_FILE_LEN = 128;
inline constexpr u32 LOG_FULL_PATH_LEN = 512;

extern LOG_CB_S g_sLogCB;
extern char g_szLogPath[LOG_PATH_LEN];
extern char g_szLogFile[LOG_FILE_LEN];
extern pthread_mutex_t g_tLogMutex;

i32 __LOG_LogBuffer(char *buf, const DF_TIME_S *now, u32 level, const char *file, i32 line, const char *func,
                    u64 monoMs, u64 logId, u32 withTime, const char *fmt, va_list args) DF_PRINTF_FMT(10, 0);

// Archive options ("logpolicy", "logarchive"); the archiving itself belongs to the log file code.
i32 _LOG_ApplyArchiveOptions(const char *policy, const char *archive);

// The open log file's descriptor while LogTask holds it open, -1 otherwise, and the use count
// of that descriptor by other code (archiving waits while it is above 0).
extern std::atomic<i32> g_iLogFileFd;
extern std::atomic<i32> g_tCloseFileFdFlag;

// The body of LogTask.
i32 __LOG_LogSelfTask(void);
// Tests only: a non-zero value makes LogTask close its file and end after its current pass.
void _LOG_SetLogTaskStopForTest(u32 stop);
