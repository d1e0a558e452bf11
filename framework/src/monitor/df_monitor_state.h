// The task monitor's module state, in one record so that its test hooks (testing/monitor/) work on
// it without living in the module's source.
#pragma once

#include <atomic>

#include "df_types.h"

// The monitor task's period: each expiration counts as one second of a task's time-out.
inline constexpr u32 MON_PERIOD_DEFAULT_MS = 1000;

struct MON_STATE_S {
    std::atomic<bool> bStarted{false};
    std::atomic<u32> uiPeriodMs{MON_PERIOD_DEFAULT_MS};
    std::atomic<bool> bStopTask{false};
};
extern MON_STATE_S g_stMon;
