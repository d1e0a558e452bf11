/*
 * Holds the framework's start-up settings as process-wide globals, each with a setter that checks
 * its input and prints a one-line rejection to stdout, and usually a getter. Count settings that
 * reserve a framework share store the application's number plus that share; the task and lock
 * getters return that total, while the memory-partition getter subtracts the share back. String
 * settings own heap copies, which each successful set frees and replaces. A separate option table
 * of caller-owned string pointers is created by _BOOT_InitOptTable, filled by _BOOT_SetOpt, read
 * by BOOT_GetConfig, and cleared along with the settings by BOOT_ResetConfig.
 */
#include "config/df_config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>


// Heap copy made by DF_SetModuleName; null until then and again after BOOT_ResetConfig.
char *g_pszModuleName = nullptr;
// Total task ids including the framework's 32; the default 128 is what DF_SetMaxTaskNum(96) would
// store.
u32 g_uiMaxTaskNum = 128;
u32 g_uiMsgUnitSize = 1024;
// Must be a multiple of 64 when set through DF_SetMsgUnitNum; the default 3072 is 48 times 64.
u32 g_uiMsgUnitNum = 3072;
u32 g_uiMaxLenPerMsg = 131072;
u32 g_uiMaxMsgLife = 900;
// Includes the framework's 10 locks, so the default 100 matches DF_SetMaxLockNum(90).
u32 g_uiMaxLockNum = 100;
u32 g_uiLogWriteSyslog = 0;
u32 g_uiMaxLogFileNum = 10;
u32 g_uiLogBuffLen = 131072;
u32 g_uiMaxLenPerLog = 2048;
u32 g_uiLogPrefixLen = 256;
char *g_pszLogFilePath = nullptr;
char *g_pszLogFileName = nullptr;
u32 g_uiLogWtFileInterval = 500;
u32 g_uiLogArchivePolicy = 0;
u32 g_uiLogArchiveInterval = 900;
// In bytes; 10485760 is 10 shifted left by 20, which is what DF_SetLogArchiveSize(10) stores.
u64 g_tLogArchiveSize = 10485760;
char *g_pszBboxCorePath = nullptr;
i32 g_iBboxCoreFileCount = 8;
// Includes the framework's 2 partitions, so DF_GetMaxUserMemPtNum reports 6 for this default.
u32 g_uiMaxMemPtNum = 8;
u32 g_uiMemDlmPageSize = 8192;
u32 g_uiMemDlmMaxSliceSize = 1024;
u32 g_uiMemSysStaPtSize = 20971520;
u32 g_uiMemSysDlmPtSize = 20971520;
u32 g_uiMaxRelTimes = 2000;
u32 g_uiMaxQ922Links = 0;
i32 g_iTaskMonFlag = 0;
i32 g_iTaskMonTimeOut = 10;

// Array of BOOT_OPT_SLOTS string pointers, null until _BOOT_InitOptTable allocates it;
// _BOOT_SetOpt and BOOT_GetConfig refuse to run while it is null, and BOOT_ResetConfig skips it.
char **g_ppcModConfTable = nullptr;

namespace {

// Framework shares added to the application's counts.
constexpr u32 kFrameworkTaskIds = 32;
constexpr u32 kFrameworkLocks = 10;
constexpr u32 kFrameworkMemPts = 2;
constexpr u32 kMaxMemPts = DF_MEM_PT_LIMIT;

// Whether n plus the framework's share stays within limit (computed in 64 bits).
bool ShareFits(u32 n, u32 share, u64 limit)
{
    // Widening n keeps the sum from wrapping: n = 0xFFFFFFF0 with share 32 gives 0x100000010,
    // which is compared whole instead of wrapping to 16 and passing.
    return u64{n} + share <= limit;
}

// Prints a fixed rejection line to stdout and returns DF_ERR, so a setter can reject in a single
// return statement.
i32 Reject(const char *line)
{
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    return DF_ERR;
}

// Formatted form of Reject; every format passed comes from this file, and the non-literal-format
// warning is silenced only around the single printf.
template <typename... Args>
i32 RejectFmt(const char *fmt, Args... args)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::printf(fmt, args...);
#pragma GCC diagnostic pop
    std::fputc('\n', stdout);
    return DF_ERR;
}

