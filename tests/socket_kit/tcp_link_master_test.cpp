/*
 * Checks how the link master is built, run and torn down. It covers which missing host callbacks
 * make creation fail, how a failing host callback or thread creation rolls back what was already
 * made, and which capacities are refused. It also checks the state each slot starts in, the row
 * counts of the state tables, that only one master may exist, and how many threads run after
 * create, run and destroy. The fixture's host_ records every host call and log line, and
 * linkMasterGet() exposes the single master the checks inspect. TaskIdLimit makes thread creation
 * fail by taking every free task id before the call under test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

#include "config/df_config.h"
#include "harness/test_util.h"
#include "kit_test_host.h"
#include "task/df_task_internal.h"
#include "task/df_task_testing.h"

namespace kittest {
namespace {

// Capacity used by most tests; it also appears in the expected failure text "capacity(65)".
constexpr u32 kCapacity = 65;
// Byte size the kit is expected to request for the link pool: capacity times sizeof(TcpLink),
// written as text so it can be matched against the host's call log.
const std::string kPoolSize = std::to_string(kCapacity * sizeof(TcpLink));
const std::string kCreatePool = "createLinkPoolMem(" + kPoolSize + ",2)";
// Expected socket handle partition request: the handle size, then a count of (65 + 32) * 2 = 194
// handles.
const std::string kCreateSock =
    "createSockHandleMem(" + std::to_string(sizeof(SockHandle)) + "," + std::to_string((kCapacity + 32) * 2) + ")";
const std::string kAllocPool = "allocLinkPool(" + kPoolSize + ")";

// Occupies every free application task id with a waiting task, then lets `allow` of them end,
// so that the framework creates `allow` more tasks and refuses the one after.
class TaskIdLimit {
public:
    explicit TaskIdLimit(u32 allow)
    {
        // Tasks of earlier masters may still be on their way out; their ids must be back first.
        EXPECT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == linkMasterGet()->liveThreads.load(); },
                                     std::chrono::seconds(10)));
        // Sized once before any task starts, because each task keeps a pointer into this vector
        // and a later reallocation would leave that pointer dangling.
        slots_.resize(DF_GetMaxTaskNum());
        for (u32 i = 0; i < slots_.size(); ++i) {
            slots_[i] = Slot{this, i, 0};
            // Creation goes on until the framework refuses one, at which point every application
            // task id is in use; each filler blocks in Hold on its own slot.
            const i32 tid = DF_CreateSelfTask("idfill", 0, 0, 0, 32768, nullptr, 0, nullptr, 0, Hold, &slots_[i], 1);
            if (tid < 0) {
                break;
            }
            slots_[i].tid = static_cast<u32>(tid);
            ++fillers_;
        }
        // There must be more fillers than allow, so that freeing allow ids still leaves every
        // other id held.
        EXPECT_GT(fillers_, allow);
        ReleaseUpTo(allow);
    }
    // Releases every remaining filler and waits for their ids, so that later tests can create
    // tasks again.
    ~TaskIdLimit() { ReleaseUpTo(fillers_); }
    TaskIdLimit(const TaskIdLimit &) = delete;
    TaskIdLimit &operator=(const TaskIdLimit &) = delete;

private:
    // Per-filler record: owner lets the static Hold reach the shared lock, index fixes the order
    // of release, and tid is polled for the free state.
    struct Slot {
        TaskIdLimit *owner;
        u32 index;
        u32 tid;
    };

    // Lets the first n fillers end and waits until the ids of those it just let go are free
    // again (ids let go earlier may already belong to someone else).
    void ReleaseUpTo(u32 n)
    {
        u32 from = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // released_ is a high-water mark: fillers below it may end, so only the range from the
            // old mark up to n is newly released.
            from = released_;
            released_ = n;
            // notify_all is used because each waiting filler compares its own index with the mark.
            cv_.notify_all();
        }
        EXPECT_TRUE(arbtest::WaitFor(
            [&] {
                for (u32 i = from; i < n; ++i) {
                    TSK_CB_S cb{};
                    // A failed TCB lookup counts as not free yet, so the wait keeps polling.
                    if (_TSK_GetTCB(slots_[i].tid, &cb) != 0 || cb.usState != TSK_STATE_FREE) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(10)));
    }

    static i32 Hold(void *arg)
    {
        auto *slot = static_cast<Slot *>(arg);
        TaskIdLimit *owner = slot->owner;
        // Waits under the shared lock until released_ passes this slot's index. The 30 second
        // bound ends a filler that is never released, so a failed test cannot leave tasks blocked.
        std::unique_lock<std::mutex> lock(owner->mutex_);
        (void)owner->cv_.wait_for(lock, std::chrono::seconds(30), [&] { return owner->released_ > slot->index; });
        return 0;
    }

    std::vector<Slot> slots_;
    std::mutex mutex_;
    std::condition_variable cv_;
    u32 fillers_ = 0;
    u32 released_ = 0;
};

using TcpLinkMasterTest = KitTest;

// Each case clears one callback the kit requires. Creation must return -1 before any host call,
// log line or thread, and a null interface is refused the same way.
TEST_F(TcpLinkMasterTest, RecordWithoutARequiredCallbackIsRefusedSilently)
{
    struct Case {
        const char *name;
        std::function<void(TcpLinkMasterIntf &)> drop;
    };
    const Case cases[] = {
        {"freeSockHandle", [](TcpLinkMasterIntf &i) { i.freeSockHandle = nullptr; }},
        {"allocSockHandle", [](TcpLinkMasterIntf &i) { i.allocSockHandle = nullptr; }},
        {"allocLinkPool", [](TcpLinkMasterIntf &i) { i.allocLinkPool = nullptr; }},
        {"freeLinkPool", [](TcpLinkMasterIntf &i) { i.freeLinkPool = nullptr; }},
        {"createLinkPoolMem", [](TcpLinkMasterIntf &i) { i.createLinkPoolMem = nullptr; }},
        {"destroyLinkPoolMem", [](TcpLinkMasterIntf &i) { i.destroyLinkPoolMem = nullptr; }},
        {"createSockHandleMem", [](TcpLinkMasterIntf &i) { i.createSockHandleMem = nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy per case, so exactly one callback is missing each time.
        TcpLinkMasterIntf intf = host_.Intf();
        c.drop(intf);
        EXPECT_EQ(tcpLinkMasterCreate(kCapacity, &intf), -1);
        EXPECT_EQ(host_.LogCalls(), 0u);
        EXPECT_TRUE(host_.Calls().empty());
        EXPECT_EQ(linkMasterGet()->liveThreads.load(), 0u);
    }
    EXPECT_EQ(tcpLinkMasterCreate(kCapacity, nullptr), -1);
    EXPECT_EQ(host_.LogCalls(), 0u);
}

// The logger, the socket handle teardown and crlCheck are optional: creation succeeds with all
// three null.
TEST_F(TcpLinkMasterTest, UncheckedCallbacksMayBeMissing)
{
    TcpLinkMasterIntf intf = host_.Intf();
    intf.log = nullptr;
    intf.destroySockHandleMem = nullptr;
    intf.crlCheck = nullptr;
    ASSERT_EQ(tcpLinkMasterCreate(kCapacity, &intf), 0);
    // Without a logger the kit stays silent instead of calling through a null pointer.
    EXPECT_EQ(tcpLinkFindByLinkId(0), nullptr);
    EXPECT_EQ(host_.LogCalls(), 0u);
}

TEST_F(TcpLinkMasterTest, EachFailedHostCallbackUndoesWhatWasCreated)
{
    // fail selects, by member pointer, the host flag that makes one step fail; calls is the
    // expected host call sequence, with the undo steps after the failed one.
    struct Case {
        const char *name;
        std::atomic<bool> TestHost::*fail;
        std::vector<std::string> calls;
        std::string message;
    };
    // Steps run as link pool partition, socket handle partition, then pool allocation, and a
    // failure destroys the partitions made before it, link pool first. For example, a failed
    // allocation is followed by destroyLinkPoolMem and then destroySockHandleMem.
    const Case cases[] = {
        {"link pool partition", &TestHost::failCreateLinkPoolMem, {kCreatePool}, "Link pool partition create failed."},
        {"socket handle partition",
         &TestHost::failCreateSockHandleMem,
         {kCreatePool, kCreateSock, "destroyLinkPoolMem"},
         "Socket handle partition create failed."},
        {"link pool allocation",
         &TestHost::failAllocLinkPool,
         {kCreatePool, kCreateSock, kAllocPool, "destroyLinkPoolMem", "destroySockHandleMem"},
         "Create link pool failed: capacity(65)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        (host_.*c.fail).store(true);
        // The flag is set only around this one creation, so the next case and the final creation
        // see a healthy host.
        EXPECT_FALSE(Create(kCapacity));
        (host_.*c.fail).store(false);
        EXPECT_EQ(host_.Calls(), c.calls);
        const std::vector<LogRecord> logs = host_.Logs();
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0].text, c.message);
        EXPECT_EQ(logs[0].level, TCP_LINK_LOG_ERROR);
        EXPECT_EQ(logs[0].moduleId, kModuleId);
        EXPECT_EQ(logs[0].function, "tcpLinkMasterCreate");
        EXPECT_GT(logs[0].logId, TCP_LINK_LOGID_BASE);
        // No partition may outlive the rollback, and no thread may still be counted.
        EXPECT_EQ(host_.LivePartitions(), 0);
        EXPECT_EQ(linkMasterGet()->liveThreads.load(), 0u);
    }
    // Nothing was left behind: a later creation succeeds.
    host_.Clear();
    EXPECT_TRUE(Create(kCapacity));
}

// With no task id left, the executor thread cannot start even though all memory was made. Both
// partitions are then destroyed and the log reads "Create thread pool failed.".
TEST_F(TcpLinkMasterTest, ExecutorThreadFailureUndoesEverything)
{
    {
        // The limit's scope ends before the checks, so its ids are back before the second
        // creation.
        TaskIdLimit limit(0);
        EXPECT_FALSE(Create(kCapacity));
    }
    EXPECT_EQ(host_.Calls(),
              (std::vector<std::string>{kCreatePool, kCreateSock, kAllocPool, "destroyLinkPoolMem", "destroySockHandleMem"}));
    EXPECT_EQ(host_.Texts(), std::vector<std::string>{"Create thread pool failed."});
    EXPECT_EQ(host_.LivePartitions(), 0);
    EXPECT_EQ(linkMasterGet()->liveThreads.load(), 0u);
    host_.Clear();
    EXPECT_TRUE(Create(kCapacity));
}

TEST_F(TcpLinkMasterTest, CapacityOutsideTheIdSchemeIsRefused)
{
    // 0 and one past TCP_LINK_CAPACITY_MAX are refused before any host call, each with its value
    // in the log text.
    for (u32 capacity : {0u, TCP_LINK_CAPACITY_MAX + 1}) {
        SCOPED_TRACE(capacity);
        host_.Clear();
        EXPECT_FALSE(Create(capacity));
        EXPECT_TRUE(host_.Calls().empty());
        EXPECT_EQ(host_.Texts(), std::vector<std::string>{"Invalid link pool capacity(" + std::to_string(capacity) + ")."});
    }
}

// After creation every slot is idle. Ids run from 1 to capacity (slot i holds i + 1), every
// machine is in its terminal state, fd is -1, the send fifo is empty and the slot points back at
// its master.
TEST_F(TcpLinkMasterTest, CreationSizesMemoryAndLeavesEverySlotFree)
{
    ASSERT_TRUE(Create(kCapacity));
    EXPECT_EQ(host_.Calls(), (std::vector<std::string>{kCreatePool, kCreateSock, kAllocPool}));
    EXPECT_TRUE(host_.Logs().empty());
    TcpLinkMaster *master = linkMasterGet();
    EXPECT_EQ(master->capacity, kCapacity);
    EXPECT_EQ(master->running.load(), 0);
    EXPECT_EQ(master->crlCheck, &TestHost::CrlCheck);
    for (u32 i = 0; i < kCapacity; ++i) {
        const TcpLink &link = master->linkPool[i];
        EXPECT_EQ(link.linkId.load(), i + 1);
        EXPECT_EQ(link.linkState.load(), LINK_STATE_FINAL);
        EXPECT_EQ(link.rcvState.load(), RCV_STATE_ERROR);
        EXPECT_EQ(link.sndState.load(), SND_STATE_ERROR);
        EXPECT_EQ(link.finalPending.load(), 0);
        EXPECT_EQ(link.fd.load(), -1);
        EXPECT_EQ(link.master, master);
        EXPECT_EQ(kitIsFifoEmpty(&master->linkPool[i].sndFifo), 1);
    }
    for (const TcpLinkListenEntry &entry : master->listen) {
        EXPECT_EQ(entry.fd, -1);
        EXPECT_EQ(entry.active, 0);
        EXPECT_EQ(entry.kind, TcpLinkKind::Plain);
    }
    EXPECT_EQ(master->sockMst.allocHandle, &TestHost::AllocSockHandle);
    EXPECT_EQ(master->sockMst.logModuleId, kModuleId);
    EXPECT_EQ(master->liveThreads.load(), 2u); // the executor and the TLS timer
}

// Tables are laid out event-major: the cell for state s and event e sits at s + nStates * e, so
// with 5 states, state 2 under event 3 is cell 17. Every valid cell must carry its own
// coordinates, and the number of valid cells must match the listed row count.
TEST_F(TcpLinkMasterTest, StateTablesHoldExactlyTheListedRows)
{
    ASSERT_TRUE(Create(4));
    struct Machine {
        TcpLinkMachine machine;
        int rows;
    };
    for (const Machine m : {Machine{TcpLinkMachine::Link, 22}, Machine{TcpLinkMachine::Rcv, 17},
                            Machine{TcpLinkMachine::Snd, 12}}) {
        i32 nStates = 0;
        i32 nEvents = 0;
        const FsmTransition *table = tcpLinkFsmTable(m.machine, &nStates, &nEvents);
        int valid = 0;
        for (i32 e = 0; e < nEvents; ++e) {
            for (i32 s = 0; s < nStates; ++s) {
                const FsmTransition &cell = table[s + nStates * e];
                if (cell.valid == 1) {
                    ++valid;
                    EXPECT_EQ(cell.state, s);
                    EXPECT_EQ(cell.event, e);
                }
            }
        }
        EXPECT_EQ(valid, m.rows);
    }
}

// A second creation is turned away before any host call and leaves the first master's pool
// reachable by id.
TEST_F(TcpLinkMasterTest, SecondCreationIsRefused)
{
    ASSERT_TRUE(Create(kCapacity));
    host_.Clear();
    EXPECT_FALSE(Create(kCapacity));
    EXPECT_TRUE(host_.Calls().empty());
    EXPECT_EQ(host_.Texts(), std::vector<std::string>{"Link master already created."});
    // The first master is untouched.
    EXPECT_EQ(tcpLinkFindByLinkId(1), &linkMasterGet()->linkPool[0]);
}

// Run adds the receive and send workers to the two threads from creation, giving 4; destroy clears
// running and every thread must exit.
TEST_F(TcpLinkMasterTest, RunStartsBothWorkersAndDestroyStopsEveryThread)
{
    ASSERT_TRUE(Create(kCapacity));
    ASSERT_EQ(tcpLinkMasterRun(), 0);
    EXPECT_EQ(linkMasterGet()->running.load(), 1);
    EXPECT_EQ(linkMasterGet()->liveThreads.load(), 4u);
    tcpLinkMasterDestroy();
    EXPECT_EQ(linkMasterGet()->running.load(), 0);
    EXPECT_TRUE(WaitThreadsGone());
    // A stopped executor takes no more calls.
    EXPECT_EQ(tcpLinkAsyncExec(&linkMasterGet()->asyncExec, [](void *) {}, nullptr), -1);
}

// A pipe read end stands in for an active listener in entry 3; destroy must close it and mark the
// entry -1.
TEST_F(TcpLinkMasterTest, DestroyClosesActiveListenersOnce)
{
    ASSERT_TRUE(Create(kCapacity));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    TcpLinkListenEntry &entry = linkMasterGet()->listen[3];
    entry.fd = fds[0];
    entry.active = 1;
    tcpLinkMasterDestroy();
    EXPECT_EQ(entry.fd, -1);
    char c = 0;
    // The read end is gone: writing finds no reader.
    signal(SIGPIPE, SIG_IGN);
    // SIGPIPE is ignored so that a write with no reader returns -1 instead of ending the test
    // process.
    EXPECT_EQ(write(fds[1], &c, 1), -1);
    close(fds[1]);
    tcpLinkMasterDestroy(); // nothing left to close
}

// With allow 0 the receive worker fails to start; with allow 1 the receive worker starts and the
// send worker fails. Either way run returns -1 and logs the worker failure, then the combined
// failure.
TEST_F(TcpLinkMasterTest, WorkerCreationFailuresAreReported)
{
    struct Case {
        u32 allow;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {0, {"Creat receive worker failed.", "Create send and recv thread failed."}},
        {1, {"Creat send worker failed.", "Create send and recv thread failed."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.allow);
        // Resets the kit before each case so that a new master can be created.
        ASSERT_TRUE(tcpLinkKitResetForTest(5000));
        ASSERT_TRUE(Create(kCapacity));
        host_.Clear();
        {
            TaskIdLimit limit(c.allow);
            EXPECT_EQ(tcpLinkMasterRun(), -1);
        }
        EXPECT_EQ(host_.Texts(), c.texts);
        // The two creation threads plus any worker that started before the failure stay live,
        // giving 2 + allow.
        EXPECT_EQ(linkMasterGet()->liveThreads.load(), 2u + c.allow);
    }
}

} // namespace
} // namespace kittest
