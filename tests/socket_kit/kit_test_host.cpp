/*
 * Provides the host side and the fixture that socket-kit tests run against. TestHost supplies the
 * master and link callback tables as static functions, which reach the one live instance through
 * s_host. They record calls, log lines, link events and send results under mutex_, and hand out
 * memory from two 64-byte-aligned bump partitions. KitTest boots the framework modules once per
 * process, resets the kit around each test and checks that lock faults did not grow. ExecutorStall
 * blocks the kit's async executor so queued work can be inspected. The free functions give
 * loopback servers, closed and refusing ports, framed payloads and byte I/O bounded by deadlines.
 */
#include "kit_test_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "lock/df_lock.h"
#include "mem/df_memory.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"
#include "task/df_task_testing.h"

namespace kittest {

namespace {

// The callbacks carry no context pointer, so they all go through this. The constructor publishes
// the instance and the destructor clears it, so callbacks rely on a TestHost being alive while the
// kit runs.
std::atomic<TestHost *> s_host{nullptr};

// Runs start with the calling thread's task id set to tid, then restores the earlier id, so each
// module init sees its own task id.
i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

// The kit creates its threads as framework tasks, so the modules beneath the task registry run
// once for the whole test process, the way the boot starts them, and the kick-off is given.
bool FrameworkUp()
{
    // A function-local static is initialised once, even under concurrent calls. Its result is
    // cached, so a failed boot fails every later SetUp as well.
    static const bool up = [] {
        BOOT_ResetConfig();
        // Kept to the end of the process: task threads still log on their way out.
        static auto *frameworkLog = new arbtest::LogCapture(false);
        (void)frameworkLog;
        // The modules start in order: lock, then memory, then task registry. The && chain stops at
        // the first failure, but the kick-off flag below is set either way.
        const bool ok = StartUnder(DF_TID_LOCK, LCK_ModuleInit) == 0 && StartUnder(DF_TID_MEM, MEM_ModuleInit) == 0 &&
                        StartUnder(DF_TID_TASK, _TSK_ModuleInit) == 0;
        g_tProcessKickOFF.store(DF_FLAG_DONE);
        return ok;
    }();
    return up;
}

TestHost &Host()
{
    return *s_host.load();
}

// Labels a buffer in the recorded call strings, so tests compare text instead of addresses.
std::string BufName(const u8 *buf)
{
    if (buf == nullptr) {
        return "null";
    }
    return buf == Host().Body() ? "body" : "other";
}

} // namespace

TestHost::TestHost()
{
    s_host.store(this);
}

TestHost::~TestHost()
{
    // Frees whatever the kit did not destroy, before the instance stops being reachable through
    // s_host.
    Drop(linkPart_);
    Drop(sockPart_);
    s_host.store(nullptr);
}

TcpLinkMasterIntf TestHost::Intf() const
{
    // Field order must match TcpLinkMasterIntf, since the table is built by aggregate
    // initialisation.
    return TcpLinkMasterIntf{kModuleId,          Log,          AllocSockHandle, FreeSockHandle,
                             CreateSockHandleMem, DestroySockHandleMem, AllocLinkPool, FreeLinkPool,
                             CreateLinkPoolMem,   DestroyLinkPoolMem,   CrlCheck};
}

TcpLinkIntf TestHost::LinkIntf(u32 hdrLen) const
{
    return TcpLinkIntf{hdrLen, DataAlloc, DataReady, LinkEvent};
}

// Read by DataAlloc under the same lock, so a change takes effect on the next allocation on any
// thread.
void TestHost::SetAlloc(AllocMode mode, i32 len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allocMode_ = mode;
    allocLen_ = len;
}

// Accessors return copies, so tests can inspect them while kit threads keep appending.
std::vector<LogRecord> TestHost::Logs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
}

std::vector<std::string> TestHost::Calls()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::vector<std::string> TestHost::Texts()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> texts;
    for (const LogRecord &rec : logs_) {
        texts.push_back(rec.text);
    }
    return texts;
}

size_t TestHost::CountText(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const LogRecord &rec : logs_) {
        n += rec.text == text ? 1 : 0;
    }
    return n;
}

