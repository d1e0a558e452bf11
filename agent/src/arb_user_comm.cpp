/*
 * Gives the agent its common runtime: pools that are framework partitions over heap blocks,
 * context records taken from pool 0, task threads, period settings read from the environment, and
 * the callbacks handed to the link kit and the management library. A task thread's queue is
 * guarded by a spin lock, and its semaphore is posted only when a record arrives at an empty, idle
 * queue. The busy mark, set either by the thread's drain (TakeNext) or by a caller of
 * runOrScheduleTask, lets one handler run at a time, in queue order. A handler's pauses wait on a
 * separate mutex and condition variable whose wake count survives a wake that arrives before the
 * pause begins.
 */
#include "arb_user_comm.h"

#include <sched.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "arb_user_comm_state.h"
#include "arb_user_log.h"
#include "bounded_str.h"
#include "mem/df_memory.h"
#include "task/df_task.h"

namespace {

// Log event numbers follow on from ARB_LOG_EV_COMM in declaration order, so an entry inserted in
// the middle renumbers every entry after it.
enum : u32 {
    EV_PT_ID_INVALID = ARB_LOG_EV_COMM,
    EV_PT_BLOCK_ALLOC,
    EV_PT_CREATE,
    EV_PT_ALLOC_ID_INVALID,
    EV_PT_NOT_CREATED,
    EV_CTX_RELEASE_NULL,
    EV_THREAD_CREATE,
    EV_SCHEDULE_TASK_NULL,
    EV_SCHEDULE_THREAD_NULL,
    EV_THREAD_ENTER,
    EV_THREAD_EXIT,
    EV_THREAD_NEXT,
    EV_SHARED_PT_INIT,
    EV_SIZE_OVERFLOW,
    EV_LINK_PT_INIT,
    EV_SOCK_PT_INIT,
    EV_LINK_PT_DESTROY,
    EV_SOCK_PT_DESTROY,
    EV_OMM_THREAD_CREATE,
    EV_THREAD_NULL,
    EV_PERIOD_SETTING,
};

// constinit makes the module state constant-initialised, so the state and the g_repMemPartition
// reference into it are ready before any dynamic initialiser of another file runs.
constinit ArbCommState s_comm;

// Takes the lock through arbSpinLock and releases it when the scope ends, so the early returns in
// TakeNext and getThreadTask still unlock.
class SpinGuard {
public:
    explicit SpinGuard(pthread_spinlock_t *lock) : lock_(lock) { arbSpinLock(lock_); }
    ~SpinGuard() { (void)pthread_spin_unlock(lock_); }
    SpinGuard(const SpinGuard &) = delete;
    SpinGuard &operator=(const SpinGuard &) = delete;

private:
    pthread_spinlock_t *lock_;
};

// Called whenever a record leaves a queue or is allocated, so a record outside any queue carries
// the poison values instead of stale links.
void PoisonNode(ArbListNode *node)
{
    node->next = reinterpret_cast<ArbListNode *>(ARB_LIST_POISON_NEXT);
    node->prev = reinterpret_cast<ArbListNode *>(ARB_LIST_POISON_PREV);
}

// Appends under the thread's lock the caller holds. True when the thread must be woken: nothing
// was queued and no handler runs. A record queued behind others, or while a handler runs, is
// taken by the same drain (the thread empties the queue before it waits again, and a caller of
// runOrScheduleTask wakes it as it ends), so a burst costs one wake-up instead of one each.
bool Append(ArbUserThread *thread, ArbUserContext *task)
{
    ArbListNode *node = &task->listNode;
    ArbListNode *head = &thread->queue;
    // Read before linking the node in, because afterwards head->next is never head.
    const bool wasEmpty = head->next == head;
    node->next = head;
    node->prev = head->prev;
    head->prev->next = node;
    head->prev = node;
    return wasEmpty && !thread->busy;
}

// The thread's next record, marked busy; null when the queue is empty or a caller of
// runOrScheduleTask runs one (it wakes the thread as it ends). done: the thread's previous
// record has ended.
ArbUserContext *TakeNext(ArbUserThread *thread, bool done)
{
    SpinGuard guard(&thread->lock);
    // Clearing the previous record's busy mark and taking the next record happen under one hold of
    // the lock.
    if (done) {
        thread->busy = false;
    }
    ArbListNode *head = &thread->queue;
    // With done false (the first take after a wake-up), busy can only mean a caller of
    // runOrScheduleTask is running a handler; that caller posts the semaphore when it ends if
    // records are waiting.
    if (thread->busy || head->next == head) {
        return nullptr;
    }
    ArbListNode *node = head->next;
    head->next = node->next;
    node->next->prev = head;
    PoisonNode(node);
    thread->busy = true;
    return reinterpret_cast<ArbUserContext *>(node);
}

// Set under the queue lock because runOrScheduleTask reads running under that same lock when it
// decides to run a record inline.
void MarkRunning(ArbUserThread *thread, bool running)
{
    SpinGuard guard(&thread->lock);
    thread->running = running;
}

// Adapts the framework's task body signature to taskThreadProc.
i32 TaskThreadEntry(void *arg)
{
    return taskThreadProc(static_cast<ArbUserThread *>(arg));
}

// Pools 1 and 2 are sized by the kit as size x count, each of the count blocks also carrying the
// memory debugging layer's overhead; a product past 32 bits would create a smaller pool than the
// kit counts on.
i32 PoolSizeOf(u32 size, u32 count, u32 *total)
{
    // MEM_BLOCK_OVERHEAD is 136, as the static_assert on the pool sizes implies. For example, size
    // 100 and count 1000 give (100 + 136) * 1000 = 236000. The sum is computed in 64 bits so a
    // large count cannot wrap before the check.
    const u64 product = (static_cast<u64>(size) + MEM_BLOCK_OVERHEAD) * count;
    if (product > UINT32_MAX) {
        ARB_LOG(DF_LOG_ERROR, EV_SIZE_OVERFLOW, "The memory size to alloc is overflow.");
        return DF_ERR;
    }
    *total = static_cast<u32>(product);
    return DF_OK;
}

// The link kit's callback table; crlCheck stays null in this copy.
const TcpLinkMasterIntf s_linkMasterIntf = {
    .logModuleId = ARB_LOG_MODULE_ID,
    .log = logLinkIntf,
    .allocSockHandle = allocSockHandleMemIntf,
    .freeSockHandle = freeSockHandleMemIntf,
    .createSockHandleMem = createSockHandleMemIntf,
    .destroySockHandleMem = destorySockHandleMemIntf,
    .allocLinkPool = alloclinkPoolMemIntf,
    .freeLinkPool = freeLinkPoolMemIntf,
    .createLinkPoolMem = createLinkPoolMemIntf,
    .destroyLinkPoolMem = destoryLinkPoolMemIntf,
    .crlCheck = nullptr,
};

// Maps the management library's message type to a log level: 1 and 2 to error, 3 to warning, 4 to
// info, anything else to debug.
u32 OmmTypeToLevel(u32 type)
{
    switch (type) {
    case 1:
    case 2:
        return DF_LOG_ERROR;
    case 3:
        return DF_LOG_WARN;
    case 4:
        return DF_LOG_INFO;
    default:
        return DF_LOG_DEBUG;
    }
}

} // namespace

