/*
 * These tests cover the message module. They check the bit searches, unit allocation with a guard
 * signature after the data, ownership tokens, sending checks, receiving and post-processing, the
 * leak checker and the statistics, the "msg" command, and pool sizing. Most tests use
 * MsgModuleTest: a started module, with freeAtStart_ holding the free unit count after start.
 * AsTask objects set, within their scope, which task the calls run as; the token and sender checks
 * depend on that. The last tests run two checker callers at once and call the module before it is
 * started.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/msg/msg_test_util.h"
#include "msg/df_msg_testing.h"

namespace {

using msgtest::AsTask;
using msgtest::kTaskA;
using msgtest::kTaskB;
using msgtest::MsgModuleTest;

// ---- bit searches ----

struct BitCase {
    const char *name;
    // Up to 192 bits of input. The search looks at bits [from, bits) only.
    u64 words[3];
    u64 bits;
    u64 from;
    bool one;
    // The expected bit index, or DF_BIT_NONE when no bit matches.
    u64 want;
};

TEST(MsgBitSearch, FindsBitsAcrossWordBoundaries)
{
    const u64 ones = ~0ull;
    // The first two cases differ only in length: the zero at index 64 is found with 65 bits but
    // not with 64. A length over DF_BIT_MAX is refused outright.
    const BitCase cases[] = {
        {"zero after 64 ones, 65 bits", {ones, 0, 0}, 65, 0, false, 64},
        {"zero after 64 ones, 64 bits", {ones, 0, 0}, 64, 0, false, DF_BIT_NONE},
        {"zero inside first word", {ones & ~(1ull << 7), 0, 0}, 128, 0, false, 7},
        {"zero search from inside", {0, 0, 0}, 128, 70, false, 70},
        {"one in second word", {0, 1ull << 3, 0}, 128, 0, true, 67},
        {"one at bit 0", {1, 0, 0}, 128, 0, true, 0},
        {"one before from skipped", {1, 0, 1}, 192, 1, true, 128},
        {"one past bits ignored", {0, 1ull << 10, 0}, 70, 0, true, DF_BIT_NONE},
        {"from at bits", {ones, ones, 0}, 128, 128, true, DF_BIT_NONE},
        {"bits over the limit", {ones, 0, 0}, DF_BIT_MAX + 1, 0, true, DF_BIT_NONE},
    };
    for (const BitCase &c : cases) {
        const u64 got = c.one ? DF_FindNextBit(c.words, c.bits, c.from) : DF_FindNextZeroBit(c.words, c.bits, c.from);
        EXPECT_EQ(got, c.want) << c.name;
    }
    // A null word array finds nothing, for either search.
    EXPECT_EQ(DF_FindNextBit(nullptr, 64, 0), DF_BIT_NONE);
    EXPECT_EQ(DF_FindNextZeroBit(nullptr, 64, 0), DF_BIT_NONE);
}

// ---- allocation and freeing ----

TEST_F(MsgModuleTest, AllocTakesUnitsForDataAndGuard)
{
    struct {
        u32 len;
        u32 units;
    } const cases[] = {{1, 1}, {1020, 1}, {1021, 2}, {2044, 2}, {2045, 3}, {131072, 129}};
    for (const auto &c : cases) {
        void *m = DF_AllocMsg(c.len);
        ASSERT_NE(m, nullptr) << c.len;
        EXPECT_EQ(_MSG_GetCB(m)->Units, c.units) << c.len;
        EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_ - c.units) << c.len;
        EXPECT_EQ(DF_FreeMsg(m), 0);
        EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_) << c.len;
    }
    // Two cases fit one unit (1 and 1020); the other four take several.
    EXPECT_EQ(g_stMsgStat.AllocOneUnit.load(), 2u);
    EXPECT_EQ(g_stMsgStat.AllocMulUnit.load(), 4u);
    EXPECT_EQ(g_stMsgStat.BusyUnit.load(), 0u);
}

// The pool's pages count towards the process's memory only once messages use them; a unit never
// handed out is still checked before it is: it must read zero where a used unit's signature is.
TEST_F(MsgModuleTest, UnitsNeverUsedStayOutOfMemoryAndAreCheckedWhenFirstTaken)
{
    AsTask as(kTaskA);
    void *m = DF_AllocMsg(100);
    ASSERT_NE(m, nullptr);
    const u32 unit = _MSG_GetMsgUnitNo(m);
    // Unit 0's address, taken as the message minus its unit offset, on the basis that the units
    // lie back to back.
    char *base = static_cast<char *>(m) - u64{unit} * g_uiMsgUnitSize;
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto *first = reinterpret_cast<char *>(reinterpret_cast<std::uintptr_t>(base) & ~(page - 1));
    const size_t len = static_cast<size_t>(base - first) + u64{g_uiMsgUnitNum} * g_uiMsgUnitSize;
    std::vector<unsigned char> resident((len + page - 1) / page);
    ASSERT_EQ(mincore(first, len, resident.data()), 0);
    size_t count = 0;
    for (unsigned char r : resident) {
        count += r & 1u;
    }
    // After one allocation almost none of the pool's pages are resident.
    EXPECT_LE(count, 4u) << "of " << resident.size() << " pages";

    // A freed unit carries the signature; the next, never used, is refused once scribbled on.
    ASSERT_EQ(DF_FreeMsg(m), 0);
    u32 word = 0;
    memcpy(&word, base + u64{unit} * g_uiMsgUnitSize, sizeof(word));
    EXPECT_EQ(word, MSG_SIGNATURE);
    const u32 scribble = 0x5A5A5A5Au;
    // The unit after the freed one has never been used. Its first word is overwritten so that it
    // no longer reads zero.
    memcpy(base + u64{unit + 1} * g_uiMsgUnitSize, &scribble, sizeof(scribble));
    EXPECT_EQ(DF_AllocMsg(100), nullptr);
    EXPECT_EQ(g_stMsgStat.AllocBadSig.load(), 1u);
    // The units past it were never used and read zero: they are handed out.
    void *next = DF_AllocMsg(100);
    ASSERT_NE(next, nullptr);
    // The refused unit is skipped, and the next allocation gets the unit after it.
    EXPECT_EQ(_MSG_GetMsgUnitNo(next), unit + 2);
    EXPECT_EQ(DF_FreeMsg(next), 0);
}

TEST_F(MsgModuleTest, AllocRefusesBadLengths)
{
    // 131073 is one byte past the 131072 the first test accepts. Both refusals count as bad
    // lengths and take no unit.
    EXPECT_EQ(DF_AllocMsg(131073), nullptr);
    EXPECT_EQ(DF_AllocMsg(0), nullptr);
    EXPECT_EQ(g_stMsgStat.AllocBadLen.load(), 2u);
    EXPECT_TRUE(log_.Contains("Invalid msg length(131073)!"));
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

TEST_F(MsgModuleTest, NewMessageHeaderAndOwnership)
{
    AsTask as(kTaskA);
    void *m = DF_AllocMsg(100);
    ASSERT_NE(m, nullptr);
    DF_MSG_HEAD_S h{};
    ASSERT_EQ(DF_GetMsgHeader(m, &h), 0);
    EXPECT_EQ(h.ServiceType, 0u);
    EXPECT_EQ(h.SenderTid, kTaskA);
    EXPECT_EQ(h.ReceiverNodeId, 0u);
    EXPECT_EQ(h.ReceiverTid, 0u);
    EXPECT_EQ(h.Length, 100u);
    const MSG_CB_S *cb = _MSG_GetCB(m);
    // The allocator's id sits in the upper 16 bits; the low bits hold the value expected while the
    // message is allocated.
    EXPECT_EQ(cb->Token.load(), (kTaskA << 16) | 19u);
    EXPECT_EQ(cb->State.load(), MSG_STATE_ALLOC);
    // -1: not on any queue yet.
    EXPECT_EQ(cb->Qid, -1);
    EXPECT_EQ(cb->Allocator, kTaskA);
    u32 guard = 0;
    memcpy(&guard, static_cast<char *>(m) + 100, sizeof(guard));
    EXPECT_EQ(guard, MSG_SIGNATURE);
    EXPECT_EQ(_MSG_GetMsgByUnitNo(_MSG_GetMsgUnitNo(m)), m);
    // An address inside a message, not at its start, maps to unit 0. Unit 0 is never handed out,
    // so 0 serves as "no unit", and the lookup of 0 returns null.
    EXPECT_EQ(_MSG_GetMsgUnitNo(static_cast<char *>(m) + 1), 0u);
    EXPECT_EQ(_MSG_GetMsgByUnitNo(0), nullptr);
    EXPECT_EQ(_MSG_GetMsgByUnitNo(static_cast<u16>(g_uiMsgUnitNum)), nullptr);
    // The default transmit time; option 0 changes it further down.
    EXPECT_EQ(_MSG_GetXmitTime(_MSG_GetMsgUnitNo(m)), 16);
    h.Length = 101;
    // The length cannot grow past the 100 bytes allocated.
    EXPECT_EQ(DF_SetMsgHeader(m, &h), -1);
    EXPECT_TRUE(log_.Contains("Invalid length(msg"));
    {
        // Another task's token does not match, so it can neither free nor change the header. Each
        // refusal is counted.
        AsTask other(kTaskB);
        EXPECT_EQ(DF_FreeMsg(m), -1);
        EXPECT_EQ(DF_SetMsgHeader(m, &h), -1);
    }
    EXPECT_EQ(g_stMsgStat.FreeBadToken.load(), 1u);
    EXPECT_EQ(g_stMsgStat.SetHeadBadToken.load(), 1u);
    EXPECT_EQ(DF_FreeMsg(m), 0);
}

TEST_F(MsgModuleTest, DoubleFreeIsRefusedByToken)
{
    void *m = DF_AllocMsg(10);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(DF_FreeMsg(m), 0);
    (void)log_.Take();
    EXPECT_EQ(DF_FreeMsg(m), -1);
    // The second free is counted under whichever check refuses it first.
    EXPECT_EQ(g_stMsgStat.FreeBadAddr.load() + g_stMsgStat.FreeBadToken.load(), 1u);
    EXPECT_EQ(DF_FreeMsg(nullptr), -1);
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

TEST_F(MsgModuleTest, PoolExhaustionAndNextFit)
{
    std::vector<void *> held;
    // Each 1020-byte message takes exactly one unit.
    for (u32 i = 0; i < g_uiMsgUnitNum; ++i) { // bounded by the pool
        void *m = DF_AllocMsg(1020);
        if (m == nullptr) {
            break;
        }
        held.push_back(m);
    }
    EXPECT_EQ(held.size(), g_uiMsgUnitNum - 1); // unit 0 is never handed out
    EXPECT_EQ(g_stMsgStat.AllocNoUnit.load(), 1u);
    EXPECT_TRUE(log_.Contains("Can not find 1 free units."));
    // Two free units apart do not make a two-unit run; two adjacent ones do.
    ASSERT_EQ(DF_FreeMsg(held[10]), 0);
    ASSERT_EQ(DF_FreeMsg(held[20]), 0);
    // Units 10 and 20 are free but not adjacent, so a two-unit request finds no run. Once 21 is
    // free, 20 and 21 make one, and the allocation returns the same address as held[20].
    EXPECT_EQ(DF_AllocMsg(1021), nullptr);
    ASSERT_EQ(DF_FreeMsg(held[21]), 0);
    void *two = DF_AllocMsg(1021);
    EXPECT_EQ(two, held[20]);
    held[20] = two;
    held[21] = nullptr;
    for (void *m : held) {
        // held[10] was freed above and is not freed twice.
        if (m != nullptr && m != held[10]) {
            EXPECT_EQ(DF_FreeMsg(m), 0);
        }
    }
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

TEST_F(MsgModuleTest, SetMsgOptAcceptsOnlyKnownValues)
{
    void *m = DF_AllocMsg(8);
    ASSERT_NE(m, nullptr);
    struct {
        u32 opt;
        u32 value;
        i32 want;
    } const cases[] = {{0, 3, 0}, {0, 4, -1}, {0, 16, -1}, {1, 0, 0}, {1, 3, 0}, {1, 4, -1}, {2, 0, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(DF_SetMsgOpt(m, c.opt, &c.value), c.want) << c.opt << "/" << c.value;
    }
    EXPECT_EQ(_MSG_GetXmitTime(_MSG_GetMsgUnitNo(m)), 3);
    EXPECT_EQ(DF_FreeMsg(m), 0);
}

// ---- sending ----

TEST_F(MsgModuleTest, OverwrittenGuardIsRefusedOnSend)
{
    BindQueue(kTaskB);
    AsTask as(kTaskA);
    void *m = Make(16, kTaskB);
    // One byte past the 16 data bytes lies in the guard. The refused send leaves the token with
    // the sender, so it can still free the message.
    static_cast<char *>(m)[16] = 0x55;
    EXPECT_EQ(DF_SendMsg(m), -1);
    EXPECT_EQ(g_stMsgStat.SendBadSig.load(), 1u);
    EXPECT_TRUE(log_.Contains("Task(40) overwrote its msg("));
    EXPECT_EQ(_MSG_GetCB(m)->Token.load(), (kTaskA << 16) | 19u);
    EXPECT_EQ(DF_FreeMsg(m), 0);
}

TEST_F(MsgModuleTest, SelfSendAndForeignSenderFollowFlags)
{
    BindQueue(kTaskA);
    const i32 qidB = BindQueue(kTaskB);
    const u32 one = MSG_FLAG_SELF;
    const u32 two = MSG_FLAG_SENDER;
    {
        AsTask as(kTaskA);
        void *m = Make(4, kTaskA);
        // A message to oneself is refused until MSG_FLAG_SELF is set on it.
        EXPECT_EQ(DF_SendMsg(m), -1);
        EXPECT_EQ(g_stMsgStat.SendLoopMsg.load(), 1u);
        EXPECT_TRUE(log_.Contains("Task(40) sent a msg to itself."));
        ASSERT_EQ(DF_SetMsgOpt(m, MSG_OPT_FLAGS, &one), 0);
        EXPECT_EQ(DF_SendMsg(m), 0);

        void *f = Make(4, kTaskB);
        DF_MSG_HEAD_S h{};
        ASSERT_EQ(DF_GetMsgHeader(f, &h), 0);
        h.SenderTid = 77;
        ASSERT_EQ(DF_SetMsgHeader(f, &h), 0);
        // A sender id other than the caller's is refused until MSG_FLAG_SENDER is set.
        EXPECT_EQ(DF_SendMsg(f), -1);
        EXPECT_EQ(g_stMsgStat.SendBadSender.load(), 1u);
        EXPECT_TRUE(log_.Contains("Task(40) sent a msg with incorrect sender id(77)."));
        ASSERT_EQ(DF_SetMsgOpt(f, MSG_OPT_FLAGS, &two), 0);
        EXPECT_EQ(DF_SendMsg(f), 0);
    }
    {
        AsTask q922(DF_TID_LCMAIN);
        void *g = Make(4, kTaskB);
        DF_MSG_HEAD_S h{};
        ASSERT_EQ(DF_GetMsgHeader(g, &h), 0);
        h.SenderTid = 77;
        ASSERT_EQ(DF_SetMsgHeader(g, &h), 0);
        // Run as DF_TID_LCMAIN, the forged sender id is accepted without the flag.
        EXPECT_EQ(DF_SendMsg(g), 0);
        void *none = Make(4, 99);
        // Task 99 has no queue, so the send is refused and the message stays with its allocator,
        // which frees it.
        EXPECT_EQ(DF_SendMsg(none), -1);
        EXPECT_TRUE(log_.Contains("Task(99) has no msg queue."));
        EXPECT_EQ(DF_FreeMsg(none), 0);
    }
    // B's queue holds f and g; A's holds the message it sent itself. Discarding both queues drops
    // all three, so every unit is free again.
    EXPECT_EQ(MSGQ_GetCount(static_cast<u32>(qidB)), 2u);
    {
        AsTask b(kTaskB);
        _MSG_DiscardMsg(static_cast<u32>(qidB));
    }
    {
        AsTask a(kTaskA);
        _MSG_DiscardMsg(static_cast<u32>(g_ptTid2Qid[kTaskA]));
    }
    EXPECT_EQ(g_stMsgStat.DiscardMsgNum.load(), 3u);
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

TEST_F(MsgModuleTest, ReceiveThenPostProcFreesForwardsOrKeeps)
{
    const i32 qidB = BindQueue(kTaskB);
    BindQueue(DF_TID_MAIN);
    {
        AsTask as(kTaskA);
        for (u32 i = 0; i < 3; ++i) {
            void *m = Make(8, kTaskB);
            memcpy(m, &i, sizeof(i));
            ASSERT_EQ(DF_SendMsg(m), 0);
        }
        EXPECT_EQ(g_stMsgStat.SendMsgNum.load(), 3u);
    }
    AsTask b(kTaskB);
    DF_MSG_HEAD_S h{};
    // 1st: the handler does nothing, post-processing frees it.
    void *m = _MSG_ReceiveMsg(static_cast<u32>(qidB), &h);
    u32 v = 99;
    memcpy(&v, m, sizeof(v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(h.SenderTid, kTaskA);
    EXPECT_EQ(_MSG_GetCB(m)->Token.load(), (kTaskB << 16) | 26u);
    EXPECT_EQ(DF_FreeMsg(m), -1); // no free permission while processing
    _MSG_PostProc(m);
    EXPECT_EQ(g_stMsgStat.PostNormal.load(), 1u);
    // 2nd: forwarded to the main task.
    m = _MSG_ReceiveMsg(static_cast<u32>(qidB), &h);
    // Forwarding reuses the received message. Post-processing sees it sent on, counts it as
    // forwarded, and does not free it.
    h.SenderTid = kTaskB;
    h.ReceiverTid = DF_TID_MAIN;
    ASSERT_EQ(DF_SetMsgHeader(m, &h), 0);
    ASSERT_EQ(DF_SendMsg(m), 0);
    _MSG_PostProc(m);
    EXPECT_EQ(g_stMsgStat.PostForward.load(), 1u);
    EXPECT_EQ(g_stMsgStat.SendReSendNum.load(), 1u);
    // 3rd: reserved, then the handler owns it.
    m = _MSG_ReceiveMsg(static_cast<u32>(qidB), &h);
    // Reserving also makes post-processing leave the message, counted as forwarded. A second
    // reserve is refused, and the handler then frees the message itself.
    ASSERT_EQ(DF_ReserveMsg(m), 0);
    _MSG_PostProc(m);
    EXPECT_EQ(g_stMsgStat.PostForward.load(), 2u);
    EXPECT_EQ(DF_ReserveMsg(m), -1);
    EXPECT_EQ(DF_FreeMsg(m), 0);
    {
        AsTask main(DF_TID_MAIN);
        // Drops the forwarded message from the main task's queue.
        _MSG_DiscardMsg(static_cast<u32>(g_ptTid2Qid[DF_TID_MAIN]));
    }
    EXPECT_EQ(_MSG_GetFreeUnitNum(), freeAtStart_);
}

// ---- leak checker, statistics, the "msg" command ----

TEST_F(MsgModuleTest, CheckerReportsOldMessagesTwoHundredPerCall)
{
    // Messages are allocated at tick 5. At age 55 none is old enough. At age 115 one call visits
    // 200 busy units, 100 two-unit messages, and reports only their head units.
    g_uiMaxMsgLife = 1; // 100 ticks
    msgtest::AdvanceTicks(5);
    std::vector<void *> held;
    for (u32 i = 0; i < 250; ++i) {
        held.push_back(DF_AllocMsg(1021)); // two units: the continuation unit is never reported
        ASSERT_NE(held.back(), nullptr);
    }
    msgtest::AdvanceTicks(50);
    _MSG_Checker();
    EXPECT_EQ(Count(log_.Take(), "Found msg leaking("), 0u);
    msgtest::AdvanceTicks(60);
    _MSG_Checker();
    EXPECT_EQ(Count(log_.Take(), "Found msg leaking("), 100u); // 200 busy units visited
    // The pass continues only once another message life has passed. Two later calls report the
    // next 100 and the last 50.
    _MSG_Checker(); // the pass goes on only once a message life has passed again
    EXPECT_EQ(Count(log_.Take(), "Found msg leaking("), 0u);
    msgtest::AdvanceTicks(100);
    _MSG_Checker();
    EXPECT_EQ(Count(log_.Take(), "Found msg leaking("), 100u);
    msgtest::AdvanceTicks(100);
    _MSG_Checker();
    const std::string last = log_.Take();
    EXPECT_EQ(Count(last, "Found msg leaking("), 50u);
    EXPECT_NE(last.find("Len(1021) Units(2)"), std::string::npos);
    for (void *m : held) {
        EXPECT_EQ(DF_FreeMsg(m), 0);
    }
}

TEST_F(MsgModuleTest, ShowStatPrintsCounters)
{
    (void)DF_AllocMsg(0);
    void *m = DF_AllocMsg(5);
    _MSG_ShowStat();
    EXPECT_TRUE(log_.Contains("---MsgStat---\nAllocMsg: BadLen(1) NoUnit(0) BadToken(0) BadSig(0) OneUnit(1) "
                              "MulUnit(0) BusyUnit(1)\nSendMsg: BadAddr(0)"));
    EXPECT_TRUE(log_.Contains("DiscardMsg: BadAddr(0) BadToken(0) MsgNum(0)\n---MsgStat End---"));
    EXPECT_EQ(DF_FreeMsg(m), 0);
}

TEST_F(MsgModuleTest, MsgCommand)
{
    // The command is registered for the message task.
    const DBG_CMD_ENTRY_S *cmd = _DBG_FindCmd("msg");
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->uiTid, DF_TID_MSG);
    struct {
        std::vector<std::string> words;
        i32 ret;
        const char *text;
    } const cases[] = {
        {{}, -1, "Command ERROR.\nmsg parameter is invalid."},
        {{"msg"}, -1, "Command ERROR.\ncommand parameter is too little."},
        {{"msg", "-s", "x"}, -1, "Command ERROR.\ncommand parameter is too much."},
        {{"msg", "-s"}, 0, "---MsgStat End---"},
        {{"msg", "-c"}, 0, "Check msg successful."},
        {{"msg", "-h"}, 0, "msg usage: \n\tmsg -c:check message"},
        {{"msg", "-x"}, -1, "Command ERROR.\nmsg parameter is invalid, -c or -s or -h"},
        {{"msg", "-sc"}, -1, "checkflag=1, statflag=1, helpflag=0"},
        {{"msg", "word"}, -1, "checkflag=0, statflag=0, helpflag=0"},
    };
    for (const auto &c : cases) {
        // argv needs writable char pointers, so the words are copied. The null terminator is not
        // counted in argc.
        std::vector<std::string> copy = c.words;
        std::vector<char *> argv;
        for (auto &w : copy) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(cmd->pfnHandler(static_cast<u32>(c.words.size()), argv.data()), c.ret) << c.text;
        EXPECT_NE(log_.Take().find(c.text), std::string::npos) << c.text;
    }
}

TEST_F(MsgModuleTest, SecondStartIsRefused)
{
    EXPECT_EQ(_MSG_ModuleInit(), -1);
    EXPECT_TRUE(log_.Contains("Message module can not be reinitialized."));
}

// A pool whose size does not fit 32 bits (settings written past their setters) is refused as a
// whole, before anything is taken: sizes computed in 32 bits would take a short block and clear
// far past it.
TEST(MsgPoolSizeTest, SizesAreComputedInSixtyFourBits)
{
    BOOT_ResetConfig();
    // 3072 * 1024 = 3145728, plus (30720 + 48) * 8 = 246144, gives 3391872. 65536 * 65537 =
    // 4295032832 exceeds 32 bits, so that pool does not fit.
    EXPECT_EQ(_MSG_MsgMemSizeOf(3072, 1024), 3072ull * 1024 + (3072ull * 10 + 48) * 8);
    EXPECT_EQ(_MSG_MsgMemSizeOf(65536, 65537), 65536ull * 65537 + (65536ull * 10 + 1024) * 8);
    EXPECT_FALSE(_MSG_PoolFits(65536, 65537));
    EXPECT_TRUE(_MSG_PoolFits(3072, 1024));
    g_uiMsgUnitNum = 65536;
    g_uiMsgUnitSize = 65537;
    EXPECT_EQ(_MSG_GetMsgMemSize(), 65536ull * 65537 + (65536ull * 10 + 1024) * 8);
    BOOT_ResetConfig();
}

TEST_F(MsgModuleTest, APoolThatDoesNotFitIsRefusedAtStart)
{
    _MSG_ResetForTest();
    g_uiMsgUnitNum = 65536; // 65536 x 65537 bytes wraps to 65536 in 32 bits
    g_uiMsgUnitSize = 65537;
    // The refusal leaves the module unusable, so allocation returns null.
    EXPECT_EQ(msgtest::StartUnder(DF_TID_MSG, _MSG_ModuleInit), -1);
    EXPECT_TRUE(log_.Contains("Message pool of 65536 units of 65537 bytes is too large.")) << log_.All();
    EXPECT_EQ(DF_AllocMsg(8), nullptr);
}

// The callback loop and the "msg -c" command may run the checker at the same moment: they take
// turns, so one pass reports each old message once and the other finds the pass not yet due.
class MsgThreadedTest : public MsgModuleTest {};

// 150 one-unit messages aged 110 ticks are all due, and 150 is below the 200-unit cap, so the pass
// that runs first reports them all.
TEST_F(MsgThreadedTest, CheckerFromTheLoopAndTheCommandTakeTurns)
{
    g_uiMaxMsgLife = 1; // 100 ticks
    msgtest::AdvanceTicks(5);
    std::vector<void *> held;
    for (u32 i = 0; i < 150; ++i) {
        held.push_back(DF_AllocMsg(16));
        ASSERT_NE(held.back(), nullptr);
    }
    msgtest::AdvanceTicks(110);
    const DBG_CMD_ENTRY_S *cmd = _DBG_FindCmd("msg");
    ASSERT_NE(cmd, nullptr);
    std::atomic<u32> ready{0};
    auto together = [&ready] {
        ready.fetch_add(1);
        // Both threads spin until both have arrived. The spin is bounded so that a missing partner
        // cannot hang the test.
        for (u32 spins = 0; ready.load() < 2 && spins < 100000000; ++spins) {
        }
    };
    std::thread loop([&] {
        AsTask main(DF_TID_MAIN);
        together();
        _MSG_Checker();
    });
    std::thread command([&] {
        AsTask softdbg(DF_TID_SOFTDBG);
        char word0[] = "msg";
        char word1[] = "-c";
        char *argv[] = {word0, word1, nullptr};
        together();
        EXPECT_EQ(cmd->pfnHandler(2, argv), 0);
    });
    loop.join();
    command.join();
    const std::string all = log_.Take();
    EXPECT_EQ(Count(all, "Found msg leaking("), 150u);
    for (u32 i = 0; i < 150; ++i) {
        char unit[40];
        // Each unit's number must appear exactly once across both callers.
        std::snprintf(unit, sizeof(unit), ", unit %u)", static_cast<u32>(_MSG_GetMsgUnitNo(held[i])));
        EXPECT_EQ(Count(all, unit), 1u) << unit;
    }
    for (void *m : held) {
        EXPECT_EQ(DF_FreeMsg(m), 0);
    }
}

// Without a started module, the periodic calls return without effect, and allocating and freeing
// refuse.
TEST(MsgNotStarted, PeriodicCallsAreSafe)
{
    _MSG_Checker();
    _MSG_ShowStat();
    EXPECT_EQ(DF_AllocMsg(8), nullptr);
    EXPECT_EQ(DF_FreeMsg(nullptr), -1);
}

} // namespace
