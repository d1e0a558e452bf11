#include "system/df_system.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bounded_str.h"
#include "log/df_log.h"
#include "timer/df_timer.h"
#include "system/df_system_testing.h"

namespace {

constexpr u32 kTicksPerSecond = 1000 / TM_MS_PER_TICK;
constexpr u32 kPollMs = 10;
constexpr u32 kStatReadMax = 1023;

int (*s_pfnGetRlimit)(int resource, rlimit *lim) = nullptr;

int ReadFileLimit(rlimit *lim)
{
    return s_pfnGetRlimit != nullptr ? s_pfnGetRlimit(RLIMIT_NOFILE, lim) : getrlimit(RLIMIT_NOFILE, lim);
}

// Every descriptor from 3 up to, not including, the hard limit. close_range does it in one call;
// the loop is for kernels without it.
void CloseInherited(rlim_t hardLimit)
{
    if (hardLimit <= 3) {
        return;
    }
    const unsigned int last = (hardLimit - 1 > UINT_MAX) ? UINT_MAX : static_cast<unsigned int>(hardLimit - 1);
    if (close_range(3, last, 0) == 0) {
        return;
    }
    const rlim_t end = hardLimit > static_cast<rlim_t>(INT_MAX) ? static_cast<rlim_t>(INT_MAX) : hardLimit;
    for (rlim_t fd = 3; fd < end; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

// Runs in the vfork child, which borrows the caller's memory and stack until it execs: it only
// touches its own signal state, its group and its descriptors, and it never returns. It writes
// no record: the log's mutex and the system log belong to the caller's memory, and a child that
// took them could leave them taken for the caller. What could fail here (reading the descriptor
// limit) is done by the caller before the fork.
//
// Every signal goes back to its default action, not only those the caller handles: dispositions
// set to "ignore" survive exec, and a tool that inherits an ignored SIGPIPE (the daemon ignores
// it) or SIGINT would behave differently from the same tool run by hand. The mask is emptied for
// the same reason.
[[noreturn]] __attribute__((noinline)) void RunChild(const char *command, rlim_t fileLimit)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            (void)sigaction(sig, &dfl, nullptr); // the C library's reserved signals refuse; fine
        }
    }
    sigset_t none;
    (void)sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);

    (void)setpgid(0, 0);

    CloseInherited(fileLimit);

    (void)execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
    _exit(static_cast<int>(DF_SYSTEM_NOT_RUN));
}

u32 ExitCode(int status)
{
    if (WIFSIGNALED(status)) {
        return DF_SYSTEM_SIGNALED;
    }
    return static_cast<u32>(WEXITSTATUS(status));
}

// Blocking reap; an interrupted wait is not an answer.
void ReapBlocking(pid_t childPid)
{
    int status = 0;
    while (wait4(childPid, &status, 0, nullptr) < 0 && errno == EINTR) {
    }
}

} // namespace

char __DF_ProcStatState(const char *statLine)
{
    const char *open = strchr(statLine, '(');
    if (open == nullptr) {
        return '(';
    }
    // The command name may itself hold ")", so the name ends at the last one.
    const char *close = strrchr(open, ')');
    if (close == nullptr) {
        return ')';
    }
    if (close[1] == '\0') {
        return '\0';
    }
    return close[2];
}

