// Test hooks of the task monitor: they work on its state record.
#include "monitor/df_monitor_testing.h"

#include "monitor/df_monitor_state.h"

void _MON_SetPeriodForTest(u32 ms)
{
    g_stMon.uiPeriodMs.store(ms == 0 ? MON_PERIOD_DEFAULT_MS : ms, std::memory_order_relaxed);
}

void _MON_StopTaskForTest(void)
{
    g_stMon.bStopTask.store(true, std::memory_order_release);
}

void _MON_ResetForTest(void)
{
    g_stMon.bStarted.store(false, std::memory_order_release);
    g_stMon.bStopTask.store(false, std::memory_order_release);
    g_stMon.uiPeriodMs.store(MON_PERIOD_DEFAULT_MS, std::memory_order_relaxed);
}
