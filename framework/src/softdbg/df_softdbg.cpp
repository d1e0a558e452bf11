/*
 * Runs the softdbg channel: a task that, when asked, opens a loopback UDP socket, runs the
 * commands clients send there and returns their log output. Requests arrive as SIGUSR1 with a
 * queued value: a non-negative port to open, or a negative value to close. The handler only writes
 * a record to a non-blocking pipe, and the task reads it there. While a channel is open,
 * __DBG_SoftdbgStart polls the socket and the pipe and admits only datagrams from the opener's uid
 * or root. For each command it sets g_iPrintToSocketFlag, so the debug echo hook _DBG_PrintMsg
 * sends output before the DONE reply; each outcome is published as an answer file.
 */
#include "softdbg/df_softdbg.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log/df_log_internal.h"
#include "softdbg/df_socket.h"
#include "task/df_task.h"
#include "taskid/df_taskid.h"
#include "softdbg/df_softdbg_testing.h"

// Channel state: 1 (kChannelClosed) or 0 (kChannelOpen), starting closed. The stop command, close
// requests and the self task write it; the serving loop reads it on every pass.
std::atomic<u32> g_uiSoftdbg{1};
i32 g_iPort = 0;
// The open channel's socket, or -1; _DBG_PrintMsg reads it each time a record is echoed.
std::atomic<i32> g_iSocketFd{-1};
// Filled by each receive with the sender of the last datagram; replies and echoed output go to
// this address.
struct sockaddr_in g_stClientAddr {};
// Set to 1 only while __DBG_ProcessMsg runs a command handler; only then does _DBG_PrintMsg send
// what it is given.
i32 g_iPrintToSocketFlag = 0;
u32 g_uiInitialized = 0;

