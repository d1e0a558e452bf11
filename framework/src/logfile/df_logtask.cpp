// Draining the log ring into the log file: LogTask, the synchronous drain before the kick-off and
// the "log" debug command.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sys/uio.h>
#include <unistd.h>

#include "config/df_bootstate.h"
#include "config/df_config.h"
#include "dbgcmd/df_dbgcmd.h"
#include "logfile/df_logfile_private.h"
#include "logfile/df_logfile_testing.h"
#include "lvos.h"
#include "task/df_task.h"
#include "taskid/df_taskid.h"

constinit std::atomic<i32> g_iLogFileFd{-1};
constinit std::atomic<i32> g_tCloseFileFdFlag{0};
// One drain at a time: LogTask, the drain before the kick-off and the last one at the process
// stop each write from the read pointer and then move it; two at once would write the same
// records twice.
pthread_mutex_t g_tLogDrainMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

class DrainGuard {
public:
    DrainGuard() : locked_(pthread_mutex_lock(&g_tLogDrainMutex) == 0) {}
    explicit DrainGuard(u32 waitMs)
    {
        timespec until{};
        (void)clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += static_cast<time_t>(waitMs / 1000);
        until.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        locked_ = pthread_mutex_timedlock(&g_tLogDrainMutex, &until) == 0;
    }
    ~DrainGuard()
    {
        if (locked_) {
            (void)pthread_mutex_unlock(&g_tLogDrainMutex);
        }
    }
    DrainGuard(const DrainGuard &) = delete;
    DrainGuard &operator=(const DrainGuard &) = delete;
    bool locked() const { return locked_; }

private:
    bool locked_ = false;
};

struct RingSnapshot {
    char *read;
    char *write;
    char *head;
    char *tail;
};

RingSnapshot Snapshot()
{
    pthread_mutex_lock(&g_tLogMutex);
    RingSnapshot s{g_sLogCB.pcReadPtr, g_sLogCB.pcWritePtr, g_sLogCB.pcBuffHead, g_sLogCB.pcBuffTail};
    pthread_mutex_unlock(&g_tLogMutex);
    return s;
}

i32 OpenLogFile(const char *path)
{
    return open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

constexpr u32 kOpenRetryMs = 5000;
constexpr u32 kLogTaskStackSize = 204800;
constexpr u32 kFrameworkLastTid = DF_TID_FRAMEWORK_NUM - 1;
constexpr const char *kLogUsage =
    "log usage: \n\tlog -t tid :print task tid log infomation\n\tlog -s level :set all CDF tids log level "
    "\n\t\tlog -s level -t tid :set task tid log level\n\t\tlevel :0=DEBUG, 1=INFO, 2=WARN, 3=ERROR, "
    "4=NOTICE\n\tlog -h :print log command help infomation";

constinit std::atomic<u32> s_uiLogTaskStop{0};
// A stop request ends the task's pause at once.
constinit std::mutex s_pauseLock;
std::condition_variable s_pauseWake;

[[noreturn]] void Terminate()
{
    (void)raise(SIGILL);
    std::exit(-1);
}

bool StopRequested()
{
    return s_uiLogTaskStop.load(std::memory_order_acquire) != 0;
}

// Sleeps ms milliseconds; a test's stop request ends the wait early. One wake-up per pause: the
// task runs only when it has work to look at.
void Pause(u32 ms)
{
    std::unique_lock<std::mutex> lock(s_pauseLock);
    (void)s_pauseWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return StopRequested(); });
}

i32 LogTaskEntry(void *arg)
{
    (void)arg;
    return __LOG_LogSelfTask();
}

bool AllDigits(const char *s)
{
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') {
            return false;
        }
    }
    return true;
}

// A value beyond 32 bits saturates, so it is refused as too big instead of wrapping to a small,
// valid-looking number.
u32 ParseU32(const char *s)
{
    errno = 0;
    unsigned long long value = std::strtoull(s, nullptr, 10);
    return errno == ERANGE || value > UINT32_MAX ? UINT32_MAX : static_cast<u32>(value);
}

const char *LevelName(i32 level)
{
    return level >= 0 && level < static_cast<i32>(DF_LOG_LEVEL_NUM) ? g_apsLogLevel[level] : "UNKNOWN";
}

} // namespace

