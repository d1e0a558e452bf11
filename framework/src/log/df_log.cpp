/*
 * Formats log records into a shared ring that the log task later drains to the log file, and sends
 * each record to syslog, the screen or the debug client as configured. _LOG_ModuleInitPhase1 must
 * run first. It reads the boot options through kConfigReaders, creates the recursive g_tLogMutex,
 * allocates the ring with its spill area and the per-task level table, and publishes the table
 * last. DF_LogText, DF_LogOmm and DF_LogTextEx all go through __DF_LogText, which filters by task
 * level, reads the clocks, and formats with __LOG_LogBuffer directly at the write pointer under
 * the mutex. _LOG_ModuleReset withdraws the table before freeing anything.
 */
#include "log/df_log.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "bounded_str.h"
#include "config/df_bootstate.h"
#include "config/df_config.h"
#include "log/df_log_private.h"
#include "log/df_log_testing.h"
#include "taskid/df_taskid.h"

// Indexed by level. The names are both the only accepted values of the level option (matched
// exactly by __LOG_GetLevelConfig) and the tag written into each record.
const char *const g_apsLogLevel[DF_LOG_LEVEL_NUM] = {"DEBUG", "INFO", "WARN", "ERROR", "NOTICE"};
// Maps each level, by the same index, to the syslog priority that Emit passes to syslog.
const int g_aiLogSyslogLevel[DF_LOG_LEVEL_NUM] = {LOG_DEBUG, LOG_INFO, LOG_WARNING, LOG_ERR, LOG_NOTICE};
// LOG_Debug prints only while this is exactly 1.
u32 g_uiLogDebugSwitch = 1;

// Zero-initialised, so its pointers stay null until phase 1; the log task reads a null pcBuffHead
// as "not started".
LOG_CB_S g_sLogCB{};
char g_szLogPath[LOG_PATH_LEN];
char g_szLogFile[LOG_FILE_LEN];
pthread_mutex_t g_tLogMutex;