namespace {

constexpr u32 kChannelClosed = 1;
constexpr u32 kChannelOpen = 0;
constexpr size_t kPathMax = 512;
constexpr const char kResultName[] = "softdbg";
constexpr const char kHelpUsage[] = "softdbg usage: \n\tstop :stop and close softdbg socket \n\texit :exit softdbg \n"
                                    "\thelp :print all help infomation";

// One byte for replies: the last received sequence TLV sets it, and each open resets it to 0.
constinit u8 g_ucSendSeqNum = 0;

// The request pipe: the signal handler writes each request (its value and the real uid of its
// sender, 8 bytes, so every write is atomic), the task reads them one at a time. Both ends are
// non-blocking: a handler never waits, and a full pipe (thousands of unread requests) drops the
// newest.
struct WakeRecord {
    i32 value;
    u32 uid;
};
static_assert(sizeof(WakeRecord) == 8);
// The pipe ends, -1 while closed; the signal handler loads the write end, so they are atomic.
std::atomic<int> s_iWakeRd{-1};
std::atomic<int> s_iWakeWr{-1};
// Set by _DBG_ModuleStop; while it is true, every request taken reads as QUIT.
std::atomic<bool> s_bQuit{false};

// Only the user who opened the channel, or root, may send it commands. Datagrams of others are
// dropped unanswered; one WARN record per period tells how many were.
constexpr u32 kRootUid = 0;
constexpr u64 kRefusalReportMs = 60000;
u32 s_uiOwnerUid = kRootUid;
u64 s_ulLastRefusalMs = 0;
// Makes the very first refusal report at once, whatever s_ulLastRefusalMs holds.
bool s_bRefusalReported = false;
u32 s_uiRefusedSinceReport = 0;
// Seconds without an admitted datagram after which an open channel closes itself; tests can lower
// it.
std::atomic<u32> s_uiIdleLimitSec{DBG_IDLE_LIMIT_SEC};
struct sigaction s_stOldAction {};
bool s_bHandlerInstalled = false;
char s_szResultPath[kPathMax] = {};

// Async-signal-safe: one write() and errno put back.
void __DBG_SignalHandler(int, siginfo_t *info, void *)
{
    const int savedErrno = errno;
    // A request of unknown origin is owned by nobody but root.
    const WakeRecord record{info != nullptr ? info->si_value.sival_int : -1,
                            info != nullptr ? static_cast<u32>(info->si_uid) : kRootUid};
    const int fd = s_iWakeWr.load(std::memory_order_relaxed);
    if (fd >= 0) {
        (void)!write(fd, &record, sizeof(record));
    }
    errno = savedErrno;
}

i32 __DBG_OpenWakePipe(void)
{
    // A second init or test preparation keeps the existing pipe, so records already queued in it
    // survive.
    if (s_iWakeRd.load() >= 0) {
        return DF_OK;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        DF_LOG(DF_LOG_ERROR, "pipe2() failed, errno = %d.", errno);
        return DF_ERR;
    }
    s_iWakeRd.store(fds[0]);
    s_iWakeWr.store(fds[1]);
    return DF_OK;
}

void __DBG_CloseWakePipe(void)
{
    // Each end is swapped to -1 before it is closed, so later loads by the handler see -1 rather
    // than the closed number.
    const int rd = s_iWakeRd.exchange(-1);
    const int wr = s_iWakeWr.exchange(-1);
    if (rd >= 0) {
        (void)close(rd);
    }
    if (wr >= 0) {
        (void)close(wr);
    }
}

i32 __DBG_InstallSignal(void)
{
    struct sigaction sa {};
    sa.sa_sigaction = __DBG_SignalHandler;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    (void)sigemptyset(&sa.sa_mask);
    // The previous action is saved in s_stOldAction for _DBG_ResetForTest to restore.
    if (sigaction(SIGUSR1, &sa, &s_stOldAction) != 0) {
        DF_LOG(DF_LOG_ERROR, "Register signal %d failed.", SIGUSR1);
        DF_LOG(DF_LOG_ERROR, "Register signal failed.");
        return DF_ERR;
    }
    s_bHandlerInstalled = true;
    return DF_OK;
}

// Publishes text (with its NUL) as the answer file: written to a fresh file of our own, created
// exclusively with mode 0600, then renamed into place. A planted symbolic link or a file of
// someone else is never opened, and the reader never sees half an answer. Failures lose the
// answer silently; the invoking side reports that it got none.
void __DBG_WriteResult(const char *text)
{
    // The path set by _DBG_PrepareForTest, when there is one, replaces the fixed answer file.
    const char *path = s_szResultPath[0] != '\0' ? s_szResultPath : DBG_ANSWER_FILE;
    char temp[kPathMax + 8];
    const int n = std::snprintf(temp, sizeof(temp), "%s.XXXXXX", path);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(temp)) {
        return;
    }
    const int fd = mkostemp(temp, O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const size_t len = std::strlen(text) + 1;
    size_t done = 0;
    // A short write resumes where it stopped, and EINTR retries. Any other failure or a zero-byte
    // write ends the loop with done short, and the temporary file is removed.
    while (done < len) {
        const ssize_t w = write(fd, text + done, len - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            break;
        }
        done += static_cast<size_t>(w);
    }
    // The result of close is checked too, since a write error may show only there. On success,
    // rename replaces any older answer in one step.
    const bool ok = close(fd) == 0 && done == len;
    if (!ok || rename(temp, path) != 0) {
        (void)unlink(temp);
    }
}

enum class Request { NONE, OPEN, CLOSE, QUIT };

// Takes one queued request, if any; an open request also gives the uid of its sender.
Request __DBG_TakeRequest(i32 *port, u32 *uid)
{
    WakeRecord record{};
    const int fd = s_iWakeRd.load(std::memory_order_relaxed);
    ssize_t got;
    do {
        // Each pass reads exactly one 8-byte record. Each record went in with one write of at most
        // the size of PIPE_BUF, so it is never split. An empty pipe gives EAGAIN, which reads as
        // NONE.
        got = read(fd, &record, sizeof(record));
    } while (got < 0 && errno == EINTR);
    // Checked after the read so that the marker from _DBG_ModuleStop is taken off the pipe; quit
    // then wins over whatever the record holds.
    if (s_bQuit.load()) {
        return Request::QUIT;
    }
    if (got != static_cast<ssize_t>(sizeof(record))) {
        return Request::NONE;
    }
    // Any negative value is a close request. Port 0 is passed on as an open, which
    // _SCK_CreateServerSocket then refuses.
    if (record.value < 0) {
        return Request::CLOSE;
    }
    *port = record.value;
    *uid = record.uid;
    return Request::OPEN;
}

u64 __DBG_NowMs(void)
{
    u64 ms = 0;
    (void)DF_GetMonoTime(&ms);
    return ms;
}

// Whether the sender of the datagram waiting on fd may use the channel. A refused datagram is
// taken off the socket unread: it gets no answer and costs no decoding.
bool __DBG_AdmitSender(i32 fd)
{
    sockaddr_in peer{};
    socklen_t peerLen = sizeof(peer);
    char probe = 0;
    // MSG_PEEK reads one byte and the sender's address and leaves the datagram queued for
    // _SCK_RecieveMsg.
    if (recvfrom(fd, &probe, sizeof(probe), MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&peer),
                 &peerLen) < 0) {
        // Gone since the wake-up (a datagram dropped on its checksum): nothing to receive. Any
        // other error is for the receive that follows to report.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    sockaddr_in local{};
    socklen_t localLen = sizeof(local);
    u32 uid = 0;
    // The owner is looked up from our bound address and the peer's. If getsockname or the lookup
    // fails, the sender is unknown and is refused.
    const bool known = getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) == 0 &&
                       _SCK_GetUdpSenderUid(&local, &peer, &uid) == DF_OK;
    if (known && (uid == kRootUid || uid == s_uiOwnerUid)) {
        return true;
    }
    (void)recv(fd, &probe, sizeof(probe), MSG_DONTWAIT);
    ++s_uiRefusedSinceReport;
    const u64 now = __DBG_NowMs();
    // After the first report, refusals are only counted until kRefusalReportMs has passed.
    // Example: a refusal at 0 s is reported and the count reset; those at 10 s and 20 s are
    // counted; one at 61 s (61000 ≥ 60000) reports 3.
    if (s_bRefusalReported && now - s_ulLastRefusalMs < kRefusalReportMs) {
        return false;
    }
    char from[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &peer.sin_addr, from, sizeof(from));
    if (known) {
        DF_LOG(DF_LOG_WARN,
               "Softdbg refused %u datagram(s), the last from %s:%u of uid %u: the channel belongs to uid %u.",
               s_uiRefusedSinceReport, from, static_cast<u32>(ntohs(peer.sin_port)), uid, s_uiOwnerUid);
    } else {
        DF_LOG(DF_LOG_WARN,
               "Softdbg refused %u datagram(s), the last from %s:%u whose owner is unknown: the channel belongs "
               "to uid %u.",
               s_uiRefusedSinceReport, from, static_cast<u32>(ntohs(peer.sin_port)), s_uiOwnerUid);
    }
    s_bRefusalReported = true;
    s_ulLastRefusalMs = now;
    s_uiRefusedSinceReport = 0;
    return false;
}