namespace {

// Writes one pass of the ring; true when something was written. The caller holds the drain lock.
bool DrainOnce(i32 fd)
{
    if (g_sLogCB.pcBuffHead == nullptr) {
        return false;
    }
    RingSnapshot s = Snapshot();
    if (s.read == s.write) {
        return false;
    }
    // Written outside the lock: producers never reach the unread region (room must be greater).
    ssize_t written;
    const size_t first =
        s.read < s.write ? static_cast<size_t>(s.write - s.read) : static_cast<size_t>(s.tail - s.read);
    if (s.read < s.write) {
        written = write(fd, s.read, first);
    } else {
        struct iovec parts[2];
        parts[0].iov_base = s.read;
        parts[0].iov_len = first;
        parts[1].iov_base = s.head;
        parts[1].iov_len = static_cast<size_t>(s.write - s.head);
        written = writev(fd, parts, 2);
    }
    if (written <= 0) {
        __atomic_fetch_add(&g_sLogCB.uiWriteErrCnt, 1u, __ATOMIC_RELAXED);
        return false;
    }
    // Only what was written is consumed: after a short write (a full disk, a signal) the rest
    // stays in the ring for the next pass instead of being lost.
    const size_t done = static_cast<size_t>(written);
    char *next = done < first ? s.read + done : s.head + (done - first);
    if (s.read < s.write && done >= first) {
        next = s.write;
    }
    pthread_mutex_lock(&g_tLogMutex);
    g_sLogCB.pcReadPtr = next;
    pthread_mutex_unlock(&g_tLogMutex);
    return true;
}

} // namespace

void __LOG_WriteLog(i32 fd)
{
    const DrainGuard guard;
    (void)DrainOnce(fd);
}

i32 _LOG_FlushRing(u32 waitMs)
{
    if (g_sLogCB.uiSyslogFlag != 0 || g_sLogCB.pcBuffHead == nullptr) {
        return DF_OK;
    }
    char path[LOG_FULL_PATH_LEN];
    if (LOG_GetLogFilePath(path, sizeof(path)) != DF_OK) {
        return DF_ERR;
    }
    // Opened under the drain lock: an archive under way holds it while the live file is away.
    const DrainGuard guard(waitMs);
    if (!guard.locked()) {
        return DF_ERR;
    }
    const i32 fd = OpenLogFile(path);
    if (fd < 0) {
        __atomic_fetch_add(&g_sLogCB.uiOpenErrCnt, 1u, __ATOMIC_RELAXED);
        return DF_ERR;
    }
    // A short write leaves the rest for another pass; a ring holds few of them.
    for (u32 pass = 0; pass < 8 && DrainOnce(fd); ++pass) {
    }
    (void)close(fd);
    return DF_OK;
}

i32 _LOG_WriteToFile(void)
{
    if (BOOT_GetProcStartFlag() == DF_FLAG_DONE || g_sLogCB.uiSyslogFlag != 0 || g_sLogCB.pcBuffHead == nullptr) {
        return DF_OK;
    }
    char path[LOG_FULL_PATH_LEN];
    if (LOG_GetLogFilePath(path, sizeof(path)) != DF_OK) {
        LOG_Debug("Failed to get file path");
        return DF_ERR;
    }
    i32 fd = OpenLogFile(path);
    if (fd < 0) {
        __atomic_fetch_add(&g_sLogCB.uiOpenErrCnt, 1u, __ATOMIC_RELAXED);
        LOG_Debug("Failed to open file %s(err %s).", path, strerror(errno));
        return DF_ERR;
    }
    __LOG_WriteLog(fd);
    close(fd);
    return DF_OK;
}

i32 __LOG_LogSelfTask(void)
{
    if (g_sLogCB.uiSyslogFlag != 0) {
        return DF_OK;
    }
    char path[LOG_FULL_PATH_LEN];
    if (LOG_GetLogFilePath(path, sizeof(path)) != DF_OK) {
        LOG_Debug("Failed to get file path");
        Terminate();
    }
    __LOG_ArchiveBegin();

    i32 fd = -1;
    while (!StopRequested()) {
        if (fd < 0) {
            fd = OpenLogFile(path);
            if (fd < 0) {
                __atomic_fetch_add(&g_sLogCB.uiOpenErrCnt, 1u, __ATOMIC_RELAXED);
                LOG_Debug("Failed to open file %s(err %s).", path, strerror(errno));
                Pause(kOpenRetryMs);
                continue;
            }
            g_iLogFileFd.store(fd);
        }
        __LOG_WriteLog(fd);
        __LOG_ArchiveFile(&fd, path);
        Pause(g_uiLogWtFileInterval);
    }
    g_iLogFileFd.store(-1);
    if (fd >= 0) {
        close(fd);
    }
    return DF_OK;
}

