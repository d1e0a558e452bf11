// Archiving of the log file: the trigger (time of day or size), the archive itself (rename with a
// time stamp, compression to ".gz") and the clean-up of old archives. Everything here runs in
// LogTask between two drains of the ring; other threads only take and give back the descriptor.
//
// The log path comes from the command line, so nothing here hands it to a shell: the archive is
// compressed in process (gzip format, level 9), and the clean-up works on the directory's
// descriptor, touching only regular files named like the live file or one of its archives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>

#include "lvos_fd.h"
#include "config/df_config.h"
#include "logfile/df_logfile_private.h"

LOG_ARCHIVE_STATE_S g_stLogArchive{__LOG_GetArchiveClock, __LOG_GetArchiveTick, LOG_SIZE_WINDOW_TICKS,
                                   LOG_FD_USERS_WAIT_MS, 0};

namespace {

// The policy word: 0 archives on time, 1 on size.
constexpr u32 kPolicySize = 1;
constexpr const char *kSizeWindowEnv = "ARB_LOG_SIZE_CHECK_MS";
constexpr u32 kSizeWindowMinMs = 10;
constexpr u32 kSizeWindowMaxMs = 60000;
constexpr u32 kMsPerTick = 10;
constexpr size_t kZipChunk = 65536;
// "0" stands for a digit: the time stamp of an archive name.
constexpr char kStampForm[] = ".0000-00-00_00-00-00";
static_assert(sizeof(kStampForm) - 1 == LOG_ARCHIVE_STAMP_LEN);

// The descriptor's users: the use count g_tCloseFileFdFlag changes under this mutex, and the
// archive step sleeps on the condition until it drops to 0.
std::mutex s_usersMutex;
std::condition_variable s_usersGone;

// Compression buffers: only LogTask compresses, one archive at a time (under the drain lock).
unsigned char s_zipIn[kZipChunk];
unsigned char s_zipOut[kZipChunk];

[[noreturn]] void Terminate()
{
    (void)raise(SIGILL);
    std::exit(-1);
}

class DrainLock {
public:
    DrainLock() { (void)pthread_mutex_lock(&g_tLogDrainMutex); }
    ~DrainLock() { (void)pthread_mutex_unlock(&g_tLogDrainMutex); }
    DrainLock(const DrainLock &) = delete;
    DrainLock &operator=(const DrainLock &) = delete;
};


i32 OpenLogDir()
{
    return open(g_szLogPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool IsDotEntry(const char *name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool IsRegularAt(i32 dirFd, const char *name, struct stat *st)
{
    return fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}

i32 ListDirAt(i32 dirFd, const char *dir, i32 (*visit)(const char *, const char *, void *), void *args)
{
    const i32 own = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    DIR *d = own >= 0 ? fdopendir(own) : nullptr;
    if (d == nullptr) {
        LOG_Debug("open directory failed, errno = %d\n", errno);
        if (own >= 0) {
            (void)close(own);
        }
        return DF_ERR;
    }
    rewinddir(d);
    i32 ret = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_ino == 0) {
            continue;
        }
        ret = visit(dir, e->d_name, args);
        if (ret != 0) {
            break;
        }
    }
    (void)closedir(d);
    return ret;
}

// Writes all of len bytes; false on an error (ENOSPC, EIO, ...), errno set.
bool WriteAll(i32 fd, const unsigned char *data, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Deflates everything of in into out in the gzip format. 0, or the errno (or EIO for zlib's own
// failures) of the step that failed.
int Deflate(i32 in, i32 out)
{
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return ENOMEM;
    }
    int err = 0;
    int flush = Z_NO_FLUSH;
    do {
        const ssize_t got = read(in, s_zipIn, sizeof(s_zipIn));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        z.next_in = s_zipIn;
        z.avail_in = static_cast<uInt>(got);
        do {
            z.next_out = s_zipOut;
            z.avail_out = sizeof(s_zipOut);
            if (deflate(&z, flush) == Z_STREAM_ERROR) {
                err = EIO;
                break;
            }
            if (!WriteAll(out, s_zipOut, sizeof(s_zipOut) - z.avail_out)) {
                err = errno;
                break;
            }
        } while (z.avail_out == 0);
    } while (err == 0 && flush != Z_FINISH);
    (void)deflateEnd(&z);
    return err;
}

// Compresses src into src + ".gz" inside the directory and removes src. The ".gz" must not
// exist yet (it is created exclusively, never through a symbolic link); on failure it is
// removed again and src stays. 0 or the errno of the failed step.
int CompressAt(i32 dirFd, const char *src, const char *dst)
{
    LvosFd in(openat(dirFd, src, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        return errno;
    }
    LvosFd out(openat(dirFd, dst, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        return errno;
    }
    int err = Deflate(in.get(), out.get());
    // On disk before the uncompressed copy goes: a crash must not leave neither.
    if (err == 0 && fsync(out.get()) != 0) {
        err = errno;
    }
    if (out.Close() != 0 && err == 0) {
        err = errno;
    }
    if (err != 0) {
        (void)unlinkat(dirFd, dst, 0);
        return err;
    }
    if (unlinkat(dirFd, src, 0) != 0) {
        // The archive is whole in its ".gz"; the uncompressed copy is an archive too and goes
        // with the clean-up in time.
        LOG_Debug("Failed to remove %s/%s! %s", g_szLogPath, src, strerror(errno));
    }
    return 0;
}

// Renames without replacing: a file of the new name (an earlier archive, a file created
// meanwhile) is never overwritten.
i32 RenameNoReplace(i32 dirFd, const char *from, const char *to)
{
    return renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE);
}

// Takes the descriptor away from its users: new users get -1, and the call waits (sleeping)
// until the current ones have given it back. False when they keep it beyond the wait; the
// descriptor is then published again and the archive tried later.
bool WithdrawFd(i32 fd)
{
    std::unique_lock<std::mutex> lock(s_usersMutex);
    g_iLogFileFd.store(-1);
    const bool gone = s_usersGone.wait_for(lock, std::chrono::milliseconds(g_stLogArchive.uiUsersWaitMs),
                                           [] { return g_tCloseFileFdFlag.load() <= 0; });
    if (!gone) {
        g_iLogFileFd.store(fd);
    }
    return gone;
}

bool TimeTriggered()
{
    const u64 limit = static_cast<u64>(g_sLogCB.uiArchiveInterval) * 1000;
    const u64 elapsed = static_cast<u64>(g_sLogCB.uiArchiveTime) + g_uiLogWtFileInterval;
    // Kept just above the limit while archiving keeps failing, so the count never wraps.
    g_sLogCB.uiArchiveTime = static_cast<u32>(elapsed > limit ? limit + 1 : elapsed);
    return elapsed > limit;
}

bool SizeTriggered(i32 fd)
{
    const u32 now = g_stLogArchive.pfnGetTick();
    if (now - g_stLogArchive.uiLastGetSizeTick < g_stLogArchive.uiSizeWindowTicks) {
        return false;
    }
    g_stLogArchive.uiLastGetSizeTick = now;
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        LOG_Debug("call stat failed, errno = %d!", errno);
        return false;
    }
    // An empty file is never archived, whatever the threshold (a size of 0 MiB can be set).
    return st.st_size > 0 && static_cast<u64>(st.st_size) >= g_sLogCB.ulArchiveSize;
}

void ReadSizeWindowSetting()
{
    const char *text = std::getenv(kSizeWindowEnv);
    if (text == nullptr) {
        return;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || ms < kSizeWindowMinMs ||
        ms > kSizeWindowMaxMs) {
        DF_LOG(DF_LOG_ERROR, "Invalid %s: %s, keep %u ms.", kSizeWindowEnv, text,
               g_stLogArchive.uiSizeWindowTicks * kMsPerTick);
        return;
    }
    DF_LOG(DF_LOG_NOTICE, "%s: %llu ms.", kSizeWindowEnv, ms);
    g_stLogArchive.uiSizeWindowTicks = static_cast<u32>(ms / kMsPerTick);
}

// The archive itself, with the live file closed. Returns when done or at the first failure;
// the live file keeps its name and content unless it was compressed into an archive.
void ArchiveClosedFile(const char *path)
{
    DF_TIME_S now{};
    if (g_stLogArchive.pfnGetTime(&now) != DF_OK) {
        LOG_Debug("Get time failed!");
        return;
    }
    char base[LOG_ARCHIVE_NAME_LEN];
    char gzBase[LOG_ARCHIVE_NAME_LEN];
    const int n = std::snprintf(base, sizeof(base), "%s.%04u-%02u-%02u_%02u-%02u-%02u", g_szLogFile, now.uiYear,
                                now.uiMonth, now.uiDay, now.uiHour, now.uiMin, now.uiSec);
    // Limits of the options and the static_asserts beside the name sizes make this impossible.
    if (n < 0 || static_cast<size_t>(n) + LOG_ARCHIVE_GZ_LEN >= sizeof(base)) {
        LOG_Debug("File path is too long(%d)", n);
        Terminate();
    }
    std::memcpy(gzBase, base, static_cast<size_t>(n));
    std::memcpy(gzBase + n, ".gz", LOG_ARCHIVE_GZ_LEN + 1);
    char archive[LOG_FULL_PATH_LEN];
    char gzArchive[LOG_FULL_PATH_LEN];
    (void)std::snprintf(archive, sizeof(archive), "%s/%s", g_szLogPath, base);
    (void)std::snprintf(gzArchive, sizeof(gzArchive), "%s/%s", g_szLogPath, gzBase);

    LvosFd dir(OpenLogDir());
    if (dir.get() < 0) {
        LOG_Debug("Failed to rename %s to %s! %s", path, archive, strerror(errno));
        return;
    }
    struct stat st {};
    if (fstatat(dir.get(), gzBase, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        LOG_Debug("The .gz file(%s) is already exist, try to archive next period!", gzArchive);
        return;
    }
    if (RenameNoReplace(dir.get(), g_szLogFile, base) != 0) {
        LOG_Debug("Failed to rename %s to %s! %s", path, archive, strerror(errno));
        return;
    }
    const int err = CompressAt(dir.get(), base, gzBase);
    if (err != 0) {
        LOG_Debug("Failed to compress %s! %s", archive, strerror(err));
        if (RenameNoReplace(dir.get(), base, g_szLogFile) != 0) {
            LOG_Debug("Failed to rename %s to %s! %s", archive, path, strerror(errno));
        }
        // The compressor is in process, so it is never "not found": every failure is this one.
        DF_LOG(DF_LOG_ERROR, "command \"gzip -9 %s\" failed", archive);
        return;
    }
    g_sLogCB.uiArchiveTime = __LOG_CalcArchiveTime(&now);
    __LOG_RemoveOldLogFile();
}

i32 RemoveOldestAt(i32 dirFd)
{
    LOG_OLDEST_ARGS_S oldest{};
    oldest.iDirFd = dirFd;
    if (ListDirAt(dirFd, g_szLogPath, __LOG_GetLogOldestName, &oldest) != 0) {
        return DF_ERR;
    }
    if (oldest.uiFound == 0) {
        return DF_OK;
    }
    if (unlinkat(dirFd, oldest.szName, 0) != 0) {
        LOG_Debug("Failed to remove %s/%s! %s", g_szLogPath, oldest.szName, strerror(errno));
        return DF_ERR;
    }
    return DF_OK;
}

} // namespace

i32 __LOG_GetArchiveClock(DF_TIME_S *now)
{
    return DF_GetCurrentTime(now);
}

// The log module's own 10 ms steps of the monotonic clock: the same unit as the framework tick,
// without depending on the timer module (which logs through this one).
u32 __LOG_GetArchiveTick(void)
{
    u64 ms = 0;
    (void)DF_GetMonoTime(&ms);
    return static_cast<u32>(ms / kMsPerTick);
}

u32 __LOG_CalcArchiveTime(const DF_TIME_S *now)
{
    DF_TIME_S current{};
    if (now == nullptr) {
        if (g_stLogArchive.pfnGetTime(&current) != DF_OK) {
            LOG_Debug("Get time failed!");
            return 0;
        }
        now = &current;
    }
    u32 seconds = now->uiHour * 3600 + now->uiMin * 60 + now->uiSec;
    if (g_sLogCB.uiArchiveInterval != 0) {
        seconds %= g_sLogCB.uiArchiveInterval;
    }
    return seconds * 1000;
}

void __LOG_ArchiveBegin(void)
{
    ReadSizeWindowSetting();
    g_sLogCB.uiArchiveTime = __LOG_CalcArchiveTime(nullptr);
    g_stLogArchive.uiLastGetSizeTick = g_stLogArchive.pfnGetTick();
    const std::lock_guard<std::mutex> lock(s_usersMutex);
    g_tCloseFileFdFlag.store(0);
}

void __LOG_ArchiveFile(i32 *fd, const char *path)
{
    if (fd == nullptr || path == nullptr) {
        LOG_Debug("fd(0x%x) or old path(0x%x) is null", static_cast<u32>(reinterpret_cast<uintptr_t>(fd)),
                  static_cast<u32>(reinterpret_cast<uintptr_t>(path)));
        Terminate();
    }
    if (*fd < 0) {
        return;
    }
    const bool due = g_sLogCB.uiArchivePolicy == kPolicySize ? SizeTriggered(*fd) : TimeTriggered();
    if (!due) {
        return;
    }
    // No drain may open the live file while it is renamed, compressed or renamed back.
    const DrainLock drain;
    if (!WithdrawFd(*fd)) {
        LOG_Debug("Log file descriptor still in use after %u ms, try to archive later!",
                  g_stLogArchive.uiUsersWaitMs);
        return;
    }
    (void)close(*fd);
    *fd = -1;
    ArchiveClosedFile(path);
}

i32 _LOG_GetLogFileFd(void)
{
    const std::lock_guard<std::mutex> lock(s_usersMutex);
    g_tCloseFileFdFlag.fetch_add(1);
    return g_iLogFileFd.load();
}

void _LOG_PutLogFileFd(void)
{
    const std::lock_guard<std::mutex> lock(s_usersMutex);
    if (g_tCloseFileFdFlag.load() > 0 && g_tCloseFileFdFlag.fetch_sub(1) == 1) {
        s_usersGone.notify_all();
    }
}

bool __LOG_IsArchiveName(const char *name, const char *file)
{
    const size_t len = std::strlen(file);
    if (len == 0 || std::strncmp(name, file, len) != 0) {
        return false;
    }
    const char *stamp = name + len;
    for (size_t i = 0; i < LOG_ARCHIVE_STAMP_LEN; ++i) {
        const char c = stamp[i];
        const bool ok = kStampForm[i] == '0' ? (c >= '0' && c <= '9') : c == kStampForm[i];
        if (!ok) {
            return false;
        }
    }
    const char *rest = stamp + LOG_ARCHIVE_STAMP_LEN;
    return *rest == '\0' || std::strcmp(rest, ".gz") == 0;
}

i32 __LOG_ListDir(const char *dir, i32 (*visit)(const char *dir, const char *name, void *args), void *args)
{
    if (dir == nullptr || visit == nullptr || args == nullptr) {
        LOG_Debug("__LOG_ListDir parameter is invalid, pstPath= %p, callback = %p, pArgs = %p\n",
                  static_cast<const void *>(dir), reinterpret_cast<void *>(visit), args);
        return DF_ERR;
    }
    LvosFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        LOG_Debug("open directory failed, errno = %d\n", errno);
        return DF_ERR;
    }
    return ListDirAt(fd.get(), dir, visit, args);
}

i32 __LOG_GetLogFileCount(const char *dir, const char *name, void *args)
{
    (void)dir;
    auto *count = static_cast<LOG_FILE_COUNT_ARGS_S *>(args);
    if (IsDotEntry(name)) {
        return 0;
    }
    const bool live = std::strcmp(name, g_szLogFile) == 0;
    struct stat st {};
    if ((live || __LOG_IsArchiveName(name, g_szLogFile)) && IsRegularAt(count->iDirFd, name, &st)) {
        ++count->uiCount;
        count->uiLiveSeen |= live ? 1u : 0u;
    }
    return 0;
}

i32 __LOG_GetLogOldestName(const char *dir, const char *name, void *args)
{
    (void)dir;
    auto *oldest = static_cast<LOG_OLDEST_ARGS_S *>(args);
    if (IsDotEntry(name) || std::strcmp(name, g_szLogFile) == 0 || !__LOG_IsArchiveName(name, g_szLogFile)) {
        return 0;
    }
    struct stat st {};
    if (fstatat(oldest->iDirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        LOG_Debug("Get stat of '%s' failed, errno = %d\n", name, errno);
        return DF_ERR;
    }
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    const i64 mtime = static_cast<i64>(st.st_mtime);
    // Among equal times the earlier stamp in the name goes first.
    if (oldest->uiFound == 0 || mtime < oldest->lMtime ||
        (mtime == oldest->lMtime && std::strcmp(name, oldest->szName) < 0)) {
        oldest->uiFound = 1;
        oldest->lMtime = mtime;
        (void)std::snprintf(oldest->szName, sizeof(oldest->szName), "%s", name);
    }
    return 0;
}

void __LOG_RemoveOldLogFile(void)
{
    LvosFd dir(OpenLogDir());
    LOG_FILE_COUNT_ARGS_S count{};
    count.iDirFd = dir.get();
    if (dir.get() < 0 || ListDirAt(dir.get(), g_szLogPath, __LOG_GetLogFileCount, &count) != 0) {
        LOG_Debug("Get bbox file count failed.\n");
        return;
    }
    // The live file is one of the files kept even while it is away: LogTask recreates it at its
    // next pass.
    const u32 files = count.uiCount + (count.uiLiveSeen != 0 ? 0u : 1u);
    const u32 most = g_uiMaxLogFileNum;
    for (u32 extra = files > most ? files - most : 0; extra > 0; --extra) {
        if (RemoveOldestAt(dir.get()) != DF_OK) {
            return;
        }
    }
}

i32 __LOG_RemoveOldestLogFile(void)
{
    LvosFd dir(OpenLogDir());
    if (dir.get() < 0) {
        LOG_Debug("open directory failed, errno = %d\n", errno);
        return DF_ERR;
    }
    return RemoveOldestAt(dir.get());
}
