// Messages and their transport over Unix datagram sockets (design in msg_agent.h).
#include "msg_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "byte_cursor.h"
#include "msg_internal.h"
#include "msg_agent_testing.h"

namespace {

// BlockOf accepts a pointer only when the word just before the body holds this value; NewBlock
// writes it and FreeBlock zeroes it before the memory goes back.
constexpr u32 kMsgMagic = 0x4D534742u;
constexpr const char *kDefaultRuntimeDir = "/run/arb_msg";
constexpr u32 kDefaultWaitMs = MSG_DEFAULT_WAIT_SEC * 1000;
// Upper bound in seconds for a request's waitSec, and in milliseconds (times 1000) for the wait
// limits taken from the environment or MSG_SetSyncWaitLimit.
constexpr u32 kMaxWaitSec = 600;
// Smallest body limit Msg_RegisterCfgFunc accepts.
constexpr u32 kMinBodyLimit = 256;
// Datagrams one synchronous request looks at before it gives up, whatever the deadline says.
constexpr u32 kMaxSyncReceives = 1024;
// How long MSG_ClientExit waits for every receive thread to clear its running flag before it gives
// up.
constexpr std::chrono::seconds kExitWait{10};
// How long a send may wait for room in a receiver's queue before it counts as failed.
constexpr timeval kSendWait{1, 0};
// "n65535_p65535_s4294967295_4294967295.sock" and the "/" before it.
constexpr size_t kLongestSockName = 42;
// Holds the terminating NUL too, so a usable path is at most kSunPathMax - 1 characters (see
// FillAddr).
constexpr size_t kSunPathMax = sizeof(sockaddr_un{}.sun_path);

// The library's part of every message, in front of the body:
//
//   | OmmBlockHead (allocator) | MsgBlock | body (capacity bytes) |
//                                          ^ the pointer the host sees
struct MsgBlock {
    // kMsgMagic while the block is live.
    u32 magic;
    // Bytes of body allocated behind the header; CheckOutgoing keeps bodySize within it so a send
    // never reads past the body.
    u32 capacity;
    u32 pid;
    u32 reserved;
    MSG_INFO_S info;             // the header it arrived with
    char replyPath[kSunPathMax]; // where an answer goes; empty for messages made here
};
// The body starts right after MsgBlock, so a multiple-of-8 size keeps the body at the same 8-byte
// alignment as the block itself.
static_assert(sizeof(MsgBlock) % 8 == 0);
// Lets NewBlock write a zeroed MsgBlock over raw allocator memory by plain assignment.
static_assert(std::is_trivially_copyable_v<MsgBlock>);

struct PidEntry {
    bool used = false;
    u32 pid = 0;
    u32 node = 0;
    // The registered, bound datagram socket for (node, pid); SenderSocket duplicates it for sends.
    int fd = -1;
    // Read end of a non-blocking self-pipe; MSG_ClientExit writes one byte to wakeWr to end
    // ReceiveLoop's endless poll.
    int wakeRd = -1;
    int wakeWr = -1;
    MsgHandlerFunc handler = nullptr;
    // Set by MSG_ClientExit; ReceiveLoop checks it before each poll.
    std::atomic<bool> stop{false};
    bool running = false; // guarded by ClientState::mu
    std::thread own;      // only when the host lent no thread
    std::string path;
};

struct ClientState {
    std::mutex mu;
    std::condition_variable exited;
    bool inited = false;
    // Runtime folder fixed at MSG_ClientInit; dirOverride is only what MSG_SetRuntimeDir stored
    // before init.
    std::string dir;
    std::string dirOverride;
    std::string name;
    PidEntry pids[MSG_MAX_PIDS];
    bool cfgSet = false;
    MSG_CFG_S cfg{};
    u32 cfgSize = 0;
    // Atomic because receive threads read it without taking mu; it bounds both incoming frames and
    // outgoing bodies.
    std::atomic<u32> bodyLimit{MSG_MAX_BODY_SIZE};
    std::atomic<u32> waitLimitMs{kDefaultWaitMs};
    // One counter shared by synchronous and posted sends; it is not reset by MSG_ClientExit.
    std::atomic<u32> seq{0};
    // Count of refused datagrams, read by NoteDrop and the test hook.
    std::atomic<u32> drops{0};
};

// Never destroyed: receive threads the host lent may outlive static destruction.
ClientState &State()
{
    static ClientState *state = new ClientState;
    return *state;
}

MsgBlock *BlockOf(const void *msg)
{
    if (msg == nullptr) {
        return nullptr;
    }
    // Steps back sizeof(MsgBlock) from the body pointer the host holds, the inverse of BodyOf.
    auto *block = reinterpret_cast<MsgBlock *>(static_cast<u8 *>(const_cast<void *>(msg)) - sizeof(MsgBlock));
    return block->magic == kMsgMagic ? block : nullptr;
}

u8 *BodyOf(MsgBlock *block)
{
    return reinterpret_cast<u8 *>(block) + sizeof(MsgBlock);
}

MsgBlock *NewBlock(u32 size, u32 pid)
{
    // A zero-byte body is refused, which is why receivers ask for 1 byte when bodySize is 0.
    if (size == 0 || size > MSG_MAX_BODY_SIZE) {
        return nullptr;
    }
    void *raw = OmmLibAlloc(sizeof(MsgBlock) + size);
    if (raw == nullptr) {
        return nullptr;
    }
    auto *block = static_cast<MsgBlock *>(raw);
    *block = MsgBlock{};
    block->magic = kMsgMagic;
    block->capacity = size;
    block->pid = pid;
    return block;
}

void FreeBlock(MsgBlock *block)
{
    // Clears the mark before freeing, so the header no longer carries kMsgMagic.
    block->magic = 0;
    OmmLibFree(block);
}

// Frees a message at the end of a sending call, whatever its result.
class MsgTaker {
public:
    // A pointer this library did not hand out gives a null block: nothing is freed, and
    // CheckOutgoing then refuses the call.
    explicit MsgTaker(void *msg) : block_(BlockOf(msg)) {}
    ~MsgTaker()
    {
        if (block_ != nullptr) {
            FreeBlock(block_);
        }
    }
    MsgTaker(const MsgTaker &) = delete;
    MsgTaker &operator=(const MsgTaker &) = delete;
    MsgBlock *get() const { return block_; }

private:
    MsgBlock *block_;
};

// Closes a socket and removes its file.
class SockGuard {
public:
    SockGuard() = default;
    ~SockGuard() { Reset(); }
    SockGuard(const SockGuard &) = delete;
    SockGuard &operator=(const SockGuard &) = delete;
    void Set(int fd, std::string path)
    {
        // Releases any socket held before, so one guard never leaks a file.
        Reset();
        fd_ = fd;
        path_ = std::move(path);
    }
    int fd() const { return fd_; }
    void Reset()
    {
        // The file is removed only while a socket is held; after Reset, a second Reset or the
        // destructor does nothing.
        if (fd_ >= 0) {
            (void)close(fd_);
            (void)unlink(path_.c_str());
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string path_;
};

bool FillAddr(const std::string &path, sockaddr_un *addr)
{
    // Needs one byte for the terminator, which memcpy copies together with the characters.
    if (path.size() >= kSunPathMax) {
        return false;
    }
    *addr = sockaddr_un{};
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

std::string RegisteredPath(const std::string &dir, u32 node, u32 pid)
{
    char name[64];
    (void)std::snprintf(name, sizeof(name), "/n%u_p%u.sock", node, pid);
    // E.g. dir "/run/arb_msg", node 3, pid 17 gives "/run/arb_msg/n3_p17.sock".
    return dir + name;
}

// A bound datagram socket on path, or -1 with *err set. A registered socket whose file is left
// from a dead process is taken over; one whose owner still answers is not.
int BindDgram(const std::string &path, bool takeOverStale, u32 *err)
{
    sockaddr_un addr;
    if (!FillAddr(path, &addr)) {
        *err = MSG_ERR_PARAM;
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The send time-out is what bounds the blocking sendmsg in SendFrame to kSendWait.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendWait, sizeof(kSendWait)) != 0) {
        if (fd >= 0) {
            (void)close(fd);
        }
        *err = MSG_ERR_SYS;
        return -1;
    }
    // Private sockets have names unique to one request, so any file left with that name is simply
    // removed.
    if (!takeOverStale) {
        (void)unlink(path.c_str());
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        return fd;
    }
    // For a registered name, a connect probe tells a live owner from a leftover file.
    if (errno == EADDRINUSE && takeOverStale) {
        const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool alive = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
        // Computed before close(probe) so errno still comes from connect: ECONNREFUSED means the
        // file has no listener, ENOENT that it vanished meanwhile.
        const bool stale = !alive && (errno == ECONNREFUSED || errno == ENOENT);
        if (probe >= 0) {
            (void)close(probe);
        }
        if (stale) {
            (void)unlink(path.c_str());
            if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
                return fd;
            }
        }
        *err = alive ? MSG_ERR_EXIST : MSG_ERR_SYS;
    } else {
        *err = MSG_ERR_SYS;
    }
    (void)close(fd);
    return -1;
}

// The sender's socket file name, when it lies in dir; empty otherwise.
std::string SenderName(const sockaddr_un &from, socklen_t fromLen, const std::string &dir)
{
    const size_t base = offsetof(sockaddr_un, sun_path);
    // An unbound sender leaves no path in the address, so fromLen does not exceed the offset of
    // sun_path.
    if (fromLen <= base) {
        return {};
    }
    // Bounded by both the bytes the kernel returned and the array, so a name without a terminator
    // stays inside from.
    const size_t len = strnlen(from.sun_path, std::min<size_t>(fromLen - base, kSunPathMax));
    const std::string path(from.sun_path, len);
    // The name must be longer than dir plus "/", start with dir and then have a "/": with dir
    // "/run/arb_msg", "/run/arb_msg/n3_p17.sock" gives "n3_p17.sock", while
    // "/run/arb_msgx/n3_p17.sock" fails the "/" test.
    if (path.size() <= dir.size() + 1 || path.compare(0, dir.size(), dir) != 0 || path[dir.size()] != '/') {
        return {};
    }
    const std::string name = path.substr(dir.size() + 1);
    // A name that still holds "/" lies in a subfolder and is refused.
    return name.find('/') == std::string::npos ? name : std::string{};
}

void NoteDrop(const char *why, const MSG_INFO_S *info)
{
    // fetch_add returns the count before this refusal, so +1 makes count include it.
    const u32 count = State().drops.fetch_add(1, std::memory_order_relaxed) + 1;
    // Logged at 1, 2, 4, 8 ... refusals, so that a flood cannot flood the log too.
    if ((count & (count - 1)) == 0) {
        OmmLibLog(OMM_LOG_WARN, __func__, __LINE__, "Refused message (%s), opcode %u, %u refused so far.", why,
                  info != nullptr ? info->opcode : 0u, count);
    }
}

// Checks a received datagram's header, addressing and sender. Returns the reason for refusal, or
// null when the datagram may be used.
const char *CheckReceived(const u8 *buf, ssize_t len, const sockaddr_un &from, socklen_t fromLen,
                          const std::string &dir, u32 node, u32 pid, MSG_INFO_S *info, std::string *senderName)
{
    const MsgFrameVerdict verdict =
        MsgDecodeFrame(buf, static_cast<size_t>(len), State().bodyLimit.load(std::memory_order_relaxed), info);
    if (verdict != MSG_FRAME_OK) {
        // The frame's own fault becomes the reason logged by NoteDrop.
        return MsgFrameVerdictName(verdict);
    }
    if (info->dstNodeId != node || info->dstPid != pid) {
        return "not addressed here";
    }
    *senderName = SenderName(from, fromLen, dir);
    u32 sNode = 0, sPid = 0;
    bool isPrivate = false;
    if (senderName->empty() || !MsgParseSockName(senderName->c_str(), &sNode, &sPid, &isPrivate) ||
        sNode != info->srcNodeId || sPid != info->sendPid) {
        return "sender is not who it claims";
    }
    return nullptr;
}

void ReceiveOne(PidEntry *entry, const std::string &dir, std::vector<u8> &buf)
{
    sockaddr_un from{};
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof(from);
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // With MSG_TRUNC, n is the datagram's full length even when the buffer held less, so
    // MsgDecodeFrame sees a cut datagram as OVERSIZED.
    const ssize_t n = recvmsg(entry->fd, &mh, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        // EAGAIN after poll reported input, and EINTR, pass silently; the loop just polls again.
        if (errno != EAGAIN && errno != EINTR) {
            OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "recvmsg() failed on pid %u, errno %d.", entry->pid, errno);
        }
        return;
    }
    MSG_INFO_S info{};
    std::string sender;
    const char *why = CheckReceived(buf.data(), n, from, mh.msg_namelen, dir, entry->node, entry->pid, &info, &sender);
    // A registered socket takes only requests and reports; answers are awaited on private sockets
    // by AwaitAnswer.
    if (why == nullptr && info.msgType == MSG_TYPE_ACK) {
        why = "answer without a request";
    }
    if (why != nullptr) {
        NoteDrop(why, &info);
        return;
    }
    MsgBlock *block = NewBlock(info.bodySize == 0 ? 1 : info.bodySize, entry->pid);
    if (block == nullptr) {
        NoteDrop("no memory", &info);
        return;
    }
    block->info = info;
    // The reply path names the socket the request came from (a private one for synchronous
    // requests), and MSG_SendAckMsg sends the answer there.
    const std::string replyPath = dir + "/" + sender;
    std::memcpy(block->replyPath, replyPath.c_str(), std::min(replyPath.size() + 1, kSunPathMax - 1));
    // CheckReceived has already matched bodySize to the bytes received, so this copy stays inside
    // buf and the block.
    std::memcpy(BodyOf(block), buf.data() + MSG_FRAME_HEAD_LEN, info.bodySize);
    (void)entry->handler(BodyOf(block));
    // The block is freed right after the handler returns, so the handler must not keep the body
    // pointer; its return value is ignored.
    FreeBlock(block);
}

i32 ReceiveLoop(void *argument)
{
    auto *entry = static_cast<PidEntry *>(argument);
    ClientState &s = State();
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Copied once under the lock; dir does not change while threads run, since MSG_ClientExit
        // clears it only after they have stopped.
        dir = s.dir;
    }
    // One buffer for every datagram of this thread, one byte larger than the largest valid frame.
    std::vector<u8> buf(MSG_FRAME_MAX_LEN + 1);
    while (!entry->stop.load(std::memory_order_acquire)) {
        pollfd fds[2] = {{entry->fd, POLLIN, 0}, {entry->wakeRd, POLLIN, 0}};
        // No time-out: only a datagram, the wake pipe or an error ends the wait.
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "poll() failed on pid %u, errno %d.", entry->pid, errno);
            break;
        }
        // Any event on the wake pipe ends the loop, checked before the socket so a stop is not
        // delayed by pending datagrams.
        if (fds[1].revents != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            ReceiveOne(entry, dir, buf);
        } else if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) {
            OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "Socket of pid %u failed.", entry->pid);
            break;
        }
    }
    // Cleared under mu and announced through exited, which MSG_ClientExit waits on.
    std::lock_guard<std::mutex> lock(s.mu);
    entry->running = false;
    s.exited.notify_all();
    return 0;
}