// String settings keep their own copy; on allocation failure the setting ends up null.
i32 SetString(char *&slot, const char *text, const char *nullFmt, const char *mallocLine)
{
    // A null text is refused before the slot is touched, so the setting keeps its previous string.
    if (text == nullptr) {
        return RejectFmt(nullFmt, static_cast<const void *>(text));
    }
    // Freeing before allocating means the slot never holds a freed pointer at any return.
    std::free(slot);
    slot = nullptr;
    size_t len = std::strlen(text);
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (copy == nullptr) {
        return Reject(mallocLine);
    }
    // Copies exactly len bytes and writes the terminator itself.
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    slot = copy;
    return DF_OK;
}

// Guards the %s conversions in BOOT_ShowConfig against string settings that were never set.
const char *OrEmpty(const char *s)
{
    return s != nullptr ? s : "(null)";
}

} // namespace

// Same path as the other string setters: the copy is owned here and the previous copy is freed.
i32 DF_SetModuleName(const char *pszModuleName)
{
    return SetString(g_pszModuleName, pszModuleName, "DF_SetModulePath parameters is invalid pszModuleName = %p.",
                     "DF_SetModuleName failed to malloc module name.");
}
const char *DF_GetModuleName(void) { return g_pszModuleName; }

// Stores the requested count plus 32 framework ids, so 96 is stored as 128; zero, or a count whose
// sum would exceed DF_INVALID_U32, is refused and the setting is left unchanged.
i32 DF_SetMaxTaskNum(u32 uiTaskNum)
{
    // Task ids stay below the "no task" id.
    if (uiTaskNum == 0 || !ShareFits(uiTaskNum, kFrameworkTaskIds, DF_INVALID_U32)) {
        return RejectFmt("DF_SetMaxTaskNum parameters is invalid uiTaskNum = %u.", uiTaskNum);
    }
    g_uiMaxTaskNum = uiTaskNum + kFrameworkTaskIds;
    return DF_OK;
}
// Returns the total including the framework's share, not the value passed to the setter.
u32 DF_GetMaxTaskNum(void) { return g_uiMaxTaskNum; }

i32 DF_SetMsgUnitSize(u32 uiUnitSize)
{
    // Checked by DF_MsgPoolFits against the current unit count, so when both size and count
    // change, the order of the two setter calls can decide which one is refused.
    if (uiUnitSize == 0 || !DF_MsgPoolFits(g_uiMsgUnitNum, uiUnitSize)) {
        return RejectFmt("DF_SetMsgUnitSize parameters is invalid uiUnitSize = %u.", uiUnitSize);
    }
    g_uiMsgUnitSize = uiUnitSize;
    return DF_OK;
}
u32 DF_GetMsgUnitSize(void) { return g_uiMsgUnitSize; }

i32 DF_SetMsgUnitNum(u32 uiUnitNum)
{
    // Zero, counts that are not a multiple of 64 such as 100, and pools DF_MsgPoolFits rejects
    // with the current unit size are all refused.
    if (uiUnitNum == 0 || uiUnitNum % 64 != 0 || !DF_MsgPoolFits(uiUnitNum, g_uiMsgUnitSize)) {
        return RejectFmt("DF_SetMsgUnitNum parameters is invalid uiUnitNum = %u.", uiUnitNum);
    }
    g_uiMsgUnitNum = uiUnitNum;
    return DF_OK;
}
u32 DF_GetMsgUnitNum(void) { return g_uiMsgUnitNum; }

i32 DF_SetMaxLenPerMsg(u32 uiMaxLenPerMsg)
{
    if (uiMaxLenPerMsg == 0) {
        return RejectFmt("DF_SetMaxLenPerMsg parameters is invalid uiMaxLenPerMsg = %u.", uiMaxLenPerMsg);
    }
    g_uiMaxLenPerMsg = uiMaxLenPerMsg;
    return DF_OK;
}
u32 DF_GetMaxLenPerMsg(void) { return g_uiMaxLenPerMsg; }