namespace {

// The debug channel's sender, installed when the channel starts.
constinit std::atomic<LOG_ECHO_PF> s_pfnDebugEcho{nullptr};
// Where a softdbg record is formatted when the ring has no room for it; used under g_tLogMutex.
char s_acEchoOnly[4096 + 1];

// Published last in phase 1: non-null means the ring and the level table exist.
std::atomic<u32 *> g_puiTsakLogLevel{nullptr};
// Set before the table pointer is published with release ordering, so a reader that acquired a
// non-null pointer also sees the matching count.
u32 g_uiLevelNum = 0;

// The statistics counters are bumped atomically without the log mutex, because the drop paths
// count either before taking it or after releasing it.
void CountUp(u32 &counter)
{
    __atomic_fetch_add(&counter, 1u, __ATOMIC_RELAXED);
}

// The level a thread's records are filtered by. Threads the framework did not create have no
// entry in the table and use the default level.
u32 TaskLevel(const u32 *table, u32 tid)
{
    // With 64 table entries, a thread whose task id is 70 is filtered by uiDefaultLevel.
    if (tid >= g_uiLevelNum) {
        return g_sLogCB.uiDefaultLevel;
    }
    // Relaxed load pairs with DF_SetLogLevel's relaxed stores: only the value itself is needed,
    // not ordering with any other data.
    return __atomic_load_n(&table[tid], __ATOMIC_RELAXED);
}

// Cuts a formatter's result to the room it was given: n >= room means it wrote room - 1.
i32 Clamp(i32 n, u32 room)
{
    // snprintf returns the length it would have written. With room 64 and n 80, the buffer holds
    // 63 characters plus the terminator, so 63 is returned.
    return static_cast<u32>(n) >= room ? static_cast<i32>(room) - 1 : n;
}

// A bad log directory or file name fails the log's start, and with it the process's (status
// 255), while the options are read: the limits also bound every archive name (see
// df_log_private.h), so nothing has to end the process later in the middle of a run.
i32 CopyLimited(char *dst, u32 dstLen, const char *src, bool isPath)
{
    // A null source counts as length 0 and is rejected like an empty one.
    size_t len = src != nullptr ? std::strlen(src) : 0;
    // The length must leave room for the terminator: with LOG_FILE_LEN 128, a 127-character name
    // fits and a 128-character one fails.
    if (len == 0 || len >= dstLen) {
        if (isPath) {
            LOG_Debug("File path(%s) is invalid(%d)", src != nullptr ? src : "", static_cast<i32>(len));
        } else {
            LOG_Debug("File name(%s) is invalid (%d)", src != nullptr ? src : "", static_cast<i32>(len));
        }
        return DF_ERR;
    }
    std::memcpy(dst, src, len + 1);
    return DF_OK;
}

i32 __LOG_GetPathConfig(void)
{
    char *value = nullptr;
    // Compiled-in defaults come first. The LOGPATH and LOGFILE boot options then override them
    // only when given, and each value goes through the same length check.
    if (CopyLimited(g_szLogPath, LOG_PATH_LEN, DF_GetLogFilePath(), true) != DF_OK ||
        CopyLimited(g_szLogFile, LOG_FILE_LEN, DF_GetLogFileName(), false) != DF_OK) {
        return DF_ERR;
    }
    if (BOOT_GetConfig(BOOT_OPT_LOGPATH, &value) != DF_OK) {
        return DF_ERR;
    }
    if (value != nullptr && CopyLimited(g_szLogPath, LOG_PATH_LEN, value, true) != DF_OK) {
        return DF_ERR;
    }
    if (BOOT_GetConfig(BOOT_OPT_LOGFILE, &value) != DF_OK) {
        return DF_ERR;
    }
    if (value != nullptr && CopyLimited(g_szLogFile, LOG_FILE_LEN, value, false) != DF_OK) {
        return DF_ERR;
    }
    return DF_OK;
}

i32 __LOG_GetLevelConfig(void)
{
    char *value = nullptr;
    // INFO stays in effect when the option is absent or names no known level; an unknown word does
    // not fail the start.
    g_sLogCB.uiDefaultLevel = DF_LOG_INFO;
    if (BOOT_GetConfig(BOOT_OPT_LOGLEVEL, &value) != DF_OK) {
        return DF_ERR;
    }
    if (value == nullptr) {
        return DF_OK;
    }
    // Comparison is exact and case-sensitive, so "warn" or "WARNING" leave the default.
    for (u32 level = 0; level < DF_LOG_LEVEL_NUM; ++level) {
        if (std::strcmp(value, g_apsLogLevel[level]) == 0) {
            g_sLogCB.uiDefaultLevel = level;
            break;
        }
    }
    return DF_OK;
}

i32 __LOG_GetArchiveConfig(void)
{
    char *policy = nullptr;
    char *archive = nullptr;
    // Seeds the control block from the config module's current values; _LOG_ApplyArchiveOptions
    // then adjusts them from the options.
    g_sLogCB.uiArchivePolicy = g_uiLogArchivePolicy;
    g_sLogCB.uiArchiveInterval = DF_GetLogArchiveInterval();
    g_sLogCB.ulArchiveSize = g_tLogArchiveSize;
    if (BOOT_GetConfig(BOOT_OPT_LOGPOLICY, &policy) != DF_OK ||
        BOOT_GetConfig(BOOT_OPT_LOGARCHIVE, &archive) != DF_OK) {
        return DF_ERR;
    }
    return _LOG_ApplyArchiveOptions(policy, archive);
}

i32 __LOG_GetLogScreenConfig(void)
{
    char *value = nullptr;
    g_sLogCB.uiScreenFlag = 0;
    if (BOOT_GetConfig(BOOT_OPT_LOGSCREEN, &value) != DF_OK) {
        return DF_ERR;
    }
    if (value != nullptr) {
        // Non-numeric text parses as 0 and leaves screen output off; any nonzero number turns it
        // on.
        g_sLogCB.uiScreenFlag = static_cast<u32>(std::strtoul(value, nullptr, 10));
    }
    return DF_OK;
}

i32 __LOG_GetLogSyslogConfig(void)
{
    char *value = nullptr;
    // Starts from the configured syslog default. The option, when given, overrides it with the
    // same parsing as the screen flag.
    g_sLogCB.uiSyslogFlag = DF_GetLogWriteSyslog();
    if (BOOT_GetConfig(BOOT_OPT_LOGSYSLOG, &value) != DF_OK) {
        return DF_ERR;
    }
    if (value != nullptr) {
        g_sLogCB.uiSyslogFlag = static_cast<u32>(std::strtoul(value, nullptr, 10));
    }
    return DF_OK;
}

i32 __LOG_GetMaxLogFileNumConfig(void)
{
    char *value = nullptr;
    if (BOOT_GetConfig(BOOT_OPT_LOGMAXNUM, &value) != DF_OK) {
        return DF_ERR;
    }
    if (value != nullptr) {
        u32 num = static_cast<u32>(std::strtoul(value, nullptr, 10));
        // A value of 0, or non-numeric text, keeps the current maximum number of log files.
        if (num != 0) {
            (void)DF_SetMaxLogFileNum(num);
        }
    }
    return DF_OK;
}

i32 __LOG_GetModuleNameConfig(void)
{
    char *value = nullptr;
    if (BOOT_GetConfig(BOOT_OPT_MODULE, &value) != DF_OK) {
        return DF_ERR;
    }
    if (value != nullptr && DF_SetModuleName(value) != DF_OK) {
        LOG_Debug("DF_SetModuleName failed");
        return DF_ERR;
    }
    return DF_OK;
}

// One step of the start: the option reader, and the message printed when it fails.
struct ConfigReader {
    i32 (*read)(void);
    const char *failure;
};

// Run in this order. The first failure stops the remaining readers and fails the start.
constexpr ConfigReader kConfigReaders[] = {
    {__LOG_GetPathConfig, "get log path config failed!"},
    {__LOG_GetLevelConfig, "get log level config failed!"},
    {__LOG_GetArchiveConfig, "get log archive config failed!"},
    {__LOG_GetLogScreenConfig, "get log file times config failed!"},
    {__LOG_GetLogSyslogConfig, "get log syslog config failed!"},
    {__LOG_GetMaxLogFileNumConfig, "get max log file num config failed!"},
    {__LOG_GetModuleNameConfig, "get module name config failed!"},
};

i32 __LOG_GetConfig(void)
{
    for (const ConfigReader &reader : kConfigReaders) {
        if (reader.read() != DF_OK) {
            LOG_Debug("%s", reader.failure);
            return DF_ERR;
        }
    }
    return DF_OK;
}

// Writes one record to the system log, the screen and the debug client, as configured.
void Emit(const char *record, i32 len, u32 level, const char *msg, i32 msgLen, u32 tid)
{
    // Syslog gets the record without the trailing newline, since len does not count it.
    if (g_sLogCB.uiSyslogFlag != 0) {
        syslog(g_aiLogSyslogLevel[level], "%.*s\n", len, record);
    }
    if (g_sLogCB.uiScreenFlag != 0) {
        std::printf("%.*s\n", len, record);
        std::fflush(stdout);
    }
    // Only records written by the softdbg task reach the debug client, and only their message
    // part, without the header or the suffix.
    if (tid == DF_TID_SOFTDBG) {
        // The acquire load pairs with the release store in _LOG_SetDebugEcho, so the sender is
        // fully set up before it is called. A null pointer skips the echo.
        if (const LOG_ECHO_PF echo = s_pfnDebugEcho.load(std::memory_order_acquire)) {
            echo(msg, static_cast<u32>(msgLen));
        }
    }
}

} // namespace

