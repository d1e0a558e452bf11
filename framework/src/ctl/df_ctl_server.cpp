/*
 * Runs a loopback UDP control server: a dedicated task polls the socket, admits only datagrams
 * whose sending socket belongs to root or to the server's own effective uid, checks their framing,
 * splits each request into NUL-separated words and passes it to a registered command handler. Each
 * request takes one of CTL_CB_NUM control blocks and a 64-bit session id that packs a generation,
 * the block index and the start tick. Handlers reply through __CTL_Print and __CTL_Ret, which look
 * up the session under one mutex to find the client address; __CTL_Ret ends the session, and a
 * sweep once per tick frees blocks whose time has run out. _CTL_MoudleInit must run first: it
 * creates the lock, reads the port option, binds the socket, seeds the generations, installs the
 * output operations and starts the task.
 */
#include "ctl/df_ctl_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/df_config.h"
#include "ctlcmd/df_ctlcmd.h"
#include "ctlcmd/df_ctlcmd_private.h"
#include "lock/df_lock.h"
#include "log/df_log.h"
#include "rate_limiter.h"
#include "softdbg/df_socket.h"
#include "task/df_task.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"

namespace {

// Block states; only these two values are ever stored in uiStatus, and a zeroed block is idle.
constexpr u32 kCBIdle = 0;
constexpr u32 kCBBusy = 2;
// The low 7 bits of a session's upper word hold the block index; the remaining 25 bits hold the
// generation, so kGenMask is 0x1FFFFFF.
constexpr u32 kIndexBits = 7;
constexpr u32 kIndexMask = (1u << kIndexBits) - 1;
constexpr u32 kGenMask = 0xFFFFFFFFu >> kIndexBits;
static_assert(CTL_CB_NUM == kIndexMask + 1, "the block index fills its bits");
constexpr const char kLoopback[] = "127.0.0.1";
constexpr i32 kPortMax = 65535;
constexpr int kPollMs = 1000;
// Uid 0 is always admitted by __CTL_AdmitSender, as is the server's own effective uid.
constexpr u32 kRootUid = 0;
// One refusal record per minute at most; the ones held back are counted in the next.
constexpr u32 kRefusalTokens = 60;

// Call-site positions of the checked lock.
enum : u32 { POS_ALLOC = 0, POS_SET = 1, POS_CHECK = 2, POS_SWEEP = 3, POS_FREE = 4 };

// One block per request in progress. uiTimeOut is in ticks, with 0 meaning no per-session limit;
// uiBeginTick is the tick at allocation and also forms the low 32 bits of ulSessionID.
struct CTL_CLIENT_CB_S {
    u32 uiStatus;
    u32 uiTimeOut;
    u32 uiBeginTick;
    struct sockaddr_in stClientAddr;
    u32 uiGen;          // generation of the current (or last) session
    u64 ulSessionID;    // the current session's id while busy
};

// The module's state; private to it (the debug channel has globals of the same design names).
u32 g_stCBMutexLock = DF_INVALID_U32;
// Keeps the mutex from being created twice when _CTL_MoudleInit fails after creating it and is
// then called again.
bool g_bLockMade = false;
CTL_CLIENT_CB_S g_ClientCB[CTL_CB_NUM];
// One byte more than the largest request, so a larger one shows as truncated; and one byte after
// that which stays NUL, so no word can run past the area.
alignas(8) u8 g_MsgRecvBuff[CTL_MSG_MAX_LEN + 2];
// The words of the request being processed (server task only); a request holds at most this many.
char *g_apcArgv[CTL_REQ_WORDS_MAX + 1];
// Stays -1 when no port option is set; the server then opens no socket.
i32 g_iPort = -1;
// Read with a relaxed load on every send; stored by _CTL_MoudleInit.
std::atomic<i32> g_iSocketFd{-1};
u32 g_uiInitialized = 0;
// Set to the process's effective uid by _CTL_MoudleInit before the task starts.
u32 g_uiOwnUid = kRootUid;
constinit RateLimiter g_stRefusalLog{kRefusalTokens, kRefusalTokens};

u32 SessionIndex(u64 session)
{
    // Example: session 0x0000028300000100 has upper word 0x283, so the index is 0x283 & 0x7F = 3
    // and SessionGen gives 0x283 >> 7 = 5.
    return static_cast<u32>(session >> 32) & kIndexMask;
}

u32 SessionGen(u64 session)
{
    return static_cast<u32>(session >> (32 + kIndexBits));
}

u64 MakeSession(u32 gen, u32 index, u32 tick)
{
    // Inverse of the two functions above: gen 5, index 3 and tick 0x100 give 0x0000028300000100;
    // gen must fit in 25 bits, which the masking in __CTL_AllocClientCB ensures.
    return (static_cast<u64>((gen << kIndexBits) | index) << 32) | tick;
}

bool Expired(const CTL_CLIENT_CB_S &cb, u32 now)
{
    // Unsigned subtraction keeps the elapsed count right across a tick wrap: begin 0xFFFFFFF0 and
    // now 0x10 give 0x20. A time-out of 0 never expires here; __CTL_ProcTimeOut applies the
    // ceiling instead.
    return cb.uiTimeOut != 0 && now - cb.uiBeginTick > cb.uiTimeOut;
}

u64 NowSec(void)
{
    // Seconds of monotonic time, used as the clock of the refusal-log limiter.
    u64 ms = 0;
    (void)DF_GetMonoTime(&ms);
    return ms / 1000;
}

// ---- sending ----

i32 _CTL_ServerSendMsg(const u8 *msg, size_t len, const struct sockaddr_in *dest)
{
    // Never blocks: a reply the socket cannot take now is lost, the server goes on.
    const ssize_t sent = sendto(g_iSocketFd.load(std::memory_order_relaxed), msg, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const struct sockaddr *>(dest), sizeof(*dest));
    if (sent < 0) {
        DF_LOG(DF_LOG_ERROR, "ctlserverERR send failed: realLen=%zd, errno=%d", sent, errno);
        return DF_ERR;
    }
    // A datagram sent only in part is reported as an error, just like a failed send.
    if (static_cast<size_t>(sent) != len) {
        DF_LOG(DF_LOG_ERROR, "ctlserverERR send bug: realLen=%zd, wantLen=%zu", sent, len);
        return DF_ERR;
    }
    return DF_OK;
}

// Formats one text reply and sends it; the buffer is the caller's own, so no lock is needed.
__attribute__((format(printf, 3, 0))) i32 __CTL_PrintOut(u32 type, const struct sockaddr_in *dest,
                                                         const char *format, va_list args)
{
    // The type is checked twice: first against the protocol's range, then against the two text
    // types this path may send.
    if (type > CTL_MSG_TYPE_MAX) {
        DF_LOG(DF_LOG_ERROR, "uiType(%u) is invaild.", type);
        return DF_ERR;
    }
    if (type != CTL_MSG_PRINT && type != CTL_MSG_ERR) {
        DF_LOG(DF_LOG_ERROR, "msg type(%u) is invaild.", type);
        return DF_ERR;
    }
    u8 msg[CTL_MSG_MAX_LEN];
    char *text = reinterpret_cast<char *>(msg + CTL_MSG_HEAD_LEN);
    // The limit is one byte more than CTL_TEXT_MAX, so output that had to be cut shows up as n >
    // CTL_TEXT_MAX and is refused rather than sent in part.
    const int n = std::vsnprintf(text, CTL_TEXT_MAX + 1, format, args);
    if (n < 0 || static_cast<u32>(n) > CTL_TEXT_MAX) {
        DF_LOG(DF_LOG_ERROR, "vsnprintf_s failed, errno = %d.", errno);
        return DF_ERR;
    }
    // uiLen counts the terminating NUL: the text "ok\n" gives n = 3 and uiLen = 4, and
    // CTL_MSG_HEAD_LEN + 4 bytes are sent.
    const CTL_MSG_HEAD_S head{CTL_MSG_MAGIC, type, static_cast<u32>(n) + 1};
    std::memcpy(msg, &head, sizeof(head));
    DF_LOG(DF_LOG_DEBUG, "uiLen = %u, Send Msg %s.", head.uiLen, text);
    if (_CTL_ServerSendMsg(msg, CTL_MSG_HEAD_LEN + head.uiLen, dest) != DF_OK) {
        DF_LOG(DF_LOG_DEBUG, "serversendmsg failed.");
        return DF_ERR;
    }
    return DF_OK;
}

// Sends the return-code message: the header with uiLen 4, followed by the code in host byte order.
i32 __CTL_PrintOutEx(const struct sockaddr_in *dest, u32 code)
{
    u8 msg[CTL_MSG_HEAD_LEN + sizeof(u32)];
    const CTL_MSG_HEAD_S head{CTL_MSG_MAGIC, CTL_MSG_RET, sizeof(u32)};
    std::memcpy(msg, &head, sizeof(head));
    std::memcpy(msg + CTL_MSG_HEAD_LEN, &code, sizeof(code));
    DF_LOG(DF_LOG_DEBUG, "uiLen = %u, Send Msg %u.", head.uiLen, code);
    return _CTL_ServerSendMsg(msg, sizeof(msg), dest);
}

__attribute__((format(printf, 3, 4))) i32 __CTL_PrintTo(u32 type, const struct sockaddr_in *dest,
                                                        const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const i32 ret = __CTL_PrintOut(type, dest, format, args);
    va_end(args);
    return ret;
}

// A text and a return code for a request that got no session: they go to its source.
void __CTL_ReplyToSource(const struct sockaddr_in *dest, const char *text, u32 code)
{
    // With no text only the code is sent; the code is attempted even if sending the text failed.
    if (text != nullptr) {
        (void)__CTL_PrintTo(CTL_MSG_ERR, dest, "%s", text);
    }
    if (__CTL_PrintOutEx(dest, code) != DF_OK) {
        DF_LOG(DF_LOG_WARN, "serversendmsg failed.");
    }
}

// ---- control blocks ----

enum class SessionCheck { OK, BAD_ID, NOT_BUSY, STALE, TIMEOUT, NO_LOCK };

// Whether session names a live session; its client's address in *dest. With end set, a live
// session ends here (its block becomes idle), so exactly one caller ever sends its return code.
SessionCheck __CTL_CheckSession(u64 session, struct sockaddr_in *dest, bool end, u32 *status)
{
    // Checked before the lock is taken: generation 0 is never issued, so such ids are refused
    // without locking.
    if (SessionGen(session) == 0) {
        return SessionCheck::BAD_ID;
    }
    const u32 index = SessionIndex(session);
    LckGuard guard(&g_stCBMutexLock, end ? POS_FREE : POS_CHECK);
    if (!guard.Held()) {
        return SessionCheck::NO_LOCK;
    }
    CTL_CLIENT_CB_S &cb = g_ClientCB[index];
    *status = cb.uiStatus;
    if (cb.uiStatus != kCBBusy) {
        return SessionCheck::NOT_BUSY;
    }
    // A block reused for a newer request carries a different id, so output for the older session
    // is dropped here.
    if (cb.ulSessionID != session) {
        return SessionCheck::STALE;
    }
    // A session past its own time-out is refused even if the sweep has not yet freed its block;
    // the block stays busy until the sweep runs, even when end is set.
    if (Expired(cb, DF_GetTick())) {
        return SessionCheck::TIMEOUT;
    }
    *dest = cb.stClientAddr;
    if (end) {
        cb.uiStatus = kCBIdle;
    }
    return SessionCheck::OK;
}

// Turns the check result into log lines and a yes or no; only OK returns true, and BAD_ID is
// logged differently depending on whether the caller was ending the session.
bool __CTL_SessionUsable(u64 session, struct sockaddr_in *dest, bool end)
{
    u32 status = 0;
    const i32 index = static_cast<i32>(SessionIndex(session));
    switch (__CTL_CheckSession(session, dest, end, &status)) {
    case SessionCheck::OK:
        if (end) {
            DF_LOG(DF_LOG_DEBUG, "free CB(%d).", index);
        }
        return true;
    case SessionCheck::BAD_ID:
        // No session has generation 0: the id was never handed out.
        if (end) {
            DF_LOG(DF_LOG_ERROR, "ulSessionID(%llu) is invaild, cbIndex=%d", static_cast<unsigned long long>(session),
                   index);
            return false;
        }
        DF_LOG(DF_LOG_ERROR, "iCBIndex(%d) is invaild", index);
        break;
    case SessionCheck::NOT_BUSY:
        DF_LOG(DF_LOG_DEBUG, "CB(%d) status(%u) is not busy", index, status);
        break;
    case SessionCheck::STALE:
        DF_LOG(DF_LOG_DEBUG, "CB(%d) serves another session than %#llx", index,
               static_cast<unsigned long long>(session));
        break;
    case SessionCheck::TIMEOUT:
        DF_LOG(DF_LOG_DEBUG, "CB(%d) is timeout", index);
        DF_LOG(DF_LOG_DEBUG, "__CTL_CheckSessiomTimeOut failed");
        return false;
    case SessionCheck::NO_LOCK:
        break;
    }
    DF_LOG(DF_LOG_DEBUG, "__CTL_CheckSession failed");
    return false;
}

// The lowest idle block becomes busy for a session from source; its id, or 0 when none is idle.
u64 __CTL_AllocClientCB(const struct sockaddr_in *source, u32 timeOutSec)
{
    // CTL_CB_NUM here means no idle block was found.
    u32 index = CTL_CB_NUM;
    u64 session = 0;
    u32 tick = 0;
    {
        LckGuard guard(&g_stCBMutexLock, POS_ALLOC);
        if (!guard.Held()) {
            return 0;
        }
        for (u32 i = 0; i < CTL_CB_NUM; ++i) {
            if (g_ClientCB[i].uiStatus == kCBIdle) {
                index = i;
                break;
            }
        }
        if (index == CTL_CB_NUM) {
            return 0;
        }
        // __CTL_SetClientCB: the session's start, its time-out and where its replies go.
        CTL_CLIENT_CB_S &cb = g_ClientCB[index];
        tick = DF_GetTick();
        // Each new session advances the block's generation; the 25-bit wrap lands on 0, which is
        // bumped to 1, so a session id is never 0 and 0 can signal failure.
        u32 gen = (cb.uiGen + 1) & kGenMask;
        cb.uiGen = gen == 0 ? 1 : gen;
        cb.uiStatus = kCBBusy;
        cb.uiBeginTick = tick;
        // More than the tick counter can span is "no limit" in practice; keep it from wrapping.
        cb.uiTimeOut = timeOutSec > UINT32_MAX / CTL_TICKS_PER_SEC ? UINT32_MAX : timeOutSec * CTL_TICKS_PER_SEC;
        cb.stClientAddr = *source;
        session = MakeSession(cb.uiGen, index, tick);
        cb.ulSessionID = session;
    }
    // Logging happens after the guard's scope closes, so the lock is not held while logging.
    DF_LOG(DF_LOG_DEBUG, "alloc CB(%u).", index);
    DF_LOG(DF_LOG_DEBUG, "iCBIndex = %x, uiBeginTick= %x, set ulSessionID = %llx.", index, tick,
           static_cast<unsigned long long>(session));
    return session;
}

// Frees every busy block whose session has ended by time: its own time-out, or the ceiling for
// sessions without one.
void __CTL_ProcTimeOut(u32 now)
{
    // Freed indices are collected under the lock and logged only after it is released.
    u32 freed[CTL_CB_NUM];
    u32 count = 0;
    {
        LckGuard guard(&g_stCBMutexLock, POS_SWEEP);
        if (!guard.Held()) {
            return;
        }
        for (u32 i = 0; i < CTL_CB_NUM; ++i) {
            CTL_CLIENT_CB_S &cb = g_ClientCB[i];
            if (cb.uiStatus != kCBBusy) {
                continue;
            }
            // Sessions without their own time-out still end after CTL_SESSION_CEILING_TICKS, so a
            // handler that never sends its return code cannot hold a block forever.
            const u32 limit = cb.uiTimeOut != 0 ? cb.uiTimeOut : CTL_SESSION_CEILING_TICKS;
            if (now - cb.uiBeginTick > limit) {
                cb.uiStatus = kCBIdle;
                freed[count++] = i;
            }
        }
    }
    for (u32 k = 0; k < count; ++k) {
        DF_LOG(DF_LOG_DEBUG, "CB(%u) is timeout, free this CB", freed[k]);
    }
}

// ---- output operations installed in the registry ----

__attribute__((format(printf, 3, 0))) void __CTL_Print(u64 session, u32 type, const char *format, va_list args)
{
    if (format == nullptr) {
        DF_LOG(DF_LOG_ERROR, "pcFormat(%p) is invaild", static_cast<const void *>(format));
        return;
    }
    struct sockaddr_in dest {};
    // Does not end the session: a handler may print several times before __CTL_Ret.
    if (!__CTL_SessionUsable(session, &dest, false)) {
        return;
    }
    (void)__CTL_PrintOut(type, &dest, format, args);
}

void __CTL_Ret(u64 session, i32 code)
{
    struct sockaddr_in dest {};
    // Passing end as true marks the block idle inside the check, so a second __CTL_Ret for the
    // same id finds it not busy and sends nothing.
    if (!__CTL_SessionUsable(session, &dest, true)) {
        return;
    }
    if (__CTL_PrintOutEx(&dest, static_cast<u32>(code)) != DF_OK) {
        DF_LOG(DF_LOG_WARN, "serversendmsg failed.");
    }
}

// Installed by _CTL_MoudleInit through _CTL_SetOutputOps.
constexpr CTL_OUTPUT_OPS_S kOutputOps{__CTL_Print, __CTL_Ret};

// ---- the "show" command ----

void __CTL_PrintShow(u64 session)
{
    // The list goes out as error-type text, one line per registered command, in the order
    // _CTL_GetCmd indexes them.
    DF_CtlPrintErr(session, "Function Name List:\n");
    const u32 count = _CTL_GetCmdCount();
    for (u32 i = 0; i < count; ++i) {
        DF_CtlPrintErr(session, "   (%s)\n", _CTL_GetCmd(i)->szName);
    }
}

i32 __CTL_ShowCallBack(u64 session, u32 argc, char **argv)
{
    if (argc == 0 || argv == nullptr || argv[0] == nullptr) {
        DF_CtlPrintErr(session, "invaild option.\n");
        DF_CtlPrintRet(session, static_cast<i32>(CTL_RET_INVALID));
        return DF_ERR;
    }
    u32 code = CTL_RET_OK;
    // Also serves as the fallback for unknown commands: any first word other than show still gets
    // the list, followed by CTL_RET_NO_FUNC instead of CTL_RET_OK.
    if (std::strcmp(argv[0], "show") != 0) {
        DF_CtlPrintErr(session, "%s: can not find function call back.\n", argv[0]);
        code = CTL_RET_NO_FUNC;
    }
    __CTL_PrintShow(session);
    DF_CtlPrintRet(session, static_cast<i32>(code));
    DF_LOG(DF_LOG_DEBUG, "__CTL_HelpCallBack successful.");
    // Returns DF_OK even when the name was unknown; the code sent to the client carries the
    // outcome.
    return DF_OK;
}

// ---- receiving and processing ----

// Whether the sender of the datagram waiting on the socket may use the server. A refused datagram
// is taken off the socket unread.
bool __CTL_AdmitSender(i32 fd)
{
    struct sockaddr_in peer {};
    socklen_t peerLen = sizeof(peer);
    char probe = 0;
    // Peeks one byte only to learn the sender's address; the datagram stays queued for
    // _CTL_ServerRecvMsg.
    if (recvfrom(fd, &probe, sizeof(probe), MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&peer),
                 &peerLen) < 0) {
        // Nothing to take (gone since the wake-up); any other error is for the receive to report.
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    struct sockaddr_in local {};
    socklen_t localLen = sizeof(local);
    u32 uid = 0;
    // The sender's uid is looked up from both socket addresses; if the lookup fails, the sender
    // counts as unknown and is refused just like a wrong uid.
    const bool known = getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLen) == 0 &&
                       _SCK_GetUdpSenderUid(&local, &peer, &uid) == DF_OK;
    if (known && (uid == kRootUid || uid == g_uiOwnUid)) {
        return true;
    }
    (void)recv(fd, &probe, sizeof(probe), MSG_DONTWAIT);
    // Refusals are logged only as often as the limiter allows; the one-byte recv above has already
    // dropped the whole refused datagram, since a datagram socket discards the unread rest.
    u32 suppressed = 0;
    if (!g_stRefusalLog.Allow(NowSec(), &suppressed)) {
        return false;
    }
    if (suppressed != 0) {
        DF_LOG(DF_LOG_WARN, "%d messages suppressed.\n", static_cast<int>(suppressed));
    }
    char from[INET_ADDRSTRLEN] = "?";
    (void)inet_ntop(AF_INET, &peer.sin_addr, from, sizeof(from));
    if (known) {
        DF_LOG(DF_LOG_WARN, "Ctl server refused a datagram from %s:%u of uid %u: only root and uid %u may use it.",
               from, static_cast<u32>(ntohs(peer.sin_port)), uid, g_uiOwnUid);
    } else {
        DF_LOG(DF_LOG_WARN,
               "Ctl server refused a datagram from %s:%u whose owner is unknown: only root and uid %u may use it.",
               from, static_cast<u32>(ntohs(peer.sin_port)), g_uiOwnUid);
    }
    return false;
}