i32 DF_SetMaxMsgLife(u32 uiMaxMsgLife)
{
    if (uiMaxMsgLife == 0) {
        return RejectFmt("DF_SetMaxMsgLife parameters is invalid uiMaxMsgLife = %u.", uiMaxMsgLife);
    }
    g_uiMaxMsgLife = uiMaxMsgLife;
    return DF_OK;
}
u32 DF_GetMaxMsgLife(void) { return g_uiMaxMsgLife; }

i32 DF_SetMaxLockNum(u32 uiLockNum)
{
    // At least 10 locks are required and the stored total adds 10 more, so the smallest accepted
    // value, 10, is stored as 20.
    if (uiLockNum < 10 || !ShareFits(uiLockNum, kFrameworkLocks, DF_INVALID_U32)) {
        return RejectFmt("DF_SetMaxLockNum parameters is invalid uiLockNum = %u.", uiLockNum);
    }
    g_uiMaxLockNum = uiLockNum + kFrameworkLocks;
    return DF_OK;
}
u32 DF_GetMaxLockNum(void) { return g_uiMaxLockNum; }

i32 DF_SetLogWriteSyslog(u32 uiFlag)
{
    // Any value is stored; no range is checked.
    g_uiLogWriteSyslog = uiFlag;
    return DF_OK;
}
u32 DF_GetLogWriteSyslog(void) { return g_uiLogWriteSyslog; }

i32 DF_SetMaxLogFileNum(u32 uiMaxLogFileNum)
{
    if (uiMaxLogFileNum == 0) {
        return RejectFmt("DF_SetMaxLogFileNum parameters is invalid uiMaxLogFileNum = %u.", uiMaxLogFileNum);
    }
    g_uiMaxLogFileNum = uiMaxLogFileNum;
    return DF_OK;
}
u32 DF_GetMaxLogFileNum(void) { return g_uiMaxLogFileNum; }

i32 DF_SetLogBuffLen(u32 uiLogLen)
{
    // Buffers under 16384 bytes are refused; 16384 itself is accepted.
    if (uiLogLen < 16384) {
        return RejectFmt("DF_SetLogBuffLen parameters is invalid uiLogLen = %u.", uiLogLen);
    }
    g_uiLogBuffLen = uiLogLen;
    return DF_OK;
}
u32 DF_GetLogBuffLen(void) { return g_uiLogBuffLen; }

i32 DF_SetMaxLenPerLog(u32 uiMaxLen)
{
    if (uiMaxLen == 0) {
        return RejectFmt("DF_SetMaxLenPerLog parameters is invalid uiMaxLen = %u.", uiMaxLen);
    }
    g_uiMaxLenPerLog = uiMaxLen;
    return DF_OK;
}
u32 DF_GetMaxLenPerLog(void) { return g_uiMaxLenPerLog; }

i32 DF_SetLogPrefixLen(u32 uiPrefixLen)
{
    if (uiPrefixLen == 0) {
        return RejectFmt("DF_SetLogPrefixLen parameters is invalid uiPrefixLen = %u.", uiPrefixLen);
    }
    g_uiLogPrefixLen = uiPrefixLen;
    return DF_OK;
}
u32 DF_GetLogPrefixLen(void) { return g_uiLogPrefixLen; }

i32 DF_SetLogFilePath(const char *pszFilePath)
{
    return SetString(g_pszLogFilePath, pszFilePath, "DF_SetLogFilePath parameters is invalid pszFilePath = %p.",
                     "DF_SetLogFilePath failed to malloc log file path.");
}
const char *DF_GetLogFilePath(void) { return g_pszLogFilePath; }

i32 DF_SetLogFileName(const char *pszFileName)
{
    return SetString(g_pszLogFileName, pszFileName, "DF_SetLogFileName parameters is invalid pszFileName = %p.",
                     "DF_SetLogFileName failed to malloc log file name.");
}
const char *DF_GetLogFileName(void) { return g_pszLogFileName; }

i32 DF_SetLogWTFileInterval(u32 uiInterval)
{
    // Intervals below 50 are refused; 50 is accepted.
    if (uiInterval < 50) {
        return RejectFmt("DF_SetLogWTFileInterval parameters is invalid uiTnterval = %u.", uiInterval);
    }
    g_uiLogWtFileInterval = uiInterval;
    return DF_OK;
}
u32 DF_GetLogWTFileInterval(void) { return g_uiLogWtFileInterval; }