void _LOG_SetDebugEcho(LOG_ECHO_PF echo)
{
    s_pfnDebugEcho.store(echo, std::memory_order_release);
}

// Builds the header (optional wall-clock stamp, monotonic ms, log id in hex, level), then the
// message, then the suffix (module, source location, process, pid, task id), and ends the record
// with a newline before handing it to Emit. Returns the length including the newline, or 0 on any
// formatter failure. The whole record stays below g_uiMaxLenPerLog bytes, so buf needs that much
// room.
i32 __LOG_LogBuffer(char *buf, const DF_TIME_S *now, u32 level, const char *file, i32 line, const char *func,
                    u64 monoMs, u64 logId, u32 withTime, const char *fmt, va_list args)
{
    const u32 prefixLen = g_uiLogPrefixLen;
    const u32 maxLen = g_uiMaxLenPerLog;
    // Without at least one byte left for the message, nothing is formatted.
    if (prefixLen >= maxLen) {
        return 0;
    }
    const char *procName = BOOT_GetProcessName();
    const u32 tid = DF_GetTaskID();
    const char *module = DF_GetModuleName();

    i32 head = 0;
    // withTime 0, as used by DF_LogOmm, leaves out the wall-clock stamp, and now is not read.
    if (withTime != 0) {
        int n = std::snprintf(buf, prefixLen, "[%04u-%02u-%02u %02u:%02u:%02u,%03u]", now->uiYear, now->uiMonth,
                              now->uiDay, now->uiHour, now->uiMin, now->uiSec, now->uiMSec);
        if (n <= 0) {
            return 0;
        }
        head = Clamp(n, prefixLen);
    }
    int n = std::snprintf(buf + head, prefixLen - static_cast<u32>(head), "[%llu][%llx][%s][",
                          static_cast<unsigned long long>(monoMs), static_cast<unsigned long long>(logId),
                          g_apsLogLevel[level]);
    if (n <= 0) {
        return 0;
    }
    head += n;
    // A header cut at the budget keeps prefixLen - 1 characters, and the message starts over the
    // terminator.
    if (static_cast<u32>(head) >= prefixLen) {
        head = static_cast<i32>(prefixLen) - 1;
    }

    // The message gets what the prefix budget leaves of the record: maxLen 1024 and prefixLen 256
    // allow 767 message characters.
    const u32 msgRoom = maxLen - prefixLen;
    char *msg = buf + head;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Consumes args, so each va_list can be formatted only once per call.
    int msgLen = std::vsnprintf(msg, msgRoom, fmt, args);
#pragma GCC diagnostic pop
    if (msgLen <= 0) {
        return 0;
    }
    msgLen = Clamp(msgLen, msgRoom);

    // The suffix gets whatever the header left of the prefix budget, so header plus suffix never
    // exceed prefixLen - 1 characters. For example, prefixLen 256 and a 60-character header leave
    // 195 characters for the suffix.
    const u32 tailRoom = prefixLen - static_cast<u32>(head);
    char *tail = msg + msgLen;
    n = std::snprintf(tail, tailRoom, "][%s][%s:%s,%d][%s,%d,%d]", module != nullptr ? module : "", file, func,
                      line, procName != nullptr ? procName : "", static_cast<i32>(g_sLogCB.uiPid),
                      static_cast<i32>(tid));
    if (n <= 0) {
        return 0;
    }
    n = Clamp(n, tailRoom);
    const i32 len = head + msgLen + n;
    // The newline overwrites the terminator left by snprintf, so records in the ring are separated
    // by newlines with no NUL between them.
    buf[len] = '\n';
    Emit(buf, len, level, msg, msgLen, tid);
    return len + 1;
}