// The framework's parameters for every thread the agent creates: the registry picks the id,
// default policy and priority, no CPU binding, an application task.
i32 CreateAgentTask(const char *name, i32 (*body)(void *), void *arg)
{
    return DF_CreateSelfTask(name, 0, TSK_POLICY_NORMAL, 0, ARB_TASK_STACK_SIZE, nullptr, 0, nullptr, 0, body, arg,
                             1);
}

std::array<ArbMemPartition, ARB_MEM_PARTITION_NUM> &g_repMemPartition = s_comm.partitions;

void arbSpinLock(pthread_spinlock_t *lock)
{
    // The first 128 failed tries spin tightly; after that, each further failed try yields the CPU
    // before trying again.
    constexpr u32 kSpinTries = 128;
    for (u32 tries = 0; pthread_spin_trylock(lock) != 0; ++tries) {
        if (tries >= kSpinTries) {
            (void)sched_yield();
        }
    }
}

ArbCommState &arbCommState(void)
{
    return s_comm;
}

// ---------------------------------------------------------------------------------------------
// Pools

i32 arbRepMemBlockSize(u32 size, u32 *blockSize)
{
    // Example: size 1000 is raised to 65536, and 65536 * 1.1 = 72089.6 becomes a block of 72089.
    // Requests of about 3.9e9 and above fail, because the grown size no longer fits in 32 bits.
    const u32 wanted = size < ARB_MEM_PARTITION_MIN_SIZE ? ARB_MEM_PARTITION_MIN_SIZE : size;
    // The framework's partition bookkeeping lives inside the block; a tenth more leaves the
    // requested size usable.
    const double grown = static_cast<double>(wanted) * 1.1;
    if (blockSize == nullptr || grown >= 4294967296.0) {
        return DF_ERR;
    }
    *blockSize = static_cast<u32>(grown);
    return DF_OK;
}

