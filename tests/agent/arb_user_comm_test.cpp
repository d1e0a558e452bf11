// The agent's runtime: pools, context records, task-thread queues and the callbacks handed to the
// link kit and the management library.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "agent_test_util.h"

namespace {

using agenttest::AgentTest;

class ArbUserPoolTest : public AgentTest {};

// The expected blocks match the request raised to at least 65536, then multiplied by 1.1 and
// truncated. For example, 65537 × 1.1 = 72090.7 gives 72090, and 0x100000 = 1048576 gives
// 1153433.6, so 1153433. Any request of 65536 or less yields the same 72089.
TEST_F(ArbUserPoolTest, BlockSizeIsAtLeast64KiBPlusATenth)
{
    struct Case {
        u32 size;
        i32 result;
        u32 block;
    };
    const Case cases[] = {
        {0, 0, 72089},
        {1000, 0, 72089},
        {65535, 0, 72089},
        {65536, 0, 72089},
        {65537, 0, 72090},
        {0x100000, 0, 1153433},
        {0x200000, 0, 2306867},
        {3904515723u, 0, 4294967295u}, // the largest request whose block still fits
        {3904515724u, -1, 0},
        {0xFFFFFFFFu, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        u32 block = 0;
        EXPECT_EQ(arbRepMemBlockSize(c.size, &block), c.result);
        if (c.result == 0) {
            EXPECT_EQ(block, c.block);
        }
    }
    // A null output pointer is refused with -1 even for a valid size.
    EXPECT_EQ(arbRepMemBlockSize(1, nullptr), -1);
}

TEST_F(ArbUserPoolTest, CreateRecordsThePartitionAndANameCutTo31Characters)
{
    const std::string longName(40, 'N');
    ASSERT_EQ(createRepMemPartition(longName.c_str(), 7, 1000), 0);
    // A created partition gets a memNo other than ARB_MEM_PARTITION_NONE, and the loop below
    // checks that no other id was touched.
    EXPECT_NE(g_repMemPartition[7].memNo, ARB_MEM_PARTITION_NONE);
    EXPECT_EQ(std::string(g_repMemPartition[7].name), longName.substr(0, 31));
    // A 1000-byte request is below 65536, so the block takes the 72089 floor from the size table.
    EXPECT_EQ(arbCommState().blocks[7].size, 72089u);
    for (u32 id = 0; id < ARB_MEM_PARTITION_NUM; ++id) {
        if (id != 7) {
            EXPECT_EQ(g_repMemPartition[id].memNo, ARB_MEM_PARTITION_NONE) << id;
        }
    }
    EXPECT_FALSE(AnyError());
}

TEST_F(ArbUserPoolTest, InvalidIdsAndPoolsNotCreatedAreRefused)
{
    // Id 100 is rejected as out of range, while id 50 passes the range check but was never
    // created, so the two refusals log different messages.
    EXPECT_EQ(createRepMemPartition("X", 100, 1000), -1);
    EXPECT_TRUE(Logged("ERROR", "Mem partition id is invalid."));
    (void)log_.Take();
    // Take is used here instead of Logged so that the creation failure's record has already been
    // discarded and only the allocation's record is searched.
    EXPECT_EQ(allocRepMem(100, 8), nullptr);
    EXPECT_TRUE(log_.Take().find(Rec("ERROR", "Mem partition id is invalid.")) != std::string::npos);
    EXPECT_EQ(allocRepMem(50, 8), nullptr);
    EXPECT_TRUE(Logged("ERROR", "Mem partition is not intiallized. id: 50."));
    EXPECT_EQ(allocArbContext(), nullptr);
    EXPECT_TRUE(Logged("ERROR", "Mem partition is not intiallized. id: 0."));
}

TEST_F(ArbUserPoolTest, RequestTooLargeForABlockIsRefusedWithoutWrapping)
{
    // The size cannot be turned into a block, so the logged alloc size stays 0 and the entry
    // remains unset.
    EXPECT_EQ(createRepMemPartition("HUGE", 9, 0xFFFFFFFFu), -1);
    EXPECT_TRUE(Logged("ERROR", "Mem partition alloc mem failed. id: 9, size: 4294967295, alloc size: 0."));
    EXPECT_EQ(g_repMemPartition[9].memNo, ARB_MEM_PARTITION_NONE);
}

TEST_F(ArbUserPoolTest, PoolServesUpToItsSizeThenRefusesAndServesAgainAfterAFree)
{
    ASSERT_EQ(createRepMemPartition("SMALL", 5, 65536), 0);
    constexpr u32 kChunk = 1024;
    std::vector<void *> taken;
    // The 200-iteration cap keeps the loop finite if the pool never refuses; the assertion after
    // the loop fails in that case.
    for (u32 i = 0; i < 200; ++i) { // far more than the block can hold
        void *p = allocRepMem(5, kChunk);
        if (p == nullptr) {
            break;
        }
        std::memset(p, 0xA5, kChunk); // the whole chunk is usable
        taken.push_back(p);
    }
    ASSERT_LT(taken.size(), 200u) << "the pool never ran out";
    // 72089 is the whole block for a 65536 request, so the chunks handed out can never exceed it,
    // whatever the per-chunk overhead.
    EXPECT_LE(taken.size() * kChunk, 72089u);
    EXPECT_GE(taken.size() * kChunk, 65536u / 2) << "the pool serves far less than it was asked for";
    EXPECT_EQ(allocRepMem(5, kChunk), nullptr);

    // Freeing one chunk must make exactly enough room for the next same-sized request to succeed.
    EXPECT_EQ(freeRepMem(taken.back()), 0);
    taken.pop_back();
    void *again = allocRepMem(5, kChunk);
    EXPECT_NE(again, nullptr);
    taken.push_back(again);
    for (void *p : taken) {
        EXPECT_EQ(freeRepMem(p), 0);
    }
}

TEST_F(ArbUserPoolTest, FreeReturnsMemoryToWhicheverPoolItCameFrom)
{
    // A size of 0 still gets a 72089-byte block, which holds at most 17 chunks of 4096 bytes, so
    // the floor of 8 leaves room for overhead.
    ASSERT_EQ(createRepMemPartition("A", 5, 0), 0);
    ASSERT_EQ(createRepMemPartition("B", 6, 0), 0);
    // Both pools drained and refilled through the one free call, several times over.
    for (int round = 0; round < 3; ++round) {
        for (u32 id : {5u, 6u}) {
            std::vector<void *> taken;
            // Allocation continues until the pool refuses or 100 chunks are taken. Each round
            // frees everything, so a chunk returned to the wrong pool would starve a later round.
            for (void *p = allocRepMem(id, 4096); p != nullptr && taken.size() < 100; p = allocRepMem(id, 4096)) {
                taken.push_back(p);
            }
            ASSERT_GE(taken.size(), 8u) << id;
            for (void *p : taken) {
                EXPECT_EQ(freeRepMem(p), 0);
            }
        }
    }
}

class ArbUserContextTest : public AgentTest {
protected:
    // commModuleInit runs before each test so pool 0 exists for allocArbContext. The log is then
    // emptied so each test sees only its own records.
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(commModuleInit(), 0);
        (void)log_.Take();
    }
};

TEST_F(ArbUserContextTest, NewRecordIsInNoQueueWithNoOpcodeAndNoBuffer)
{
    ArbUserContext *context = allocArbContext();
    ASSERT_NE(context, nullptr);
    // A fresh record's link fields hold the same fixed pair a record carries after getThreadTask
    // unlinks it, so both states read as "in no queue".
    EXPECT_EQ(reinterpret_cast<uintptr_t>(context->listNode.next), 0x100100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(context->listNode.prev), 0x200200u);
    EXPECT_EQ(context->opCode, 0xFFFFFFFFu);
    EXPECT_EQ(context->msgLen, 0u);
    EXPECT_EQ(context->reqMsg, nullptr);
    releaseArbContext(context);
    EXPECT_FALSE(AnyError());
}

TEST_F(ArbUserContextTest, ReleaseFreesTheRecordAndTheBufferItOwns)
{
    // If either the record or its buffer leaked, pool 0 would run dry long before the loop ends.
    for (u32 i = 0; i < 20000; ++i) {
        ArbUserContext *context = allocArbContext();
        ASSERT_NE(context, nullptr) << i;
        context->reqMsg = static_cast<u8 *>(allocRepMem(ARB_MEM_ID_SHARED, 1024));
        ASSERT_NE(context->reqMsg, nullptr) << i;
        context->msgLen = 1024;
        releaseArbContext(context);
    }
    EXPECT_FALSE(AnyError());
}

TEST_F(ArbUserContextTest, ReleasingNothingIsLoggedAndDropped)
{
    releaseArbContext(nullptr);
    // A null record is caught by an assertion that logs and returns; nothing else happens.
    EXPECT_TRUE(Logged("ERROR", "(ASSERTION FAILURE) context != ((void *)0) is False, return(ARB_RET_VOID)!"));
}

// The queues have no length of their own: what bounds them is pool 0, from which every queued
// record comes. Once it is exhausted, a new record is refused (null), and callers drop the work.
TEST_F(ArbUserContextTest, QueueIsBoundedByThePoolItsRecordsComeFrom)
{
    ArbUserThread thread{};
    // The handler only releases records; the test drains the queue itself through getThreadTask.
    initTaskThread(&thread, "BOUNDED", [](ArbUserContext *c) { releaseArbContext(c); });
    u32 queued = 0;
    for (u32 i = 0; i < 1000000; ++i) {
        ArbUserContext *context = allocArbContext();
        if (context == nullptr) {
            break;
        }
        // opCode carries the arrival index, so the drain below can check strict order.
        context->opCode = i;
        scheduleTask(context, &thread);
        ++queued;
    }
    ASSERT_LT(queued, 1000000u);
    EXPECT_GT(queued, 1000u);
    // 2306867 is the block the size table gives for a 0x200000 request. The bound assumes pool 0's
    // block is no larger than that.
    EXPECT_LE(queued * sizeof(ArbUserContext), 2306867u);
    EXPECT_EQ(allocArbContext(), nullptr);
    // Everything queued is still there, in order, and consuming it makes room again.
    for (u32 i = 0; i < queued; ++i) {
        ArbUserContext *context = getThreadTask(&thread);
        ASSERT_NE(context, nullptr) << i;
        ASSERT_EQ(context->opCode, i);
        releaseArbContext(context);
    }
    // Once every queued record has been taken and released, the queue is empty and pool 0 can
    // serve a new record again.
    EXPECT_EQ(getThreadTask(&thread), nullptr);
    ArbUserContext *fresh = allocArbContext();
    EXPECT_NE(fresh, nullptr);
    releaseArbContext(fresh);
}

TEST_F(ArbUserContextTest, QueueHandsRecordsOutOldestFirstAndMarksThemUnlinked)
{
    ArbUserThread thread{};
    initTaskThread(&thread, "FIFO", nullptr);
    EXPECT_EQ(getThreadTask(&thread), nullptr);
    std::vector<ArbUserContext *> records;
    for (u32 i = 0; i < 5; ++i) {
        records.push_back(allocArbContext());
        ASSERT_NE(records.back(), nullptr);
        records.back()->opCode = 100 + i;
    }
    scheduleTask(records[0], &thread);
    scheduleTask(records[1], &thread);
    ArbUserContext *first = getThreadTask(&thread);
    ASSERT_EQ(first, records[0]);
    // A record taken from the queue has its links reset to the same pair a new record starts with.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first->listNode.next), 0x100100u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(first->listNode.prev), 0x200200u);
    // Interleaved appends keep strict arrival order.
    scheduleTask(records[2], &thread);
    scheduleTask(records[3], &thread);
    EXPECT_EQ(getThreadTask(&thread), records[1]);
    scheduleTask(records[4], &thread);
    for (u32 i = 2; i < 5; ++i) {
        EXPECT_EQ(getThreadTask(&thread), records[i]);
    }
    EXPECT_EQ(getThreadTask(&thread), nullptr);
    // An empty queue is a head whose next and prev both point to itself.
    EXPECT_EQ(thread.queue.next, &thread.queue);
    EXPECT_EQ(thread.queue.prev, &thread.queue);
    // Only a record that found the queue empty woke the thread: the others were queued behind
    // one that had not been taken yet, and the same drain takes them.
    int posts = 0;
    // Only records[0] found the queue empty, so only it posted. The count is still 1 after two
    // takes, which means getThreadTask does not wait on or decrement the semaphore.
    EXPECT_EQ(sem_getvalue(&thread.semaphore, &posts), 0);
    EXPECT_EQ(posts, 1);
    for (ArbUserContext *c : records) {
        releaseArbContext(c);
    }
    // A null thread yields null rather than a record.
    EXPECT_EQ(getThreadTask(nullptr), nullptr);
}

TEST_F(ArbUserContextTest, SchedulingWithoutARecordOrAThreadIsLoggedAndDropped)
{
    ArbUserThread thread{};
    initTaskThread(&thread, "NULLS", nullptr);
    ArbUserContext *context = allocArbContext();
    ASSERT_NE(context, nullptr);
    // Both null arguments are logged and dropped before anything is queued or posted, as the empty
    // queue and zero semaphore count below confirm.
    scheduleTask(nullptr, &thread);
    EXPECT_TRUE(Logged("ERROR", "(ASSERTION FAILURE) ((void *)0) != task is False, return(ARB_RET_VOID)!"));
    scheduleTask(context, nullptr);
    EXPECT_TRUE(Logged("ERROR", "(ASSERTION FAILURE) ((void *)0) != thread is False, return(ARB_RET_VOID)!"));
    EXPECT_EQ(getThreadTask(&thread), nullptr);
    int posts = -1;
    EXPECT_EQ(sem_getvalue(&thread.semaphore, &posts), 0);
    EXPECT_EQ(posts, 0);
    releaseArbContext(context);
}

TEST_F(ArbUserContextTest, InitialisedThreadRecordHoldsItsNameHandlerAndAnEmptyQueue)
{
    ArbUserThread thread{};
    // stopFlag is set beforehand so the test can show that initTaskThread clears it.
    thread.stopFlag.store(1);
    auto handler = [](ArbUserContext *c) { releaseArbContext(c); };
    initTaskThread(&thread, "ARB_USER_BRIDGE_THREAD", handler);
    EXPECT_STREQ(thread.name, "ARB_USER_BRIDGE_THREAD");
    // The capture-less lambda converts to the plain ArbTaskHandler function pointer that
    // initTaskThread stores.
    EXPECT_EQ(thread.handler, static_cast<ArbTaskHandler>(handler));
    EXPECT_EQ(thread.stopFlag.load(), 0);
    EXPECT_EQ(thread.queue.next, &thread.queue);
    int posts = -1;
    EXPECT_EQ(sem_getvalue(&thread.semaphore, &posts), 0);
    EXPECT_EQ(posts, 0);
}

class ArbUserLinkIntfTest : public AgentTest {};

TEST_F(ArbUserLinkIntfTest, TableCarriesTheAgentsIdentityAndCallbacks)
{
    const TcpLinkMasterIntf *intf = getTcpLinkMasterIntf();
    ASSERT_NE(intf, nullptr);
    EXPECT_EQ(intf->logModuleId, 640u);
    EXPECT_EQ(intf->log, &logLinkIntf);
    EXPECT_EQ(intf->allocSockHandle, &allocSockHandleMemIntf);
    EXPECT_EQ(intf->freeSockHandle, &freeSockHandleMemIntf);
    EXPECT_EQ(intf->createSockHandleMem, &createSockHandleMemIntf);
    EXPECT_EQ(intf->destroySockHandleMem, &destorySockHandleMemIntf);
    EXPECT_EQ(intf->allocLinkPool, &alloclinkPoolMemIntf);
    EXPECT_EQ(intf->freeLinkPool, &freeLinkPoolMemIntf);
    EXPECT_EQ(intf->createLinkPoolMem, &createLinkPoolMemIntf);
    EXPECT_EQ(intf->destroyLinkPoolMem, &destoryLinkPoolMemIntf);
    // No certificate revocation check is supplied to the link kit.
    EXPECT_EQ(intf->crlCheck, nullptr);
}

TEST_F(ArbUserLinkIntfTest, LinkPoolCreatedFromSizeTimesCountAndServed)
{
    ASSERT_EQ(createLinkPoolMemIntf(1000, 70), 0);
    EXPECT_STREQ(g_repMemPartition[ARB_MEM_ID_TCP_LINK].name, "ARB_USER_MEM_PARTITION_TCP_LINK");
    // (1000 + the per-block overhead of the memory debugging layer) x 70, x 1.1
    EXPECT_EQ(arbCommState().blocks[ARB_MEM_ID_TCP_LINK].size, 87472u);
    // 60000 bytes fit within the 87472-byte block in a single allocation.
    void *p = alloclinkPoolMemIntf(60000);
    ASSERT_NE(p, nullptr);
    freeLinkPoolMemIntf(p);

    ASSERT_EQ(createSockHandleMemIntf(167, 65), 0);
    // The name is cut to the 31 characters an entry holds.
    EXPECT_STREQ(g_repMemPartition[ARB_MEM_ID_SOCK_HANDLE].name, "ARB_USER_MEM_PARTITION_SOCK_HAN");
    void *h = allocSockHandleMemIntf(167);
    ASSERT_NE(h, nullptr);
    freeSockHandleMemIntf(h);

    // "Destroying" only logs: the pools stay for the life of the process.
    destoryLinkPoolMemIntf();
    destorySockHandleMemIntf();
    EXPECT_TRUE(Logged("INFO", "Destroy cps mem partition tcp link."));
    EXPECT_TRUE(Logged("INFO", "Destroy cps mem partition sock handle."));
    // The pool still serves after its destroy callback, because destroy only logs.
    void *still = alloclinkPoolMemIntf(100);
    EXPECT_NE(still, nullptr);
    freeLinkPoolMemIntf(still);
    EXPECT_FALSE(AnyError());
}

TEST_F(ArbUserLinkIntfTest, PoolSizesThatOverflow32BitsAreRefused)
{
    // 0x10000 × 0x10000 is exactly 2^32, which wraps to 0 in 32 bits, so the product must be
    // checked before any pool is created.
    EXPECT_EQ(createLinkPoolMemIntf(0x10000, 0x10000), -1);
    EXPECT_TRUE(Logged("ERROR", "The memory size to alloc is overflow."));
    EXPECT_EQ(g_repMemPartition[ARB_MEM_ID_TCP_LINK].memNo, ARB_MEM_PARTITION_NONE);
    (void)log_.Take();
    // A wrapped product would create a far smaller pool than the kit counts on.
    EXPECT_EQ(createSockHandleMemIntf(0x10000, 0x10001), -1);
    EXPECT_TRUE(Logged("ERROR", "The memory size to alloc is overflow."));
    EXPECT_EQ(g_repMemPartition[ARB_MEM_ID_SOCK_HANDLE].memNo, ARB_MEM_PARTITION_NONE);
}

TEST_F(ArbUserLinkIntfTest, PoolsThatCannotBeCreatedAreReported)
{
    // Partitions are created at ids 10 and up, stopping at the first refusal or after 16, so the
    // link and socket-handle pools that follow cannot be created.
    for (u32 id = 10; id < 10 + 16 && createRepMemPartition("FILLER", id, 0) == DF_OK; ++id) {
    }
    (void)log_.Take();
    EXPECT_EQ(createLinkPoolMemIntf(100, 2), -1);
    EXPECT_TRUE(Logged("ERROR", "Init cps mem partition tcp link failed."));
    EXPECT_EQ(createSockHandleMemIntf(100, 2), -1);
    EXPECT_TRUE(Logged("ERROR", "Init cps mem partition sock handle failed."));
    // With their pools never created, both allocation callbacks return null.
    EXPECT_EQ(alloclinkPoolMemIntf(8), nullptr);
    EXPECT_EQ(allocSockHandleMemIntf(8), nullptr);
}

TEST_F(ArbUserLinkIntfTest, KitRecordsKeepTheirLevelAndFunctionAndDropTheIds)
{
    // Kit levels 3, 1 and 0 become ERROR, INFO and DEBUG. The location is printed as
    // ":function,line" with no file, and the hex id's digits must not appear in the record.
    logLinkIntf(640, 3, "tcpLinkSomething", 77, 0x19005, "link(%u) failed: %s", 9u, "boom");
    logLinkIntf(640, 1, "tcpLinkOther", 12, 0x19006, "info %d", 4);
    logLinkIntf(640, 0, "tcpLinkDebug", 13, 0x19007, "debug %d", 5);
    const std::string recs = log_.Take();
    EXPECT_NE(recs.find("[ERROR][link(9) failed: boom]"), std::string::npos) << recs;
    EXPECT_NE(recs.find("[:tcpLinkSomething,77]"), std::string::npos) << recs;
    EXPECT_NE(recs.find("[INFO][info 4]"), std::string::npos) << recs;
    EXPECT_NE(recs.find("[DEBUG][debug 5]"), std::string::npos) << recs;
    EXPECT_EQ(recs.find("19005"), std::string::npos) << recs;
}

TEST_F(ArbUserLinkIntfTest, ManagementRecordTypesMapOntoFrameworkLevels)
{
    struct Case {
        u32 type;
        const char *level;
    };
    // Types 1 and 2 map to ERROR, 3 to WARN and 4 to INFO. 0, 5 and any unlisted value, such as
    // 99, fall back to DEBUG.
    const Case cases[] = {{1, "ERROR"}, {2, "ERROR"}, {3, "WARN"}, {4, "INFO"}, {0, "DEBUG"}, {5, "DEBUG"}, {99, "DEBUG"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        ommLogLinkIntf(1, c.type, "msgFn", 5, 42, "omm type %u", c.type);
        const std::string recs = log_.Take();
        EXPECT_NE(recs.find(std::string("[") + c.level + "][omm type " + std::to_string(c.type) + "]"),
                  std::string::npos)
            << recs;
    }
    ommAdapterLogErr("omm.cpp", "sendFn", 31, 7, "bad %s", "thing");
    ommAdapterLogInfo("omm.cpp", "sendFn", 32, 8, "good %s", "thing");
    const std::string recs = log_.Take();
    EXPECT_NE(recs.find("[ERROR][bad thing]"), std::string::npos) << recs;
    // Unlike the kit's records, management records carry file, function and line in the location.
    EXPECT_NE(recs.find("omm.cpp:sendFn,31"), std::string::npos) << recs;
    EXPECT_NE(recs.find("[INFO][good thing]"), std::string::npos) << recs;
}

TEST_F(ArbUserLinkIntfTest, ManagementMemoryComesFromTheCertificatePool)
{
    // Management allocations are drawn only from pool 3, ARB_MEM_ID_CERT, so they fail until that
    // pool exists.
    EXPECT_EQ(ommMallocIntf(64), nullptr);
    EXPECT_TRUE(Logged("ERROR", "Mem partition is not intiallized. id: 3."));
    ASSERT_EQ(createRepMemPartition("ARB_USER_CERT", ARB_MEM_ID_CERT, ARB_MEM_CERT_POOL_SIZE), 0);
    void *p = ommMallocIntf(64);
    ASSERT_NE(p, nullptr);
    ommFreeIntf(p);
    // Exhausting pool 3 leaves pool 0 untouched and the other way round.
    ASSERT_EQ(commModuleInit(), 0);
    std::vector<void *> taken;
    // 64 KiB requests are taken until pool 3 refuses, capped at 100. A shared allocation must
    // still succeed afterwards, which shows that the exhausted pool is not pool 0.
    for (void *q = ommMallocIntf(65536); q != nullptr && taken.size() < 100; q = ommMallocIntf(65536)) {
        taken.push_back(q);
    }
    EXPECT_LT(taken.size(), 100u);
    void *shared = allocRepMem(ARB_MEM_ID_SHARED, 65536);
    EXPECT_NE(shared, nullptr);
    (void)freeRepMem(shared);
    for (void *q : taken) {
        ommFreeIntf(q);
    }
}

} // namespace

namespace {

class ArbPeriodSettingTest : public agenttest::AgentTest {
protected:
    static constexpr const char *kName = "ARB_TEST_PERIOD_MS";
    // The variable is removed after each test so a value set by one case cannot leak into later
    // tests.
    void TearDown() override
    {
        (void)unsetenv(kName);
        AgentTest::TearDown();
    }
};

TEST_F(ArbPeriodSettingTest, OnlyAWholeNumberInRangeReplacesThePeriod)
{
    struct Case {
        const char *text; // nullptr: unset
        u32 expected;
        bool refused;
    };
    const Case cases[] = {
        {nullptr, 5000, false}, {"250", 250, false},   {"100", 100, false},   {"20000", 20000, false},
        {"99", 5000, true},     {"20001", 5000, true}, {"", 5000, true},      {"12ms", 5000, true},
        {"-1", 5000, true},     {" 300", 5000, true},  {"0x100", 5000, true}, {"99999999999999999999", 5000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(unset)");
        if (c.text == nullptr) {
            ASSERT_EQ(unsetenv(kName), 0);
        } else {
            ASSERT_EQ(setenv(kName, c.text, 1), 0);
        }
        // The default of 5000 and the bounds of 100 and 20000 are inclusive. Text is accepted only
        // as plain decimal digits: a sign, a leading space, a suffix, hex, an empty string or a
        // value too big to parse all leave the default.
        EXPECT_EQ(arbReadPeriodSetting(kName, 5000, 100, 20000), c.expected);
    }
}

} // namespace