// Receives one request into g_MsgRecvBuff; its real size in *realLen.
i32 _CTL_ServerRecvMsg(i32 fd, struct sockaddr_in *source, u64 *realLen)
{
    socklen_t len = sizeof(*source);
    // MSG_TRUNC: the datagram's real size even when the buffer held only part of it.
    const ssize_t got = recvfrom(fd, g_MsgRecvBuff, CTL_MSG_MAX_LEN + 1, MSG_TRUNC | MSG_DONTWAIT,
                                 reinterpret_cast<struct sockaddr *>(source), &len);
    if (got < 0) {
        DF_LOG(DF_LOG_ERROR, "ctlserverERR recv failed: realLen=%zd, errno=%d", got, errno);
        return DF_ERR;
    }
    // Zeroed after every receive, so neither a full-length nor a cut datagram leaves the guard
    // bytes non-NUL; __CTL_CheckRecvMsg then refuses anything longer than CTL_MSG_MAX_LEN.
    g_MsgRecvBuff[CTL_MSG_MAX_LEN] = 0;
    g_MsgRecvBuff[CTL_MSG_MAX_LEN + 1] = 0;
    *realLen = static_cast<u64>(got);
    return DF_OK;
}

// Expects a buffer __CTL_CheckRecvMsg has accepted. After the header comes a u32 time-out in
// seconds, then uiLen - 4 bytes of NUL-terminated words; for example, "show\0" gives one word.
i32 __CTL_ProcessMsg(const struct sockaddr_in *source)
{
    CTL_MSG_HEAD_S head{};
    std::memcpy(&head, g_MsgRecvBuff, sizeof(head));
    if (head.uiType != CTL_MSG_REQUEST) {
        DF_LOG(DF_LOG_ERROR, "msg type(%u) is invaild.", head.uiType);
        return DF_ERR;
    }
    u32 timeOut = 0;
    std::memcpy(&timeOut, g_MsgRecvBuff + CTL_MSG_HEAD_LEN, sizeof(timeOut));
    char *area = reinterpret_cast<char *>(g_MsgRecvBuff + CTL_MSG_HEAD_LEN + sizeof(u32));
    const u32 areaLen = head.uiLen - static_cast<u32>(sizeof(u32));
    // Words are counted as NUL bytes before __CTL_OptOpen turns trailing spaces into NULs, so this
    // count caps how many words are taken.
    const u32 argc = __CTL_CountWords(area, areaLen);
    // A request without a single word names nothing to look up.
    if (argc == 0 || __CTL_OptOpen(area, areaLen, g_apcArgv, argc) != argc) {
        DF_LOG(DF_LOG_WARN, "__CTL_OptOpen is failed.");
        __CTL_ReplyToSource(source, "invaild option.\n", CTL_RET_INVALID);
        return DF_ERR;
    }
    // The word list ends with a null entry for handlers that walk argv.
    g_apcArgv[argc] = nullptr;
    // A block is taken only after the words have parsed, so a malformed request never occupies a
    // session.
    const u64 session = __CTL_AllocClientCB(source, timeOut);
    if (session == 0) {
        DF_LOG(DF_LOG_WARN, "client CB all in busy, can not alloc CB.");
        DF_LOG(DF_LOG_DEBUG, "__CTL_AllocClientCB is failed.");
        __CTL_ReplyToSource(source, nullptr, CTL_RET_NO_CB);
        return DF_ERR;
    }
    DF_LOG(DF_LOG_DEBUG, "get ulSessionID = %llu successful.", static_cast<unsigned long long>(session));
    // No lock here: the handler's own output calls take the blocks' lock for their few steps.
    const CTL_CMD_ENTRY_S *entry = _CTL_FindCmd(g_apcArgv[0]);
    if (entry != nullptr) {
        const i32 ret = entry->pfnHandler(session, argc, g_apcArgv);
        if (ret != DF_OK) {
            DF_LOG(DF_LOG_WARN, "callback func(%s) failed, iRet = %d", entry->szName, ret);
        }
    } else {
        DF_LOG(DF_LOG_WARN, "func name(%.127s) invaild, can not find callback func", g_apcArgv[0]);
        (void)__CTL_ShowCallBack(session, argc, g_apcArgv);
    }
    DF_LOG(DF_LOG_DEBUG, "__CTL_ProcessMsg successful.");
    return DF_OK;
}

