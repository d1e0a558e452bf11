/*
 * Boots a framework process. BOOT_Main blocks the process signals and parks closed standard
 * streams on /dev/null, then BOOT_Run parses the long options into the config table. With
 * --softdbg the process only acts as a client: it queues SIGUSR1 to another process and prints the
 * answer file. Otherwise it sizes the static partition, runs log phase 1, sets up the standard
 * streams, and starts the framework's module table and then the application's, each under its
 * module's task id. After the kick-off the main thread runs the periodic callbacks until SIGTERM
 * or SIGINT, then runs the stop hooks in reverse order under a watchdog and exits with status 0.
 */
#include "boot/df_boot.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/df_config.h"
#include "ctl/df_ctl_server.h"
#include "lock/df_lock.h"
#include "log/df_log_internal.h"
#include "logfile/df_logfile.h"
#include "lvos.h"
#include "mem/df_memory.h"
#include "mem/memdbg/df_memdbg.h"
#include "monitor/df_monitor.h"
#include "msg/df_msg.h"
#include "msg/df_msgqueue.h"
#include "q922/df_q922itf.h"
#include "softdbg/df_softdbg.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"
#include "boot/df_boot_testing.h"

// Framework modules in start order; each start function runs under the module's task id.
constinit const BOOT_MOD_START_S g_astModStartTable[BOOT_FW_MODULE_NUM] = {
    {DF_TID_LOCK, "lock", LCK_ModuleInit},
    {DF_TID_MEM, "mem", MEM_ModuleInit},
    {DF_TID_TASK, "task", _TSK_ModuleInit},
    {DF_TID_LOG, "log", _LOG_ModuleInitPhase2},
    {DF_TID_MSG, "msg", _MSG_ModuleInit},
    {DF_TID_TIMER, "timer", TIMER_ModuleInit},
    {DF_TID_LCMAIN, "q922", _LC_ModuleInit},
    {DF_TID_SOFTDBG, "softdbg", _DBG_MoudleInit},
    {DF_TID_CTLSERVER, "ctlserver", _CTL_MoudleInit},
    {DF_TID_MONITOR, "monitor", _MON_ModuleInit},
};

// Periodic callbacks of the main loop; periods are counted in passes (about one second each).
constinit const BOOT_MOD_CBACK_S g_astModCbackTable[BOOT_CBACK_NUM] = {
    {DF_TID_MSG, "msg", 60, _MSG_Checker},
    {DF_TID_MSG, "msg", 60, _MSG_ShowStat},
    {DF_TID_LOCK, "lock", 60, LCK_CheckLock},
};

// One pass counter per row of g_astModCbackTable, indexed like the table; BOOT_RunCallbackPass
// counts them up to each row's period.
u32 g_uiCbCounter[BOOT_CBACK_COUNTERS] = {};

