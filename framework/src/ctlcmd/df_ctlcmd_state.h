// The control-command registry's state, in one record so that its reset (a test hook,
// testing/ctlcmd/) needs no access to the registry's source. Entries are written under the
// mutex and published by the count (release); readers take the entries below the count without
// a lock.
#pragma once

#include <atomic>
#include <mutex>

#include "ctlcmd/df_ctlcmd_private.h"

struct CTL_CMD_STATE_S {
    CTL_CMD_ENTRY_S astTable[CTL_CMD_MAX];
    std::atomic<u32> uiCount;
    std::mutex stRegMutex;
    std::atomic<const CTL_OUTPUT_OPS_S *> pstOutputOps;
};

extern CTL_CMD_STATE_S g_stCtlCmdState;
