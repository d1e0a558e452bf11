/*
 * Tests the fixed pool of link slots: how a slot is claimed, looked up by id, released and reused.
 * A link id puts a generation in its high 16 bits and the slot index plus one in its low 16 bits,
 * so slot 0 starts as 0x00000001. Each release bumps the generation, which makes an old id miss.
 * The Release helper moves the link, receive and send state machines into their end states, each
 * under its own lock kind, and then runs tcpLinkDelFromSlot directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kit_test_host.h"

namespace kittest {
namespace {

// With 65 slots, id 65 is the last slot and id 66 (logged in hex as 42) is the first id past the
// pool.
constexpr u32 kCapacity = 65;

class TcpLinkPoolTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
    }

    // Goes straight to the master's array, so a test can compare a claim against a given index or
    // change its fields under a guard.
    static TcpLink *Slot(u32 index) { return &linkMasterGet()->linkPool[index]; }

    // Ends the link as the final post would leave it and runs the release on this thread.
    static void Release(TcpLink *link)
    {
        {
            // Link state FINAL with finalPending set is how a queued release looks; the receive
            // and send states go to ERROR below so the slot reads stopped on every side.
            TcpLinkGuard guard(link, TcpLinkLockKind::Link);
            link->linkState.store(LINK_STATE_FINAL);
            link->finalPending.store(1);
        }
        {
            TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
            link->rcvState.store(RCV_STATE_ERROR);
        }
        {
            TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
            link->sndState.store(SND_STATE_ERROR);
        }
        tcpLinkDelFromSlot(link);
    }
};

// The old id 1 still points at slot 0, but the slot now holds generation 1. The lookup refuses it
// and logs both ids in hex, the slot's current one as innerId(10001).
TEST_F(TcpLinkPoolTest, FirstLinkIsOneAndAReusedSlotMovesToTheNextGeneration)
{
    TcpLink *first = Claim();
    ASSERT_EQ(first, Slot(0));
    EXPECT_EQ(first->linkId.load(), 0x00000001u);
    EXPECT_EQ(first->linkState.load(), LINK_STATE_ALLOCATED);
    EXPECT_EQ(tcpLinkFindByLinkId(1), first);

    Release(first);
    TcpLink *again = Claim();
    ASSERT_EQ(again, Slot(0));
    EXPECT_EQ(again->linkId.load(), 0x00010001u);
    EXPECT_EQ(tcpLinkFindByLinkId(0x00010001), again);

    host_.Clear();
    EXPECT_EQ(tcpLinkFindByLinkId(1), nullptr);
    const std::vector<LogRecord> logs = host_.Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "Invalid linkId(1) innerId(10001).");
    EXPECT_EQ(logs[0].level, TCP_LINK_LOG_ERROR);
    EXPECT_EQ(logs[0].function, "tcpLinkFindByLinkId");
}

// Each of these fails on range alone: id 0, a low half of 0 (no slot index), or an index past 65.
// The lock counter shows the refusal happens before any lock is taken.
TEST_F(TcpLinkPoolTest, IdsOutsideThePoolAreRefusedWithoutTakingALock)
{
    struct Case {
        u32 linkId;
        const char *text;
    };
    const Case cases[] = {
        {0, "Invalid linkId(0)."},
        {0x00010000, "Invalid linkId(10000)."}, // low 16 bits 0
        {66, "Invalid linkId(42)."},            // one past the capacity
        {0x00020042, "Invalid linkId(20042)."},
        {0xFFFFFFFF, "Invalid linkId(ffffffff)."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.linkId);
        host_.Clear();
        const u64 locksBefore = tcpLinkLockAcquisitionsForTest();
        EXPECT_EQ(tcpLinkFindByLinkId(c.linkId), nullptr);
        EXPECT_EQ(tcpLinkLockAcquisitionsForTest(), locksBefore);
        EXPECT_EQ(host_.Texts(), std::vector<std::string>{c.text});
    }
    // The last slot is inside the pool, and is looked up under the pool and link locks.
    const u64 locksBefore = tcpLinkLockAcquisitionsForTest();
    EXPECT_EQ(tcpLinkFindByLinkId(kCapacity), Slot(kCapacity - 1));
    // One valid lookup costs exactly two acquisitions, the pool lock and then the link lock.
    EXPECT_EQ(tcpLinkLockAcquisitionsForTest(), locksBefore + 2);
}

// Claims hand out slots in index order 0, 1, 2 and so on, and return nullptr once all 65 are
// taken.
TEST_F(TcpLinkPoolTest, ClaimTakesTheLowestFreeSlotAndSkipsPendingReleases)
{
    for (u32 i = 0; i < kCapacity; ++i) {
        ASSERT_EQ(tcpLinkIdleGet(), Slot(i));
    }
    EXPECT_EQ(tcpLinkIdleGet(), nullptr);

    // A slot whose release is queued reads free in all three states but is not handed out.
    for (u32 index : {5u, 2u}) {
        TcpLinkGuard guard(Slot(index), TcpLinkLockKind::Link);
        Slot(index)->linkState.store(LINK_STATE_FINAL);
        Slot(index)->finalPending.store(1);
    }
    EXPECT_EQ(tcpLinkIdleGet(), nullptr);

    for (u32 index : {5u, 2u}) {
        TcpLinkGuard guard(Slot(index), TcpLinkLockKind::Link);
        Slot(index)->finalPending.store(0);
    }
    // Once finalPending is cleared, the lowest free index wins, so slot 2 comes before slot 5 even
    // though slot 5 was set first.
    EXPECT_EQ(tcpLinkIdleGet(), Slot(2));
    EXPECT_EQ(tcpLinkIdleGet(), Slot(5));
    EXPECT_EQ(tcpLinkIdleGet(), nullptr);
}

// With the link FINAL but the send side still IDLE, the slot stays taken. Only when the send side
// reaches ERROR does the next claim get it back.
TEST_F(TcpLinkPoolTest, ASlotWithOnlyOneSideStoppedIsNotFree)
{
    for (u32 i = 0; i < kCapacity; ++i) {
        ASSERT_NE(tcpLinkIdleGet(), nullptr);
    }
    TcpLink *link = Slot(7);
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        link->linkState.store(LINK_STATE_FINAL);
    }
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
        link->sndState.store(SND_STATE_IDLE);
    }
    EXPECT_EQ(tcpLinkIdleGet(), nullptr);
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
        link->sndState.store(SND_STATE_ERROR);
    }
    EXPECT_EQ(tcpLinkIdleGet(), link);
}

// Slot 3 always ends with low bits 4. Release i leaves generation i & 0xFFFF, so 1 gives
// 0x00010004 and 65535 gives 0xFFFF0004. Release 65536 wraps the generation to 0, and the id
// becomes 4 again, the same as the slot's first id.
TEST_F(TcpLinkPoolTest, GenerationWrapsAfter65536Releases)
{
    TcpLink *link = Slot(3);
    // Keep slots 0-2 busy so every claim lands on slot 3.
    ASSERT_EQ(tcpLinkIdleGet(), Slot(0));
    ASSERT_EQ(tcpLinkIdleGet(), Slot(1));
    ASSERT_EQ(tcpLinkIdleGet(), Slot(2));
    // Logs are turned off because each of the 65536 releases logs its missing descriptor.
    host_.keepLogs.store(false);
    for (u32 i = 1; i <= 65536; ++i) {
        ASSERT_EQ(tcpLinkIdleGet(), link);
        Release(link);
        const u32 expected = ((i & 0xFFFF) << 16) | 4;
        ASSERT_EQ(link->linkId.load(), expected) << "after release " << i;
    }
    host_.keepLogs.store(true);
    EXPECT_EQ(link->linkId.load(), 4u);
    EXPECT_EQ(tcpLinkFindByLinkId(4), link);
}

// A release that finds the states unfinished still frees the slot. It logs an error for a link
// state other than FINAL and debug lines for receive and send sides not in ERROR, with each state
// shown by number. It closes the descriptor, so the socketpair peer reads end of file. It also
// resets kind, addresses and interface, and moves to generation 1.
TEST_F(TcpLinkPoolTest, ReleaseClosesTheDescriptorAndClearsTheSlot)
{
    TcpLink *link = Claim();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        link->fd.store(sv[0]);
        link->kind = TcpLinkKind::Tls;
        link->localSu.in4.sin_family = AF_INET;
        link->remoteSu.in4.sin_port = 7;
    }
    host_.Clear();
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        link->linkState.store(LINK_STATE_CLEANUP); // not FINAL: logged, released anyway
        link->finalPending.store(1);
    }
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
        link->rcvState.store(RCV_STATE_HDR_PENDING);
    }
    {
        TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
        link->sndState.store(SND_STATE_IDLE);
    }
    tcpLinkDelFromSlot(link);

    const std::vector<LogRecord> logs = host_.Logs();
    ASSERT_EQ(logs.size(), 4u);
    EXPECT_EQ(logs[0].text, "LinkId(1) have not got the FINAL(0), curLinkState(6).");
    EXPECT_EQ(logs[0].level, TCP_LINK_LOG_ERROR);
    EXPECT_EQ(logs[1].text, "LinkId(1) rcvWorker doesn't reach ERROR(5), curRcvState(1).");
    EXPECT_EQ(logs[1].level, TCP_LINK_LOG_DEBUG);
    EXPECT_EQ(logs[2].text, "LinkId(1) sndWorker doesn't reach ERROR(4), curSndState(0).");
    EXPECT_EQ(logs[2].level, TCP_LINK_LOG_DEBUG);
    EXPECT_EQ(logs[3].text, "LinkId(1) fd(" + std::to_string(sv[0]) + ").");
    EXPECT_EQ(logs[3].level, TCP_LINK_LOG_INFO);

    EXPECT_TRUE(tcpLinkSlotIsFree(link));
    EXPECT_EQ(link->fd.load(), -1);
    EXPECT_EQ(link->kind, TcpLinkKind::Plain);
    EXPECT_EQ(link->linkId.load(), 0x00010001u);
    EXPECT_EQ(link->intf.dataAlloc, nullptr);
    EXPECT_EQ(link->info.remote.port, 0);
    EXPECT_EQ(link->localSu.in4.sin_family, 0);
    EXPECT_EQ(link->remoteSu.in4.sin_port, 0);
    char c = 0;
    EXPECT_EQ(recv(sv[1], &c, 1, 0), 0) << "the peer sees the link's descriptor closed";
    close(sv[1]);
}

// With no descriptor, the release logs fd(-1) and then the state-machine error, but the slot is
// still free and the next claim returns it.
TEST_F(TcpLinkPoolTest, ReleaseOfASlotWithoutDescriptorIsLoggedAndStillFrees)
{
    TcpLink *link = Claim();
    host_.Clear();
    Release(link);
    EXPECT_EQ(host_.Texts(), (std::vector<std::string>{"LinkId(1) fd(-1).", "Link trans mechine is error."}));
    EXPECT_TRUE(tcpLinkSlotIsFree(link));
    EXPECT_EQ(tcpLinkIdleGet(), link);
}

} // namespace
} // namespace kittest