i32 createRepMemPartition(const char *name, u32 id, u32 size)
{
    if (id >= ARB_MEM_PARTITION_NUM) {
        ARB_LOG(DF_LOG_ERROR, EV_PT_ID_INVALID, "Mem partition id is invalid.");
        return DF_ERR;
    }
    u32 blockSize = 0;
    void *block = nullptr;
    // A size that does not fit leaves block null, so it takes the same error path as a failed
    // malloc, with an alloc size of 0 in the log.
    if (arbRepMemBlockSize(size, &blockSize) == DF_OK) {
        block = std::malloc(blockSize);
    }
    if (block == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_PT_BLOCK_ALLOC, "Mem partition alloc mem failed. id: %u, size: %u, alloc size: %u.",
                id, size, blockSize);
        return DF_ERR;
    }
    byte memNo = MEM_PT_INVALID;
    // The heap block becomes the partition's whole arena; if the framework refuses it, the block
    // goes straight back to the heap.
    if (DF_MemPtCreate(MEM_ARITH_DLM, 0, block, blockSize, &memNo) != DF_OK) {
        std::free(block);
        ARB_LOG(DF_LOG_ERROR, EV_PT_CREATE, "Create df mem failed. id: %u, size: %u, alloc size: %u, memNo: %u.", id,
                size, blockSize, static_cast<u32>(memNo));
        return DF_ERR;
    }
    ArbMemPartition &entry = g_repMemPartition[id];
    entry.memNo = memNo;
    (void)strncpy_s(entry.name, sizeof(entry.name), name == nullptr ? "" : name, sizeof(entry.name) - 1);
    // The block is kept for the life of the process; no shown code frees a pool's heap block.
    s_comm.blocks[id] = ArbRepMemBlock{block, blockSize};
    return DF_OK;
}

void *allocRepMem(u32 id, u32 size)
{
    if (id >= ARB_MEM_PARTITION_NUM) {
        ARB_LOG(DF_LOG_ERROR, EV_PT_ALLOC_ID_INVALID, "Mem partition id is invalid.");
        return nullptr;
    }
    // A slot whose partition was never created still holds ARB_MEM_PARTITION_NONE and is refused
    // rather than passed to DF_MemAlloc.
    const u8 memNo = g_repMemPartition[id].memNo;
    if (memNo == ARB_MEM_PARTITION_NONE) {
        ARB_LOG(DF_LOG_ERROR, EV_PT_NOT_CREATED, "Mem partition is not intiallized. id: %u.", id);
        return nullptr;
    }
    return DF_MemAlloc(memNo, size);
}

i32 freeRepMem(void *p)
{
    return DF_MemFree(p);
}