// Caller holds s.mu.
PidEntry *FindPidLocked(ClientState &s, u32 node, u32 pid)
{
    for (PidEntry &e : s.pids) {
        if (e.used && e.pid == pid && e.node == node) {
            return &e;
        }
    }
    return nullptr;
}

// A duplicate of the registered socket of (node, pid), so that a send can wait for room without
// holding the lock (the receive threads of this process need it to answer); -1 when the id is
// not registered here. The caller closes it.
int SenderSocket(u32 node, u32 pid, std::string *dir)
{
    ClientState &s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    const PidEntry *entry = s.inited ? FindPidLocked(s, node, pid) : nullptr;
    if (entry == nullptr) {
        return -1;
    }
    *dir = s.dir;
    // A failed dup also returns -1, which callers treat like an unregistered id.
    return fcntl(entry->fd, F_DUPFD_CLOEXEC, 0);
}

// Checks what every sending call needs: a message of this library whose body covers bodySize,
// within the size limit.
u32 CheckOutgoing(const MsgBlock *block, const MSG_INFO_S *info)
{
    if (block == nullptr || info == nullptr) {
        return MSG_ERR_PARAM;
    }
    // bodyLimit applies to outgoing bodies too, so a peer using the same limit will not refuse the
    // frame as oversized.
    if (info->bodySize > block->capacity || info->bodySize > State().bodyLimit.load(std::memory_order_relaxed)) {
        return MSG_ERR_PARAM;
    }
    return MSG_OK;
}