void _LOG_SetLogTaskStopForTest(u32 stop)
{
    {
        std::lock_guard<std::mutex> lock(s_pauseLock);
        s_uiLogTaskStop.store(stop, std::memory_order_release);
    }
    s_pauseWake.notify_all();
}

i32 _LOG_ModuleInitPhase2(void)
{
    if (DF_CreateSelfTask("LogTask", DF_TID_LOG, 0, 0, kLogTaskStackSize, nullptr, 0, nullptr, 0, LogTaskEntry,
                          nullptr, 0) != static_cast<i32>(DF_TID_LOG)) {
        LOG_Debug("Failed to create log task!");
        return DF_ERR;
    }
    (void)DF_RegDbgCallBack(DF_TID_LOG, "log", _LOG_LogSoftdbg);
    return DF_OK;
}

i32 _LOG_LogSoftdbg(u32 argc, char **argv)
{
    if (argv == nullptr) {
        DF_LOG(DF_LOG_WARN, "__DBG_LogSoftdbg parameter is invalid, argv = %p", static_cast<void *>(argv));
        return DF_ERR;
    }
    if (argc <= 1) {
        return DF_OK;
    }
    // Commands run one at a time on the softdbg task, so the parser's globals are ours here.
    opterr = 0;
    optind = 0;
    bool haveLevel = false;
    bool haveTid = false;
    u32 level = 0;
    u32 tid = 0;
    for (int opt = 0; (opt = getopt(static_cast<int>(argc), argv, "s:t:h")) != -1;) {
        switch (opt) {
        case 's':
            if (optarg == nullptr || *optarg == '\0') {
                DF_LOG(DF_LOG_WARN, "Command ERROR.s parameter is empty");
                return DF_ERR;
            }
            if (!AllDigits(optarg)) {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\n-s parameter is not digit");
                return DF_ERR;
            }
            level = ParseU32(optarg);
            haveLevel = true;
            break;
        case 't':
            if (optarg == nullptr || *optarg == '\0') {
                DF_LOG(DF_LOG_WARN, "Command ERROR.t parameter is empty");
                return DF_ERR;
            }
            if (!AllDigits(optarg)) {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\n-t parameter is not digit");
                return DF_ERR;
            }
            tid = ParseU32(optarg);
            if (tid >= DF_GetMaxTaskNum()) {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\n-t parameter is bigger then max tid");
                return DF_ERR;
            }
            haveTid = true;
            break;
        case 'h':
            if (argc != 2) {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\n-h parameter is too more");
                return DF_ERR;
            }
            DF_LOG(DF_LOG_NOTICE, "%s", kLogUsage);
            return DF_OK;
        default:
            // The parser reports a missing value as '?' with the option in optopt.
            if (optopt == 's') {
                DF_LOG(DF_LOG_WARN, "Command ERROR.s parameter is empty");
            } else if (optopt == 't') {
                DF_LOG(DF_LOG_WARN, "Command ERROR.t parameter is empty");
            } else {
                DF_LOG(DF_LOG_WARN, "Command ERROR.\nlog parameter is invalid");
            }
            return DF_ERR;
        }
    }
    if (optind < static_cast<int>(argc)) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nlog parameter is invalid");
        return DF_ERR;
    }
    if (haveLevel && haveTid) {
        (void)DF_SetLogLevel(tid, level);
        DF_LOG(DF_LOG_NOTICE, "set task [%u] log level successful", tid);
    } else if (haveTid) {
        DF_LOG(DF_LOG_NOTICE, "task [%u] log level is %s", tid, LevelName(DF_GetLogLevel(tid)));
    } else if (haveLevel) {
        // The framework's own tasks only: neither the main thread (0) nor the application's.
        for (u32 i = 1; i <= kFrameworkLastTid; ++i) {
            (void)DF_SetLogLevel(i, level);
        }
        DF_LOG(DF_LOG_NOTICE, "set log level successful");
    }
    return DF_OK;
}
