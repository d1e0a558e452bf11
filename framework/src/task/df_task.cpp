#include "task/df_task.h"

#include <atomic>
#include <pthread.h>

#include "boot/df_boot.h"
#include "boot/df_config.h"
#include "lvos.h"
#include "task/df_taskid.h"

// Provisional task creation: a detached thread per task that waits for the kick-off. The task
// registry (control blocks, booking, scheduling, the "task" command) replaces it.
namespace {

std::atomic<u32> g_nextAppTid{DF_TID_APP_MODULE + 1};

struct TaskStart {
    u32 tid;
    i32 (*func)(void *);
    void *arg;
};

void *TaskEntry(void *raw)
{
    TaskStart start = *static_cast<TaskStart *>(raw);
    delete static_cast<TaskStart *>(raw);
    (void)_TSK_SetTaskID(start.tid);
    while (BOOT_GetProcStartFlag() != DF_FLAG_DONE) {
        LVOS_msleep(100);
    }
    (void)start.func(start.arg);
    return nullptr;
}

} // namespace

i32 _TSK_ModuleInit(void)
{
    return DF_OK;
}

i32 DF_BookTaskID(u32 tid, u32 isBook)
{
    (void)isBook;
    return tid >= DF_TID_APP_MODULE && tid < DF_GetMaxTaskNum() ? DF_OK : DF_ERR;
}

u32 _TSK_GetTaskMemSize(void)
{
    return 0;
}

i32 DF_CreateSelfTask(const char *name, u32 uiTID, u32 uiPolicy, i32 sPriority, u32 uiStackSize,
                      const void *pCpuMask, u32 uiMasklen, i32 (*pfnInit)(u64), u64 initArg,
                      i32 (*pfnFunc)(void *), void *pArg, u32 uiIsApp)
{
    (void)name;
    (void)uiPolicy;
    (void)sPriority;
    (void)pCpuMask;
    (void)uiMasklen;
    if (pfnFunc == nullptr || uiStackSize < 32768 || uiStackSize > 8388608) {
        return DF_ERR;
    }
    u32 tid = uiTID;
    if (tid == 0) {
        if (uiIsApp == 0) {
            return DF_ERR;
        }
        tid = g_nextAppTid.fetch_add(1);
        if (tid >= DF_GetMaxTaskNum()) {
            return DF_ERR;
        }
    }
    if (pfnInit != nullptr) {
        u32 previous = _TSK_SetTaskID(tid);
        i32 ret = pfnInit(initArg);
        (void)_TSK_SetTaskID(previous);
        if (ret != 0) {
            return DF_ERR;
        }
    }
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return DF_ERR;
    }
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    (void)pthread_attr_setstacksize(&attr, uiStackSize);
    auto *start = new TaskStart{tid, pfnFunc, pArg};
    pthread_t thread;
    int err = pthread_create(&thread, &attr, TaskEntry, start);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete start;
        return DF_ERR;
    }
    return static_cast<i32>(tid);
}