// Runs forever in its own task; each pass sweeps time-outs when the tick has moved, then handles
// at most one datagram through admit, receive, check and process.
i32 __CTL_ServerSelfTask(void *)
{
    const i32 fd = g_iSocketFd.load();
    u32 lastSweep = DF_GetTick();
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, kPollMs);
        const u32 now = DF_GetTick();
        // The sweep runs at most once per tick and also on idle passes, since poll returns at
        // least every kPollMs.
        if (now != lastSweep) {
            __CTL_ProcTimeOut(now);
            lastSweep = now;
        }
        // POLLERR also goes on, so the receive takes and logs the pending socket error.
        if (ready <= 0 || (p.revents & (POLLIN | POLLERR)) == 0) {
            continue;
        }
        if (!__CTL_AdmitSender(fd)) {
            continue;
        }
        struct sockaddr_in source {};
        u64 realLen = 0;
        if (_CTL_ServerRecvMsg(fd, &source, &realLen) != DF_OK) {
            DF_LOG(DF_LOG_WARN, "serverrecvmsg failed.");
            continue;
        }
        if (__CTL_CheckRecvMsg(g_MsgRecvBuff, realLen) != DF_OK) {
            continue;
        }
        DF_LOG(DF_LOG_DEBUG, "__CTL_RecvMsg successful");
        if (__CTL_ProcessMsg(&source) != DF_OK) {
            DF_LOG(DF_LOG_WARN, "__CTL_ProcessMsg is failed");
        }
    }
    // Not reached; the loop has no exit.
    return DF_OK;
}

