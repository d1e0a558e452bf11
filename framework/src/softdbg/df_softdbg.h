// Softdbg debug channel; the commands it runs come from the registry (dbgcmd/df_dbgcmd.h).
//
// An operator asks the running process to open the channel by queueing SIGUSR1 with a UDP port as
// its value (-1 closes it); the answer comes back in the answer file. Command lines then arrive as
// datagrams on that port of the loopback address (softdbg/df_socket.h), their first word names a
// registered handler, and every log record that handler writes on the softdbg task goes back to
// the sender as one output datagram, followed by an end-of-output datagram.
//
// Channel states (g_uiSoftdbg 1 = closed, 0 = open):
//
//   Closed --open request--> socket bound? --yes--> Open   ("Softdbg start successful!")
//                                          --no---> Closed ("Create socket error, ...")
//   Open   --close request or "stop"--> Closed ("Softdbg stop successful!")
//   Open   --idle time-out--> Closed (no answer)
//
// The signal handler only queues the request's value on a pipe; the softdbg task does every
// state change and every answer, so nothing but write() runs in signal context.
//
// The channel answers only the user who opened it (the sender of the open request) and root:
// the owner of the socket a datagram came from is asked of the kernel; datagrams of anyone else
// are dropped unanswered, with one WARN record a minute telling how many were.
#pragma once

#include <netinet/in.h>

#include <atomic>

#include "dbgcmd/df_dbgcmd.h"
#include "df_types.h"

inline constexpr u32 DBG_ARGV_MAX = 10;
inline constexpr u32 DBG_IDLE_LIMIT_SEC = 3600;
inline constexpr u32 DBG_TASK_STACK_SIZE = 204800;

// The answer file of the open and close requests, which the debug-client mode of the process
// reads back, and its longest text.
inline constexpr const char *DBG_ANSWER_FILE = "/tmp/softdbg";
inline constexpr u32 DBG_ANSWER_MAX = 512;

// Answer-file texts.
inline constexpr const char *DBG_RESULT_START_OK = "Softdbg start successful!";
inline constexpr const char *DBG_RESULT_SOCKET_ERR = "Create socket error, Check Port.\nSoftdbg stop error!";
inline constexpr const char *DBG_RESULT_START_ERR = "Softdbg start error!";
inline constexpr const char *DBG_RESULT_STOP_ERR = "Softdbg stop error!";
inline constexpr const char *DBG_RESULT_STOP_OK = "Softdbg stop successful!";

// Channel state. The task owns all of it; the atomics are read by diagnostics and tests.
extern std::atomic<u32> g_uiSoftdbg;
extern i32 g_iPort;
extern std::atomic<i32> g_iSocketFd;
extern struct sockaddr_in g_stClientAddr;
extern i32 g_iPrintToSocketFlag;
extern u32 g_uiInitialized;


// Module start: the SIGUSR1 handler, the task "SoftdbgTask" (id 8), "stop" and "help".
i32 _DBG_MoudleInit(void);
// The process is stopping: the task closes an open channel silently and ends. Returns at once.
void _DBG_ModuleStop(void);
// Sends length bytes at record + offset to the client as one output message while a command
// runs; 0 when sent or when no command runs, -1 for a null record, a zero length or a failed send.
// Reached from the log facility only, for records of the softdbg task.
i32 _DBG_PrintMsg(const char *record, u32 offset, u32 length);
// The log facility's hook: the message text alone.
void _DBG_PrintMsg(const char *msg, u32 len);
u8 _DBG_GetSendSeqNum(void);
void _DBG_SetSendSeqNum(u32 value);

// Handlers of the channel's own commands.
i32 _DBG_StopSoftdbg(u32 argc, char **argv);
i32 _DBG_HelpSoftdbg(u32 argc, char **argv);

// Splits text (len bytes, NUL-filled after them) into at most DBG_ARGV_MAX words in place: blanks
// and newlines separate words outside double quotes, the quotes themselves are dropped, and the
// tenth word is the rest of the text. Returns the word count; unused entries of argv are null.
u32 __DBG_OptOpen(char *text, u64 len, char *argv[DBG_ARGV_MAX]);
// The task's body: waits for open and close requests and serves the channel; returns only when a
// test asks it to stop.
i32 __DBG_SoftdbgSelfTask(void *arg);
