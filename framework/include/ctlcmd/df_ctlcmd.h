// The control-command registry and the output calls of a control session.
//
// Modules register named control commands while they start; the local control server
// (src/ctl/df_ctl_server.h) looks the first word of a request up here and runs the handler on its
// task. The handler answers through the session id it is given: any number of texts, then one
// return code, which ends the session. A leaf like the debug-command registry: it needs only the
// settings, so any module may register without depending on the server, and the output calls do
// nothing until the server has started.
#pragma once

#include <cstdarg>

#include "ctlcmd/df_ctlwire.h"
#include "df_types.h"

// argv holds argc words, the command's name first; the words live only for the call.
using DF_CTL_HANDLER_PF = i32 (*)(u64 ulSessionID, u32 argc, char **argv);

inline constexpr u32 CTL_CMD_MAX = 128;
inline constexpr u32 CTL_CMD_NAME_LEN = 128;

struct CTL_CMD_ENTRY_S {
    u32 uiTid;
    char szName[CTL_CMD_NAME_LEN];
    DF_CTL_HANDLER_PF pfnHandler;
};

// Registers a control command; needs no start of the server. 0, or -1 with nothing registered
// and nothing logged (null name or handler, a task id above the limit, a name of 128 characters
// or more, a full table, a name already taken).
i32 DF_RegCtlCallBack(u32 tid, const char *name, DF_CTL_HANDLER_PF handler);

// Output of a session: a text to the client's standard output (type 3) or standard error (type
// 4), and the return code (type 2) that ends the session. May be called from any thread. A dead,
// expired or unknown session gets nothing, and the caller is not told.
void DF_CtlPrintMsg(u64 ulSessionID, const char *format, ...) __attribute__((format(printf, 2, 3)));
void DF_CtlPrintErr(u64 ulSessionID, const char *format, ...) __attribute__((format(printf, 2, 3)));
void DF_CtlPrintRet(u64 ulSessionID, i32 code);