void __DF_LogText(u32 level, const char *file, i32 line, const char *func, u64 logId, u32 withTime,
                  const char *fmt, va_list args)
{
    // Before phase 1 has published the table, or after a reset, records are dropped without being
    // counted.
    const u32 *levels = g_puiTsakLogLevel.load(std::memory_order_acquire);
    if (levels == nullptr) {
        return;
    }
    // A level outside the level table counts as filtered, not as an invalid parameter, and is
    // rejected before it can index g_apsLogLevel.
    if (level >= DF_LOG_LEVEL_NUM || level < TaskLevel(levels, DF_GetTaskID())) {
        CountUp(g_sLogCB.uiLevelFilterCnt);
        return;
    }
    if (file == nullptr || func == nullptr || fmt == nullptr) {
        CountUp(g_sLogCB.uiInvalidParaCnt);
        return;
    }
    DF_TIME_S now{};
    u64 monoMs = 0;
    // The wall clock is needed only for records with a time stamp; the monotonic clock is read for
    // every record.
    if ((withTime != 0 && DF_GetCurrentTime(&now) != DF_OK) || DF_GetMonoTime(&monoMs) != 0) {
        CountUp(g_sLogCB.uiGetTimeErrCnt);
        return;
    }

    pthread_mutex_lock(&g_tLogMutex);
    LOG_CB_S &cb = g_sLogCB;
    // Free room of the ring is the gap up to the read pointer when the write pointer is behind it,
    // and otherwise the ring length minus the unread part. Example: length 8192, read at 1000 and
    // write at 3000 gives 8192 - 2000 = 6192. Equal pointers give the whole ring.
    u64 room = cb.pcWritePtr < cb.pcReadPtr
                   ? static_cast<u64>(cb.pcReadPtr - cb.pcWritePtr)
                   : g_uiLogBuffLen - static_cast<u64>(cb.pcWritePtr - cb.pcReadPtr);
    // If room were exactly g_uiMaxLenPerLog, a maximal record could bring the write pointer onto
    // the read pointer. The strict check rules that out.
    if (room <= g_uiMaxLenPerLog) {
        // A flood of records has filled the ring. The record is lost to the file, but a debug
        // command's answer still goes to its client: the operator looking into the flood would
        // otherwise see nothing at all.
        if (DF_GetTaskID() == DF_TID_SOFTDBG && g_uiMaxLenPerLog < sizeof(s_acEchoOnly)) {
            (void)__LOG_LogBuffer(s_acEchoOnly, &now, level, file, line, func, monoMs, logId, withTime, fmt, args);
        }
        pthread_mutex_unlock(&g_tLogMutex);
        CountUp(cb.uiBuffFullCnt);
        return;
    }
    i32 len = __LOG_LogBuffer(cb.pcWritePtr, &now, level, file, line, func, monoMs, logId, withTime, fmt, args);
    // Nothing is advanced on failure, so the partial bytes are overwritten by the next record.
    if (len < 1 || static_cast<u32>(len) > g_uiMaxLenPerLog) {
        pthread_mutex_unlock(&g_tLogMutex);
        CountUp(cb.uiFormatErrCnt);
        return;
    }
    // In syslog mode the write pointer never moves: Emit has already sent the record, and the same
    // bytes are reused for the next one.
    if (cb.uiSyslogFlag == 0) {
        char *end = cb.pcWritePtr + len;
        // Overflow past pcBuffTail is copied to the head, and the write pointer wraps. A 300-byte
        // record starting 100 bytes before the tail copies 200 bytes and leaves the pointer 200
        // bytes past the head. A record ending exactly at the tail leaves the pointer there, and
        // the next record starts in the spill area.
        if (end > cb.pcBuffTail) {
            size_t spill = static_cast<size_t>(end - cb.pcBuffTail);
            std::memcpy(cb.pcBuffHead, cb.pcBuffTail, spill);
            end = cb.pcBuffHead + spill;
        }
        cb.pcWritePtr = end;
    }
    pthread_mutex_unlock(&g_tLogMutex);
}