u32 SendFrame(int fd, const std::string &dstPath, const MSG_INFO_S &info, const MsgBlock *block)
{
    sockaddr_un addr;
    if (!FillAddr(dstPath, &addr)) {
        return MSG_ERR_PARAM;
    }
    u8 head[MSG_FRAME_HEAD_LEN];
    MsgEncodeFrameHead(&info, head);
    // Two iovecs send header and body as one datagram without copying them into one buffer.
    iovec iov[2] = {{head, sizeof(head)}, {const_cast<u8 *>(BodyOf(const_cast<MsgBlock *>(block))), info.bodySize}};
    msghdr mh{};
    mh.msg_name = &addr;
    mh.msg_namelen = sizeof(addr);
    mh.msg_iov = iov;
    mh.msg_iovlen = 2;
    ssize_t n = -1;
    do {
        // Blocking, bounded by the socket's send time-out: a burst waits for the receiver to
        // drain its queue instead of being lost.
        n = sendmsg(fd, &mh, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A short or failed send, including the kSendWait time-out, counts as MSG_ERR_SEND.
    if (n != static_cast<ssize_t>(sizeof(head) + info.bodySize)) {
        OmmLibLog(OMM_LOG_WARN, __func__, __LINE__, "Send to %s failed, errno %d.", dstPath.c_str(), errno);
        return MSG_ERR_SEND;
    }
    return MSG_OK;
}

u32 WaitMs(const MSG_INFO_S &info)
{
    // waitSec 0 means MSG_DEFAULT_WAIT_SEC; larger values are cut to 600 s and then to
    // waitLimitMs. E.g. waitSec 5 with a 2000 ms limit gives 2000 ms; waitSec 900 gives 600000 ms
    // before the limit applies.
    const u32 sec = info.waitSec == 0 ? MSG_DEFAULT_WAIT_SEC : std::min(info.waitSec, kMaxWaitSec);
    return std::min(sec * 1000, State().waitLimitMs.load(std::memory_order_relaxed));
}

// Waits on the private socket for the answer to info; the answer message, or null.
MsgBlock *AwaitAnswer(int fd, const std::string &dir, const MSG_INFO_S &request, u32 *err)
{
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once; each round polls only for the time still left.
    const auto deadline = Clock::now() + std::chrono::milliseconds(WaitMs(request));
    char expected[64];
    (void)std::snprintf(expected, sizeof(expected), "n%u_p%u.sock", request.dstNodeId, request.dstPid);
    std::vector<u8> buf(MSG_FRAME_MAX_LEN + 1);
    // Stray datagrams each use up a round, so a flood ends the wait after kMaxSyncReceives of them
    // even before the deadline.
    for (u32 round = 0; round < kMaxSyncReceives; ++round) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        // An interrupted poll retries with the time left recomputed; a time-out (0) or another
        // error ends the wait as MSG_ERR_TIMEOUT.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sockaddr_un from{};
        iovec iov{buf.data(), buf.size()};
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof(from);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        const ssize_t got = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_TRUNC);
        if (got < 0) {
            continue;
        }
        MSG_INFO_S info{};
        std::string sender;
        // The private socket's address is the requester's own node and pid, so CheckReceived
        // checks against those.
        const char *why = CheckReceived(buf.data(), got, from, mh.msg_namelen, dir, request.srcNodeId,
                                        request.sendPid, &info, &sender);
        // Only an answer carrying this request's seqNo from the expected sender completes the
        // call, so late answers to earlier requests are dropped.
        if (why == nullptr && (info.msgType != MSG_TYPE_ACK || info.seqNo != request.seqNo || sender != expected)) {
            why = "not the awaited answer";
        }
        if (why != nullptr) {
            NoteDrop(why, nullptr);
            continue;
        }
        // replyPath stays empty in the returned block, so MSG_SendAckMsg refuses to answer it.
        MsgBlock *block = NewBlock(info.bodySize == 0 ? 1 : info.bodySize, request.sendPid);
        if (block == nullptr) {
            *err = MSG_ERR_NO_MEM;
            return nullptr;
        }
        block->info = info;
        std::memcpy(BodyOf(block), buf.data() + MSG_FRAME_HEAD_LEN, info.bodySize);
        return block;
    }
    *err = MSG_ERR_TIMEOUT;
    return nullptr;
}