namespace {

// A fixed reserve added before the modules' own needs when the framework's static partition is
// sized.
constexpr u32 kFrameworkStaticReserve = 0xC000;
// The static partition's total is rounded to whole units of this size.
constexpr u32 kPageSize = 4096;
// How many times the softdbg client looks for the answer file, pausing between tries.
constexpr u32 kSoftdbgPolls = 5;
// Port range accepted for --dbgport with "--softdbg start".
constexpr u32 kPortMin = 5000;
constexpr u32 kPortMax = 65535;

// With an empty short-option string, only these long forms are recognised; each val is the
// BOOT_OPT index under which BOOT_GetConfig later finds the argument.
constexpr struct option g_astLongOpts[] = {
    {"logpath", required_argument, nullptr, BOOT_OPT_LOGPATH},
    {"logfile", required_argument, nullptr, BOOT_OPT_LOGFILE},
    {"loglevel", required_argument, nullptr, BOOT_OPT_LOGLEVEL},
    {"logpolicy", required_argument, nullptr, BOOT_OPT_LOGPOLICY},
    {"logarchive", required_argument, nullptr, BOOT_OPT_LOGARCHIVE},
    {"logscreen", required_argument, nullptr, BOOT_OPT_LOGSCREEN},
    {"logsyslog", required_argument, nullptr, BOOT_OPT_LOGSYSLOG},
    {"logmaxnum", required_argument, nullptr, BOOT_OPT_LOGMAXNUM},
    {"bboxpath", required_argument, nullptr, BOOT_OPT_BBOXPATH},
    {"softdbg", required_argument, nullptr, BOOT_OPT_SOFTDBG},
    {"dbgpid", required_argument, nullptr, BOOT_OPT_DBGPID},
    {"dbgport", required_argument, nullptr, BOOT_OPT_DBGPORT},
    {"ctlport", required_argument, nullptr, BOOT_OPT_CTLPORT},
    {"module", required_argument, nullptr, BOOT_OPT_MODULE},
    {nullptr, 0, nullptr, 0},
};
// Fourteen options plus the all-null row that getopt_long needs to find the end.
static_assert(sizeof(g_astLongOpts) / sizeof(g_astLongOpts[0]) == 15);

// The --softdbg argument as stored in the config table; non-null turns the run into the debug
// client path.
char *g_pucGdbOpt = nullptr;

void SleepOneSecond()
{
    LVOS_sleep(100);
}

// ---- process signals and standard streams ----

constexpr u32 kStdStreams = 3;

// Standard streams found closed at entry (bit n: descriptor n), now leading to /dev/null.
constinit u32 s_uiClosedAtEntry = 0;
// Set only when pthread_sigmask succeeded, so BOOT_RestoreSignalMask never installs an unfilled
// mask.
constinit bool s_bMaskSaved = false;
constinit bool s_bPrepared = false;
// The calling thread's mask before BOOT_PrepareProcess blocked the process signals.
sigset_t s_stEntryMask;

// Blocked at entry. SIGUSR1 is included so it stays pending until AcceptDebugRequests unblocks it
// on the main thread.
void ProcessSignals(sigset_t *set)
{
    (void)sigemptyset(set);
    (void)sigaddset(set, SIGTERM);
    (void)sigaddset(set, SIGINT);
    (void)sigaddset(set, SIGUSR1);
}

// Only the signals WaitForStop takes synchronously; SIGUSR1 is left to its handler.
void StopSignals(sigset_t *set)
{
    (void)sigemptyset(set);
    (void)sigaddset(set, SIGTERM);
    (void)sigaddset(set, SIGINT);
}

// Only EBADF means "not open"; any other fcntl failure counts as open.
bool DescriptorClosed(int fd)
{
    return fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

// The first SIGTERM or SIGINT the main loop took; 0 while running.
constinit std::atomic<i32> s_iStopSignal{0};

// Sleeps ms milliseconds unless SIGTERM or SIGINT arrives first (or has arrived already). The
// stop signals are blocked in every thread, so they stay pending until taken here; a SIGUSR1
// handler running on this thread only ends one wait early.
void WaitForStop(u32 ms)
{
    // Once a stop signal is recorded, every later wait returns at once, so the callback loop ends
    // within a pass.
    if (s_iStopSignal.load(std::memory_order_relaxed) != 0) {
        return;
    }
    sigset_t set;
    StopSignals(&set);
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // The deadline is absolute on the monotonic clock, so retries after EINTR wait only what is
    // left: ms 1000, interrupted after 300 ms, the next wait is about 700 ms.
    const long long deadlineNs = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec +
                                 static_cast<long long>(ms) * 1000000LL;
    // Bounds the retries when handlers keep interrupting the wait.
    for (int round = 0; round < 1000; ++round) {
        (void)clock_gettime(CLOCK_MONOTONIC, &now);
        const long long leftNs = deadlineNs - (static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        if (leftNs <= 0) {
            return;
        }
        const timespec wait{static_cast<time_t>(leftNs / 1000000000LL), static_cast<long>(leftNs % 1000000000LL)};
        siginfo_t info{};
        // Removes a pending stop signal from the pending set and returns its number.
        const int sig = sigtimedwait(&set, &info, &wait);
        if (sig > 0) {
            s_iStopSignal.store(sig);
            return;
        }
        // A timeout (EAGAIN) or any error other than EINTR ends the wait; EINTR retries with the
        // remaining time.
        if (errno != EINTR) {
            return;
        }
    }
}

void SleepOrStop()
{
    WaitForStop(1000);
}

// Opens the debug channel's signal on this thread once its handler exists; without one the
// signal stays blocked (pending) rather than ending the process.
void AcceptDebugRequests()
{
    struct sigaction current {};
    if (sigaction(SIGUSR1, nullptr, &current) != 0) {
        return;
    }
    // Under SA_SIGINFO the handler lives in sa_sigaction, otherwise in sa_handler; there, SIG_IGN
    // also counts as handled.
    const bool handled = (current.sa_flags & SA_SIGINFO) != 0 ? current.sa_sigaction != nullptr
                                                              : current.sa_handler != SIG_DFL;
    if (!handled) {
        DF_LOG(DF_LOG_WARN, "No handler for signal %d; debug channel requests stay blocked.", SIGUSR1);
        return;
    }
    sigset_t set;
    (void)sigemptyset(&set);
    (void)sigaddset(&set, SIGUSR1);
    (void)pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// ---- orderly stop ----

struct StopHook {
    const char *name;
    BOOT_STOP_HOOK_PF hook;
};
// Hooks in registration order; RunStopSteps calls them from last to first.
StopHook s_astStopHook[BOOT_STOP_HOOK_MAX] = {};
// Published with release only after the entry is written; readers load it with acquire.
std::atomic<u32> s_uiStopHookNum{0};

// How long the log ring may take to drain before the process ends.
constexpr u32 kFlushWaitMs = 500;

[[noreturn]] void EndProcess()
{
    (void)std::fflush(nullptr);
    // No exit(): static destructors would run under the feet of the module tasks still alive.
    _exit(0);
}

// A detached thread that sleeps the stop budget, resuming after EINTR with the remainder nanosleep
// leaves in wait. It ends the process itself only if the orderly stop has not ended it first.
void *StopWatchdog(void *arg)
{
    (void)arg;
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    // The budget is split into seconds and nanoseconds; a budget of 3500 ms would give 3 s and
    // 500000000 ns.
    timespec wait{static_cast<time_t>(BOOT_STOP_BUDGET_MS / 1000),
                  static_cast<long>(BOOT_STOP_BUDGET_MS % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    // In syslog mode a record could block on a stuck system log; the watchdog must not.
    if (_LOG_GetLogSyslogStatus() == 0) {
        DF_LOG(DF_LOG_ERROR, "Process stop took longer than %u ms; exiting now.", BOOT_STOP_BUDGET_MS);
    }
    (void)_LOG_FlushRing(kFlushWaitMs);
    EndProcess();
}

// Returns the number of hooks run. SIGUSR1 is held only on the calling thread.
u32 RunStopSteps(i32 sig)
{
    DF_LOG(DF_LOG_NOTICE, "Process is stopping (signal %d).", sig);
    // No new debug channel requests, and the open channel takes no more commands.
    sigset_t usr1;
    (void)sigemptyset(&usr1);
    (void)sigaddset(&usr1, SIGUSR1);
    (void)pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    _DBG_ModuleStop();
    const u32 count = s_uiStopHookNum.load(std::memory_order_acquire);
    // The hook registered last runs first.
    for (u32 i = count; i > 0; --i) {
        const StopHook &entry = s_astStopHook[i - 1];
        DF_LOG(DF_LOG_DEBUG, "Stopping [%s].", entry.name);
        entry.hook();
    }
    DF_LOG(DF_LOG_NOTICE, "Process is stopped (signal %d); exiting with status 0.", sig);
    return count;
}

// Used before the log exists: the line goes to stdout, flushed, and the caller returns DF_ERR.
i32 PrintFailed(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
    return DF_ERR;
}

} // namespace

// Names the process and allocates the option table, then lets the application parse instead. Each
// option may be given once, and every option takes an argument.
i32 BOOT_GetBootOpt(i32 argc, char **argv, const BOOT_APP_S *app)
{
    if (argv == nullptr) {
        return PrintFailed("cmdline argv is NULL!");
    }
    _BOOT_SetProcessName(argv[0]);
    if (_BOOT_InitOptTable() != DF_OK) {
        return PrintFailed("malloc g_ppcModConfTable failed!");
    }
    // A private parser returning 0 replaces the framework's parse entirely; any other result falls
    // through to it.
    if (app != nullptr && app->pfnPrivateBootOpt != nullptr && app->pfnPrivateBootOpt() == 0) {
        return DF_OK;
    }
    std::printf("start main!\n");
    opterr = 0; // the refusal below is the only complaint
    optind = 0; // full re-initialisation, so a second parse in one process starts afresh
    for (;;) {
        i32 opt = getopt_long(argc, argv, "", g_astLongOpts, nullptr);
        if (opt == -1) {
            return DF_OK;
        }
        // Any value outside the options' index range is refused.
        if (opt < BOOT_OPT_FIRST || opt > BOOT_OPT_LAST) {
            std::printf("cmdline argv %d is invalid!\n", opt);
            return DF_ERR;
        }
        // A filled slot means the option was given twice. "--loglevel 1 --loglevel 2" fails on the
        // second.
        char *used = nullptr;
        (void)BOOT_GetConfig(opt, &used);
        if (used != nullptr) {
            std::printf("config index %d is used!\n", opt);
            return DF_ERR;
        }
        if (optarg == nullptr) {
            std::printf("cmdline argv %d is NULL\n", opt);
            return DF_ERR;
        }
        (void)_BOOT_SetOpt(opt, optarg);
    }
}

// A missing application or config hook counts as success.
i32 BOOT_InitConfig(const BOOT_APP_S *app)
{
    if (app != nullptr && app->pfnConfig != nullptr && app->pfnConfig() != DF_OK) {
        return PrintFailed("init config failed!");
    }
    return DF_OK;
}

i32 BOOT_BookTid(u32 tid)
{
    // Framework ids and the id equal to the maximum task number are not booked; every other id is
    // booked as an application id.
    if (tid < DF_TID_FRAMEWORK_NUM || tid == DF_GetMaxTaskNum()) {
        return DF_OK;
    }
    if (DF_BookTaskID(tid, 1) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "BookTid  failed");
        return DF_ERR;
    }
    return DF_OK;
}

// All ids are booked before any start function runs, so a booking failure leaves no module of the
// table started. The first start failure ends the walk, and later rows do not run.
i32 BOOT_InitModules(const BOOT_MOD_START_S *table, u32 count)
{
    const u32 callerTid = DF_GetTaskID();
    if (count == 0) {
        return DF_OK;
    }
    if (table == nullptr) {
        return DF_ERR;
    }
    for (u32 i = 0; i < count; ++i) {
        if (BOOT_BookTid(table[i].uiTid) != DF_OK) {
            DF_LOG(DF_LOG_ERROR, "Module [%s] BookTid failed", table[i].szModName);
            return DF_ERR;
        }
    }
    for (u32 i = 0; i < count; ++i) {
        const BOOT_MOD_START_S &row = table[i];
        DF_LOG(DF_LOG_DEBUG, "Module [%s] [%u] is starting", row.szModName, row.uiTid);
        (void)_TSK_SetTaskID(row.uiTid);
        // A row without a start function counts as started.
        i32 ret = row.pfnModInit != nullptr ? row.pfnModInit() : DF_OK;
        (void)_TSK_SetTaskID(callerTid);
        if (ret != DF_OK) {
            DF_LOG(DF_LOG_ERROR, "Module [%s] start failed", row.szModName);
            return DF_ERR;
        }
        DF_LOG(DF_LOG_DEBUG, "Module [%s] is running", row.szModName);
    }
    return DF_OK;
}

// Rows with a null callback or period 0 are skipped, and their counters stay untouched. With
// period 60 the counter runs 1..60; on the 60th pass it resets to 0 and the callback runs,
// followed by an extra sleep. Every pass ends with one more sleep. Counters start at zero.
void BOOT_RunCallbackPass(const BOOT_MOD_CBACK_S *table, u32 rows, u32 *counters, void (*sleepSecond)(void))
{
    for (u32 i = 0; i < rows; ++i) {
        const BOOT_MOD_CBACK_S &row = table[i];
        if (row.pfnCallBack == nullptr || row.uiPeriod == 0) {
            continue;
        }
        if (++counters[i] == row.uiPeriod) {
            counters[i] = 0;
            row.pfnCallBack();
            sleepSecond();
        }
    }
    sleepSecond();
}

i32 BOOT_ModCallBack(void)
{
    // Each sleep is WaitForStop(1000), which returns early on a stop signal; the loop ends once
    // one is recorded, and the signal number is returned.
    while (s_iStopSignal.load() == 0) {
        BOOT_RunCallbackPass(g_astModCbackTable, BOOT_CBACK_NUM, g_uiCbCounter, SleepOrStop);
    }
    return s_iStopSignal.load();
}

// Opens /dev/null into closed standard descriptors so later opens and sockets never land on 0..2.
// It records them in s_uiClosedAtEntry, then blocks the process signals, saving the previous mask.
void BOOT_PrepareProcess(void)
{
    if (s_bPrepared) {
        return; // once: a second call would take the held signals for the entry mask
    }
    s_bPrepared = true;
    for (u32 fd = 0; fd < kStdStreams; ++fd) {
        if (!DescriptorClosed(static_cast<int>(fd))) {
            continue;
        }
        // The lowest free descriptor is this one, as the lower ones are open by now.
        const int null = open("/dev/null", O_RDWR);
        // When open already returned this descriptor, it is in place; otherwise it is copied there
        // and the extra is closed.
        if (null >= 0 && null != static_cast<int>(fd)) {
            (void)dup2(null, static_cast<int>(fd));
            (void)close(null);
        }
        // The bit is set even when the reopen failed, so BOOT_CheckStdOut still treats the stream
        // as closed.
        s_uiClosedAtEntry |= 1u << fd;
    }
    sigset_t set;
    ProcessSignals(&set);
    s_bMaskSaved = pthread_sigmask(SIG_BLOCK, &set, &s_stEntryMask) == 0;
}

// Used on the softdbg client path, which starts no modules; it restores at most once.
void BOOT_RestoreSignalMask(void)
{
    if (s_bMaskSaved) {
        (void)pthread_sigmask(SIG_SETMASK, &s_stEntryMask, nullptr);
        s_bMaskSaved = false;
    }
}

// A hook already in the table is accepted again without a second entry. A null hook or a full
// table is refused. The name is kept by pointer, so it must stay valid until stop; null is stored
// as "".
i32 BOOT_RegStopHook(const char *name, BOOT_STOP_HOOK_PF hook)
{
    const u32 count = s_uiStopHookNum.load();
    for (u32 i = 0; i < count; ++i) {
        if (s_astStopHook[i].hook == hook) {
            return DF_OK; // a module started again keeps its one hook
        }
    }
    if (hook == nullptr || count >= BOOT_STOP_HOOK_MAX) {
        DF_LOG(DF_LOG_ERROR, "Register stop hook [%s] failed.", name != nullptr ? name : "");
        return DF_ERR;
    }
    s_astStopHook[count] = StopHook{name != nullptr ? name : "", hook};
    // Publishes the entry written just above to RunStopSteps's acquire load.
    s_uiStopHookNum.store(count + 1, std::memory_order_release);
    return DF_OK;
}

// Never returns. If the watchdog cannot be created, the stop runs without a time budget.
void BOOT_StopProcess(i32 sig)
{
    pthread_t watchdog;
    pthread_attr_t attr;
    (void)pthread_attr_init(&attr);
    (void)pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int made = pthread_create(&watchdog, &attr, StopWatchdog, nullptr);
    (void)pthread_attr_destroy(&attr);
    if (made != 0) {
        DF_LOG(DF_LOG_WARN, "Create stop watchdog failed, errno = %d.", made);
    }
    (void)RunStopSteps(sig);
    (void)_LOG_FlushRing(kFlushWaitMs);
    EndProcess();
}

// Restores the caller's whole mask after the steps and returns the hook count.
u32 _BOOT_RunStopStepsForTest(i32 sig)
{
    // The steps hold SIGUSR1 on the calling thread; a test process goes on using it.
    sigset_t previous;
    (void)pthread_sigmask(SIG_SETMASK, nullptr, &previous);
    const u32 ran = RunStopSteps(sig);
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return ran;
}

void _BOOT_ResetStopHooksForTest(void)
{
    // The entries stay in place; only the count is cleared, so registration starts over at index
    // 0.
    s_uiStopHookNum.store(0);
}

// Descriptors that were closed at entry lead to /dev/null by now: they count as closed here, so
// that screen output still goes where it went before, and they stay on /dev/null when that fails.
void BOOT_CheckStdOut(void)
{
    // Bit 1 is stdout and bit 2 is stderr; a descriptor that fcntl cannot query counts as closed
    // too.
    const bool outClosed = (s_uiClosedAtEntry & 2u) != 0 || fcntl(1, F_GETFL) == -1;
    const bool errClosed = (s_uiClosedAtEntry & 4u) != 0 || fcntl(2, F_GETFL) == -1;
    if (!outClosed) {
        return;
    }
    if (!errClosed) {
        // With stderr still open, stdout becomes a copy of it.
        i32 ret = dup2(2, 1);
        DF_LOG(DF_LOG_NOTICE, "dup stderr to stdout result:%d.", ret);
        return;
    }
    // Both closed: stdout and stderr are both appended to the log file.
    char path[512];
    i32 fd = -1;
    if (LOG_GetLogFilePath(path, sizeof(path)) == DF_OK) {
        fd = open(path, O_RDWR | O_CREAT | O_APPEND, 0600);
        DF_LOG(DF_LOG_NOTICE, "open log file %s result:%d.", path, fd);
    }
    if (fd < 0) {
        // Still closed (no entry check ran): never leave them free for the next socket.
        for (int std = 1; std <= 2; ++std) {
            if (DescriptorClosed(std)) {
                const int null = open("/dev/null", O_RDWR);
                if (null >= 0 && null != std) {
                    (void)dup2(null, std);
                    (void)close(null);
                }
            }
        }
        return;
    }
    i32 ret = dup2(fd, 1);
    DF_LOG(DF_LOG_NOTICE, "dup stdout to %s result:%d.", path, ret);
    ret = dup2(fd, 2);
    DF_LOG(DF_LOG_NOTICE, "dup stderr to %s result:%d.", path, ret);
    // A descriptor of 2 or below has taken a standard slot itself and is kept open.
    if (fd > 2) {
        close(fd);
    }
}

// Adds the reserve and each module's needs to the configured size. It rounds down to whole pages
// and adds one more page, so 8192 becomes 12288, and so does 8200.
i32 _BOOT_SetMemSysStaPtSize(void)
{
    u64 size = static_cast<u64>(g_uiMemSysStaPtSize) + kFrameworkStaticReserve;
    size += _TSK_GetTaskMemSize();
    size += MEMDBG_GetMemDbgMemSize();
    size += _MSG_GetMsgMemSize();
    size += MSGQ_GetMsgQueueMemSize();
    size += TM_GetTimesMemSize();
    size += _LC_GetQ922MemSize();
    size = size / kPageSize * kPageSize + kPageSize;
    // The partition's size is 32 bits: a setting whose total does not fit is refused as the
    // registry refuses a size.
    if (size > DF_INVALID_U32) {
        std::printf("DF_SetUserStaMemSize parameters is invalid uiMemSize = %u.\n", g_uiMemSysStaPtSize);
        return DF_ERR;
    }
    // The configured size is replaced by the total, so the partition is created at this larger
    // size.
    g_uiMemSysStaPtSize = static_cast<u32>(size);
    return DF_OK;
}

// Only the digits 0 to 9 pass, with no sign or space; an empty string also passes, as the loop
// never runs.
i32 BOOT_StringisDigit(const char *s)
{
    if (s == nullptr) {
        return DF_ERR;
    }
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') {
            return DF_ERR;
        }
    }
    return DF_OK;
}

// Start needs both a pid and a port, each all digits, with the port in 5000..65535. Stop needs a
// digit pid and no port.
i32 BOOT_SoftdbgOptionCheck(i32 isStart, const char *pid, const char *port)
{
    if (isStart != 0) {
        if (pid == nullptr || port == nullptr) {
            return PrintFailed("Command Error.\nparameter is invalid!");
        }
        if (BOOT_StringisDigit(pid) != DF_OK) {
            return PrintFailed("Command Error.\ndbg pid parameter is invalid!");
        }
        if (BOOT_StringisDigit(port) != DF_OK) {
            return PrintFailed("Command Error.\ndbg port parameter is invalid!");
        }
        // An overflowing string gives ULLONG_MAX from strtoull, which fails the upper bound.
        unsigned long long value = std::strtoull(port, nullptr, 10);
        if (value < kPortMin || value > kPortMax) {
            return PrintFailed("Command Error.\ndbg port parameter is out 5000-65535!");
        }
        return DF_OK;
    }
    if (pid == nullptr || port != nullptr) {
        return PrintFailed("Command Error.\nparameter is invalid!");
    }
    if (BOOT_StringisDigit(pid) != DF_OK) {
        return PrintFailed("Command Error.\ndbg pid parameter is invalid!");
    }
    return DF_OK;
}

// The answer file lives in a world-writable directory: open it without following a planted
// symbolic link or blocking on a planted FIFO, and accept only a regular file of our own.
i32 BOOT_PrintCmdResult(void)
{
    i32 fd = open(DBG_ANSWER_FILE, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return DF_ERR;
    }
    struct stat st {};
    // A link count of 1 rules out a hard link to some other file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return DF_ERR;
    }
    char text[DBG_ANSWER_MAX];
    // A single read of at most DBG_ANSWER_MAX bytes; the text need not end in a null, so strnlen
    // bounds it.
    ssize_t got = read(fd, text, sizeof(text));
    close(fd);
    (void)unlink(DBG_ANSWER_FILE);
    if (got < 0) {
        return DF_ERR;
    }
    size_t len = strnlen(text, static_cast<size_t>(got));
    std::printf("%.*s\n", static_cast<int>(len), text);
    std::fflush(stdout);
    return DF_OK;
}

namespace {

// A process id as the kernel hands them out: 1 up to the largest pid_t. Anything else (0 would
// signal our own process group, a value beyond 32 bits would be cut to another process) is refused.
bool ParsePid(const char *text, pid_t *pid)
{
    if (text == nullptr || *text == '\0' || BOOT_StringisDigit(text) != DF_OK) {
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    // INT_MAX keeps the value within a positive pid_t; ERANGE catches strings beyond unsigned long
    // long.
    if (errno == ERANGE || value == 0 || value > static_cast<unsigned long long>(INT_MAX)) {
        return false;
    }
    *pid = static_cast<pid_t>(value);
    return true;
}

} // namespace

// Runs only with g_pucGdbOpt set. The queued value carries the port for start and -1 for stop. The
// old answer file is removed before the signal, so only a fresh answer is printed. Without an
// answer after the polls it still returns DF_OK.
i32 BOOT_SoftdbgStart(void)
{
    i32 isStart;
    if (std::strcmp(g_pucGdbOpt, "start") == 0) {
        isStart = 1;
    } else if (std::strcmp(g_pucGdbOpt, "stop") == 0) {
        isStart = 0;
    } else {
        return PrintFailed("softdbg parameter is invalid");
    }
    char *pid = nullptr;
    char *port = nullptr;
    if (BOOT_GetConfig(BOOT_OPT_DBGPID, &pid) != DF_OK) {
        return PrintFailed("get dbg pid option failed!");
    }
    if (BOOT_GetConfig(BOOT_OPT_DBGPORT, &port) != DF_OK) {
        return PrintFailed("get dbg port option failed!");
    }
    if (BOOT_SoftdbgOptionCheck(isStart, pid, port) != DF_OK) {
        return DF_ERR;
    }
    pid_t target = 0;
    if (!ParsePid(pid, &target)) {
        return PrintFailed("Command Error.\ndbg pid parameter is not a valid process id!");
    }
    union sigval value {};
    // The port was checked to lie in 5000..65535, so it fits an int.
    value.sival_int = isStart != 0 ? static_cast<int>(std::strtol(port, nullptr, 10)) : -1;
    (void)unlink(DBG_ANSWER_FILE);
    if (sigqueue(target, SIGUSR1, value) != 0) {
        return PrintFailed("sigqueue failed!");
    }
    for (u32 poll = 0; poll < kSoftdbgPolls; ++poll) {
        if (BOOT_PrintCmdResult() == DF_OK) {
            return DF_OK;
        }
        SleepOneSecond();
    }
    std::printf("get softdbg operate result is failed!\n");
    return DF_OK;
}

// Runs the boot steps in order, returning DF_ERR with a printed or logged line at the first
// failure. A module start failure first writes the log to its file. With runLoop false it returns
// right after the kick-off.
i32 BOOT_Run(i32 argc, char **argv, const BOOT_TABLES_S *tables)
{
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    g_stParameter.iArgc = argc;
    g_stParameter.ppcArgv = argv;

    const BOOT_APP_S *app = tables->app;
    if (BOOT_GetBootOpt(argc, argv, app) != DF_OK) {
        return PrintFailed("get boot option failed!");
    }
    if (BOOT_GetConfig(BOOT_OPT_SOFTDBG, &g_pucGdbOpt) != DF_OK) {
        return PrintFailed("get dbg config failed!");
    }
    // The client path needs the entry mask back, as it blocks no signals of its own.
    if (g_pucGdbOpt != nullptr) {
        BOOT_RestoreSignalMask();
        return BOOT_SoftdbgStart();
    }
    if (BOOT_InitConfig(app) != DF_OK) {
        return PrintFailed("init resources config failed!");
    }
    if (_BOOT_SetMemSysStaPtSize() != DF_OK) {
        return PrintFailed("init resources config failed!");
    }

    (void)_TSK_SetTaskID(DF_TID_LOG);
    // Phase 1 runs under the log module's task id, and main's id is restored whatever the result.
    i32 ret = _LOG_ModuleInitPhase1();
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    if (ret != DF_OK) {
        return PrintFailed("Init log phase 1 failed!");
    }
    // Comes after log phase 1, since it writes records and asks for the log file's path.
    BOOT_CheckStdOut();
    DF_LOG(DF_LOG_NOTICE, "PROCESS IS STARTING, VERSION : %s", BOOT_VERSION);

    if (BOOT_InitModules(tables->fwTable, tables->fwCount) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "PROCESS START FAILED");
        (void)_LOG_WriteToFile();
        return DF_ERR;
    }
    if (app != nullptr && BOOT_InitModules(app->pstStartTable, app->uiStartCount) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "PROCESS APP START FAILED");
        (void)_LOG_WriteToFile();
        return DF_ERR;
    }
    (void)_LOG_WriteToFile();
    DF_LOG(DF_LOG_NOTICE, "PROCESS IS RUNNING");
    // Kick-off comes after every module start, so no task body runs before all modules are up.
    BOOT_SetProcKickOff();
    if (tables->runLoop) {
        AcceptDebugRequests();
        // BOOT_StopProcess never returns, so DF_OK below is reached only without the loop.
        BOOT_StopProcess(BOOT_ModCallBack());
    }
    return DF_OK;
}

i32 BOOT_Main(i32 argc, char **argv, const BOOT_APP_S *app)
{
    BOOT_PrepareProcess();
    // The framework module table with the run loop on; BOOT_PrepareProcess runs before any thread
    // exists, so every thread inherits the block.
    const BOOT_TABLES_S tables{g_astModStartTable, BOOT_FW_MODULE_NUM, app, true};
    return BOOT_Run(argc, argv, &tables);
}
