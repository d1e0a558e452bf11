#include "kit_test_host.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "boot/df_boot.h"
#include "boot/df_config.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "lock/df_lock.h"
#include "mem/df_memory.h"
#include "task/df_task.h"
#include "task/df_taskid.h"

namespace kittest {

namespace {

std::atomic<TestHost *> s_host{nullptr};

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
    static const bool up = [] {
        BOOT_ResetConfig();
        // Kept to the end of the process: task threads still log on their way out.
        static auto *frameworkLog = new arbtest::LogCapture(false);
        (void)frameworkLog;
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
    Drop(linkPart_);
    Drop(sockPart_);
    s_host.store(nullptr);
}

TcpLinkMasterIntf TestHost::Intf() const
{
    return TcpLinkMasterIntf{kModuleId,          Log,          AllocSockHandle, FreeSockHandle,
                             CreateSockHandleMem, DestroySockHandleMem, AllocLinkPool, FreeLinkPool,
                             CreateLinkPoolMem,   DestroyLinkPoolMem,   CrlCheck};
}

TcpLinkIntf TestHost::LinkIntf(u32 hdrLen) const
{
    return TcpLinkIntf{hdrLen, DataAlloc, DataReady, LinkEvent};
}

void TestHost::SetAlloc(AllocMode mode, i32 len)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allocMode_ = mode;
    allocLen_ = len;
}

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

void TestHost::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.clear();
    calls_.clear();
    lastHeader_ = nullptr;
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

void *TestHost::Carve(Partition &part, u32 size)
{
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
    part = Partition{};
}

void TestHost::Log(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId, const char *format, ...)
{
    (void)line;
    TestHost &host = Host();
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
    host.calls_.push_back("allocSockHandle(" + std::to_string(size) + ")");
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
    host.Record("createSockHandleMem(" + std::to_string(blockSize) + "," + std::to_string(count) + ")");
    if (host.failCreateSockHandleMem.load()) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(host.mutex_);
    const size_t size = (size_t{blockSize} * count + 63) / 64 * 64;
    Drop(host.sockPart_); // a test that resets the kit and creates again reuses the host
    host.sockPart_ = Partition{static_cast<u8 *>(std::aligned_alloc(64, size)), size, 0};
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
    return 0;
}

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
    }
}

void TestHost::DataReady(u32 linkId, u8 *body, i32 len)
{
    Host().Record("dataReady(" + std::to_string(linkId) + "," + BufName(body) + "," + std::to_string(len) + ")");
}

void TestHost::LinkEvent(u32 linkId, const TcpLinkEvent *event)
{
    TestHost &host = Host();
    // Read without the pool lock: the kit calls here under the link lock.
    const TcpLinkMaster *master = linkMasterGet();
    const u32 index = (linkId - 1) & 0xFFFF;
    if (index < master->capacity) {
        host.rcvStateAtEvent_.store(master->linkPool[index].rcvState.load());
    }
    if (event->event == TCP_LINK_EVENT_UP) {
        host.ups_.fetch_add(1);
    } else if (event->event == TCP_LINK_EVENT_DOWN) {
        host.downs_.fetch_add(1);
    }
    std::lock_guard<std::mutex> lock(host.mutex_);
    host.calls_.push_back("linkEvent(" + std::to_string(linkId) + "," + std::to_string(event->event) + ")");
    host.lastEvent_ = *event;
}

void TestHost::SendCallback(u32 linkId, void *sendContext, i32 result)
{
    Host().Record("send(" + std::to_string(linkId) + "," + std::to_string(reinterpret_cast<uintptr_t>(sendContext)) +
                  "," + std::to_string(result) + ")");
}

TcpLinkSndEntry Entry(u32 tag, const u8 *buf, u32 len)
{
    return TcpLinkSndEntry{buf, len, TestHost::SendCallback, reinterpret_cast<void *>(uintptr_t{tag})};
}

ExecutorStall::ExecutorStall()
{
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
    if (!entered_ || released_) {
        return;
    }
    released_ = true;
    cv_.notify_all();
    (void)cv_.wait_for(lock, std::chrono::seconds(10), [this] { return left_; });
}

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
    ASSERT_TRUE(tcpLinkKitResetForTest(5000));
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

} // namespace kittest