// ---- start ----

i32 __CTL_GetPortConfig(void)
{
    char *text = nullptr;
    if (BOOT_GetConfig(BOOT_OPT_CTLPORT, &text) != DF_OK) {
        DF_LOG(DF_LOG_ERROR, "get ctl server port config failed");
        return DF_ERR;
    }
    // No port option means the server is not started; this counts as success, not an error.
    if (text == nullptr) {
        g_iPort = -1;
        return DF_OK;
    }
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    // The whole text must be a decimal number: "8080" passes and "80x" fails, while "70000" parses
    // but is refused by the range check.
    const bool number = end != text && *end == '\0' && errno == 0;
    // The value shown in the error log, or -1 when it does not fit an i32.
    const i32 shown = number && value >= INT_MIN && value <= INT_MAX ? static_cast<i32>(value) : -1;
    if (!number || value < 1 || value > kPortMax) {
        DF_LOG(DF_LOG_ERROR, "port(%d) config is invalid", shown);
        return DF_ERR;
    }
    g_iPort = shown;
    return DF_OK;
}

i32 _CTL_ServerCreateSock(i32 port)
{
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u16>(port));
    // Binds to loopback only, so only local processes can reach the port.
    if (inet_aton(kLoopback, &addr.sin_addr) == 0) {
        DF_LOG(DF_LOG_ERROR, "ctlserverERR: inet_aton failed, ip=%s, errno=%d", kLoopback, errno);
        return DF_ERR;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DF_LOG(DF_LOG_ERROR, "ctlserverERR: socket failed, ret=%d, errno=%d", fd, errno);
        return DF_ERR;
    }
    const int ret = bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr));
    if (ret != 0) {
        DF_LOG(DF_LOG_ERROR, "ctlserverERR: bind failed, ret=%d, errno=%d", ret, errno);
        (void)close(fd);
        return DF_ERR;
    }
    // The descriptor itself is the success value.
    return fd;
}