// ---------------------------------------------------------------------------------------------
// Context records

ArbUserContext *allocArbContext(void)
{
    auto *context = static_cast<ArbUserContext *>(allocRepMem(ARB_MEM_ID_SHARED, sizeof(ArbUserContext)));
    if (context == nullptr) {
        return nullptr;
    }
    // The fields are set here because pool memory arrives with no defined contents.
    PoisonNode(&context->listNode);
    context->opCode = ARB_CONTEXT_OPCODE_NONE;
    context->msgLen = 0;
    context->reqMsg = nullptr;
    return context;
}

void releaseArbContext(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "context != ((void *)0)", EV_CTX_RELEASE_NULL);
    // The buffer is freed before the record, because its pointer cannot be read once the record is
    // gone.
    if (context->reqMsg != nullptr) {
        (void)freeRepMem(context->reqMsg);
        context->reqMsg = nullptr;
    }
    (void)freeRepMem(context);
}

// ---------------------------------------------------------------------------------------------
// Task threads

void initTaskThread(ArbUserThread *thread, const char *name, ArbTaskHandler handler)
{
    ARB_CHECK_RET_VOID(thread != nullptr, "((void *)0) != thread", EV_THREAD_NULL);
    (void)sem_init(&thread->semaphore, 0, 0);
    thread->queue.next = &thread->queue;
    thread->queue.prev = &thread->queue;
    (void)pthread_spin_init(&thread->lock, PTHREAD_PROCESS_PRIVATE);
    thread->stopFlag.store(0, std::memory_order_relaxed);
    thread->finished.store(0, std::memory_order_relaxed);
    thread->name = name;
    thread->handler = handler;
    std::lock_guard<std::mutex> lock(thread->pauseLock);
    thread->pauseWakes = 0;
    thread->busy = false;
    thread->running = false;
}

i32 createTaskThread(ArbUserThread *thread)
{
    if (thread == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_THREAD_NULL, "(ASSERTION FAILURE) ((void *)0) != thread is False, return(ARB_RET_VOID)!");
        return DF_ERR;
    }
    // The thread's name is also the framework task name; a negative id from the framework is
    // reported as failure.
    if (CreateAgentTask(thread->name, TaskThreadEntry, thread) < 0) {
        ARB_LOG(DF_LOG_ERROR, EV_THREAD_CREATE, "Create task thread failed. name: %s.",
                thread->name == nullptr ? "" : thread->name);
        return DF_ERR;
    }
    return DF_OK;
}

void scheduleTask(ArbUserContext *task, ArbUserThread *thread)
{
    ARB_CHECK_RET_VOID(task != nullptr, "((void *)0) != task", EV_SCHEDULE_TASK_NULL);
    ARB_CHECK_RET_VOID(thread != nullptr, "((void *)0) != thread", EV_SCHEDULE_THREAD_NULL);
    bool wake = false;
    {
        SpinGuard guard(&thread->lock);
        wake = Append(thread, task);
    }
    // The post comes after the lock is released, so the woken thread does not start by spinning on
    // a lock the poster still holds.
    if (wake) {
        (void)sem_post(&thread->semaphore);
    }
}

