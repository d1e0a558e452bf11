// Timer module start. The relative timers are not here yet: the start only runs the clock, which
// the lock, message and log modules read for their time stamps and time-outs.
#include "timer/df_timer.h"

#include <atomic>

#include "task/df_task.h"
#include "task/df_taskid.h"

namespace {

constinit std::atomic<bool> s_bTimerStarted{false};

i32 ClockTaskEntry(void *arg)
{
    (void)arg;
    TM_ClockTask();
    return DF_OK;
}

} // namespace

i32 TIMER_ModuleInit(void)
{
    if (s_bTimerStarted.exchange(true)) {
        return DF_ERR;
    }
    _TM_ClockInit();
    if (DF_CreateSelfTask("timerTask", DF_TID_TIMER, 0, 0, TM_CLOCK_STACK_SIZE, nullptr, 0, nullptr, 0,
                          ClockTaskEntry, nullptr, 0) < 0) {
        s_bTimerStarted.store(false);
        return DF_ERR;
    }
    return DF_OK;
}

u32 TM_GetTimesMemSize(void)
{
    return 0;
}

void TM_TickTrigReltimer(u32 ticks)
{
    (void)ticks;
}