void DF_LogText(u32 level, const char *file, i32 line, const char *func, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Plain records carry log id 0 and a wall-clock stamp.
    __DF_LogText(level, file, line, func, 0, 1, fmt, args);
    va_end(args);
}

void DF_LogOmm(u32 level, const char *file, i32 line, const char *func, u64 logId, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Records with a log id: the id is printed in the header and there is no wall-clock stamp.
    __DF_LogText(level, file, line, func, logId, 0, fmt, args);
    va_end(args);
}

void DF_LogTextEx(u32 level, const char *file, i32 line, const char *func, const char *fmt, va_list args)
{
    va_list copy;
    // Formats from a copy, so the caller's list is still usable after the call.
    va_copy(copy, args);
    __DF_LogText(level, file, line, func, 0, 1, fmt, copy);
    va_end(copy);
}

i32 DF_SetLogLevel(u32 tid, u32 level)
{
    u32 *levels = g_puiTsakLogLevel.load(std::memory_order_acquire);
    if (levels == nullptr || tid >= g_uiLevelNum || level >= DF_LOG_LEVEL_NUM) {
        DF_LOG(DF_LOG_WARN, "DF_SetLogLevel parameter is invalid, uiTid = %u, uiLevel = %u.", tid, level);
        return DF_ERR;
    }
    // tid 0 means every task: each entry of the table gets the level.
    if (tid == 0) {
        for (u32 i = 0; i < g_uiLevelNum; ++i) {
            __atomic_store_n(&levels[i], level, __ATOMIC_RELAXED);
        }
    } else {
        __atomic_store_n(&levels[tid], level, __ATOMIC_RELAXED);
    }
    DF_LOG(DF_LOG_NOTICE, "uiTid(%u) log level be seted %s", tid, g_apsLogLevel[level]);
    return DF_OK;
}