void runOrScheduleTask(ArbUserContext *task, ArbUserThread *thread)
{
    ARB_CHECK_RET_VOID(task != nullptr, "((void *)0) != task", EV_SCHEDULE_TASK_NULL);
    ARB_CHECK_RET_VOID(thread != nullptr, "((void *)0) != thread", EV_SCHEDULE_THREAD_NULL);
    bool here = false;
    bool wake = false;
    {
        SpinGuard guard(&thread->lock);
        // Running inline needs all four conditions. An empty queue keeps FIFO order, not busy
        // keeps handlers one at a time, running guarantees a live thread to hand later records to,
        // and a clear stop flag avoids working for a thread that is leaving.
        here = thread->queue.next == &thread->queue && !thread->busy && thread->running &&
               thread->stopFlag.load(std::memory_order_acquire) == 0;
        if (here) {
            thread->busy = true;
        } else {
            wake = Append(thread, task);
        }
    }
    if (!here) {
        if (wake) {
            (void)sem_post(&thread->semaphore);
        }
        return;
    }
    ARB_LOG(DF_LOG_DEBUG, EV_THREAD_NEXT, "Task thread exe next node. name: %s opcode:%u.", thread->name,
            task->opCode);
    // The handler runs on the caller's thread with busy set, so the task thread's TakeNext returns
    // null for the whole time it runs.
    thread->handler(task);
    bool queued = false;
    {
        SpinGuard guard(&thread->lock);
        // Clearing busy and checking for records queued meanwhile under one hold means such
        // records are either seen here or find the thread idle themselves.
        thread->busy = false;
        queued = thread->queue.next != &thread->queue;
    }
    // Records that came meanwhile were left for the thread without a wake-up: hand them over.
    if (queued) {
        (void)sem_post(&thread->semaphore);
    }
}

// Takes the oldest record without touching busy, unlike TakeNext; null when thread is null or the
// queue is empty.
ArbUserContext *getThreadTask(ArbUserThread *thread)
{
    if (thread == nullptr) {
        return nullptr;
    }
    ArbListNode *node = nullptr;
    {
        SpinGuard guard(&thread->lock);
        ArbListNode *head = &thread->queue;
        if (head->next == head) {
            return nullptr;
        }
        node = head->next;
        head->next = node->next;
        node->next->prev = head;
        PoisonNode(node);
    }
    return reinterpret_cast<ArbUserContext *>(node);
}

i32 taskThreadProc(ArbUserThread *thread)
{
    if (thread == nullptr) {
        return DF_ERR;
    }
    // running is set before the first wait, so a record that arrives after this point may be run
    // inline by runOrScheduleTask.
    MarkRunning(thread, true);
    // The mark's destructor runs on every return path: it clears running first, so by the time
    // waitTaskThreadFinished sees finished, runOrScheduleTask no longer runs records inline.
    struct FinishedMark {
        ArbUserThread *thread;
        ~FinishedMark()
        {
            MarkRunning(thread, false);
            thread->finished.store(1, std::memory_order_release);
        }
    } const mark{thread};
    ARB_LOG(DF_LOG_DEBUG, EV_THREAD_ENTER, "Task thread enter. name: %s.", thread->name);
    for (;;) {
        if (sem_wait(&thread->semaphore) != 0) {
            if (errno == EINTR) {
                continue;
            }
            // Only a semaphore that was never initialised fails otherwise; waiting again would spin.
            return DF_ERR;
        }
        // The stop flag is checked before draining, so records still queued at a stop are left
        // where they are.
        if (thread->stopFlag.load(std::memory_order_acquire) != 0) {
            ARB_LOG(DF_LOG_DEBUG, EV_THREAD_EXIT, "Task thread exit. name: %s.", thread->name);
            return DF_OK;
        }
        // The first take passes done false; each later take passes done true to end the previous
        // record. When the queue runs dry, that last call has already cleared busy before the
        // thread waits again.
        for (ArbUserContext *context = TakeNext(thread, false); context != nullptr;
             context = TakeNext(thread, true)) {
            ARB_LOG(DF_LOG_DEBUG, EV_THREAD_NEXT, "Task thread exe next node. name: %s opcode:%u.", thread->name,
                    context->opCode);
            thread->handler(context);
        }
    }
}

void stopTaskThread(ArbUserThread *thread)
{
    if (thread == nullptr) {
        return;
    }
    {
        // Under the pause's lock, so that a pause that has just found the flag clear is already
        // waiting when it is told.
        std::lock_guard<std::mutex> lock(thread->pauseLock);
        thread->stopFlag.store(1, std::memory_order_release);
    }
    // stopFlag is set under pauseLock so a pause cannot miss it; the condition notify ends a
    // handler's pause, and the semaphore post ends the thread's idle wait.
    thread->pauseWake.notify_all();
    (void)sem_post(&thread->semaphore);
}