bool PrepareDir(const std::string &dir)
{
    // The folder must be absolute and leave room for the longest socket name and the terminator:
    // with a 108-byte sun_path, dir may be 65 characters (65 + 42 < 108) but not 66.
    if (dir.empty() || dir[0] != '/' || dir.size() + kLongestSockName >= kSunPathMax) {
        return false;
    }
    // An existing folder is accepted here and then checked like a new one.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st{};
    // The folder must be ours and closed to others: whoever can write into it can pose as any
    // process id.
    return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool ParseDec(const char *&p, u64 max, u32 *out)
{
    u64 v = 0;
    const char *start = p;
    // At most 10 digits are read, enough for any u32 and small enough that v cannot overflow u64.
    while (*p >= '0' && *p <= '9' && p - start < 10) {
        v = v * 10 + static_cast<u64>(*p - '0');
        ++p;
    }
    // Refuses no digits, an 11th digit, or a value above max: "65536" fails with max 0xFFFF.
    if (p == start || (*p >= '0' && *p <= '9') || v > max) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

// Indexed by MsgFrameVerdict; the static_assert keeps one name per verdict.
constexpr const char *kVerdictNames[] = {
    "ok", "truncated", "oversized", "size mismatch", "bad type", "reserved fields set",
};
static_assert(std::size(kVerdictNames) == MSG_FRAME_BAD_RESERVED + 1);

} // namespace

// ---------------------------------------------------------------------------------------------
// Frame codec

void MsgEncodeFrameHead(const MSG_INFO_S *info, u8 *out)
{
    // Writes v's low width bytes, least significant first: 0x0102 with width 2 gives 02 01.
    auto put = [out](size_t off, u64 v, size_t width) {
        for (size_t i = 0; i < width; ++i) {
            out[off + i] = static_cast<u8>(v >> (8 * i));
        }
    };
    // Each field goes to its offset in MSG_INFO_S, so the wire layout mirrors the struct and the
    // widths must equal the field sizes MsgDecodeFrame reads back.
    put(offsetof(MSG_INFO_S, srcNodeId), info->srcNodeId, 2);
    put(offsetof(MSG_INFO_S, sendPid), info->sendPid, 2);
    put(offsetof(MSG_INFO_S, dstNodeId), info->dstNodeId, 2);
    put(offsetof(MSG_INFO_S, dstPid), info->dstPid, 2);
    put(offsetof(MSG_INFO_S, bodySize), info->bodySize, 4);
    put(offsetof(MSG_INFO_S, msgType), info->msgType, 2);
    put(offsetof(MSG_INFO_S, reserved0), info->reserved0, 2);
    put(offsetof(MSG_INFO_S, opcode), info->opcode, 4);
    put(offsetof(MSG_INFO_S, seqNo), info->seqNo, 4);
    put(offsetof(MSG_INFO_S, waitSec), info->waitSec, 4);
    put(offsetof(MSG_INFO_S, reserved1), info->reserved1, 4);
    put(offsetof(MSG_INFO_S, reserved2), info->reserved2, 4);
}

MsgFrameVerdict MsgDecodeFrame(const u8 *buf, size_t len, size_t bodyLimit, MSG_INFO_S *out)
{
    if (buf == nullptr || len < MSG_FRAME_HEAD_LEN) {
        return MSG_FRAME_SHORT;
    }
    // Checked before any field is read, against the smaller of the caller's limit and the library
    // maximum.
    if (len - MSG_FRAME_HEAD_LEN > std::min<size_t>(bodyLimit, MSG_MAX_BODY_SIZE)) {
        return MSG_FRAME_OVERSIZED;
    }
    // The fields lie one after the other in declaration order (the layout is pinned in msg_agent.h).
    ByteCursor cur(buf, MSG_FRAME_HEAD_LEN);
    MSG_INFO_S info{};
    (void)(cur.ReadLe(&info.srcNodeId) && cur.ReadLe(&info.sendPid) && cur.ReadLe(&info.dstNodeId) &&
           cur.ReadLe(&info.dstPid) && cur.ReadLe(&info.bodySize) && cur.ReadLe(&info.msgType) &&
           cur.ReadLe(&info.reserved0) && cur.ReadLe(&info.opcode) && cur.ReadLe(&info.seqNo) &&
           cur.ReadLe(&info.waitSec) && cur.ReadLe(&info.reserved1) && cur.ReadLe(&info.reserved2));
    static_assert(offsetof(MSG_INFO_S, reserved2) + sizeof(u32) == MSG_FRAME_HEAD_LEN);
    // With the 36-byte header, a 46-byte datagram must carry bodySize 10.
    if (info.bodySize != len - MSG_FRAME_HEAD_LEN) {
        return MSG_FRAME_SIZE_MISMATCH;
    }
    // Accepts the type values from MSG_TYPE_REQUEST to MSG_TYPE_REPORT inclusive.
    if (info.msgType < MSG_TYPE_REQUEST || info.msgType > MSG_TYPE_REPORT) {
        return MSG_FRAME_BAD_TYPE;
    }
    if (info.reserved0 != 0 || info.reserved1 != 0 || info.reserved2 != 0) {
        return MSG_FRAME_BAD_RESERVED;
    }
    *out = info;
    return MSG_FRAME_OK;
}

const char *MsgFrameVerdictName(MsgFrameVerdict verdict)
{
    // Values past the table give "unknown" instead of reading out of bounds.
    return verdict < std::size(kVerdictNames) ? kVerdictNames[verdict] : "unknown";
}

bool MsgParseSockName(const char *name, u32 *node, u32 *pid, bool *isPrivate)
{
    // "n3_p17.sock" parses as node 3, pid 17, registered; "n3_p17_s5_4242.sock" as the same ids,
    // private.
    if (name == nullptr || *name != 'n') {
        return false;
    }
    const char *p = name + 1;
    u32 seq = 0, osPid = 0;
    if (!ParseDec(p, 0xFFFF, node) || std::strncmp(p, "_p", 2) != 0) {
        return false;
    }
    p += 2;
    if (!ParseDec(p, 0xFFFF, pid)) {
        return false;
    }
    *isPrivate = std::strncmp(p, "_s", 2) == 0;
    if (*isPrivate) {
        p += 2;
        if (!ParseDec(p, 0xFFFFFFFFu, &seq) || *p != '_') {
            return false;
        }
        ++p;
        if (!ParseDec(p, 0xFFFFFFFFu, &osPid)) {
            return false;
        }
    }
    // The name must end exactly in ".sock", with nothing after it.
    return std::strcmp(p, ".sock") == 0;
}

// ---------------------------------------------------------------------------------------------
// Client

u32 Msg_RegisterCfgFunc(const MSG_CFG_S *cfg, const u32 *size)
{
    // The size becomes the body limit and must lie between kMinBodyLimit and MSG_MAX_BODY_SIZE.
    if (cfg == nullptr || size == nullptr || *size < kMinBodyLimit || *size > MSG_MAX_BODY_SIZE) {
        return MSG_ERR_PARAM;
    }
    ClientState &s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    s.cfg = *cfg;
    s.cfgSize = *size;
    s.cfgSet = true;
    // From here on, receive threads refuse frames with bodies larger than this size, and sends
    // refuse them too.
    s.bodyLimit.store(*size, std::memory_order_relaxed);
    return MSG_OK;
}

u32 MSG_SetRuntimeDir(const char *dir)
{
    ClientState &s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    // The folder can change only before MSG_ClientInit; an empty string makes init fall back to
    // the environment or the default.
    if (dir == nullptr || s.inited) {
        return MSG_ERR_PARAM;
    }
    s.dirOverride = dir;
    return MSG_OK;
}

u32 MSG_ClientInit(const char *clientName)
{
    if (clientName == nullptr) {
        return MSG_ERR_PARAM;
    }
    ClientState &s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.inited) {
        // A repeated init succeeds without changing anything, not even the client name.
        return MSG_OK;
    }
    // Order of choice: MSG_SetRuntimeDir, then ARB_MSG_RUNTIME_DIR, then kDefaultRuntimeDir.
    std::string dir = s.dirOverride;
    if (dir.empty()) {
        const char *env = std::getenv("ARB_MSG_RUNTIME_DIR");
        dir = env != nullptr && *env != '\0' ? env : kDefaultRuntimeDir;
    }
    // Trailing slashes are stripped so names join as dir + "/n...": "/tmp/m//" becomes "/tmp/m",
    // while "/" stays.
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    if (!PrepareDir(dir)) {
        OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "Runtime folder %s is not usable.", dir.c_str());
        return MSG_ERR_SYS;
    }
    if (const char *wait = std::getenv("ARB_MSG_SYNC_WAIT_MS")) {
        const long ms = std::strtol(wait, nullptr, 10);
        // Values outside 1..600000 ms, or text strtol reads as 0, leave the current limit.
        if (ms > 0 && ms <= static_cast<long>(kMaxWaitSec) * 1000) {
            s.waitLimitMs.store(static_cast<u32>(ms), std::memory_order_relaxed);
        }
    }
    s.dir = dir;
    s.name = clientName;
    s.drops.store(0, std::memory_order_relaxed);
    s.inited = true;
    return MSG_OK;
}