int TestHost::LivePartitions()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return (linkPart_.base != nullptr ? 1 : 0) + (sockPart_.base != nullptr ? 1 : 0);
}

// Only the records are emptied. allocMode_, framedBufs_, the partitions, lastEvent_ and the atomic
// counters keep their values.
void TestHost::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.clear();
    calls_.clear();
    lastHeader_ = nullptr;
    delivered_.clear();
    events_.clear();
    sends_.clear();
}

TcpLinkEvent TestHost::LastEvent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastEvent_;
}

const u8 *TestHost::LastHeader()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastHeader_;
}

void TestHost::Record(std::string call)
{
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
}

// A bump allocator whose caller must hold mutex_. Each grant advances used by the size rounded up
// to 64; for example, 100 bytes advances it by 128. Nothing is ever returned: the Free callbacks
// only record.
void *TestHost::Carve(Partition &part, u32 size)
{
    // Returns nullptr before a partition exists or once it is full. Because the size and used are
    // both multiples of 64, the unrounded test still keeps the rounded grant inside the partition.
    if (part.base == nullptr || part.used + size > part.size) {
        return nullptr;
    }
    void *p = part.base + part.used;
    part.used += (size + 63) / 64 * 64;
    return p;
}

void TestHost::Drop(Partition &part)
{
    std::free(part.base);
    // The partition is reset to empty, so LivePartitions counts it as gone and Carve refuses until
    // it is created again.
    part = Partition{};
}

void TestHost::Log(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId, const char *format, ...)
{
    (void)line;
    TestHost &host = Host();
    // Every call is counted, even while keepLogs is off. The text is cut at 1023 characters and
    // the line number is dropped.
    host.logCalls_.fetch_add(1);
    if (!host.keepLogs.load()) {
        return;
    }
    char text[1024];
    va_list ap;
    va_start(ap, format);
    (void)std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.logs_.push_back(LogRecord{logModuleId, level, function, logId, text});
}

void *TestHost::AllocSockHandle(u32 size)
{
    TestHost &host = Host();
    std::lock_guard<std::mutex> lock(host.mutex_);
    // The call is recorded before the failure flag is checked, so refused allocations still appear
    // in Calls.
    host.calls_.push_back("allocSockHandle(" + std::to_string(size) + ")");
    if (host.failAllocSockHandle.load()) {
        return nullptr;
    }
    return Carve(host.sockPart_, size);
}

void TestHost::FreeSockHandle(void *handle)
{
    (void)handle;
    Host().Record("freeSockHandle");
}

