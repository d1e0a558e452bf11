// The log task "LogTask": drains the log's ring into the log file and archives the file. The
// boot starts it as the log's second phase and drains the ring itself before the kick-off and at
// the process stop.
#pragma once

#include "df_types.h"

// Second phase, ring drain and the "log" command.
i32 _LOG_ModuleInitPhase2(void);
i32 _LOG_WriteToFile(void);
void __LOG_WriteLog(i32 fd);
// Writes out what is still in the ring at once, whether or not LogTask runs (the process is about
// to end). Waits at most waitMs for a drain already under way. 0; -1 when the file cannot be
// opened or the wait ran out. Nothing to do in syslog mode.
i32 _LOG_FlushRing(u32 waitMs);
i32 _LOG_LogSoftdbg(u32 argc, char **argv);

// Descriptor of the open log file for other code: takes a use (archiving waits until every use
// is given back) and returns the descriptor, -1 when no file is open. Every call is matched by
// one _LOG_PutLogFileFd.
i32 _LOG_GetLogFileFd(void);
void _LOG_PutLogFileFd(void);