u32 MSG_RegisterPID(u32 pid, MsgHandlerFunc handler)
{
    // Node and pid are 2-byte header fields, so both must fit in 16 bits.
    if (pid > 0xFFFF || handler == nullptr) {
        return MSG_ERR_PARAM;
    }
    const u32 node = OmmLibLocalNid();
    if (node > 0xFFFF) {
        return MSG_ERR_PARAM;
    }
    ClientState &s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.inited) {
        return MSG_ERR_NOT_INIT;
    }
    PidEntry *entry = nullptr;
    for (PidEntry &e : s.pids) {
        // The pid must be unique across all nodes, not only for this node.
        if (e.used && e.pid == pid) {
            return MSG_ERR_EXIST;
        }
        // A free slot must also have no thread still running or waiting to be joined.
        if (!e.used && !e.running && !e.own.joinable() && entry == nullptr) {
            entry = &e;
        }
    }
    if (entry == nullptr) {
        return MSG_ERR_FULL;
    }
    u32 err = MSG_OK;
    const std::string path = RegisteredPath(s.dir, node, pid);
    const int fd = BindDgram(path, true, &err);
    if (fd < 0) {
        OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "Bind %s failed: 0x%x.", path.c_str(), err);
        return err;
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        (void)close(fd);
        (void)unlink(path.c_str());
        return MSG_ERR_SYS;
    }
    // Every field is filled before the thread starts, since ReceiveLoop reads them without the
    // lock.
    entry->pid = pid;
    entry->node = node;
    entry->fd = fd;
    entry->wakeRd = wake[0];
    entry->wakeWr = wake[1];
    entry->handler = handler;
    entry->path = path;
    entry->stop.store(false, std::memory_order_release);
    entry->running = true;
    entry->used = true;
    // The host's thread is tried first; only when it refuses does the library start its own.
    if (OmmLibCreateHostThread(ReceiveLoop, entry)) {
        return MSG_OK;
    }
    try {
        entry->own = std::thread(ReceiveLoop, entry);
        return MSG_OK;
    } catch (...) {
        OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "No thread for pid %u.", pid);
    }
    (void)close(fd);
    (void)close(wake[0]);
    (void)close(wake[1]);
    (void)unlink(path.c_str());
    // Undoes the registration so the slot can be reused.
    entry->fd = entry->wakeRd = entry->wakeWr = -1;
    entry->running = false;
    entry->used = false;
    return MSG_ERR_SYS;
}

