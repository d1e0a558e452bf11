#include "boot/df_boot.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/df_config.h"
#include "ctl/df_ctl_server.h"
#include "lock/df_lock.h"
#include "log/df_log.h"
#include "lvos.h"
#include "mem/df_memory.h"
#include "mem/memdbg/df_memdbg.h"
#include "monitor/df_monitor.h"
#include "msg/df_msg.h"
#include "msg/df_msgqueue.h"
#include "q922/df_q922itf.h"
#include "softdbg/df_softdbg.h"
#include "task/df_task.h"
#include "task/df_taskid.h"
#include "timer/df_timer.h"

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

u32 g_uiCbCounter[BOOT_CBACK_COUNTERS] = {};

namespace {

constexpr u32 kFrameworkStaticReserve = 0xC000;
constexpr u32 kPageSize = 4096;
constexpr u32 kSoftdbgPolls = 5;
constexpr u32 kPortMin = 5000;
constexpr u32 kPortMax = 65535;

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
static_assert(sizeof(g_astLongOpts) / sizeof(g_astLongOpts[0]) == 15);

char *g_pucGdbOpt = nullptr;

void SleepOneSecond()
{
    LVOS_sleep(100);
}

i32 PrintFailed(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
    return DF_ERR;
}

} // namespace

i32 BOOT_GetBootOpt(i32 argc, char **argv)
{
    if (argv == nullptr) {
        return PrintFailed("cmdline argv is NULL!");
    }
    _BOOT_SetProcessName(argv[0]);
    if (_BOOT_InitOptTable() != DF_OK) {
        return PrintFailed("malloc g_ppcModConfTable failed!");
    }
    if (DF_PrivateBootOpt() == 0) {
        return DF_OK;
    }
    std::printf("start main!\n");
    optind = 0; // full re-initialisation, so a second parse in one process starts afresh
    for (;;) {
        i32 opt = getopt_long(argc, argv, "", g_astLongOpts, nullptr);
        if (opt == -1) {
            return DF_OK;
        }
        if (opt < BOOT_OPT_FIRST || opt > BOOT_OPT_LAST) {
            std::printf("cmdline argv %d is invalid!\n", opt);
            return DF_ERR;
        }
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

i32 BOOT_InitConfig(void)
{
    if (DF_AppConfig() != DF_OK) {
        return PrintFailed("init config failed!");
    }
    return DF_OK;
}

i32 BOOT_BookTid(u32 tid)
{
    if (tid < DF_TID_FRAMEWORK_NUM || tid == DF_GetMaxTaskNum()) {
        return DF_OK;
    }
    if (DF_BookTaskID(tid, 1) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "BookTid  failed");
        return DF_ERR;
    }
    return DF_OK;
}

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

void BOOT_ModCallBack(void)
{
    for (;;) {
        BOOT_RunCallbackPass(g_astModCbackTable, BOOT_CBACK_NUM, g_uiCbCounter, SleepOneSecond);
    }
}

void BOOT_CheckStdOut(void)
{
    if (fcntl(1, F_GETFL) != -1) {
        return;
    }
    if (fcntl(2, F_GETFL) != -1) {
        i32 ret = dup2(2, 1);
        DF_LOG(DF_LOG_NOTICE, "dup stderr to stdout result:%d.", ret);
        return;
    }
    char path[512];
    if (LOG_GetLogFilePath(path, sizeof(path)) != DF_OK) {
        return;
    }
    i32 fd = open(path, O_RDWR | O_CREAT | O_APPEND, 0600);
    DF_LOG(DF_LOG_NOTICE, "open log file %s result:%d.", path, fd);
    if (fd < 0) {
        return;
    }
    i32 ret = dup2(fd, 1);
    DF_LOG(DF_LOG_NOTICE, "dup stdout to %s result:%d.", path, ret);
    ret = dup2(fd, 2);
    DF_LOG(DF_LOG_NOTICE, "dup stderr to %s result:%d.", path, ret);
    if (fd > 2) {
        close(fd);
    }
}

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
    g_uiMemSysStaPtSize = static_cast<u32>(size);
    return DF_OK;
}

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
    i32 fd = open(BOOT_SOFTDBG_ANSWER_FILE, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return DF_ERR;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        return DF_ERR;
    }
    char text[BOOT_SOFTDBG_ANSWER_MAX];
    ssize_t got = read(fd, text, sizeof(text));
    close(fd);
    (void)unlink(BOOT_SOFTDBG_ANSWER_FILE);
    if (got < 0) {
        return DF_ERR;
    }
    size_t len = strnlen(text, static_cast<size_t>(got));
    std::printf("%.*s\n", static_cast<int>(len), text);
    std::fflush(stdout);
    return DF_OK;
}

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
    union sigval value {};
    value.sival_int = isStart != 0 ? static_cast<int>(std::strtol(port, nullptr, 10)) : -1;
    (void)unlink(BOOT_SOFTDBG_ANSWER_FILE);
    if (sigqueue(static_cast<pid_t>(std::strtol(pid, nullptr, 10)), SIGUSR1, value) != 0) {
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

i32 BOOT_Run(i32 argc, char **argv, const BOOT_TABLES_S *tables)
{
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    g_stParameter.iArgc = argc;
    g_stParameter.ppcArgv = argv;

    if (BOOT_GetBootOpt(argc, argv) != DF_OK) {
        return PrintFailed("get boot option failed!");
    }
    if (BOOT_GetConfig(BOOT_OPT_SOFTDBG, &g_pucGdbOpt) != DF_OK) {
        return PrintFailed("get dbg config failed!");
    }
    if (g_pucGdbOpt != nullptr) {
        return BOOT_SoftdbgStart();
    }
    if (BOOT_InitConfig() != DF_OK) {
        return PrintFailed("init resources config failed!");
    }
    if (_BOOT_SetMemSysStaPtSize() != DF_OK) {
        return PrintFailed("init resources config failed!");
    }

    (void)_TSK_SetTaskID(DF_TID_LOG);
    i32 ret = _LOG_ModuleInitPhase1();
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    if (ret != DF_OK) {
        return PrintFailed("Init log phase 1 failed!");
    }
    BOOT_CheckStdOut();
    DF_LOG(DF_LOG_NOTICE, "PROCESS IS STARTING, VERSION : %s", BOOT_VERSION);

    if (BOOT_InitModules(tables->fwTable, tables->fwCount) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "PROCESS START FAILED");
        (void)_LOG_WriteToFile();
        return DF_ERR;
    }
    if (BOOT_InitModules(tables->appTable, tables->appCount) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "PROCESS APP START FAILED");
        (void)_LOG_WriteToFile();
        return DF_ERR;
    }
    (void)_LOG_WriteToFile();
    DF_LOG(DF_LOG_NOTICE, "PROCESS IS RUNNING");
    g_tProcessKickOFF.store(DF_FLAG_DONE, std::memory_order_release);
    if (tables->runLoop) {
        BOOT_ModCallBack();
    }
    return DF_OK;
}

i32 BOOT_Main(i32 argc, char **argv)
{
    const BOOT_TABLES_S tables{g_astModStartTable, BOOT_FW_MODULE_NUM, g_astAppStartTable, g_appStartTableSize,
                               true};
    return BOOT_Run(argc, argv, &tables);
}