i32 DF_SetLogArchivePolicy(u32 uiLogArchivePolicy)
{
    // Only 0 and 1 are accepted; no getter for the policy is defined here.
    if (uiLogArchivePolicy > 1) {
        return RejectFmt("DF_SetLogArchivePolicy parameters is invalid!uiLogArchivePolicy = %u.", uiLogArchivePolicy);
    }
    g_uiLogArchivePolicy = uiLogArchivePolicy;
    return DF_OK;
}

i32 DF_SetLogArchiveInterval(u32 uiInterval)
{
    g_uiLogArchiveInterval = uiInterval;
    return DF_OK;
}
u32 DF_GetLogArchiveInterval(void) { return g_uiLogArchiveInterval; }

i32 DF_SetLogArchiveSize(u64 ulSizeMiB)
{
    // Takes whole MiB and keeps only the low 12 bits before shifting to bytes: 10 gives 10485760,
    // while 0x1005 keeps 5 and gives 5242880, so the largest size that can be stored is 4095 MiB.
    g_tLogArchiveSize = (ulSizeMiB & 0xFFFu) << 20;
    return DF_OK;
}

i32 DF_SetBboxCorePath(const char *pszCorePath)
{
    return SetString(g_pszBboxCorePath, pszCorePath, "DF_SetBboxCorePath parameters is invalid pszCorePath = %p.",
                     "DF_SetBboxCorePath failed to malloc core file path.");
}
const char *DF_GetBboxCorePath(void) { return g_pszBboxCorePath; }

i32 DF_SetBboxCoreFileCount(i32 iCoreFileCount)
{
    // Zero and negative counts are refused.
    if (iCoreFileCount <= 0) {
        return RejectFmt("DF_SetBboxCoreFileCount parameters is invalid iCoreFileCount = %d.", iCoreFileCount);
    }
    g_iBboxCoreFileCount = iCoreFileCount;
    return DF_OK;
}
i32 DF_GetBboxCoreFileCount(void) { return g_iBboxCoreFileCount; }

i32 DF_SetMaxUserMemPtNum(u32 uiMemPtNum)
{
    // Stores the count plus 2 framework partitions, and the sum must stay within DF_MEM_PT_LIMIT;
    // for example, 6 is stored as 8.
    if (uiMemPtNum == 0 || !ShareFits(uiMemPtNum, kFrameworkMemPts, kMaxMemPts)) {
        return RejectFmt("DF_SetMaxUserMemPtNum parameters is invalid uiMemPtNum = %u.", uiMemPtNum);
    }
    g_uiMaxMemPtNum = uiMemPtNum + kFrameworkMemPts;
    return DF_OK;
}
// Subtracts the framework share back, so it returns the value the setter was given.
u32 DF_GetMaxUserMemPtNum(void) { return g_uiMaxMemPtNum - kFrameworkMemPts; }

i32 DF_SetMemDlmPageSize(u32 uiPageSize)
{
    if (uiPageSize == 0) {
        return RejectFmt("DF_SetMemDlmPageSize parameters is invalid uiPageSize = %u.", uiPageSize);
    }
    g_uiMemDlmPageSize = uiPageSize;
    return DF_OK;
}
u32 DF_GetMemDlmPageSize(void) { return g_uiMemDlmPageSize; }

i32 DF_SetMemDlmMaxSliceSize(u32 uiSliceSize)
{
    if (uiSliceSize == 0) {
        return RejectFmt("DF_SetMemDlmMaxSliceSize parameters is invalid uiSliceSize = %u.", uiSliceSize);
    }
    g_uiMemDlmMaxSliceSize = uiSliceSize;
    return DF_OK;
}
u32 DF_GetMemDlmMaxSliceSize(void) { return g_uiMemDlmMaxSliceSize; }