u32 MSG_ClientExit(void)
{
    ClientState &s = State();
    std::unique_lock<std::mutex> lock(s.mu);
    for (PidEntry &e : s.pids) {
        if (e.used) {
            // The flag and the wake byte are both needed: the byte ends a poll in progress, and
            // the flag stops a loop that is between polls.
            e.stop.store(true, std::memory_order_release);
            const char one = 1;
            (void)!write(e.wakeWr, &one, 1);
        }
    }
    // Waits at most kExitWait; ReceiveLoop clears running under the same mutex and notifies.
    const bool allOut = s.exited.wait_for(lock, kExitWait, [&s] {
        for (const PidEntry &e : s.pids) {
            if (e.running) {
                return false;
            }
        }
        return true;
    });
    // On time-out the state is left as it was, so the client stays initialised with its sockets
    // open.
    if (!allOut) {
        OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "A receive thread did not stop.");
        return MSG_ERR_SYS;
    }
    for (PidEntry &e : s.pids) {
        if (e.own.joinable()) {
            e.own.join(); // it has left its loop and only returns
        }
        if (e.used) {
            (void)close(e.fd);
            (void)close(e.wakeRd);
            (void)close(e.wakeWr);
            (void)unlink(e.path.c_str());
        }
        // Slots are reset even when unused, so MSG_RegisterPID finds them free again.
        e.used = false;
        e.fd = e.wakeRd = e.wakeWr = -1;
        e.handler = nullptr;
        e.path.clear();
    }
    s.inited = false;
    s.dir.clear();
    s.dirOverride.clear();
    s.name.clear();
    s.cfgSet = false;
    s.cfg = MSG_CFG_S{};
    s.cfgSize = 0;
    // Limits return to their defaults, so a later init starts as a fresh client.
    s.bodyLimit.store(MSG_MAX_BODY_SIZE, std::memory_order_relaxed);
    s.waitLimitMs.store(kDefaultWaitMs, std::memory_order_relaxed);
    return MSG_OK;
}