i32 __DBG_ProcessMsg(SCK_MSG_S *msg)
{
    const i32 fd = g_iSocketFd.load(std::memory_order_relaxed);
    if (msg->uiMsgType == SCK_MSG_PROBE) {
        // A probe gets only PROBE_ACK: no command runs, and the print flag stays 0.
        const i32 ret = _SCK_SendMsg(SCK_MSG_PROBE_ACK, fd, nullptr, 0, &g_stClientAddr);
        if (ret != DF_OK) {
            DF_LOG(DF_LOG_WARN, "_SCK_SendMsg is failed, iRet = %d, errno = %d", ret, errno);
        }
        return ret;
    }
    // One spare entry keeps the vector null-terminated, as option parsers expect.
    char *argv[DBG_ARGV_MAX + 1] = {};
    // Splits acData in place; ulMsgSize bounds the scan, and the NUL the decoder left ends it.
    const u32 argc = __DBG_OptOpen(msg->acData, msg->ulMsgSize, argv);
    g_iPrintToSocketFlag = 1;
    const DBG_CMD_ENTRY_S *entry = argc != 0 ? _DBG_FindCmd(argv[0]) : nullptr;
    if (entry != nullptr) {
        (void)entry->pfnHandler(argc, argv);
    } else {
        DF_LOG(DF_LOG_WARN, "Command ERROR\ncan not find command \"%s\"", argc != 0 ? argv[0] : "");
    }
    g_iPrintToSocketFlag = 0;
    // DONE is sent whether or not a handler was found and whatever it returned.
    const i32 ret = _SCK_SendMsg(SCK_MSG_DONE, fd, nullptr, 0, &g_stClientAddr);
    if (ret != DF_OK) {
        DF_LOG(DF_LOG_WARN, "_SCK_SendMsg is failed, iRet = %d, errno = %d", ret, errno);
    }
    return ret;
}

