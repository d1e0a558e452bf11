// Draining the log ring into the log file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "boot/df_boot.h"
#include "log/df_log_private.h"

namespace {

struct RingSnapshot {
    char *read;
    char *write;
    char *head;
    char *tail;
};

// Copies all four pointers under the mutex so that the read and write positions come from the same
// moment; producers may move the write pointer right after.
RingSnapshot Snapshot()
{
    pthread_mutex_lock(&g_tLogMutex);
    RingSnapshot s{g_sLogCB.pcReadPtr, g_sLogCB.pcWritePtr, g_sLogCB.pcBuffHead, g_sLogCB.pcBuffTail};
    pthread_mutex_unlock(&g_tLogMutex);
    return s;
}

i32 OpenLogFile(const char *path)
{
    // Append mode puts every write at the end of the file; 0600 applies only when the file is
    // created.
    return open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

} // namespace

void __LOG_WriteLog(i32 fd)
{
    if (g_sLogCB.pcBuffHead == nullptr) {
        return;
    }
    RingSnapshot s = Snapshot();
    if (s.read == s.write) {
        return;
    }
    // Written outside the lock: producers never reach the unread region (room must be greater).
    ssize_t written;
    if (s.read < s.write) {
        written = write(fd, s.read, static_cast<size_t>(s.write - s.read));
    } else {
        // Unread data that wraps goes out in two pieces, from the read pointer to the tail and
        // from the head to the write pointer, in one writev.
        struct iovec parts[2];
        parts[0].iov_base = s.read;
        parts[0].iov_len = static_cast<size_t>(s.tail - s.read);
        parts[1].iov_base = s.head;
        parts[1].iov_len = static_cast<size_t>(s.write - s.head);
        written = writev(fd, parts, 2);
    }
    // On an error the read pointer stays put, so the same data is tried again at the next drain.
    if (written <= 0) {
        __atomic_fetch_add(&g_sLogCB.uiWriteErrCnt, 1u, __ATOMIC_RELAXED);
        return;
    }
    pthread_mutex_lock(&g_tLogMutex);
    // Moves to the write position seen in the snapshot, not the current one, so records added
    // during the write stay unread.
    g_sLogCB.pcReadPtr = s.write;
    pthread_mutex_unlock(&g_tLogMutex);
}

i32 _LOG_WriteToFile(void)
{
    // Nothing is drained when the process start flag equals DF_FLAG_DONE, in syslog mode (where
    // the ring keeps nothing), or before phase 1.
    if (BOOT_GetProcStartFlag() == DF_FLAG_DONE || g_sLogCB.uiSyslogFlag != 0 || g_sLogCB.pcBuffHead == nullptr) {
        return DF_OK;
    }
    char path[LOG_FULL_PATH_LEN];
    if (LOG_GetLogFilePath(path, sizeof(path)) != DF_OK) {
        LOG_Debug("Failed to get file path");
        return DF_ERR;
    }
    // The file is opened and closed on every drain, so a renamed or removed file is recreated at
    // the path on the next pass.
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

i32 _LOG_ModuleInitPhase2(void)
{
    // The log task and the "log" command join here with the task module.
    return DF_OK;
}

i32 _LOG_LogSoftdbg(u32 argc, char **argv)
{
    (void)argc;
    (void)argv;
    return DF_OK;
}
