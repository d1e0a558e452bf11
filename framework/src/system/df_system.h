// Child commands: one shell command at a time per calling task, in a process group of its own,
// under a time limit.
//
//   caller                         child (vfork)                     shell and its children
//   DF_SafeSystem ---------------> signals default, mask empty,
//                                  own group (pgid = pid),
//                                  descriptors >= 3 closed,
//                                  exec /bin/sh -c command --------> one process group
//   _DF_WaitChildPid: poll every 10 ms, limit in framework ticks
//   on time-out __DF_KillChildPid: SIGKILL to the whole group, reap the child
//
// The result folds the command's exit status and the runner's own failures into one value, so
// a command that itself exits with 128..131 cannot be told apart from the runner's codes.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include "df_types.h"

inline constexpr u32 DF_SYSTEM_SIGNALED = 128;   // the command was ended by a signal
inline constexpr u32 DF_SYSTEM_TIMEOUT = 129;    // limit passed; group killed, child reaped
inline constexpr u32 DF_SYSTEM_FAILED = 130;     // the runner itself failed
inline constexpr u32 DF_SYSTEM_UNREAPABLE = 131; // limit passed; group killed, child stuck in D
inline constexpr u32 DF_SYSTEM_NOT_RUN = 127;    // the shell or the command could not be run

// Runs command with "/bin/sh -c" and waits at most timeout seconds (0 = no limit). Returns the
// exit status 0..255 or one of the codes above. Blocks the calling task; any number of tasks may
// run commands at once, each waiting for its own child only. Time is counted in framework ticks,
// so before the clock runs (tick 0) a limit never expires.
u32 DF_SafeSystem(const char *command, u32 timeout);

// Waits for childPid, a process-group leader, polling every 10 ms; on time-out kills its group.
u32 _DF_WaitChildPid(pid_t childPid, u32 timeout);

// Kills childPid's process group and reaps the child: 0, DF_SYSTEM_FAILED when the bookkeeping
// fails, DF_SYSTEM_UNREAPABLE when the child is in uninterruptible sleep (left unreaped).
u32 __DF_KillChildPid(pid_t childPid);

// The state letter of a "/proc/<pid>/stat" line: the character two places after the last ")"
// that follows the first "(". Returns '(' when there is no "(", ')' when no ")" follows it, and
// '\0' when the line ends before the state.
char __DF_ProcStatState(const char *statLine);