u64 taskThreadPauseWakes(ArbUserThread *thread)
{
    if (thread == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(thread->pauseLock);
    return thread->pauseWakes;
}

bool pauseTaskThread(ArbUserThread *thread, u32 ms, u64 wakesSeen)
{
    if (thread == nullptr) {
        return false;
    }
    // The deadline is fixed before taking the mutex, so time spent waiting for the lock counts
    // against ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(thread->pauseLock);
    (void)thread->pauseWake.wait_until(lock, end, [thread, wakesSeen] {
        return thread->stopFlag.load(std::memory_order_acquire) != 0 || thread->pauseWakes != wakesSeen;
    });
    // True both on timeout and on a counted wake; only a stop gives false.
    return thread->stopFlag.load(std::memory_order_acquire) == 0;
}

void wakeTaskThreadPause(ArbUserThread *thread)
{
    if (thread == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(thread->pauseLock);
        // Kept as a counter rather than a flag, so a pause compares against the value its handler
        // read earlier and still sees a wake that came before it began waiting.
        ++thread->pauseWakes;
    }
    thread->pauseWake.notify_all();
}

bool waitTaskThreadFinished(ArbUserThread *thread, u32 waitMs)
{
    if (thread == nullptr) {
        return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    // Polls every millisecond; a thread already finished returns true even with waitMs 0.
    while (thread->finished.load(std::memory_order_acquire) == 0) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Period settings

u32 arbReadPeriodSetting(const char *name, u32 currentMs, u32 minMs, u32 maxMs)
{
    const char *text = std::getenv(name);
    if (text == nullptr) {
        return currentMs;
    }
    // Digits only: strtoull would also take a sign and leading blanks.
    char *end = nullptr;
    errno = 0;
    const unsigned long long ms = std::strtoull(text, &end, 10);
    // Example, with bounds 10..10000: "250" gives 250. "+250" and " 250" fail the first-character
    // test, "25x" leaves end on 'x', "5" is below minMs, and a value too large for strtoull sets
    // errno; each of these keeps currentMs.
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || ms < minMs || ms > maxMs) {
        ARB_LOG(DF_LOG_ERROR, EV_PERIOD_SETTING, "Invalid %s: %s, keep %u ms.", name, text, currentMs);
        return currentMs;
    }
    ARB_LOG(DF_LOG_NOTICE, EV_PERIOD_SETTING, "%s: %llu ms.", name, ms);
    // ms is at most maxMs, a u32, so the cast cannot truncate.
    return static_cast<u32>(ms);
}

// ---------------------------------------------------------------------------------------------
// Sub-module start

i32 commModuleInit(void)
{
    // A write to a socket the peer closed must fail with EPIPE, not end the process.
    struct sigaction ignore{};
    // SIG_IGN for SIGPIPE covers the whole process, not just the calling thread.
    ignore.sa_handler = SIG_IGN;
    (void)sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGPIPE, &ignore, nullptr);

    // The pool asks for 4893312 bytes, which arbRepMemBlockSize turns into a heap block of
    // 5382643.
    if (createRepMemPartition("ARB_USER_MEM_PARTITION_SHARED", ARB_MEM_ID_SHARED, ARB_MEM_SHARED_POOL_SIZE) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_SHARED_PT_INIT, "Init arb user mem partition shared failed.");
        return DF_ERR;
    }
    return DF_OK;
}

// ---------------------------------------------------------------------------------------------
// Link-kit callbacks

void logLinkIntf(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId, const char *format, ...)
{
    (void)logModuleId;
    (void)logId;
    va_list args;
    va_start(args, format);
    // The kit's module and log ids are dropped; the level is passed through unchanged and the file
    // name is empty.
    DF_LogTextEx(level, "", static_cast<i32>(line), function, format, args);
    va_end(args);
}

void *allocSockHandleMemIntf(u32 size)
{
    return allocRepMem(ARB_MEM_ID_SOCK_HANDLE, size);
}