i32 TestHost::CreateSockHandleMem(u32 blockSize, u32 count)
{
    TestHost &host = Host();
    // Record takes mutex_ itself, so the lock is taken afterwards. The size is rounded up to a
    // multiple of 64, which std::aligned_alloc needs; for example, blockSize 200 and count 3 give
    // 600, rounded to 640.
    host.Record("createSockHandleMem(" + std::to_string(blockSize) + "," + std::to_string(count) + ")");
    if (host.failCreateSockHandleMem.load()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(host.mutex_);
    const size_t size = (size_t{blockSize} * count + 63) / 64 * 64;
    Drop(host.sockPart_); // a test that resets the kit and creates again reuses the host
    host.sockPart_ = Partition{static_cast<u8 *>(std::aligned_alloc(64, size)), size, 0};
    // Returns -1 when the allocation failed, leaving the partition empty.
    return host.sockPart_.base != nullptr ? 0 : -1;
}

void TestHost::DestroySockHandleMem()
{
    TestHost &host = Host();
    host.Record("destroySockHandleMem");
    std::lock_guard<std::mutex> lock(host.mutex_);
    Drop(host.sockPart_);
}

void *TestHost::AllocLinkPool(u32 size)
{
    TestHost &host = Host();
    host.Record("allocLinkPool(" + std::to_string(size) + ")");
    if (host.failAllocLinkPool.load()) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(host.mutex_);
    return Carve(host.linkPart_, size);
}

void TestHost::FreeLinkPool(void *pool)
{
    (void)pool;
    Host().Record("freeLinkPool");
}

i32 TestHost::CreateLinkPoolMem(u32 size, u32 count)
{
    TestHost &host = Host();
    host.Record("createLinkPoolMem(" + std::to_string(size) + "," + std::to_string(count) + ")");
    if (host.failCreateLinkPoolMem.load()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(host.mutex_);
    const size_t bytes = (size_t{size} * count + 63) / 64 * 64;
    Drop(host.linkPart_);
    host.linkPart_ = Partition{static_cast<u8 *>(std::aligned_alloc(64, bytes)), bytes, 0};
    return host.linkPart_.base != nullptr ? 0 : -1;
}

void TestHost::DestroyLinkPoolMem()
{
    TestHost &host = Host();
    host.Record("destroyLinkPoolMem");
    std::lock_guard<std::mutex> lock(host.mutex_);
    Drop(host.linkPart_);
}

i32 TestHost::CrlCheck(u32 opcode, peerCheckInfo *info)
{
    (void)opcode;
    (void)info;
    // Accepts every peer.
    return 0;
}

// The mode and length are copied under the lock, and allocDone is then called without it. This
// keeps any host callback the kit makes from inside allocDone from blocking on mutex_.
void TestHost::DataAlloc(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx)
{
    TestHost &host = Host();
    AllocMode mode;
    i32 len;
    {
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.calls_.push_back("dataAlloc(" + std::to_string(linkId) + ")");
        host.lastHeader_ = header;
        mode = host.allocMode_;
        len = host.allocLen_;
    }
    switch (mode) {
    // Never completes the allocation, leaving the kit waiting for it.
    case AllocMode::Silent:
        break;
    case AllocMode::Body:
        allocDone(allocCtx, host.body_, len);
        break;
    case AllocMode::Empty:
        allocDone(allocCtx, host.body_, 0);
        break;
    case AllocMode::Refuse:
        allocDone(allocCtx, nullptr, -1);
        break;
    case AllocMode::Framed: {
        // Reads the body length from the first four header bytes, big-endian, as Frame writes
        // them; for example, 00 00 01 00 gives 256. The slot comes from the low 16 bits of linkId
        // - 1, so link 1 uses slot 0.
        const u32 bodyLen = (u32{header[0]} << 24) | (u32{header[1]} << 16) | (u32{header[2]} << 8) | u32{header[3]};
        const u32 slot = (linkId - 1) & 0xFFFF;
        u8 *buf = nullptr;
        {
            std::lock_guard<std::mutex> lock(host.mutex_);
            if (slot < host.framedBufs_.size() && bodyLen <= host.framedBufs_[slot].size()) {
                buf = host.framedBufs_[slot].data();
            }
        }
        // A link with no slot, or a body larger than its buffer, is refused with -1, as in Refuse
        // mode.
        if (buf == nullptr) {
            allocDone(allocCtx, nullptr, -1);
        } else {
            allocDone(allocCtx, buf, static_cast<i32>(bodyLen));
        }
        break;
    }
    }
}

void TestHost::SetFramed(u32 slots, size_t bytesPerLink)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allocMode_ = AllocMode::Framed;
    // Gives each slot its own buffer of bytesPerLink bytes and switches to Framed mode.
    framedBufs_.assign(slots, std::vector<u8>(bytesPerLink));
}

std::vector<Delivered> TestHost::DeliveredMessages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return delivered_;
}

std::vector<std::pair<u32, TcpLinkEvent>> TestHost::Events()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<SendResult> TestHost::Sends()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sends_;
}

// Returns the id of the first UP event whose remote port matches, or 0 when there is none.
// UpIdByLocalPort does the same on the local port.
u32 TestHost::UpIdByRemotePort(u16 port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[id, ev] : events_) {
        if (ev.event == TCP_LINK_EVENT_UP && ev.info.remote.port == port) {
            return id;
        }
    }
    return 0;
}

u32 TestHost::UpIdByLocalPort(u16 port)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[id, ev] : events_) {
        if (ev.event == TCP_LINK_EVENT_UP && ev.info.local.port == port) {
            return id;
        }
    }
    return 0;
}

