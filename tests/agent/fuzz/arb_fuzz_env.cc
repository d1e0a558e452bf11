/*
 * Starts the framework beneath the agent once per process, in the order the rounds depend on. It
 * sets the user static and dynamic memory sizes, runs the lock, memory and task module inits each
 * under its own task id, books the app module's id, and lowers logging. It then starts the comm
 * module and calls PrepareRounds. Any step that fails traps, so a broken environment stops the
 * process before the first input is read.
 */
#include "arb_fuzz_env.h"

#include "arb_fuzz_bodies.h"
#include "arb_user_comm.h"
#include "boot/df_boot.h"
#include "config/df_config.h"
#include "lock/df_lock.h"
#include "log/df_log.h"
#include "mem/df_memory.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"

namespace arbfuzz {

namespace {

void Require(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Switches the current task id to tid for the length of start and then puts back whatever id was
// current, so each module's init runs as its own task while the caller keeps DF_TID_MAIN.
i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

} // namespace

void StartEnvironment()
{
    Require(DF_SetUserStaMemSize(1u << 20) == 0);
    Require(DF_SetUserDlmMemSize(4u << 20) == 0);
    (void)_BOOT_SetMemSysStaPtSize();
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    Require(StartUnder(DF_TID_LOCK, LCK_ModuleInit) == 0);
    Require(StartUnder(DF_TID_MEM, MEM_ModuleInit) == 0);
    Require(StartUnder(DF_TID_TASK, _TSK_ModuleInit) == 0);
    Require(DF_BookTaskID(DF_TID_APP_MODULE, 1) == 0);
    // Millions of refusals: their records would cost more than the rounds themselves.
    (void)DF_SetLogLevel(0, DF_LOG_NOTICE);
    Require(commModuleInit() == 0);
    PrepareRounds();
}

} // namespace arbfuzz