i32 DF_GetLogLevel(u32 tid)
{
    const u32 *levels = g_puiTsakLogLevel.load(std::memory_order_acquire);
    if (levels == nullptr || tid >= g_uiLevelNum) {
        LOG_Debug("DF_GetLogLevel parameter is invalid!, uiTid = %u", tid);
        return DF_ERR;
    }
    return static_cast<i32>(__atomic_load_n(&levels[tid], __ATOMIC_RELAXED));
}

i32 DF_GetCurrentTime(DF_TIME_S *pstTm)
{
    if (pstTm == nullptr) {
        LOG_Debug("[ASSERTION FAILURE] pstTm is NULL!");
        return DF_ERR;
    }
    struct timeval tv {};
    if (gettimeofday(&tv, nullptr) != 0) {
        LOG_Debug("Failed to get current UTC time!");
        return DF_ERR;
    }
    struct tm local {};
    time_t seconds = tv.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        LOG_Debug("Failed to get local time!");
        return DF_ERR;
    }
    // uiUSec keeps only the microseconds below the millisecond: tv_usec 123456 gives uiMSec 123
    // and uiUSec 456.
    pstTm->uiUSec = static_cast<u32>(tv.tv_usec % 1000);
    pstTm->uiMSec = static_cast<u32>(tv.tv_usec / 1000);
    pstTm->uiSec = static_cast<u32>(local.tm_sec);
    pstTm->uiMin = static_cast<u32>(local.tm_min);
    pstTm->uiHour = static_cast<u32>(local.tm_hour);
    pstTm->uiDay = static_cast<u32>(local.tm_mday);
    // struct tm counts months from 0 and years from 1900; both are converted to calendar values
    // here.
    pstTm->uiMonth = static_cast<u32>(local.tm_mon + 1);
    pstTm->uiYear = static_cast<u32>(local.tm_year + 1900);
    return DF_OK;
}

i32 DF_GetMonoTime(u64 *ms)
{
    struct timespec ts {};
    int ret = clock_gettime(CLOCK_MONOTONIC, &ts);
    if (ret == 0 && ms != nullptr) {
        *ms = (static_cast<u64>(ts.tv_sec) * 1000000000ull + static_cast<u64>(ts.tv_nsec)) / 1000000ull;
    }
    return ret;
}