i32 DF_SetUserStaMemSize(u32 uiMemSize)
{
    if (uiMemSize == 0) {
        return RejectFmt("DF_SetUserStaMemSize parameters is invalid uiMemSize = %u.", uiMemSize);
    }
    g_uiMemSysStaPtSize = uiMemSize;
    return DF_OK;
}
u32 DF_GetStaMemSize(void) { return g_uiMemSysStaPtSize; }

i32 DF_SetUserDlmMemSize(u32 uiMemSize)
{
    if (uiMemSize == 0) {
        return RejectFmt("DF_SetUserDlmMemSize parameters is invalid uiMemSize = %u.", uiMemSize);
    }
    g_uiMemSysDlmPtSize = uiMemSize;
    return DF_OK;
}
u32 DF_GetDlmMemSize(void) { return g_uiMemSysDlmPtSize; }

i32 DF_SetMaxRelTimes(u32 uiMaxRelTime)
{
    // The timer nodes and their share of the static partition are one 32-bit request.
    if (uiMaxRelTime == 0 || (u64{uiMaxRelTime} + 256) * 64 > DF_INVALID_U32) {
        return RejectFmt("DF_SetMaxRelTimes parameters is invalid uiMaxRelTime = %u.", uiMaxRelTime);
    }
    g_uiMaxRelTimes = uiMaxRelTime;
    return DF_OK;
}
u32 DF_GetMaxRelTimes(void) { return g_uiMaxRelTimes; }

i32 DF_SetMaxQ922Links(u32 uiMaxQ922Links)
{
    // 0 is accepted; anything above 32768 is refused.
    if (uiMaxQ922Links > 32768) {
        return RejectFmt("DF_SetMaxQ922Links parameters is invalid uiMaxQ922Links = %u.", uiMaxQ922Links);
    }
    g_uiMaxQ922Links = uiMaxQ922Links;
    return DF_OK;
}
u32 DF_GetMaxQ922Links(void) { return g_uiMaxQ922Links; }

i32 DF_SetTaskMonFlag(i32 iFlag)
{
    // Only 0 and 1 are accepted.
    if (iFlag != 0 && iFlag != 1) {
        return RejectFmt("DF_SetTaskMonFlag parameters is invalid uiTsakMonFlag = %d.", iFlag);
    }
    g_iTaskMonFlag = iFlag;
    return DF_OK;
}

i32 DF_SetTaskMonTimeOut(i32 iTimeOut)
{
    // Only zero is refused; negative time-outs are stored as given.
    if (iTimeOut == 0) {
        return RejectFmt("DF_SetTaskMonTimeOut parameters is invalid uiTaskMonTimeOut = %d.", iTimeOut);
    }
    g_iTaskMonTimeOut = iTimeOut;
    return DF_OK;
}

// Prints a subset of the settings to stdout, one per line; unset string settings show as (null).
void BOOT_ShowConfig(void)
{
    std::printf("g_uiMaxTaskNum = %u .\n", g_uiMaxTaskNum);
    std::printf("g_uiMsgUnitSize = %u .\n", g_uiMsgUnitSize);
    std::printf("g_uiMsgUnitNum = %u .\n", g_uiMsgUnitNum);
    std::printf("g_uiMaxLenPerMsg = %u .\n", g_uiMaxLenPerMsg);
    std::printf("g_uiMaxMsgLife = %u .\n", g_uiMaxMsgLife);
    std::printf("g_uiMaxLockNum = %u .\n", g_uiMaxLockNum);
    std::printf("g_uiLogBuffLen = %u .\n", g_uiLogBuffLen);
    std::printf("g_uiMaxLenPerLog = %u .\n", g_uiMaxLenPerLog);
    std::printf("g_uiLogPrefixLen = %u .\n", g_uiLogPrefixLen);
    std::printf("g_pszLogFilePath = %s .\n", OrEmpty(g_pszLogFilePath));
    std::printf("g_pszLogFileName = %s .\n", OrEmpty(g_pszLogFileName));
    std::printf("g_uiLogWtFileInterval = %u .\n", g_uiLogWtFileInterval);
    std::printf("g_uiLogArchiveInterval = %u .\n", g_uiLogArchiveInterval);
    std::printf("g_pszBboxCorePath = %s .\n", OrEmpty(g_pszBboxCorePath));
    std::printf("g_iBboxCoreFileCount = %i .\n", g_iBboxCoreFileCount);
    std::printf("g_uiMemDlmPageSize = %u .\n", g_uiMemDlmPageSize);
    std::printf("g_uiMemDlmMaxSliceSize = %u .\n", g_uiMemDlmMaxSliceSize);
    std::printf("g_uiMemSysStaPtSize = %u .\n", g_uiMemSysStaPtSize);
    std::printf("g_uiMemSysDlmPtSize = %u .\n", g_uiMemSysDlmPtSize);
    std::printf("g_uiMaxRelTimes = %u .\n", g_uiMaxRelTimes);
    std::printf("g_uiMaxQ922Links = %u .\n", g_uiMaxQ922Links);
}