void MSG_SetSyncWaitLimit(u32 ms)
{
    // 0 restores the default; larger values are capped at 600000 ms, so 900000 becomes 600000.
    State().waitLimitMs.store(ms == 0 ? kDefaultWaitMs : std::min(ms, kMaxWaitSec * 1000), std::memory_order_relaxed);
}

u32 MSG_GetDropCountForTest(void)
{
    return State().drops.load(std::memory_order_relaxed);
}

u32 MSG_GetCfgForTest(MSG_CFG_S *cfg, u32 *size)
{
    ClientState &s = State();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.cfgSet || cfg == nullptr || size == nullptr) {
        return MSG_ERR_NOT_INIT;
    }
    *cfg = s.cfg;
    *size = s.cfgSize;
    return MSG_OK;
}

// ---------------------------------------------------------------------------------------------
// Messages

void *MSG_AllocMsgSub(u32 size, u32 pid, const char *function, u32 line)
{
    // Pids that do not fit the 2-byte header field are refused, as are sizes that NewBlock refuses
    // (0 or above MSG_MAX_BODY_SIZE).
    MsgBlock *block = pid <= 0xFFFF ? NewBlock(size, pid) : nullptr;
    if (block == nullptr) {
        OmmLibLog(OMM_LOG_ERROR, function, line, "Alloc message of %u bytes for pid %u failed.", size, pid);
        return nullptr;
    }
    // The host gets the body pointer; the header stays hidden in front of it.
    return BodyOf(block);
}

u32 MSG_FreeMsg(void *msg)
{
    MsgBlock *block = BlockOf(msg);
    if (block == nullptr) {
        // MSG_ERR_BAD_MSG for null or for any pointer not carrying the mark.
        return MSG_ERR_BAD_MSG;
    }
    FreeBlock(block);
    return MSG_OK;
}

