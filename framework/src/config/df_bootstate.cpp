#include <cstring>

#include "config/df_bootstate.h"

DF_PARAM_S g_stParameter{};
const char *g_pcProcessName = nullptr;
std::atomic<u32> g_tProcessKickOFF{DF_FLAG_INIT};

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