// Serves an open channel until a close request, "stop", the idle time-out or a test's stop.
i32 __DBG_SoftdbgStart(i32 port, bool *quit)
{
    _DBG_SetSendSeqNum(0);
    const i32 fd = _SCK_CreateServerSocket(static_cast<u32>(port));
    if (fd < 0) {
        DF_LOG(DF_LOG_WARN, "_SCK_CreateServerSocket is failed, iSocketFd = %d, errno = %d", fd, errno);
        g_iSocketFd.store(-1);
        __DBG_WriteResult(DBG_RESULT_SOCKET_ERR);
        return DF_ERR;
    }
    g_iSocketFd.store(fd);
    // START_OK is published only once the socket is bound.
    __DBG_WriteResult(DBG_RESULT_START_OK);

    u64 lastActivity = __DBG_NowMs();
    while (g_uiSoftdbg.load() == kChannelOpen && !*quit) {
        const u64 limitMs = u64{s_uiIdleLimitSec.load()} * 1000;
        const u64 idleMs = __DBG_NowMs() - lastActivity;
        if (idleMs > limitMs) {
            break;
        }
        // Waits until just past the limit, so the next pass finds the idle time beyond it and
        // leaves. Example: limit 300 s and idle 120000 ms give a wait of 180001 ms.
        const u64 waitMs = limitMs - idleMs + 1;
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {s_iWakeRd.load(std::memory_order_relaxed), POLLIN, 0}};
        const int ready = poll(fds, 2, waitMs > INT_MAX ? INT_MAX : static_cast<int>(waitMs));
        // A time-out (0) or an interrupted poll (-1) goes back to the idle check.
        if (ready <= 0) {
            continue;
        }
        // The pipe is served first; a datagram waiting at the same time stays queued for the next
        // pass.
        if ((fds[1].revents & POLLIN) != 0) {
            i32 ignored = 0;
            u32 ignoredUid = 0;
            switch (__DBG_TakeRequest(&ignored, &ignoredUid)) {
            case Request::OPEN:
                // A second open while one is open fails with START_ERR; the port and the owner
                // stay as they were.
                __DBG_WriteResult(DBG_RESULT_START_ERR);
                break;
            case Request::CLOSE:
                g_uiSoftdbg.store(kChannelClosed);
                break;
            case Request::QUIT:
                *quit = true;
                break;
            case Request::NONE:
                break;
            }
            continue;
        }
        // POLLERR is let through, so the receive below reports the socket's error.
        if ((fds[0].revents & (POLLIN | POLLERR)) == 0) {
            continue;
        }
        if (!__DBG_AdmitSender(fd)) {
            continue; // no activity either: strangers cannot keep the channel open
        }
        SCK_MSG_S msg{};
        msg.ulBufSize = SCK_MSG_MAX_LEN;
        i32 ret = _SCK_RecieveMsg(fd, &msg, &g_stClientAddr);
        if (ret != DF_OK) {
            DF_LOG(DF_LOG_WARN, "_SCK_RecieveMsg is failed, iRetValue = %d, errno = %d", ret, errno);
        } else {
            ret = __DBG_ProcessMsg(&msg);
            if (ret != DF_OK) {
                DF_LOG(DF_LOG_WARN, "__DBG_ProcessMsg is failed, iRetValue = %d!", ret);
            }
        }
        // Every admitted datagram counts as activity, even one that failed to decode or to run.
        lastActivity = __DBG_NowMs();
    }
    (void)_SCK_CloseSocket(fd);
    g_iSocketFd.store(-1);
    // STOP_OK is written only after a close request or the stop command. An idle time-out leaves
    // g_uiSoftdbg open and a quit is excluded, so neither writes an answer here.
    if (g_uiSoftdbg.load() != kChannelOpen && !*quit) {
        __DBG_WriteResult(DBG_RESULT_STOP_OK);
    }
    return DF_OK;
}

} // namespace

u8 _DBG_GetSendSeqNum(void)
{
    return g_ucSendSeqNum;
}

void _DBG_SetSendSeqNum(u32 value)
{
    // Only the low 8 bits are kept: 0x1FF becomes 0xFF.
    g_ucSendSeqNum = static_cast<u8>(value & 0xFFu);
}

i32 _DBG_PrintMsg(const char *record, u32 offset, u32 length)
{
    if (record == nullptr || length == 0) {
        return DF_ERR;
    }
    // Outside a command the hook sends nothing and reports success.
    if (g_iPrintToSocketFlag != 1) {
        return DF_OK;
    }
    return _SCK_SendMsg(SCK_MSG_OUTPUT, g_iSocketFd.load(std::memory_order_relaxed), record + offset, length,
                        &g_stClientAddr);
}

void _DBG_PrintMsg(const char *msg, u32 len)
{
    (void)_DBG_PrintMsg(msg, 0, len);
}

