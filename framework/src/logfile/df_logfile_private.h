// Shared between the log task's own files only: the open file, the drain's mutex and archiving.
#pragma once

#include <atomic>
#include <pthread.h>

#include "log/df_log_internal.h"
#include "logfile/df_logfile.h"

// The open log file's descriptor while LogTask holds it open, -1 otherwise, and the use count
// of that descriptor by other code (archiving waits while it is above 0).
extern std::atomic<i32> g_iLogFileFd;
extern std::atomic<i32> g_tCloseFileFdFlag;

// One drain of the ring at a time (LogTask, the drain before the kick-off, the last one at the
// process stop); the archive step holds it too, so no drain opens the live file while it is
// renamed and compressed.
extern pthread_mutex_t g_tLogDrainMutex;

// Archiving of the log file (df_logarchive.cpp), all of it run by LogTask.
inline constexpr u32 LOG_ARCHIVE_STAMP_LEN = 20; // ".YYYY-MM-DD_hh-mm-ss"
inline constexpr u32 LOG_ARCHIVE_GZ_LEN = 3;     // ".gz"
// Longest archive base name ("<file>.YYYY-MM-DD_hh-mm-ss.gz") with its terminator.
inline constexpr u32 LOG_ARCHIVE_NAME_LEN = LOG_FILE_LEN + LOG_ARCHIVE_STAMP_LEN + LOG_ARCHIVE_GZ_LEN;

// Every directory and file name the options accept gives an archive path that fits, so the
// archive step never meets a path it cannot compose.
static_assert((LOG_PATH_LEN - 1) + 1 + (LOG_ARCHIVE_NAME_LEN - 1) < LOG_FULL_PATH_LEN);
static_assert(LOG_ARCHIVE_NAME_LEN - 1 <= 255, "an archive name must be one directory entry");

// The archive step's clock, size-check window and state. The clocks are the real ones unless a
// test replaces them (df_log_testing.h).
struct LOG_ARCHIVE_STATE_S {
    i32 (*pfnGetTime)(DF_TIME_S *now); // local time: archive names and the period
    u32 (*pfnGetTick)(void);           // 10 ms steps: the size check's window
    u32 uiSizeWindowTicks;             // ticks between two reads of the file's size
    u32 uiUsersWaitMs;                 // longest wait for the descriptor's users
    u32 uiLastGetSizeTick;             // tick of the last read of the file's size
};
inline constexpr u32 LOG_SIZE_WINDOW_TICKS = 6000; // about 60 s
inline constexpr u32 LOG_FD_USERS_WAIT_MS = 10000;
extern LOG_ARCHIVE_STATE_S g_stLogArchive;
i32 __LOG_GetArchiveClock(DF_TIME_S *now);
u32 __LOG_GetArchiveTick(void);

// Run when LogTask starts: the elapsed part of the archive period, the descriptor's use count
// and the size check's start.
void __LOG_ArchiveBegin(void);
// One pass of the archive step: checks the trigger and archives; may close the file (*fd = -1).
void __LOG_ArchiveFile(i32 *fd, const char *path);
// Milliseconds elapsed in the current archive period at now (null: the current local time).
u32 __LOG_CalcArchiveTime(const DF_TIME_S *now);
// Calls visit for every entry of dir (inode 0 skipped); stops at the first non-zero result and
// returns it; 0 at the end, -1 for null arguments or a directory that cannot be opened.
i32 __LOG_ListDir(const char *dir, i32 (*visit)(const char *dir, const char *name, void *args), void *args);

// Arguments of the two visitors: the listed directory's descriptor, so each entry is examined
// there without following symbolic links.
struct LOG_FILE_COUNT_ARGS_S {
    i32 iDirFd;
    u32 uiCount;    // regular files among the live file and the archives
    u32 uiLiveSeen; // the live file was one of them
};
struct LOG_OLDEST_ARGS_S {
    i32 iDirFd;
    u32 uiFound;
    i64 lMtime;
    char szName[LOG_ARCHIVE_NAME_LEN];
};
i32 __LOG_GetLogFileCount(const char *dir, const char *name, void *args);
i32 __LOG_GetLogOldestName(const char *dir, const char *name, void *args);
// True for "<file>.YYYY-MM-DD_hh-mm-ss" with or without ".gz": the only names clean-up touches.
bool __LOG_IsArchiveName(const char *name, const char *file);
void __LOG_RemoveOldLogFile(void);
i32 __LOG_RemoveOldestLogFile(void);

// The body of LogTask.
i32 __LOG_LogSelfTask(void);