u32 __DF_KillChildPid(pid_t childPid)
{
    (void)killpg(childPid, SIGKILL);

    int status = 0;
    if (wait4(childPid, &status, WNOHANG, nullptr) == childPid) {
        return 0;
    }

    char path[64];
    const int n = snprintf_s(path, sizeof(path), sizeof(path) - 1, "/proc/%d/stat", static_cast<int>(childPid));
    if (n < 0) {
        DF_LOG(DF_LOG_ERROR, "call snprintf_s failed, iRet = %d, errno = %d.", n, errno);
        return DF_SYSTEM_FAILED;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            const pid_t got = wait4(childPid, &status, WNOHANG, nullptr);
            if (got == childPid) {
                return 0;
            }
            DF_LOG(DF_LOG_ERROR, "call wait4 failed, iRet = %d, errno = %d.", static_cast<int>(got), errno);
            return DF_SYSTEM_FAILED;
        }
        DF_LOG(DF_LOG_ERROR, "call open failed, iRet = %d, errno = %d.", fd, errno);
        return DF_SYSTEM_FAILED;
    }
    char stat[kStatReadMax + 1];
    const ssize_t got = read(fd, stat, kStatReadMax);
    const int readErrno = errno;
    (void)close(fd);
    if (got <= 0) {
        DF_LOG(DF_LOG_ERROR, "call read failed, iRet = %d, errno = %d.", static_cast<int>(got), readErrno);
        return DF_SYSTEM_FAILED;
    }
    stat[got] = '\0';

    const char state = __DF_ProcStatState(stat);
    if (state == '(') {
        DF_LOG(DF_LOG_ERROR, "strchr can not get (.");
        return DF_SYSTEM_FAILED;
    }
    if (state == ')') {
        DF_LOG(DF_LOG_ERROR, "strrchr can not get ).");
        return DF_SYSTEM_FAILED;
    }
    if (state == 'D') {
        DF_LOG(DF_LOG_NOTICE, "child process in uninterruptible status, please check it");
        return DF_SYSTEM_UNREAPABLE;
    }
    ReapBlocking(childPid);
    return 0;
}

u32 _DF_WaitChildPid(pid_t childPid, u32 timeout)
{
    const u64 limit = static_cast<u64>(timeout) * kTicksPerSecond;
    const u32 start = DF_GetTick();
    for (;;) {
        int status = 0;
        const pid_t stopPid = wait4(childPid, &status, WNOHANG, nullptr);
        if (stopPid == childPid) {
            return ExitCode(status);
        }
        if (stopPid < 0 && errno != EINTR) {
            const int err = errno;
            (void)killpg(childPid, SIGKILL);
            ReapBlocking(childPid);
            DF_LOG(DF_LOG_WARN, "wait4 failed, tStopPid = %d, errno = %u.", static_cast<int>(stopPid),
                   static_cast<u32>(err));
            return DF_SYSTEM_FAILED;
        }
        const u32 elapsed = DF_GetTick() - start; // ticks wrap: unsigned difference
        if (timeout != 0 && elapsed >= limit) {
            const u32 ret = __DF_KillChildPid(childPid);
            if (ret != 0) {
                DF_LOG(DF_LOG_ERROR, "kill child process failed, iRet=%d, ChildPid=%d", static_cast<int>(ret),
                       static_cast<int>(childPid));
                return ret;
            }
            DF_LOG(DF_LOG_WARN, "waitchildtimeout: settime=%us, usedtime=%us", timeout, elapsed / kTicksPerSecond);
            return DF_SYSTEM_TIMEOUT;
        }
        (void)TM_Delay(kPollMs);
    }
}

void _DF_SetGetRlimitForTest(int (*getLimit)(int resource, rlimit *lim))
{
    s_pfnGetRlimit = getLimit;
}

u32 DF_SafeSystem(const char *command, u32 timeout)
{
    if (command == nullptr) {
        DF_LOG(DF_LOG_WARN, "DF_SafeSystem parameter is invalid, pcCmd = %p, uiTimeout = %u.",
               static_cast<const void *>(command), timeout);
        return DF_SYSTEM_FAILED;
    }

    rlimit lim{};
    const int limRet = ReadFileLimit(&lim);
    if (limRet != 0) {
        DF_LOG(DF_LOG_WARN, "getrlimit failed, iRet = %d, errno = %u!", limRet, static_cast<u32>(errno));
        return DF_SYSTEM_FAILED;
    }

    // No handler of the caller may run in the child while it still shares the caller's memory:
    // signals stay blocked across vfork, and the child unblocks them only after resetting them.
    sigset_t all;
    sigset_t previous;
    (void)sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &previous);

    const pid_t childPid = vfork();
    if (childPid == 0) {
        RunChild(command, lim.rlim_max);
    }
    const int forkErrno = errno;
    if (childPid > 0) {
        // The child makes itself the leader first; this covers runtimes where vfork does not
        // suspend the caller, so that a kill of the group can never miss a child not yet moved.
        (void)setpgid(childPid, childPid);
    }
    (void)pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (childPid < 0) {
        DF_LOG(DF_LOG_WARN, "vfork failed, tChildPid = %d, errno = %u!", static_cast<int>(childPid),
               static_cast<u32>(forkErrno));
        return DF_SYSTEM_FAILED;
    }
    return _DF_WaitChildPid(childPid, timeout);
}