bool TestHost::HasEvent(u32 linkId, u32 code)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &[id, ev] : events_) {
        if (id == linkId && ev.event == code) {
            return true;
        }
    }
    return false;
}

void TestHost::DataReady(u32 linkId, u8 *body, i32 len)
{
    TestHost &host = Host();
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.calls_.push_back("dataReady(" + std::to_string(linkId) + "," + BufName(body) + "," + std::to_string(len) + ")");
    // Only Framed mode copies what was delivered, since the other modes all reuse the same body_
    // buffer.
    if (host.allocMode_ == AllocMode::Framed) {
        Delivered d{linkId, len, {}};
        if (len > 0 && body != nullptr) {
            d.bytes.assign(body, body + len);
        }
        host.delivered_.push_back(std::move(d));
    }
}

void TestHost::LinkEvent(u32 linkId, const TcpLinkEvent *event)
{
    TestHost &host = Host();
    // Read without the pool lock: the kit calls here under the link lock.
    const TcpLinkMaster *master = linkMasterGet();
    // Same slot mapping as in DataAlloc. The receive state is sampled only for an index inside the
    // pool.
    const u32 index = (linkId - 1) & 0xFFFF;
    if (index < master->capacity) {
        host.rcvStateAtEvent_.store(master->linkPool[index].rcvState.load());
    }
    if (event->event == TCP_LINK_EVENT_UP) {
        // The up and down counters are atomics, updated before mutex_ is taken.
        host.ups_.fetch_add(1);
    } else if (event->event == TCP_LINK_EVENT_DOWN) {
        host.downs_.fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.calls_.push_back("linkEvent(" + std::to_string(linkId) + "," + std::to_string(event->event) + ")");
    host.lastEvent_ = *event;
    host.events_.emplace_back(linkId, *event);
}

void TestHost::SendCallback(u32 linkId, void *sendContext, i32 result)
{
    {
        TestHost &host = Host();
        std::lock_guard<std::mutex> lock(host.mutex_);
        host.sends_.push_back(SendResult{linkId, reinterpret_cast<uintptr_t>(sendContext), result});
    }
    Host().Record("send(" + std::to_string(linkId) + "," + std::to_string(reinterpret_cast<uintptr_t>(sendContext)) +
                  "," + std::to_string(result) + ")");
}

TcpLinkSndEntry Entry(u32 tag, const u8 *buf, u32 len)
{
    // The tag travels as the send context and comes back in SendResult.context, so each send
    // result can be matched to its entry.
    return TcpLinkSndEntry{buf, len, TestHost::SendCallback, reinterpret_cast<void *>(uintptr_t{tag})};
}

ExecutorStall::ExecutorStall()
{
    // Queues Block on the kit's async executor and waits up to 10 seconds for it to start. If
    // queuing fails, entered_ stays false and Release does nothing.
    if (tcpLinkAsyncExec(&linkMasterGet()->asyncExec, Block, this) != 0) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    (void)cv_.wait_for(lock, std::chrono::seconds(10), [this] { return entered_; });
}

ExecutorStall::~ExecutorStall()
{
    Release();
}

std::vector<TcpLinkAsyncFn> ExecutorStall::Pending()
{
    std::vector<TcpLinkAsyncCall> calls(TCP_LINK_ASYNC_SLOTS);
    TcpLinkAsyncView view{};
    // The view is meaningful while the executor is held. At most TCP_LINK_ASYNC_SLOTS calls are
    // copied, even if the peek reports more.
    const u32 n = tcpLinkAsyncPeek(&linkMasterGet()->asyncExec, &view, calls.data(), TCP_LINK_ASYNC_SLOTS);
    std::vector<TcpLinkAsyncFn> fns;
    for (u32 i = 0; i < n && i < TCP_LINK_ASYNC_SLOTS; ++i) {
        fns.push_back(calls[i].fn);
    }
    return fns;
}

void ExecutorStall::Discard()
{
    tcpLinkAsyncDiscardForTest(&linkMasterGet()->asyncExec);
}

void ExecutorStall::Release()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Releases at most once, and only after Block has started.
    if (!entered_ || released_) {
        return;
    }
    released_ = true;
    cv_.notify_all();
    (void)cv_.wait_for(lock, std::chrono::seconds(10), [this] { return left_; });
}