u32 __DBG_OptOpen(char *text, u64 len, char *argv[DBG_ARGV_MAX])
{
    if (text == nullptr || argv == nullptr) {
        return 0;
    }
    // The text ends at its first NUL (a client may send the terminator); trailing blanks never
    // start a word.
    u64 scan = strnlen(text, len);
    // Example: "ls  " becomes "ls" with scan 2.
    while (scan > 0 && text[scan - 1] == ' ') {
        text[--scan] = '\0';
    }
    bool inWord = false;
    bool inQuote = false;
    u32 argc = 0;
    // A quote toggles quoting and becomes a NUL, ending the word before it; inside quotes, blanks
    // stay part of the word. So set "a b" c gives three words, the second being a b. Once
    // DBG_ARGV_MAX words are found the loop stops, and the last word runs on to the end of the
    // text.
    for (u64 i = 0; i < scan && argc < DBG_ARGV_MAX; ++i) {
        const char c = text[i];
        if (c == '"') {
            inQuote = !inQuote;
            text[i] = '\0';
            inWord = false;
        } else if ((c == ' ' || c == '\n') && !inQuote) {
            text[i] = '\0';
            inWord = false;
        } else if (!inWord) {
            argv[argc++] = &text[i];
            inWord = true;
        }
    }
    // No null is stored after the last word; it comes from the caller's zeroed spare entry.
    return argc;
}

i32 _DBG_StopSoftdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc == 0) {
        DF_LOG(DF_LOG_WARN, "_DBG_StopSoftdbg parameter is invalid, argc = %u, argv = %p!", argc,
               static_cast<void *>(argv));
        return DF_ERR;
    }
    if (argc > 1) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nexit parameter is too more.");
        return DF_ERR;
    }
    DF_LOG(DF_LOG_DEBUG, "Stop softdbg successful.");
    // Only the flag changes: the serving loop ends on its next check, after this command's DONE
    // has been sent.
    g_uiSoftdbg.store(kChannelClosed);
    return DF_OK;
}

i32 _DBG_HelpSoftdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc == 0) {
        DF_LOG(DF_LOG_WARN, "__DBG_HelpSoftdbg parameter is invalid, argc = %u, argv = %p!", argc,
               static_cast<void *>(argv));
        return DF_ERR;
    }
    if (argc > 1) {
        DF_LOG(DF_LOG_WARN, "Command ERROR\nhelp parameter is too more.");
        return DF_ERR;
    }
    for (u32 i = 0; i < g_uiSoftdbgCmdCount; ++i) {
        const DBG_CMD_ENTRY_S &entry = g_astSoftdbgCmdTable[i];
        // Entries of the softdbg task itself (stop and help) are skipped, so help never runs
        // itself.
        if (entry.uiTid == DF_TID_SOFTDBG) {
            continue;
        }
        // Handlers may rewrite their words; they get copies, never the table's name.
        char name[DBG_CMD_NAME_LEN];
        char helpOpt[] = "-h";
        std::memcpy(name, entry.szName, sizeof(name));
        char *words[] = {name, helpOpt, nullptr};
        (void)entry.pfnHandler(2, words);
    }
    DF_LOG(DF_LOG_INFO, "%s", kHelpUsage);
    return DF_OK;
}

i32 __DBG_SoftdbgSelfTask(void *)
{
    bool quit = false;
    while (!quit) {
        struct pollfd wake = {s_iWakeRd.load(std::memory_order_relaxed), POLLIN, 0};
        // Blocks with no time-out until a request or the stop marker arrives; a failed poll is
        // simply retried.
        if (poll(&wake, 1, -1) <= 0) {
            continue;
        }
        i32 port = 0;
        u32 uid = kRootUid;
        switch (__DBG_TakeRequest(&port, &uid)) {
        case Request::OPEN:
            // The opener's uid is the owner that __DBG_AdmitSender checks until the next open.
            g_iPort = port;
            s_uiOwnerUid = uid;
            g_uiSoftdbg.store(kChannelOpen);
            if (__DBG_SoftdbgStart(port, &quit) != DF_OK) {
                DF_LOG(DF_LOG_WARN, "Softdbg start failed.");
            }
            // Set closed however the serving ended, so the next open starts from a closed state.
            g_uiSoftdbg.store(kChannelClosed);
            break;
        case Request::CLOSE:
            // A close with no open channel answers STOP_ERR.
            __DBG_WriteResult(DBG_RESULT_STOP_ERR);
            break;
        case Request::QUIT:
            quit = true;
            break;
        case Request::NONE:
            break;
        }
    }
    return DF_OK;
}