void LOG_Debug(const char *fmt, ...)
{
    // Writes only to stdout and never touches the ring or the mutex, so it can be used before
    // phase 1.
    if (g_uiLogDebugSwitch != 1 || fmt == nullptr) {
        return;
    }
    va_list args;
    va_start(args, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vprintf(fmt, args);
#pragma GCC diagnostic pop
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

i32 LOG_GetLogFilePath(char *path, u32 len)
{
    if (path == nullptr || len == 0) {
        return DF_ERR;
    }
    int n = snprintf_s(path, len, len - 1, "%s/%s", g_szLogPath, g_szLogFile);
    // The expected length is the directory, the slash and the name: "logs" and "a.log" give 4 + 1
    // + 5 = 10. Any truncation makes the comparison fail.
    if (n < 0 || static_cast<size_t>(n) != std::strlen(g_szLogPath) + std::strlen(g_szLogFile) + 1) {
        return DF_ERR;
    }
    return DF_OK;
}

i32 _LOG_ModuleInitPhase1(void)
{
    // The published table doubles as the started flag, so a second start without a reset in
    // between fails.
    if (g_puiTsakLogLevel.load() != nullptr) {
        return DF_ERR;
    }
    if (__LOG_GetConfig() != DF_OK) {
        LOG_Debug("get log config failed!");
        return DF_ERR;
    }
    pthread_mutexattr_t attr;
    int err = pthread_mutexattr_init(&attr);
    if (err != 0) {
        LOG_Debug("init mutex attribute failed! %s", strerror(err));
        return DF_ERR;
    }
    err = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (err != 0) {
        LOG_Debug("set recursive mutex attribute failed! %s", strerror(err));
        pthread_mutexattr_destroy(&attr);
        return DF_ERR;
    }
    err = pthread_mutex_init(&g_tLogMutex, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        LOG_Debug("Init log mutex failed!");
        return DF_ERR;
    }
    // The ring is followed by g_uiMaxLenPerLog bytes of spill area, so a record that starts
    // anywhere before pcBuffTail is still formatted in one contiguous piece.
    const size_t total = static_cast<size_t>(g_uiLogBuffLen) + g_uiMaxLenPerLog;
    char *ring = static_cast<char *>(std::calloc(1, total));
    if (ring == nullptr) {
        LOG_Debug("Failed to malloc log buffer!");
        pthread_mutex_destroy(&g_tLogMutex);
        return DF_ERR;
    }
    // One entry per task id the framework can hand out. Ids at or beyond this count fall back to
    // the default level.
    const u32 levelNum = DF_GetMaxTaskNum();
    u32 *levels = static_cast<u32 *>(std::calloc(levelNum, sizeof(u32)));
    if (levels == nullptr) {
        LOG_Debug("Failed to malloc task log level!");
        std::free(ring);
        pthread_mutex_destroy(&g_tLogMutex);
        return DF_ERR;
    }
    // Filled with the level read from the options, so that option applies to every task from the
    // start.
    for (u32 i = 0; i < levelNum; ++i) {
        levels[i] = g_sLogCB.uiDefaultLevel;
    }
    g_sLogCB.pcBuffHead = ring;
    g_sLogCB.pcReadPtr = ring;
    g_sLogCB.pcWritePtr = ring;
    g_sLogCB.pcBuffTail = ring + g_uiLogBuffLen;
    g_sLogCB.pcBuffLimit = g_sLogCB.pcBuffTail + g_uiMaxLenPerLog;
    g_sLogCB.uiPid = static_cast<u32>(getpid());
    g_uiLevelNum = levelNum;
    // Published last with release ordering, so a thread that loads a non-null pointer with acquire
    // also sees the ring pointers, the pid and g_uiLevelNum set above.
    g_puiTsakLogLevel.store(levels, std::memory_order_release);
    return DF_OK;
}

u32 _LOG_GetLogSyslogStatus(void)
{
    return g_sLogCB.uiSyslogFlag;
}

const LOG_CB_S *_LOG_GetCB(void)
{
    return &g_sLogCB;
}

void _LOG_ModuleReset(void)
{
    // Taking the pointer out first makes the record and level calls see an unstarted module before
    // anything is freed. A second reset finds null and does nothing.
    u32 *levels = g_puiTsakLogLevel.exchange(nullptr);
    if (levels == nullptr) {
        return;
    }
    std::free(levels);
    std::free(g_sLogCB.pcBuffHead);
    pthread_mutex_destroy(&g_tLogMutex);
    // Clears the counters and pointers as well, so the next phase 1 starts from a fresh control
    // block.
    g_sLogCB = LOG_CB_S{};
    g_uiLevelNum = 0;
}