// Starts each block at a random generation, so session ids from an earlier run are unlikely to
// match a live block; the seeds are masked to 25 bits and advanced once before their first use.
void __CTL_SeedGenerations(void)
{
    u32 seeds[CTL_CB_NUM] = {};
    if (getrandom(seeds, sizeof(seeds), 0) != static_cast<ssize_t>(sizeof(seeds))) {
        // Unpredictable enough without the kernel's pool: a time-derived start per block.
        u64 ms = 0;
        (void)DF_GetMonoTime(&ms);
        for (u32 i = 0; i < CTL_CB_NUM; ++i) {
            seeds[i] = static_cast<u32>(ms * 2654435761u) ^ (i * 40503u);
        }
    }
    for (u32 i = 0; i < CTL_CB_NUM; ++i) {
        // Also resets the block to idle with no address.
        g_ClientCB[i] = CTL_CLIENT_CB_S{};
        g_ClientCB[i].uiGen = seeds[i] & kGenMask;
    }
}

} // namespace

i32 __CTL_CheckRecvMsg(const u8 *datagram, u64 realLen)
{
    if (datagram == nullptr) {
        return DF_ERR;
    }
    CTL_MSG_HEAD_S head{};
    if (realLen > CTL_MSG_MAX_LEN) {
        // Cut by the receive: never processed as if it were whole.
        DF_LOG(DF_LOG_ERROR, "ctlserverERR recv bug: realLen=%zd, wantLen=%zu", static_cast<ssize_t>(realLen),
               static_cast<size_t>(CTL_MSG_MAX_LEN));
        return DF_ERR;
    }
    // head stays zeroed for a datagram shorter than the header, and the next check refuses such a
    // datagram on its length alone.
    if (realLen >= sizeof(head)) {
        std::memcpy(&head, datagram, sizeof(head));
    }
    // The datagram must be exactly the header plus uiLen: with uiLen 20, want is CTL_MSG_HEAD_LEN
    // + 20; the sum is 64-bit, so a huge uiLen cannot wrap.
    const u64 want = u64{head.uiLen} + CTL_MSG_HEAD_LEN;
    if (realLen < sizeof(head) || realLen != want) {
        DF_LOG(DF_LOG_ERROR, "ctlserverERR recv bug: realLen=%zd, wantLen=%zu", static_cast<ssize_t>(realLen),
               static_cast<size_t>(want));
        DF_LOG(DF_LOG_WARN, "serverrecvmsg failed.");
        return DF_ERR;
    }
    if (head.uiType > CTL_MSG_TYPE_MAX) {
        DF_LOG(DF_LOG_ERROR, "msg type invalid, uiType = %u", head.uiType);
        return DF_ERR;
    }
    // The bounds on uiLen come last, after the size match.
    if (head.uiLen < CTL_MSG_LEN_MIN || head.uiLen > CTL_MSG_LEN_MAX) {
        DF_LOG(DF_LOG_ERROR, "msg uiLen invalid, uiLen = %u", head.uiLen);
        return DF_ERR;
    }
    return DF_OK;
}