void BOOT_ResetConfig(void)
{
    // Frees the owned strings before nulling them, so a later set does not free a stale pointer.
    std::free(g_pszModuleName);
    std::free(g_pszLogFilePath);
    std::free(g_pszLogFileName);
    std::free(g_pszBboxCorePath);
    g_pszModuleName = g_pszLogFilePath = g_pszLogFileName = g_pszBboxCorePath = nullptr;
    g_uiMaxTaskNum = 128;
    g_uiMsgUnitSize = 1024;
    g_uiMsgUnitNum = 3072;
    g_uiMaxLenPerMsg = 131072;
    g_uiMaxMsgLife = 900;
    g_uiMaxLockNum = 100;
    g_uiLogWriteSyslog = 0;
    g_uiMaxLogFileNum = 10;
    g_uiLogBuffLen = 131072;
    g_uiMaxLenPerLog = 2048;
    g_uiLogPrefixLen = 256;
    g_uiLogWtFileInterval = 500;
    g_uiLogArchivePolicy = 0;
    g_uiLogArchiveInterval = 900;
    g_tLogArchiveSize = 10485760;
    g_iBboxCoreFileCount = 8;
    g_uiMaxMemPtNum = 8;
    g_uiMemDlmPageSize = 8192;
    g_uiMemDlmMaxSliceSize = 1024;
    g_uiMemSysStaPtSize = 20971520;
    g_uiMemSysDlmPtSize = 20971520;
    g_uiMaxRelTimes = 2000;
    g_uiMaxQ922Links = 0;
    g_iTaskMonFlag = 0;
    g_iTaskMonTimeOut = 10;
    // The table keeps its allocation and only its entries are cleared; the strings they pointed to
    // are not freed, because _BOOT_SetOpt stored the caller's pointers without copying.
    if (g_ppcModConfTable != nullptr) {
        std::memset(g_ppcModConfTable, 0, BOOT_OPT_SLOTS * sizeof(char *));
    }
}

i32 _BOOT_InitOptTable(void)
{
    // Allocates the zeroed table on the first call and clears it on later calls; returns DF_ERR
    // only if calloc fails.
    if (g_ppcModConfTable == nullptr) {
        g_ppcModConfTable = static_cast<char **>(std::calloc(BOOT_OPT_SLOTS, sizeof(char *)));
        return g_ppcModConfTable != nullptr ? DF_OK : DF_ERR;
    }
    std::memset(g_ppcModConfTable, 0, BOOT_OPT_SLOTS * sizeof(char *));
    return DF_OK;
}

i32 _BOOT_SetOpt(i32 index, char *text)
{
    if (g_ppcModConfTable == nullptr || index < BOOT_OPT_FIRST || index > BOOT_OPT_LAST) {
        return DF_ERR;
    }
    // The pointer is stored as given, so the caller must keep the text alive for as long as the
    // table may be read; the slot is the index minus 1000.
    g_ppcModConfTable[index - 1000] = text;
    return DF_OK;
}

i32 BOOT_GetConfig(i32 index, char **value)
{
    // An unset option returns DF_OK with *value null, which __CTL_GetPortConfig takes to mean no
    // port.
    if (index < BOOT_OPT_FIRST || index > BOOT_OPT_LAST || value == nullptr || g_ppcModConfTable == nullptr) {
        return DF_ERR;
    }
    *value = g_ppcModConfTable[index - 1000];
    return DF_OK;
}
