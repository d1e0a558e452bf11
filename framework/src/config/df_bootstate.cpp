#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "config/df_bootstate.h"

DF_PARAM_S g_stParameter{};
const char *g_pcProcessName = nullptr;
std::atomic<u32> g_tProcessKickOFF{DF_FLAG_INIT};

namespace {

// Tasks waiting for the kick-off sleep here instead of only polling, so they start with it.
// Never destroyed: a start that fails calls exit() while tasks still wait here, and destroying a
// condition variable that has waiters blocks for ever.
constinit std::mutex s_kickOffLock;
std::condition_variable &KickOffWake()
{
    static std::condition_variable *const wake = new std::condition_variable;
    return *wake;
}

} // namespace

DF_PARAM_S *DF_GetParameter(void)
{
    return &g_stParameter;
}

const char *BOOT_GetProcessName(void)
{
    return g_pcProcessName;
}

void _BOOT_SetProcessName(const char *argv0)
{
    if (argv0 == nullptr) {
        g_pcProcessName = nullptr;
        return;
    }
    const char *slash = std::strrchr(argv0, '/');
    g_pcProcessName = slash != nullptr ? slash + 1 : argv0;
}

u32 BOOT_GetProcStartFlag(void)
{
    return g_tProcessKickOFF.load(std::memory_order_acquire);
}

void BOOT_SetProcKickOff(void)
{
    {
        std::lock_guard<std::mutex> lock(s_kickOffLock);
        g_tProcessKickOFF.store(DF_FLAG_DONE, std::memory_order_release);
    }
    KickOffWake().notify_all();
}

void BOOT_WaitProcStartFlag(u32 ms)
{
    std::unique_lock<std::mutex> lock(s_kickOffLock);
    (void)KickOffWake().wait_for(lock, std::chrono::milliseconds(ms),
                                 [] { return g_tProcessKickOFF.load(std::memory_order_acquire) == DF_FLAG_DONE; });
}