// Counts NUL bytes; bytes after the last NUL do not form a word. For example, "show\0" with len 5
// gives 1.
u32 __CTL_CountWords(const char *area, u32 len)
{
    u32 n = 0;
    for (u32 i = 0; area != nullptr && i < len; ++i) {
        n += area[i] == '\0' ? 1u : 0u;
    }
    return n;
}

// Returns 0 for null or empty input. Trailing spaces before the final byte become NULs, and then
// each NUL ends a word that starts just after the previous one: "ls \0" with len 4 becomes
// "ls\0\0", and with maxWords 1 from __CTL_CountWords only "ls" is taken.
u32 __CTL_OptOpen(char *area, u32 len, char **argv, u32 maxWords)
{
    if (area == nullptr || argv == nullptr || len == 0) {
        return 0;
    }
    for (u32 i = len - 1; i > 0 && area[i - 1] == ' '; --i) {
        area[i - 1] = '\0';
    }
    u32 argc = 0;
    u32 start = 0;
    for (u32 i = 0; i < len && argc < maxWords; ++i) {
        if (area[i] == '\0') {
            argv[argc++] = &area[start];
            start = i + 1;
        }
    }
    return argc;
}

// Order matters: the lock exists before any block is touched, the socket and seeds are ready
// before the output operations are installed, and the task starts before show is registered.
// g_uiInitialized is set only on full success, so a failed or portless call can be repeated.
i32 _CTL_MoudleInit(void)
{
    if (g_uiInitialized != 0) {
        DF_LOG(DF_LOG_WARN, "Ctl server module can not be reinitialized");
        return DF_ERR;
    }
    if (!g_bLockMade) {
        if (DF_CreateMutex(&g_stCBMutexLock) != DF_OK) {
            DF_LOG(DF_LOG_ERROR, "Failed to create mutex lock");
            return DF_ERR;
        }
        g_bLockMade = true;
    }
    if (__CTL_GetPortConfig() != DF_OK) {
        DF_LOG(DF_LOG_WARN, "__CTL_GetPortConfig failed");
        return DF_ERR;
    }
    if (g_iPort < 0) {
        return DF_OK;
    }
    const i32 fd = _CTL_ServerCreateSock(g_iPort);
    if (fd < 0) {
        DF_LOG(DF_LOG_ERROR, "servercreatesock failed.");
        g_iSocketFd.store(-1);
        return DF_ERR;
    }
    g_iSocketFd.store(fd);
    // Taken here so __CTL_AdmitSender compares senders against the effective uid of the server
    // process.
    g_uiOwnUid = static_cast<u32>(geteuid());
    __CTL_SeedGenerations();
    _CTL_SetOutputOps(&kOutputOps);
    const i32 tid = DF_CreateSelfTask("CtlServerTask", DF_TID_CTLSERVER, TSK_POLICY_NORMAL, 0, CTL_TASK_STACK_SIZE,
                                      nullptr, 0, nullptr, 0, __CTL_ServerSelfTask, nullptr, 0);
    if (tid != static_cast<i32>(DF_TID_CTLSERVER)) {
        DF_LOG(DF_LOG_ERROR, "Failed to create ctl server task");
        return DF_ERR;
    }
    (void)DF_RegCtlCallBack(DF_TID_CTLSERVER, "show", __CTL_ShowCallBack);
    g_uiInitialized = 1;
    return DF_OK;
}