// Runs on the executor thread and holds it for up to 30 seconds, or until Release sets released_.
void ExecutorStall::Block(void *self)
{
    auto *stall = static_cast<ExecutorStall *>(self);
    std::unique_lock<std::mutex> lock(stall->mutex_);
    stall->entered_ = true;
    stall->cv_.notify_all();
    (void)stall->cv_.wait_for(lock, std::chrono::seconds(30), [stall] { return stall->released_; });
    stall->left_ = true;
    stall->cv_.notify_all();
}

void KitTest::SetUp()
{
    ASSERT_TRUE(FrameworkUp());
    // The test thread stands in for the main task, which is who creates the master.
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    // Starts each test from a reset kit. The call returns false if the reset could not be
    // completed within its bound.
    ASSERT_TRUE(tcpLinkKitResetForTest(5000));
    // Baseline for TearDown, which requires that no lock fault was added during the test.
    faultsAtStart_ = tcpLinkLockFaults();
}

void KitTest::TearDown()
{
    EXPECT_TRUE(tcpLinkKitResetForTest(5000)) << "a kit thread did not leave";
    // Their framework tasks finish right after; nothing of the test may outlive it.
    EXPECT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, std::chrono::seconds(5)));
    EXPECT_EQ(tcpLinkLockFaults(), faultsAtStart_) << "a lock rule was broken";
}

bool KitTest::Create(u32 capacity)
{
    const TcpLinkMasterIntf intf = host_.Intf();
    return tcpLinkMasterCreate(capacity, &intf) == 0;
}

TcpLink *KitTest::Claim(u32 hdrLen)
{
    TcpLink *link = tcpLinkIdleGet();
    if (link == nullptr) {
        return nullptr;
    }
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    link->intf = host_.LinkIntf(hdrLen);
    link->hdrLen = hdrLen;
    link->info.role = TCP_LINK_ROLE_CLIENT;
    link->info.remote.family = TCP_LINK_FAMILY_INET;
    (void)snprintf(link->info.remote.addr, sizeof(link->info.remote.addr), "%s", "127.0.0.1");
    link->info.remote.port = 36060;
    return link;
}

bool KitTest::WaitThreadsGone()
{
    return arbtest::WaitFor([] { return linkMasterGet()->liveThreads.load() == 0; }, std::chrono::seconds(5));
}

LoopbackServer::LoopbackServer(bool v6)
{
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    int on = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    TcpLinkSockAddr su{};
    // Binds port 0 on the loopback address, so the system picks a free port, and getsockname reads
    // it back. On any failure the socket is closed and fd_ and port_ are left untouched.
    const TcpLinkAddr addr = LinkAddr(v6, 0);
    su.sa.sa_family = v6 ? AF_INET6 : AF_INET;
    if (v6) {
        (void)inet_pton(AF_INET6, addr.addr, &su.in6.sin6_addr);
    } else {
        (void)inet_pton(AF_INET, addr.addr, &su.in4.sin_addr);
    }
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (bind(fd, &su.sa, len) != 0 || listen(fd, 16) != 0 || getsockname(fd, &su.sa, &len) != 0) {
        close(fd);
        return;
    }
    port_ = ntohs(v6 ? su.in6.sin6_port : su.in4.sin_port);
    fd_ = fd;
}

LoopbackServer::~LoopbackServer()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

int LoopbackServer::Accept(std::chrono::milliseconds deadline)
{
    pollfd p{fd_, POLLIN, 0};
    // Returns -1 when no connection is waiting by the deadline.
    if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) {
        return -1;
    }
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

TcpLinkAddr LinkAddr(bool v6, u16 port)
{
    TcpLinkAddr addr{};
    addr.family = v6 ? TCP_LINK_FAMILY_INET6 : TCP_LINK_FAMILY_INET;
    (void)snprintf(addr.addr, sizeof(addr.addr), "%s", v6 ? "::1" : "127.0.0.1");
    addr.port = port;
    return addr;
}

