// A host for the link kit's tests: implements every callback of TcpLinkMasterIntf and
// TcpLinkIntf, records what the kit asked of it, and can be told to fail any memory callback.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <mutex>
#include <string>
#include <vector>

#include "tcp_link_fsm.h"
#include "tcp_link_internal.h"
#include "tcp_link_io.h"
#include "tcp_link_testing.h"

namespace kittest {

struct LogRecord {
    u32 moduleId;
    u32 level;
    std::string function;
    u32 logId;
    std::string text;
};

// What the host's dataAlloc does with the header it is shown. Framed: the header's first four
// bytes give the body length (big-endian), and the body goes into the slot's own buffer.
enum class AllocMode { Silent, Body, Empty, Refuse, Framed };

// A message the host received, copied for the test to compare.
struct Delivered {
    u32 linkId;
    i32 len;
    std::vector<u8> bytes;
};

struct SendResult {
    u32 linkId;
    uintptr_t tag;
    i32 result;
};

inline constexpr u32 kModuleId = 640;
inline constexpr u32 kBodySize = 64;

class TestHost {
public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost &) = delete;
    TestHost &operator=(const TestHost &) = delete;

    TcpLinkMasterIntf Intf() const;
    TcpLinkIntf LinkIntf(u32 hdrLen) const;

    // Failure switches for the memory callbacks.
    std::atomic<bool> failCreateLinkPoolMem{false};
    std::atomic<bool> failCreateSockHandleMem{false};
    std::atomic<bool> failAllocLinkPool{false};
    std::atomic<bool> failAllocSockHandle{false};
    // Off: log calls are counted but not kept (long loops).
    std::atomic<bool> keepLogs{true};

    void SetAlloc(AllocMode mode, i32 len);
    // Framed mode: one receive buffer of bytesPerLink for each of slots link slots.
    void SetFramed(u32 slots, size_t bytesPerLink);
    std::vector<Delivered> DeliveredMessages();
    std::vector<std::pair<u32, TcpLinkEvent>> Events();
    std::vector<SendResult> Sends();
    // The id of the link that came up with this remote (or local) port, or 0.
    u32 UpIdByRemotePort(u16 port);
    u32 UpIdByLocalPort(u16 port);
    bool HasEvent(u32 linkId, u32 code);

    std::vector<LogRecord> Logs();
    std::vector<std::string> Calls();
    // Formatted texts of the kept log records, in order.
    std::vector<std::string> Texts();
    size_t CountText(const std::string &text);
    u64 LogCalls() const { return logCalls_.load(); }
    // Partitions created and not yet destroyed.
    int LivePartitions();
    void Clear();

    // The last event record the kit delivered.
    TcpLinkEvent LastEvent();
    // Links that have seen TCP_LINK_EVENT_UP and TCP_LINK_EVENT_DOWN, counted.
    u32 UpCount() const { return ups_.load(); }
    u32 DownCount() const { return downs_.load(); }
    // Receive state of the link at the moment of the last link event.
    i32 RcvStateAtLastEvent() const { return rcvStateAtEvent_.load(); }
    u8 *Body() { return body_; }
    const u8 *LastHeader();

    // Callbacks, forwarded to the current host.
    static void Log(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId, const char *format, ...)
        DF_PRINTF_FMT(6, 7);
    static void *AllocSockHandle(u32 size);
    static void FreeSockHandle(void *handle);
    static i32 CreateSockHandleMem(u32 blockSize, u32 count);
    static void DestroySockHandleMem();
    static void *AllocLinkPool(u32 size);
    static void FreeLinkPool(void *pool);
    static i32 CreateLinkPoolMem(u32 size, u32 count);
    static void DestroyLinkPoolMem();
    static i32 CrlCheck(u32 opcode, peerCheckInfo *info);
    static void DataAlloc(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx);
    static void DataReady(u32 linkId, u8 *body, i32 len);
    static void LinkEvent(u32 linkId, const TcpLinkEvent *event);
    static void SendCallback(u32 linkId, void *sendContext, i32 result);

private:
    struct Partition {
        u8 *base = nullptr;
        size_t size = 0;
        size_t used = 0;
    };