namespace {

i32 __DBG_RegisterOwnCommands(void)
{
    // Already present when a test prepares the module a second time; that is fine.
    (void)DF_RegDbgCallBack(DF_TID_SOFTDBG, "stop", _DBG_StopSoftdbg);
    (void)DF_RegDbgCallBack(DF_TID_SOFTDBG, "help", _DBG_HelpSoftdbg);
    return DF_OK;
}

} // namespace

i32 _DBG_MoudleInit(void)
{
    // The flag is set only at the end of a successful call; a call that fails leaves it 0.
    if (g_uiInitialized != 0) {
        DF_LOG(DF_LOG_WARN, "Soft Dbg module can not be reinitialized.");
        return DF_ERR;
    }
    // The pipe and the handler are set up before the task starts, because the task's first poll
    // needs the read end.
    if (__DBG_OpenWakePipe() != DF_OK || __DBG_InstallSignal() != DF_OK) {
        return DF_ERR;
    }
    _LOG_SetDebugEcho(_DBG_PrintMsg);
    const i32 tid = DF_CreateSelfTask("SoftdbgTask", DF_TID_SOFTDBG, TSK_POLICY_NORMAL, 0, DBG_TASK_STACK_SIZE,
                                      nullptr, 0, nullptr, 0, __DBG_SoftdbgSelfTask, nullptr, 0);
    if (tid != static_cast<i32>(DF_TID_SOFTDBG)) {
        DF_LOG(DF_LOG_ERROR, "Failed to create softdbg task.");
        return DF_ERR;
    }
    (void)__DBG_RegisterOwnCommands();
    g_uiInitialized = 1;
    return DF_OK;
}

i32 _DBG_PrepareForTest(const char *resultDir)
{
    if (resultDir == nullptr) {
        return DF_ERR;
    }
    // Answers go to resultDir/softdbg. A path too long for the buffer is cleared, so answers go
    // back to the default file, and the call fails.
    const int n = std::snprintf(s_szResultPath, sizeof(s_szResultPath), "%s/%s", resultDir, kResultName);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(s_szResultPath)) {
        s_szResultPath[0] = '\0';
        return DF_ERR;
    }
    // Clears a quit left by an earlier stop, so a new task can serve.
    s_bQuit.store(false);
    if (__DBG_OpenWakePipe() != DF_OK || __DBG_InstallSignal() != DF_OK) {
        return DF_ERR;
    }
    _LOG_SetDebugEcho(_DBG_PrintMsg);
    return __DBG_RegisterOwnCommands();
}

void _DBG_ModuleStop(void)
{
    // Quit is stored before the marker is written, so the reader sees it once the marker is read.
    // The marker's negative value is never used as a close, because __DBG_TakeRequest returns QUIT
    // first.
    s_bQuit.store(true);
    const WakeRecord marker{INT_MIN, kRootUid};
    const int fd = s_iWakeWr.load();
    if (fd >= 0) {
        (void)!write(fd, &marker, sizeof(marker));
    }
}

void _DBG_StopTaskForTest(void)
{
    _DBG_ModuleStop();
}

void _DBG_ResetForTest(void)
{
    if (s_bHandlerInstalled) {
        (void)sigaction(SIGUSR1, &s_stOldAction, nullptr);
        s_bHandlerInstalled = false;
    }
    _LOG_SetDebugEcho(nullptr);
    // The echo hook is removed before the pipe closes. Every state variable then goes back to its
    // starting value, so a later init passes its reinitialisation check.
    __DBG_CloseWakePipe();
    s_bQuit.store(false);
    s_uiOwnerUid = kRootUid;
    s_ulLastRefusalMs = 0;
    s_bRefusalReported = false;
    s_uiRefusedSinceReport = 0;
    s_uiIdleLimitSec.store(DBG_IDLE_LIMIT_SEC);
    s_szResultPath[0] = '\0';
    g_uiSoftdbg.store(kChannelClosed);
    g_iPort = 0;
    g_iSocketFd.store(-1);
    g_stClientAddr = {};
    g_iPrintToSocketFlag = 0;
    g_ucSendSeqNum = 0;
    g_uiInitialized = 0;
}

void _DBG_SetIdleLimitForTest(u32 seconds)
{
    s_uiIdleLimitSec.store(seconds);
}