u16 PeerPort(int fd)
{
    TcpLinkSockAddr su{};
    socklen_t len = sizeof(su);
    if (getpeername(fd, &su.sa, &len) != 0) {
        return 0;
    }
    // Returns 0 when the peer's name cannot be read.
    return ntohs(su.sa.sa_family == AF_INET6 ? su.in6.sin6_port : su.in4.sin_port);
}

RefusingPort::RefusingPort(bool v6)
{
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const TcpLinkAddr addr = LinkAddr(v6, 0);
    TcpLinkSockAddr su{};
    su.sa.sa_family = v6 ? AF_INET6 : AF_INET;
    if (v6) {
        (void)inet_pton(AF_INET6, addr.addr, &su.in6.sin6_addr);
    } else {
        (void)inet_pton(AF_INET, addr.addr, &su.in4.sin_addr);
    }
    socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    // The socket is bound but never listens, so connections to its port are refused while the port
    // stays reserved for this object.
    if (fd_ >= 0 && bind(fd_, &su.sa, len) == 0 && getsockname(fd_, &su.sa, &len) == 0) {
        port_ = ntohs(v6 ? su.in6.sin6_port : su.in4.sin_port);
    }
}

RefusingPort::~RefusingPort()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

u16 ClosedPort(bool v6)
{
    // The probe closes on return, so the port it had is free but no longer listened on.
    LoopbackServer probe(v6);
    return probe.Port();
}

namespace {

// Waits for fd to allow events, bounded by the deadline: true when it does.
bool PollUntil(int fd, short events, std::chrono::steady_clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // When no time is left, returns false without polling.
    if (left.count() <= 0) {
        return false;
    }
    pollfd p{fd, events, 0};
    return poll(&p, 1, static_cast<int>(left.count())) == 1;
}

} // namespace

bool WriteAll(int fd, const u8 *data, size_t len, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    size_t done = 0;
    while (done < len) {
        if (!PollUntil(fd, POLLOUT, end)) {
            return false;
        }
        // MSG_NOSIGNAL turns writing to a closed peer into an error instead of SIGPIPE. Partial
        // sends loop until all len bytes are written or the deadline passes.
        const ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ReadExact(int fd, u8 *data, size_t len, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    size_t done = 0;
    while (done < len) {
        if (!PollUntil(fd, POLLIN, end)) {
            return false;
        }
        const ssize_t n = recv(fd, data + done, len - done, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            continue;
        }
        // A 0 from recv means the peer closed before len bytes arrived, so this returns false.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool LinkSendsAtOnce(u32 linkId)
{
    const TcpLink *link = tcpLinkFindByLinkId(linkId);
    int on = 0;
    socklen_t len = sizeof(on);
    // True only when the link exists and TCP_NODELAY is set on its socket.
    return link != nullptr && getsockopt(link->fd.load(), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

bool WaitEof(int fd, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    u8 sink[4096];
    // Drains and discards incoming data. It returns true on an orderly close or a reset, and false
    // on the deadline or any other error.
    for (;;) {
        if (!PollUntil(fd, POLLIN, end)) {
            return false;
        }
        const ssize_t n = recv(fd, sink, sizeof(sink), MSG_DONTWAIT);
        if (n == 0) {
            return true;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return errno == ECONNRESET;
        }
    }
}

std::vector<u8> Frame(u32 hdrLen, const std::vector<u8> &body)
{
    // The header is hdrLen zero bytes, with the body length written big-endian into the first
    // four, so hdrLen must be at least 4. For example, a 300-byte body gives 00 00 01 2C.
    std::vector<u8> out(hdrLen, 0);
    const auto len = static_cast<u32>(body.size());
    out[0] = static_cast<u8>(len >> 24);
    out[1] = static_cast<u8>(len >> 16);
    out[2] = static_cast<u8>(len >> 8);
    out[3] = static_cast<u8>(len);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<u8> Pattern(size_t len, u32 seed)
{
    std::vector<u8> out(len);
    // Deterministic: the same seed and length always give the same bytes, so a receiver can
    // rebuild the expected payload.
    u32 x = seed * 2654435761u + 1;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<u8>(x >> 16);
    }
    return out;
}

} // namespace kittest