void freeSockHandleMemIntf(void *p)
{
    (void)freeRepMem(p);
}

i32 createSockHandleMemIntf(u32 size, u32 count)
{
    u32 total = 0;
    // The kit's size and count become one pool size, with each block's debugging overhead
    // included, before the partition is created.
    if (PoolSizeOf(size, count, &total) != DF_OK) {
        return DF_ERR;
    }
    if (createRepMemPartition("ARB_USER_MEM_PARTITION_SOCK_HANDLE", ARB_MEM_ID_SOCK_HANDLE, total) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_SOCK_PT_INIT, "Init cps mem partition sock handle failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void destorySockHandleMemIntf(void)
{
    // Only logs: the partition and its heap block stay in place.
    ARB_LOG(DF_LOG_INFO, EV_SOCK_PT_DESTROY, "Destroy cps mem partition sock handle.");
}

void *alloclinkPoolMemIntf(u32 size)
{
    return allocRepMem(ARB_MEM_ID_TCP_LINK, size);
}

void freeLinkPoolMemIntf(void *p)
{
    (void)freeRepMem(p);
}

i32 createLinkPoolMemIntf(u32 size, u32 count)
{
    u32 total = 0;
    if (PoolSizeOf(size, count, &total) != DF_OK) {
        return DF_ERR;
    }
    if (createRepMemPartition("ARB_USER_MEM_PARTITION_TCP_LINK", ARB_MEM_ID_TCP_LINK, total) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_LINK_PT_INIT, "Init cps mem partition tcp link failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void destoryLinkPoolMemIntf(void)
{
    ARB_LOG(DF_LOG_INFO, EV_LINK_PT_DESTROY, "Destroy cps mem partition tcp link.");
}

const TcpLinkMasterIntf *getTcpLinkMasterIntf(void)
{
    return &s_linkMasterIntf;
}

// ---------------------------------------------------------------------------------------------
// Management-library callbacks

void *ommMallocIntf(u32 size)
{
    // All management-library memory comes from pool 3, so until that pool exists, each allocation
    // here returns null.
    return allocRepMem(ARB_MEM_ID_CERT, size);
}

void ommFreeIntf(void *p)
{
    (void)freeRepMem(p);
}

void ommLogLinkIntf(u32 id, u32 type, const char *function, u32 line, u32 logId, const char *format, ...)
{
    (void)id;
    (void)logId;
    va_list args;
    va_start(args, format);
    // Unlike logLinkIntf, the level comes from the library's message type through OmmTypeToLevel.
    DF_LogTextEx(OmmTypeToLevel(type), "", static_cast<i32>(line), function, format, args);
    va_end(args);
}

i32 ommCreateThreadIntf(ArbOmmThreadEntry entry, void *argument, u32 *taskIdOut)
{
    // A null entry is reported the same way as a failed task creation.
    const i32 tid = entry == nullptr ? DF_ERR : CreateAgentTask("ARB_OMM_AGENT_THREAD", entry, argument);
    if (tid < 0) {
        ARB_LOG(DF_LOG_ERROR, EV_OMM_THREAD_CREATE, "Create arb omm agent thread failed.");
        return DF_ERR;
    }
    if (taskIdOut != nullptr) {
        *taskIdOut = static_cast<u32>(tid);
    }
    return DF_OK;
}

void ommAdapterLogErr(const char *file, const char *function, u32 line, u32 eventNo, const char *format, ...)
{
    (void)eventNo;
    va_list args;
    va_start(args, format);
    DF_LogTextEx(DF_LOG_ERROR, file, static_cast<i32>(line), function, format, args);
    va_end(args);
}

void ommAdapterLogInfo(const char *file, const char *function, u32 line, u32 eventNo, const char *format, ...)
{
    (void)eventNo;
    va_list args;
    va_start(args, format);
    DF_LogTextEx(DF_LOG_INFO, file, static_cast<i32>(line), function, format, args);
    va_end(args);
}
