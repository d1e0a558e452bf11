// Local control server: runs registered control commands (ctlcmd/df_ctlcmd.h) for a local tool.
//
// It listens on a UDP port of 127.0.0.1 given by the "ctlport" option; without the option the
// module starts and nothing runs. Each request (ctlcmd/df_ctlwire.h) carries a time-out and the
// command's words; the server gives it one of 128 client control blocks, whose session id the
// handler passes to every output call, and runs the handler on its own task ("CtlServerTask",
// id 11). Replies go to the request's source address.
//
//   block: idle --request accepted--> busy --DF_CtlPrintRet or the sweep--> idle
//
// Session id: (generation << 7 | block index) << 32 | tick at the session's start. The generation
// is per block, starts at a random value and changes with every session, so an id names one
// session only: output calls with the id of an ended session never reach the block's next client.
//
// Only sockets owned by root or by the daemon's own user may use the server (the kernel is asked
// for the sender's owner); datagrams of anyone else are dropped unanswered, with a rate-limited
// WARN record. No lock is held while a handler runs or while a reply is sent.
#pragma once

#include <netinet/in.h>

#include "ctlcmd/df_ctlwire.h"
#include "df_types.h"

inline constexpr u32 CTL_CB_NUM = 128;
inline constexpr u32 CTL_TASK_STACK_SIZE = 204800;
inline constexpr u32 CTL_TICKS_PER_SEC = 100;
// A session without a time-out is still freed by the sweep after this many ticks (one hour), so
// a handler that never ends its session cannot keep a block for ever.
inline constexpr u32 CTL_SESSION_CEILING_TICKS = 3600 * CTL_TICKS_PER_SEC;

// The "ctlserver" entry of the module start table, run with task id 11.
i32 _CTL_MoudleInit(void);

// Checks one received datagram: realLen is its real size (it may exceed what was stored). 0, or
// -1 after one ERROR record: larger than CTL_MSG_MAX_LEN, a size other than uiLen + 16, a type
// above 4, or uiLen outside 4..8192.
i32 __CTL_CheckRecvMsg(const u8 *datagram, u64 realLen);
// The number of words of a request's word area: its NUL bytes.
u32 __CTL_CountWords(const char *area, u32 len);
// Splits the word area in place: blanks directly before its last byte become NUL, then each
// NUL-terminated string (an empty one too) is one word, at most maxWords of them; bytes after the
// last NUL form no word. Returns the number of words stored in argv.
u32 __CTL_OptOpen(char *area, u32 len, char **argv, u32 maxWords);