void MSG_InitMsgInfo(MSG_INFO_S *info)
{
    if (info == nullptr) {
        return;
    }
    // The local node id is cut to the 16 bits the header carries.
    const u16 node = static_cast<u16>(OmmLibLocalNid());
    *info = MSG_INFO_S{};
    info->srcNodeId = node;
    info->dstNodeId = node;
    info->waitSec = MSG_DEFAULT_WAIT_SEC;
}

u32 MSG_GetMsgInfoSub(const void *msg, MSG_INFO_S *info, const char *function, u32 line)
{
    const MsgBlock *block = BlockOf(msg);
    if (block == nullptr || info == nullptr) {
        OmmLibLog(OMM_LOG_ERROR, function, line, "Get message info refused.");
        return MSG_ERR_PARAM;
    }
    *info = block->info;
    return MSG_OK;
}

u32 MSG_SendSyncMsg(void *msg, MSG_INFO_S *info, void **ack)
{
    // The message is freed on every return path, errors included.
    MsgTaker taken(msg);
    if (ack == nullptr) {
        return MSG_ERR_PARAM;
    }
    *ack = nullptr;
    if (const u32 err = CheckOutgoing(taken.get(), info)) {
        return err;
    }
    ClientState &s = State();
    std::string dir;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // The sender's (srcNodeId, sendPid) must be registered in this process.
        if (!s.inited || FindPidLocked(s, info->srcNodeId, info->sendPid) == nullptr) {
            return MSG_ERR_NOT_INIT;
        }
        dir = s.dir;
    }
    // Type and sequence number are written into the caller's info.
    info->msgType = MSG_TYPE_REQUEST;
    info->seqNo = s.seq.fetch_add(1, std::memory_order_relaxed) + 1;
    char name[64];
    (void)std::snprintf(name, sizeof(name), "/n%u_p%u_s%u_%d.sock", info->srcNodeId, info->sendPid, info->seqNo,
                        static_cast<int>(getpid()));
    u32 err = MSG_OK;
    // The guard closes and unlinks the private socket on every return.
    SockGuard priv;
    const int fd = BindDgram(dir + name, false, &err);
    if (fd < 0) {
        return err;
    }
    priv.Set(fd, dir + name);
    // Sent from the private socket, so the receiver's reply path names it and the answer comes
    // back here.
    if ((err = SendFrame(fd, RegisteredPath(dir, info->dstNodeId, info->dstPid), *info, taken.get())) != MSG_OK) {
        return err;
    }
    MsgBlock *answer = AwaitAnswer(fd, dir, *info, &err);
    if (answer == nullptr) {
        OmmLibLog(OMM_LOG_WARN, __func__, __LINE__, "No answer to opcode %u from node %u pid %u: 0x%x.", info->opcode,
                  info->dstNodeId, info->dstPid, err);
        return err;
    }
    *ack = BodyOf(answer);
    return MSG_OK;
}

u32 MSG_PostAsyncMsg(void *msg, MSG_INFO_S *info, void **ack)
{
    MsgTaker taken(msg);
    if (ack != nullptr) {
        *ack = nullptr;
    }
    if (const u32 err = CheckOutgoing(taken.get(), info)) {
        return err;
    }
    // Posted messages must be requests or reports; the caller sets the type.
    if (info->msgType != MSG_TYPE_REQUEST && info->msgType != MSG_TYPE_REPORT) {
        return MSG_ERR_PARAM;
    }
    std::string dir;
    // Sent from the registered socket, so the sender name the receiver checks matches the header's
    // source.
    const int fd = SenderSocket(info->srcNodeId, info->sendPid, &dir);
    if (fd < 0) {
        return MSG_ERR_NOT_INIT;
    }
    info->seqNo = State().seq.fetch_add(1, std::memory_order_relaxed) + 1;
    const u32 rc = SendFrame(fd, RegisteredPath(dir, info->dstNodeId, info->dstPid), *info, taken.get());
    (void)close(fd);
    return rc;
}

u32 MSG_SendAckMsg(const void *request, void *ack, MSG_INFO_S *info)
{
    MsgTaker taken(ack);
    const MsgBlock *req = BlockOf(request);
    // The request must have come in through ReceiveOne (it has a reply path) and be of type
    // REQUEST.
    if (req == nullptr || req->replyPath[0] == '\0' || req->info.msgType != MSG_TYPE_REQUEST) {
        return MSG_ERR_PARAM;
    }
    if (const u32 err = CheckOutgoing(taken.get(), info)) {
        return err;
    }
    // Source and destination swap, and seqNo is copied so AwaitAnswer can match the answer to its
    // request.
    info->srcNodeId = req->info.dstNodeId;
    info->sendPid = req->info.dstPid;
    info->dstNodeId = req->info.srcNodeId;
    info->dstPid = req->info.sendPid;
    info->msgType = MSG_TYPE_ACK;
    info->reserved0 = 0;
    info->seqNo = req->info.seqNo;
    info->waitSec = 0;
    info->reserved1 = 0;
    info->reserved2 = 0;
    std::string dir;
    // Sent from the registered socket of the request's destination, the sender name AwaitAnswer
    // expects.
    const int fd = SenderSocket(info->srcNodeId, info->sendPid, &dir);
    if (fd < 0) {
        return MSG_ERR_NOT_INIT;
    }
    const u32 rc = SendFrame(fd, req->replyPath, *info, taken.get());
    (void)close(fd);
    return rc;
}
