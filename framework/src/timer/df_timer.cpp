// Timer module start: the clock task and the relative timers' wheel.
#include "timer/df_timer.h"

#include "log/df_log.h"
#include "task/df_task.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer_testing.h"

// Wheel set-up and the started flag live with the wheel.
i32 __TM_RelTimerStart(void);
void __TM_RelTimerAbandon(void);

namespace {

i32 ClockTaskEntry(void *arg)
{
    (void)arg;
    TM_ClockTask();
    return DF_OK;
}

} // namespace

i32 TIMER_ModuleInit(void)
{
    if (__TM_RelTimerStart() != DF_OK) {
        return DF_ERR;
    }
    if (DF_CreateSelfTask("timerTask", DF_TID_TIMER, 0, 0, TM_CLOCK_STACK_SIZE, nullptr, 0, nullptr, 0,
                          ClockTaskEntry, nullptr, 0) < 0) {
        TM_ReportError(DF_LOG_ERROR, __FILE_NAME__, __LINE__, __func__, TM_ERR_CREATE_TASK, 0, nullptr);
        __TM_RelTimerAbandon();
        return DF_ERR;
    }
    return DF_OK;
}

i32 _TM_StartWithoutTaskForTest(void)
{
    return __TM_RelTimerStart();
}