    void Record(std::string call);
    static void *Carve(Partition &part, u32 size);
    static void Drop(Partition &part);

    std::mutex mutex_;
    std::vector<LogRecord> logs_;
    std::vector<std::string> calls_;
    std::atomic<u64> logCalls_{0};
    Partition linkPart_;
    Partition sockPart_;
    AllocMode allocMode_ = AllocMode::Silent;
    i32 allocLen_ = 0;
    TcpLinkEvent lastEvent_{};
    const u8 *lastHeader_ = nullptr;
    std::atomic<u32> ups_{0};
    std::atomic<u32> downs_{0};
    std::atomic<i32> rcvStateAtEvent_{-1};
    alignas(16) u8 body_[kBodySize]{};
    std::vector<std::vector<u8>> framedBufs_;
    std::vector<Delivered> delivered_;
    std::vector<std::pair<u32, TcpLinkEvent>> events_;
    std::vector<SendResult> sends_;
};

// Real-socket helpers for tests: loopback peers with deadlines.
class LoopbackServer {
public:
    explicit LoopbackServer(bool v6);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;
    bool Ok() const { return fd_ >= 0; }
    u16 Port() const { return port_; }
    // An accepted, blocking socket, or -1 when none came before the deadline.
    int Accept(std::chrono::milliseconds deadline);

private:
    int fd_ = -1;
    u16 port_ = 0;
};

TcpLinkAddr LinkAddr(bool v6, u16 port);
// The port of the far end of a connected socket.
u16 PeerPort(int fd);
// A free port (bound once, then closed): for endpoints the kit itself will listen on.
u16 ClosedPort(bool v6);

// A port that stays bound without listening, so connects to it are refused and no other socket
// of the test can take it meanwhile.
class RefusingPort {
public:
    explicit RefusingPort(bool v6);
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    u16 Port() const { return port_; }

private:
    int fd_ = -1;
    u16 port_ = 0;
};
bool WriteAll(int fd, const u8 *data, size_t len, std::chrono::milliseconds deadline);
bool ReadExact(int fd, u8 *data, size_t len, std::chrono::milliseconds deadline);
// The peer closed: read gives 0 before the deadline.
bool WaitEof(int fd, std::chrono::milliseconds deadline);
// Whether the socket of an up link sends small writes at once (no waiting for the peer's
// delayed acknowledgement).
bool LinkSendsAtOnce(u32 linkId);
// header (hdrLen bytes, length big-endian in the first four) followed by body.
std::vector<u8> Frame(u32 hdrLen, const std::vector<u8> &body);
std::vector<u8> Pattern(size_t len, u32 seed);

// A send entry whose context is a small tag the host prints in its record.
TcpLinkSndEntry Entry(u32 tag, const u8 *buf = nullptr, u32 len = 4);

// Holds the executor inside one call so that what the kit queues stays visible.
class ExecutorStall {
public:
    ExecutorStall();
    ~ExecutorStall();
    ExecutorStall(const ExecutorStall &) = delete;
    ExecutorStall &operator=(const ExecutorStall &) = delete;

    bool Holding() const { return entered_; }
    std::vector<TcpLinkAsyncFn> Pending();
    void Discard();
    // Lets the executor go on and waits until the held call has returned.
    void Release();

private:
    static void Block(void *self);

    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
    bool left_ = false;
};

// Every kit test starts with a fresh kit and ends with no kit thread running and no broken lock
// rule.
class KitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    bool Create(u32 capacity);
    // Claims a slot and gives it the host's protocol table, as adding a link does.
    TcpLink *Claim(u32 hdrLen = 8);
    // Waits until no kit thread is left.
    bool WaitThreadsGone();

    TestHost host_;
    u32 faultsAtStart_ = 0;
};

} // namespace kittest
