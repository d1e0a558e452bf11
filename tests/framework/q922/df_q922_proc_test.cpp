/*
 * Tests the Q922 link procedures. It starts with standalone checks of frame CRCs, length rules and
 * retry back-off. It then drives two engines, A and B, joined by the q922test::Loop harness in
 * memory or over UDP loopback, one step at a time on the fixture's clock. The loop's spy sees each
 * frame with its sender index (0 for A, 1 for B) and its length. filter drops frames, cut blocks a
 * direction, and Inject/InjectCtrl feed hand-built frames to one engine. Q922Test records the
 * pool's free units after SetUp, and ExpectPoolWhole checks them again once the loop is idle, so
 * every reassembly, packing and expiry path must give its units back.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/msg/msg_test_util.h"
#include "framework/q922/q922_proc_fuzz_body.h"
#include "framework/q922/q922_loop.h"
#include "softdbg/df_socket.h"

namespace {

using q922test::Delivered;
using q922test::Loop;
using q922test::Side;

// ---- frames ----

TEST(Q922Frame, ControlFrameCrcLeavesZeroResidue)
{
    // Sealing a control frame sets LC_FLAG_CRC and stores a CRC-32C such that the CRC over the
    // first 44 header bytes comes out 0. Flipping one bit of usNr breaks the check, and the old
    // 16-byte short length is refused.
    LC_FRAME_HDR_S h{};
    h.usSndLink = 3;
    h.usRcvLink = 9;
    h.ucType = LC_FRAME_RR;
    h.ucFlags = LC_FLAG_LINK | LC_FLAG_POLL;
    h.usNs = 17;
    h.usNr = 12;
    h.usVa = 11;
    __LC_SealCtrlFrame(&h);
    EXPECT_EQ(h.ucFlags & LC_FLAG_CRC, LC_FLAG_CRC);
    EXPECT_EQ(DF_Crc32c(0, &h, 44), 0u);
    EXPECT_TRUE(__LC_CheckFrameCrc(&h, LC_SHORT_FRAME_LEN, nullptr, 0));
    LC_FRAME_HDR_S bad = h;
    bad.usNr ^= 1;
    EXPECT_FALSE(__LC_CheckFrameCrc(&bad, LC_SHORT_FRAME_LEN, nullptr, 0));
    EXPECT_FALSE(__LC_CheckFrameCrc(&h, LC_OLD_SHORT_FRAME_LEN, nullptr, 0)) << "16 bytes cannot carry a CRC";
}

TEST(Q922Frame, DataFrameCrcCoversHeaderAndData)
{
    // 348 is passed as the frame length for 300 data bytes, that is, the data plus the 48-byte
    // header that the packing test also counts on.
    std::vector<u8> data(300);
    for (u32 i = 0; i < data.size(); ++i) {
        data[i] = static_cast<u8>(i * 13);
    }
    LC_FRAME_HDR_S h{};
    h.ucType = LC_FRAME_I;
    h.usPieceLen = 300;
    h.Length = 300;
    __LC_SealDataFrame(&h, data.data(), 300);
    EXPECT_TRUE(__LC_CheckFrameCrc(&h, 348, data.data(), 300));
    std::vector<u8> flipped = data;
    flipped[299] ^= 0x40;
    EXPECT_FALSE(__LC_CheckFrameCrc(&h, 348, flipped.data(), 300));
    // The CRC covers header fields as well as data: changing the last data byte or only
    // ReceiverTid both fail the check, while a frame whose flags lack LC_FLAG_CRC is accepted
    // unchecked.
    LC_FRAME_HDR_S other = h;
    other.ReceiverTid = 5;
    EXPECT_FALSE(__LC_CheckFrameCrc(&other, 348, data.data(), 300));
    LC_FRAME_HDR_S plain = other;
    plain.ucFlags = 0;
    EXPECT_TRUE(__LC_CheckFrameCrc(&plain, 348, data.data(), 300)) << "a frame without the CRC flag is accepted";
}

TEST(Q922Frame, LengthRulesByType)
{
    struct Case {
        u8 type;
        u32 len;
        bool big;
        bool ok;
    } const cases[] = {
        {LC_FRAME_RR, 46, false, true},      {LC_FRAME_RR, 16, false, true},     {LC_FRAME_RR, 48, false, false},
        {LC_FRAME_SABME, 45, false, false},  {LC_FRAME_DISC, 46, true, true},    {LC_FRAME_I, 48, false, true},
        {LC_FRAME_I, 47, false, false},      {LC_FRAME_I, 1472, false, true},    {LC_FRAME_I, 1473, false, false},
        {LC_FRAME_UI, 1473, true, true},     {LC_FRAME_UI, 65508, true, true},   {LC_FRAME_UI, 65509, true, false},
        {7, 48, false, false},               {255, 46, false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(__LC_FrameLenOk(c.type, c.len, c.big), c.ok) << int(c.type) << " " << c.len << " " << c.big;
    }
}

TEST(Q922Frame, TimerBacksOff)
{
    // Each retry adds twice the previous extra wait: LC_TIMEOUT(r) is 1 + 2^r for r up to 6 (2, 3,
    // 5, ... 65), then it stays at 65.
    const u16 want[] = {2, 3, 5, 9, 17, 33, 65, 65, 65};
    for (u16 r = 0; r < 9; ++r) {
        EXPECT_EQ(LC_TIMEOUT(r), want[r]) << r;
    }
}

// ---- two engines ----

class Q922Test : public msgtest::MsgModuleTest {
protected:
    void SetUp() override
    {
        MsgModuleTest::SetUp();
        // Taken once the message module is up, so ExpectPoolWhole compares against a pool with no
        // link traffic in it yet.
        poolAtStart_ = _MSG_GetFreeUnitNum();
    }

    void TearDown() override
    {
        // The loop is stopped before the base TearDown resets the message, task and memory modules
        // it runs on.
        loop_.Stop();
        MsgModuleTest::TearDown();
    }

    void Start(u32 opt = 0, u32 seed = 1) { ASSERT_TRUE(loop_.Start(opt, seed)); }

    // Link up both ways with one message.
    void Establish()
    {
        // One 10-byte message from A sets the link up in both directions through SABME/UA. Its
        // delivered copy is then cleared so that tests count only their own messages.
        ASSERT_TRUE(loop_.Send(loop_.A(), 10, 0));
        // Waiting for Idle as well lets the acknowledgement through, so no frame is left in
        // flight.
        ASSERT_TRUE(loop_.RunUntil([&] { return loop_.B().got.size() == 1 && loop_.Idle(); }, 100));
        loop_.B().got.clear();
    }

    // Every unit back in the pool once nothing is in flight.
    void ExpectPoolWhole()
    {
        // Up to 2000 steps allow retransmissions and timers to settle. usTotal 0 on both links
        // means neither side holds a partial reassembly.
        ASSERT_TRUE(loop_.RunUntil([&] { return loop_.Idle(); }, 2000));
        EXPECT_EQ(loop_.LinkA().stSar.usTotal, 0);
        EXPECT_EQ(loop_.LinkB().stSar.usTotal, 0);
        EXPECT_EQ(_MSG_GetFreeUnitNum(), poolAtStart_);
    }

    Loop loop_;
    u32 poolAtStart_ = 0;
};

TEST_F(Q922Test, FirstMessageSetsTheLinkUp)
{
    Start();
    std::vector<std::pair<u32, LC_FRAME_HDR_S>> seen;
    loop_.spy = [&](u32 from, const LC_FRAME_HDR_S &h, u32) { seen.emplace_back(from, h); };
    ASSERT_TRUE(loop_.Send(loop_.A(), 10, 7));
    EXPECT_EQ(loop_.LinkA().ucState, LC_ST_BUILDING);
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.B().got.size() == 1; }, 10));
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0].second.ucType, LC_FRAME_SABME);
    EXPECT_EQ(seen[0].second.ucFlags, LC_FLAG_LINK | LC_FLAG_POLL);
    EXPECT_EQ(seen[1].first, 1u);
    EXPECT_EQ(seen[1].second.ucType, LC_FRAME_UA);
    EXPECT_EQ(seen[1].second.usSndLink, 2);
    EXPECT_EQ(seen[1].second.usRcvLink, 1);
    EXPECT_EQ(seen[2].second.ucType, LC_FRAME_I);
    EXPECT_EQ(seen[2].second.usNs, 0);
    EXPECT_EQ(seen[2].second.ucFlags & LC_FLAG_POLL, LC_FLAG_POLL);
    EXPECT_EQ(loop_.LinkA().usPeerLink, 2);
    EXPECT_EQ(loop_.LinkB().usPeerLink, 1);
    EXPECT_EQ(loop_.LinkB().ucState, LC_ST_WORKING);
    const Delivered &d = loop_.B().got[0];
    EXPECT_TRUE(Loop::Matches(d, 10, 7));
    EXPECT_EQ(d.head.ServiceType, 2u) << "the local link number";
    EXPECT_EQ(d.head.ReceiverNodeId, 0u);
    EXPECT_EQ(d.head.ReceiverTid, q922test::kAppTid);
    EXPECT_EQ(d.head.SenderTid, 40u);
    EXPECT_TRUE(log_.Contains("Link(2) recv SABME at UNASSIGNED, setup OK."));
    EXPECT_TRUE(log_.Contains("Link(1) recv UA at BUILDING, setup OK."));
    ExpectPoolWhole();
}

// A named lossy run: engine options, proxy rates, and the seed it is started with.
struct LossyCase {
    const char *name;
    u32 opt;
    q922test::ProxyRates rates;
    u32 seed;
};

// Messages both ways through a proxy that loses, repeats, swaps and (with CRC on) damages frames:
// none arrives twice or out of order, each arrives whole, and every one arrives unless the wire
// held it past its deadline (the procedures then give it up on purpose).
class Q922LossyTest : public Q922Test {
protected:
    // A sends 300 messages and B sends 100, with B's sequence numbers starting at kBaseB so the
    // two streams cannot mix. Sizes cycle through kSizes, which straddle the 1424/1425
    // single-frame edge and reach 9000-byte multi-frame messages.
    static constexpr u32 kCountA = 300;
    static constexpr u32 kCountB = 100;
    static constexpr u32 kBaseB = 100000;
    static constexpr u32 kSizes[] = {4, 64, 100, 700, 1424, 1425, 3000, 9000};

    void Run(const LossyCase &c)
    {
        loop_.rates = c.rates;
        u32 expired = 0;
        loop_.spy = [&](u32, const LC_FRAME_HDR_S &h, u32) {
            expired += (h.ucType == LC_FRAME_I && (h.ucSarFlags & LC_SAR_FLAG_EXPIRED) != 0) ? 1 : 0;
        };
        u32 sentA = 0;
        u32 sentB = 0;
        for (u32 step = 0; step < 20000 && (sentA < kCountA || sentB < kCountB); ++step) {
            // Keep the queues fed without letting a message wait long in them.
            if (sentA < kCountA && loop_.LinkA().stIQ.usCount < 16) {
                ASSERT_TRUE(loop_.Send(loop_.A(), kSizes[sentA % 8], sentA));
                ++sentA;
            }
            // B sends only every third step and with at most 4 queued, so it runs slower than A.
            if (sentB < kCountB && loop_.LinkB().stIQ.usCount < 4 && step % 3 == 0) {
                // B's sizes start three places further on in kSizes, which is the shift Check is
                // given for A's deliveries.
                ASSERT_TRUE(loop_.Send(loop_.B(), kSizes[(sentB + 3) % 8], kBaseB + sentB));
                ++sentB;
            }
            loop_.Step();
        }
        ASSERT_TRUE(loop_.RunUntil([&] { return loop_.Idle(); }, 20000));
        Check(loop_.B().got, 0, kCountA, 0);
        Check(loop_.A().got, kBaseB, kCountB, 3);
        // Messages missing at either end count as lost; for example, 298 delivered at B and 100 at
        // A make 2.
        const size_t lost = (kCountA - loop_.B().got.size()) + (kCountB - loop_.A().got.size());
        if (expired == 0) {
            EXPECT_EQ(lost, 0u);
        }
        EXPECT_LE(lost, expired) << "a message is given up only through a frame that expired";
        if (c.rates.corrupt != 0) {
            EXPECT_GT(loop_.corrupted, 0u);
            // With corruption on, at least one engine must have counted a bad CRC, showing the
            // damage was caught rather than delivered.
            EXPECT_GT(loop_.A().core.pstStat->DlRecvBadCrc + loop_.B().core.pstStat->DlRecvBadCrc, 0u);
        }
        if (c.rates.drop != 0) {
            EXPECT_GT(loop_.LinkA().auiCounter[LC_LS_RETRANS_I], 0u);
        }
        loop_.rates = {};
        loop_.spy = nullptr;
        ExpectPoolWhole();
    }

    // Walks one side's deliveries. Each must carry a 4-byte sequence in base..base+count-1,
    // strictly above the previous one, and must match its size. Gaps are allowed. For example, B's
    // seq 100003 with shift 3 must be kSizes[6] = 3000 bytes.
    static void Check(const std::vector<Delivered> &got, u32 base, u32 count, u32 shift)
    {
        i64 last = -1;
        for (const Delivered &d : got) {
            ASSERT_GE(d.data.size(), 4u);
            u32 seq = 0;
            std::memcpy(&seq, d.data.data(), 4);
            ASSERT_GE(seq, base);
            ASSERT_LT(seq - base, count);
            ASSERT_GT(static_cast<i64>(seq), last) << "twice or out of order";
            last = seq;
            ASSERT_TRUE(Loop::Matches(d, kSizes[(seq - base + shift) % 8], seq)) << seq;
        }
    }
};

TEST_F(Q922LossyTest, InMemoryWireDeliversExactlyOnceInOrder)
{
    const LossyCase cases[] = {
        {"crc off, drop dup reorder", 0, {100, 50, 50, 0}, 11},
        {"crc off, heavy drop", 0, {250, 20, 20, 0}, 12},
        {"crc on, drop dup reorder corrupt", LC_OPT_CRC, {100, 50, 50, 50}, 13},
        {"crc on, heavy corrupt", LC_OPT_CRC, {50, 20, 50, 200}, 14},
    };
    // Each case restarts the engines with its own options and seed and clears both delivery lists,
    // so no case sees another's messages.
    for (const LossyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Start(c.opt, c.seed);
        Run(c);
        loop_.Stop();
        loop_.B().got.clear();
        loop_.A().got.clear();
    }
}

TEST_F(Q922LossyTest, UdpLoopbackDeliversExactlyOnceInOrder)
{
    const LossyCase cases[] = {
        {"udp, crc off, drop dup reorder", 0, {80, 40, 40, 0}, 21},
        {"udp, crc on, drop dup reorder corrupt", LC_OPT_CRC, {80, 40, 40, 60}, 22},
    };
    for (const LossyCase &c : cases) {
        SCOPED_TRACE(c.name);
        // These are the same runs as the in-memory test, over real UDP sockets on loopback.
        ASSERT_TRUE(loop_.StartUdp(c.opt, c.seed));
        Run(c);
        // A datagram from another socket names no link: it is answered (and counted), not taken.
        const int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(other, 0);
        LC_FRAME_HDR_S h{};
        // The header names link 1 to link 2 as A would, but it comes from an unknown socket, so B
        // counts it under DlRecvBadLinkNo and replies once.
        h.usSndLink = 1;
        h.usRcvLink = 2;
        h.ucType = LC_FRAME_RR;
        const u32 badBefore = loop_.B().core.pstStat->DlRecvBadLinkNo;
        ASSERT_EQ(sendto(other, &h, LC_SHORT_FRAME_LEN, 0, reinterpret_cast<const sockaddr *>(&loop_.Address(1)),
                         sizeof(sockaddr_in)),
                  static_cast<ssize_t>(LC_SHORT_FRAME_LEN));
        (void)close(other);
        pollfd ready{loop_.Socket(1), POLLIN, 0};
        // Waits up to 10 s for the stray datagram to reach B's socket before draining it.
        ASSERT_EQ(poll(&ready, 1, 10000), 1);
        EXPECT_EQ(loop_.DrainSocket(1), 1u);
        EXPECT_EQ(loop_.B().core.pstStat->DlRecvBadLinkNo, badBefore + 1);
        EXPECT_EQ(loop_.B().replies, 1u);
        loop_.Stop();
        loop_.B().got.clear();
        loop_.A().got.clear();
        loop_.B().replies = 0;
    }
}

// The peer stops acknowledging: the window fills to 128 frames and the sender polls; once the
// acknowledgements come back everything flows again, nothing lost or doubled.
TEST_F(Q922Test, WindowStallsAndRecovers)
{
    Start();
    Establish();
    constexpr u32 kCount = 200;
    for (u32 i = 0; i < kCount; ++i) {
        ASSERT_TRUE(loop_.Send(loop_.A(), 1000, i));
    }
    // Within 10 steps of queuing 200 messages of 1000 bytes, A has a full window of LC_WIN_LEN
    // unacknowledged frames.
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkA().stWin.usCount == LC_WIN_LEN; }, 10));
    loop_.cut[1] = true;
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkA().ucState == LC_ST_TIMER_RECOVERY; }, 100));
    for (u32 i = 0; i < 100; ++i) {
        loop_.Step();
    }
    // The counts add up to kCount: 128 frames sit in the window, 71 wait in the queue, and one was
    // acknowledged before the cut. B has delivered 129, since only its acknowledgements are cut.
    EXPECT_EQ(loop_.LinkA().stWin.usCount, LC_WIN_LEN) << "no room without acknowledgements";
    EXPECT_EQ(loop_.LinkA().stIQ.usCount, kCount - 1 - LC_WIN_LEN);
    // More than one poll (LC_LS_SEND_INQRR) shows the recovery timer repeating while
    // acknowledgements are cut.
    EXPECT_GT(loop_.LinkA().auiCounter[LC_LS_SEND_INQRR], 1u);
    EXPECT_EQ(loop_.B().got.size(), 1u + LC_WIN_LEN);
    loop_.cut[1] = false;
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.B().got.size() == kCount; }, 2000));
    for (u32 i = 0; i < kCount; ++i) {
        ASSERT_TRUE(Loop::Matches(loop_.B().got[i], 1000, i)) << i;
    }
    EXPECT_EQ(loop_.LinkA().ucState, LC_ST_WORKING);
    ExpectPoolWhole();
}

// The peer vanishes: recovery polls back off, the unacknowledged messages expire, the link is
// rebuilt and, with nothing left to send, cleared; when the peer is back the next message sets the
// link up again.
TEST_F(Q922Test, VanishedPeerGoesThroughRecoveryBackToSetUp)
{
    Start();
    Establish();
    // Both directions are cut before the five messages are sent.
    loop_.cut[0] = loop_.cut[1] = true;
    for (u32 i = 0; i < 5; ++i) {
        ASSERT_TRUE(loop_.Send(loop_.A(), 50, i));
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkA().ucState == LC_ST_TIMER_RECOVERY; }, 100));
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkA().ucState == LC_ST_BUILDING; }, 5000));
    EXPECT_TRUE(log_.Contains("Link(1) timeout too many times at RECOVERY, rebuild link."));
    EXPECT_EQ(loop_.LinkA().auiCounter[LC_LS_WIN_DROP], 1u) << "one window frame held the first message";
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkA().ucState == LC_ST_UNASSIGNED; }, 5000));
    EXPECT_TRUE(log_.Contains("Link(1) cleared."));
    EXPECT_EQ(loop_.LinkA().stIQ.usCount, 0);
    // The five messages are all accounted for: one dropped from the window and four discarded from
    // the queue when the link was cleared.
    EXPECT_EQ(loop_.LinkA().auiCounter[LC_LS_IQ_DISCARD], 4u);
    EXPECT_EQ(loop_.B().got.size(), 0u);
    const u32 sabmes = loop_.LinkA().auiCounter[LC_LS_SEND_SABME];
    loop_.cut[0] = loop_.cut[1] = false;
    ASSERT_TRUE(loop_.Send(loop_.A(), 50, 99));
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.B().got.size() == 1; }, 100));
    EXPECT_TRUE(Loop::Matches(loop_.B().got[0], 50, 99));
    // Exactly one more SABME sets the link up again. B never saw the link fail and was still
    // WORKING, so it counts SABME_AT_WORKING.
    EXPECT_EQ(loop_.LinkA().auiCounter[LC_LS_SEND_SABME], sabmes + 1);
    EXPECT_EQ(loop_.LinkB().auiCounter[LC_LS_SABME_AT_WORKING], 1u);
    ExpectPoolWhole();
}

TEST_F(Q922Test, StatisticsCountTheExchange)
{
    Start();
    Establish();
    for (u32 i = 0; i < 20; ++i) {
        ASSERT_TRUE(loop_.Send(loop_.A(), 200 + i, i));
        ASSERT_TRUE(loop_.RunUntil([&] { return loop_.Idle(); }, 100));
    }
    const u32 *a = loop_.LinkA().auiCounter;
    const u32 *b = loop_.LinkB().auiCounter;
    EXPECT_EQ(a[LC_LS_DLSEND_OK], 21u);
    EXPECT_EQ(a[LC_LS_SEND_I], 21u);
    EXPECT_EQ(b[LC_LS_RECV_I], 21u);
    EXPECT_EQ(b[LC_LS_REPORT_I], 21u);
    EXPECT_EQ(b[LC_LS_SAR_REPORT], 21u);
    EXPECT_EQ(a[LC_LS_RECV_ACK], 21u);
    EXPECT_EQ(b[LC_LS_SEND_RR], a[LC_LS_RECV_RR]);
    EXPECT_EQ(a[LC_LS_SEND_SABME], 1u);
    EXPECT_EQ(b[LC_LS_SEND_UA], 1u);
    EXPECT_EQ(a[LC_LS_RETRANS_I], 0u);
    (void)log_.Take();
    ASSERT_EQ(__LC_PrintLinkStat(&loop_.A().core, 1), DF_OK);
    const std::string text = log_.Take();
    EXPECT_NE(text.find("---LinkStat(1)---"), std::string::npos);
    // The printed text carries the same counts: SABME(1) and I(21).
    EXPECT_NE(text.find("Send: SABME(1) UA(0) I(21) UI(0)"), std::string::npos) << text;
    EXPECT_NE(text.find("DlSendOK(21) IQOverflow(0) SARReport(0)"), std::string::npos) << text;
    EXPECT_EQ(__LC_PrintLinkStat(&loop_.A().core, 2), DF_ERR) << "not a link of A";
    ExpectPoolWhole();
}

// ---- segmentation ----

TEST_F(Q922Test, MessagesOfEverySizeArriveWhole)
{
    // Frame counts follow from 1424 data bytes per frame (1424 takes 1, 1425 takes 2). 131072
    // needs 93 frames, whose last piece is 131072 - 92*1424 = 64 bytes.
    struct Case {
        u32 len;
        u32 frames;
    } const cases[] = {{1, 1}, {1424, 1}, {1425, 2}, {131072, 93}};
    Start(LC_OPT_CRC);
    Establish();
    u32 seq = 0;
    for (const Case &c : cases) {
        std::vector<LC_FRAME_HDR_S> iframes;
        loop_.spy = [&](u32 from, const LC_FRAME_HDR_S &h, u32) {
            if (from == 0 && h.ucType == LC_FRAME_I) {
                iframes.push_back(h);
            }
        };
        loop_.B().got.clear();
        ASSERT_TRUE(loop_.Send(loop_.A(), c.len, ++seq));
        ASSERT_TRUE(loop_.RunUntil([&] { return loop_.B().got.size() == 1 && loop_.Idle(); }, 200)) << c.len;
        EXPECT_TRUE(Loop::Matches(loop_.B().got[0], c.len, seq)) << c.len;
        ASSERT_EQ(iframes.size(), c.frames) << c.len;
        if (c.frames == 1) {
            EXPECT_EQ(iframes[0].ucSarType, LC_SAR_WHOLE);
        } else {
            EXPECT_EQ(iframes.front().ucSarType, LC_SAR_FIRST);
            EXPECT_EQ(iframes.back().ucSarType, LC_SAR_LAST);
            EXPECT_EQ(iframes.back().usPieceLen, c.len - (c.frames - 1) * LC_MAX_DATA);
            EXPECT_EQ(iframes.front().usSarTotal, c.frames);
        }
        loop_.spy = nullptr;
        // Checked after each size has gone idle, so each message's units came back before the next
        // one was sent.
        EXPECT_EQ(_MSG_GetFreeUnitNum(), poolAtStart_) << c.len;
    }
}

// Small messages queued together share one frame; a ninth starts another.
TEST_F(Q922Test, SmallMessagesTravelPacked)
{
    // Each further message takes its length and a 48-byte sub-header, within the spare room of the
    // first one's unit (1024 bytes less the first message and its guard word).
    struct Case {
        u32 count;
        u32 len;
        std::vector<u32> dataLens;
    } const cases[] = {{3, 100, {100 + 148 + 148}}, {9, 60, {60 + 7 * 108, 60}}, {8, 100, {100 + 6 * 148, 100}}};
    // For 3 of 100 bytes, one frame holds 100 + 148 + 148. For 9 of 60, the first frame packs 8
    // (60 + 7*108) and the ninth goes alone. For 8 of 100, 7 fit (100 + 6*148) and the eighth goes
    // alone.
    Start();
    Establish();
    u32 seq = 0;
    for (const Case &c : cases) {
        std::vector<u32> lens;
        loop_.spy = [&](u32 from, const LC_FRAME_HDR_S &, u32 len) {
            // Only A's frames longer than LC_SHORT_FRAME_LEN, the ones carrying data, are
            // recorded, as bytes after the header. lens[0] is the first message's own frame.
            if (from == 0 && len > LC_SHORT_FRAME_LEN) {
                lens.push_back(len - LC_HDR_LEN);
            }
        };
        loop_.B().got.clear();
        // A first message keeps the window busy so that the others wait in the queue together.
        ASSERT_TRUE(loop_.Send(loop_.A(), 10, ++seq));
        const u32 first = seq;
        for (u32 i = 0; i < c.count; ++i) {
            ASSERT_TRUE(loop_.Send(loop_.A(), c.len, ++seq));
        }
        ASSERT_TRUE(loop_.RunUntil([&] { return loop_.B().got.size() == c.count + 1 && loop_.Idle(); }, 100));
        // One frame for the first message, plus one for each packed frame expected.
        ASSERT_EQ(lens.size(), 1 + c.dataLens.size());
        for (size_t i = 0; i < c.dataLens.size(); ++i) {
            EXPECT_EQ(lens[1 + i], c.dataLens[i]) << c.count << " frame " << i;
        }
        EXPECT_TRUE(Loop::Matches(loop_.B().got[0], 10, first));
        for (u32 i = 0; i < c.count; ++i) {
            EXPECT_TRUE(Loop::Matches(loop_.B().got[1 + i], c.len, first + 1 + i)) << i;
        }
        loop_.spy = nullptr;
    }
    ExpectPoolWhole();
}

// The last fragment never arrives whole (it expires on the way): the reassembly gives its units
// back at its deadline.
TEST_F(Q922Test, MissingFragmentGivesUpAtTheDeadline)
{
    Start();
    Establish();
    // Drops each LAST fragment from A unless it is marked expired. B is left holding 14 of the 15
    // pieces of a 20000-byte message (14*1424 = 19936 < 20000).
    loop_.filter = [](u32 from, const LC_FRAME_HDR_S &h, u32) {
        return from == 0 && h.ucType == LC_FRAME_I && h.ucSarType == LC_SAR_LAST &&
               (h.ucSarFlags & LC_SAR_FLAG_EXPIRED) == 0;
    };
    ASSERT_TRUE(loop_.Send(loop_.A(), 20000, 1));
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkB().stSar.usHeld == 14; }, 100));
    EXPECT_EQ(loop_.LinkB().stSar.usTotal, 15);
    const u32 deadline = loop_.LinkB().stSar.uiDeadline;
    // deadline - now equals the timeout less one step, so the reassembly timer started one step
    // back.
    EXPECT_EQ(deadline - loop_.now, LC_SAR_TIMEOUT_TICKS - q922test::kStepTicks);
    // The sender gives the frame up when the message expires; the window still waits.
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.Idle(); }, 2000));
    EXPECT_EQ(loop_.LinkB().stSar.usHeld, 14);
    // Units stay taken while B still holds the partial message, even after A has given it up.
    EXPECT_LT(_MSG_GetFreeUnitNum(), poolAtStart_);
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkB().stSar.usTotal == 0; }, 3000));
    EXPECT_GE(loop_.now - deadline, 0u);
    // The slow timer visits one link number a second.
    EXPECT_LE(loop_.now - deadline, q922test::kMaxLinks * 100u + q922test::kStepTicks);
    EXPECT_EQ(loop_.B().got.size(), 0u);
    EXPECT_EQ(_MSG_GetFreeUnitNum(), poolAtStart_);
}

// ---- hostile frames on a working link ----

class Q922BoundsTest : public Q922Test {
protected:
    // An in-sequence I frame for B carrying data.
    void InjectI(LC_FRAME_HDR_S h, const std::vector<u8> &data)
    {
        h.usSndLink = 1;
        h.usRcvLink = 2;
        h.ucType = LC_FRAME_I;
        // usNs is B's next expected number (usVr), so the frame is in sequence; usNr acknowledges
        // nothing new (B's usVa).
        h.usNs = loop_.LinkB().usVr;
        h.usNr = loop_.LinkB().usVa;
        h.usVa = loop_.LinkB().usVr;
        loop_.Inject(loop_.B(), h, data.data(), static_cast<u32>(data.size()));
    }

    // Fills only the segmentation and delivery fields. msgId defaults to 5, so passing another id
    // marks a fragment of a different message.
    static LC_FRAME_HDR_S Sar(u8 type, u16 total, u16 index, u16 piece, u32 length, u32 msgId = 5)
    {
        LC_FRAME_HDR_S h{};
        h.uiMsgId = msgId;
        h.ucSarType = type;
        h.usSarTotal = total;
        h.usSarIndex = index;
        h.usPieceLen = piece;
        h.ReceiverTid = q922test::kAppTid;
        h.Length = length;
        return h;
    }

    // Lays out a packed body: firstLen bytes of 0x11 for the first message, then for each sub a
    // raw LC_HDR_LEN copy of its header followed by len bytes of 0x22. len may disagree with the
    // header's piece, which is how the lying frames are built.
    static std::vector<u8> Packed(const std::vector<std::pair<LC_FRAME_HDR_S, u32>> &subs, u32 firstLen)
    {
        std::vector<u8> out(firstLen, 0x11);
        for (const auto &[h, len] : subs) {
            const u8 *p = reinterpret_cast<const u8 *>(&h);
            out.insert(out.end(), p, p + LC_HDR_LEN);
            out.insert(out.end(), len, 0x22);
        }
        return out;
    }
};

TEST_F(Q922BoundsTest, LyingSegmentationFieldsAreRefused)
{
    Start();
    Establish();
    const std::vector<u8> full(LC_MAX_DATA, 0x33);
    struct Case {
        const char *name;
        LC_FRAME_HDR_S h;
        std::vector<u8> data;
    };
    auto sub = [](u16 total, u16 piece, u32 length, u8 type = LC_SAR_PACKED_SUB) {
        LC_FRAME_HDR_S s = Sar(type, total, static_cast<u16>(total - 1), piece, length);
        return s;
    };
    // Each packed case carries a sound 10-byte first message followed by a faulty sub-message,
    // except the one with 9 messages and the one whose first piece of 900 runs past 100 bytes of
    // data.
    const Case cases[] = {
        {"whole: length beyond the data", Sar(LC_SAR_WHOLE, 1, 0, 100, 101), std::vector<u8>(100)},
        {"whole: zero length", Sar(LC_SAR_WHOLE, 1, 0, 0, 0), {}},
        {"first: total 129", Sar(LC_SAR_FIRST, 129, 0, 1424, 129 * 1000), full},
        {"first: total 1", Sar(LC_SAR_FIRST, 1, 0, 1424, 1424), full},
        {"first: short", Sar(LC_SAR_FIRST, 3, 0, 1424, 3000), std::vector<u8>(1000)},
        {"packed: 9 messages", Sar(LC_SAR_PACKED, 9, 0, 10, 10), std::vector<u8>(10)},
        {"packed: sub-length past the end", Sar(LC_SAR_PACKED, 2, 0, 10, 10), Packed({{sub(2, 500, 500), 20}}, 10)},
        {"packed: sub-header cut short", Sar(LC_SAR_PACKED, 2, 0, 10, 10), std::vector<u8>(30)},
        {"packed: first piece past the end", Sar(LC_SAR_PACKED, 2, 0, 900, 900), std::vector<u8>(100)},
        {"packed: piece and length differ", Sar(LC_SAR_PACKED, 2, 0, 10, 10), Packed({{sub(2, 20, 21), 20}}, 10)},
        {"packed: sub-header of another type", Sar(LC_SAR_PACKED, 2, 0, 10, 10),
         Packed({{sub(2, 20, 20, LC_SAR_WHOLE), 20}}, 10)},
        {"unknown SAR type", Sar(9, 1, 0, 10, 10), std::vector<u8>(10)},
    };
    // Each bad frame still advances usVr by one, since it is taken in sequence but its content is
    // refused, and it leaves no reassembly open.
    for (const Case &c : cases) {
        const u16 vr = loop_.LinkB().usVr;
        InjectI(c.h, c.data);
        EXPECT_EQ(loop_.LinkB().usVr, static_cast<u16>(vr + 1)) << c.name << ": still taken in sequence";
        EXPECT_EQ(loop_.LinkB().stSar.usTotal, 0) << c.name;
    }
    // The four packed frames whose first message is sound deliver that one only.
    EXPECT_EQ(loop_.B().got.size(), 4u);
    for (const Delivered &d : loop_.B().got) {
        EXPECT_EQ(d.data.size(), 10u);
    }
    EXPECT_TRUE(log_.Contains("received a bad"));
    ExpectPoolWhole();
}

TEST_F(Q922BoundsTest, FragmentsOutOfShapeNeverCompleteAMessage)
{
    Start();
    Establish();
    const std::vector<u8> full(LC_MAX_DATA, 0x44);
    // A sound first piece of three opens a 3000-byte reassembly. Each bad fragment below must
    // leave usHeld at 1.
    InjectI(Sar(LC_SAR_FIRST, 3, 0, 1424, 3000), full);
    ASSERT_EQ(loop_.LinkB().stSar.usTotal, 3);
    struct Case {
        const char *name;
        LC_FRAME_HDR_S h;
        u32 len;
    } const cases[] = {
        {"middle of 1000 bytes", Sar(LC_SAR_MIDDLE, 3, 1, 1000, 3000), 1000},
        {"middle at the last index", Sar(LC_SAR_MIDDLE, 3, 2, 1424, 3000), 1424},
        {"index past the total", Sar(LC_SAR_LAST, 3, 3, 152, 3000), 152},
        {"last not at the end", Sar(LC_SAR_LAST, 3, 1, 152, 3000), 152},
        {"other message id", Sar(LC_SAR_MIDDLE, 3, 1, 1424, 3000, 6), 1424},
        {"other total", Sar(LC_SAR_MIDDLE, 4, 1, 1424, 3000), 1424},
        {"piece longer than the data", Sar(LC_SAR_LAST, 3, 2, 300, 3000), 152},
        {"duplicate first index", Sar(LC_SAR_MIDDLE, 3, 0, 1424, 3000), 1424},
    };
    for (const Case &c : cases) {
        InjectI(c.h, std::vector<u8>(c.len, 0x55));
        EXPECT_EQ(loop_.LinkB().stSar.usHeld, 1) << c.name;
    }
    // A last fragment whose length does not add up: all held, but nothing is delivered.
    InjectI(Sar(LC_SAR_MIDDLE, 3, 1, 1424, 3000), full);
    InjectI(Sar(LC_SAR_LAST, 3, 2, 100, 3000), std::vector<u8>(100));
    EXPECT_EQ(loop_.B().got.size(), 0u);
    EXPECT_EQ(loop_.LinkB().stSar.usTotal, 0);
    // recv 2948 is 1424 + 1424 + 100, short of the 3000 named in Length.
    EXPECT_TRUE(log_.Contains("Link(2) received a bad message(len3000, recv2948)."));
    // A whole message discards a partial reassembly.
    InjectI(Sar(LC_SAR_FIRST, 3, 0, 1424, 3000), full);
    InjectI(Sar(LC_SAR_WHOLE, 1, 0, 10, 10), std::vector<u8>(10, 1));
    EXPECT_EQ(loop_.LinkB().stSar.usTotal, 0);
    EXPECT_EQ(loop_.B().got.size(), 1u);
    ExpectPoolWhole();
}

// Frames that name no link here are answered with DISCONNECT, but only up to the reply budget.
TEST_F(Q922Test, AnswersToUnknownSourcesAreRateLimited)
{
    Start();
    LC_FRAME_HDR_S h{};
    h.usSndLink = 7;
    h.ucType = LC_FRAME_RR;
    h.ucFlags = LC_FLAG_LINK;
    for (u32 i = 0; i < 200; ++i) {
        h.usRcvLink = 1; // B owns 2 only
        loop_.InjectCtrl(loop_.B(), h);
    }
    // Of 200 frames for unknown links, only LC_REPLY_BURST are answered and the rest are counted
    // in uiReplyLimited. Every one of them is counted as a bad link number.
    EXPECT_EQ(loop_.B().replies, LC_REPLY_BURST);
    EXPECT_EQ(loop_.B().core.pstStat->DlRecvBadLinkNo.load(), 200u);
    EXPECT_EQ(loop_.B().core.uiReplyLimited, 200u - LC_REPLY_BURST);
    h.ucType = LC_FRAME_DISC;
    loop_.now += 1000; // ten seconds: budget for ten more answers
    loop_.InjectCtrl(loop_.B(), h);
    EXPECT_EQ(loop_.B().replies, LC_REPLY_BURST) << "a DISCONNECT is never answered";
    h.ucType = LC_FRAME_SABME;
    loop_.InjectCtrl(loop_.B(), h);
    EXPECT_EQ(loop_.B().replies, LC_REPLY_BURST + 1);
}

// An I frame ahead of the expected one is answered with REJ, then twice with RR, then not at all.
TEST_F(Q922Test, GapIsAnsweredRejThenRrTwiceThenSilence)
{
    Start();
    Establish();
    std::vector<u8> types;
    loop_.spy = [&](u32 from, const LC_FRAME_HDR_S &h, u32) {
        if (from == 1) {
            types.push_back(h.ucType);
        }
    };
    LC_FRAME_HDR_S h{};
    h.usSndLink = 1;
    h.usRcvLink = 2;
    h.ucType = LC_FRAME_I;
    h.ucSarType = LC_SAR_WHOLE;
    h.usSarTotal = 1;
    h.usPieceLen = 4;
    h.Length = 4;
    h.usNr = loop_.LinkB().usVa;
    for (u32 i = 0; i < 5; ++i) {
        // Each frame is 1 to 5 ahead of B's usVr, so none is in sequence and nothing is delivered.
        // B answers the first with REJ and the next two with RR, and does not answer the last two.
        h.usNs = static_cast<u16>(loop_.LinkB().usVr + 1 + i);
        loop_.Inject(loop_.B(), h, "abcd", 4);
    }
    EXPECT_EQ(types, (std::vector<u8>{LC_FRAME_REJ, LC_FRAME_RR, LC_FRAME_RR}));
    EXPECT_EQ(loop_.B().got.size(), 0u);
    loop_.spy = nullptr;
}

// ---- the fuzzers' rounds ----

// A record of the reassembly round: kind, total, index, piece, id, Length, data length, data.
void PutRecord(std::vector<u8> *out, u8 kind, u16 total, u16 index, u16 piece, u32 length, u16 dataLen)
{
    // Fields are written low byte first. The id byte is always 0 and Length is split into two
    // 16-bit halves, low half first, which puts 14 bytes before the data.
    auto put16 = [&](u16 v) {
        out->push_back(static_cast<u8>(v));
        out->push_back(static_cast<u8>(v >> 8));
    };
    out->push_back(kind);
    put16(total);
    put16(index);
    put16(piece);
    out->push_back(0);
    put16(static_cast<u16>(length));
    put16(static_cast<u16>(length >> 16));
    put16(dataLen);
    out->insert(out->end(), dataLen, 0x5A);
}

TEST_F(Q922Test, FuzzRoundsKeepThePoolWhole)
{
    std::vector<std::vector<u8>> reasm;
    std::vector<u8> whole;
    // Three hand-made inputs come first: a complete three-piece message, two pieces of a 128-piece
    // message, and pieces of 1424 bytes under a Length of 100.
    PutRecord(&whole, LC_SAR_FIRST, 3, 0, 1424, 3000, 1424);
    PutRecord(&whole, LC_SAR_MIDDLE, 3, 1, 1424, 3000, 1424);
    PutRecord(&whole, LC_SAR_LAST, 3, 2, 152, 3000, 152);
    reasm.push_back(whole);
    std::vector<u8> partial;
    PutRecord(&partial, LC_SAR_FIRST, 128, 0, 1424, 128 * 1424, 1424);
    PutRecord(&partial, LC_SAR_MIDDLE, 128, 5, 1424, 128 * 1424, 1424);
    reasm.push_back(partial);
    std::vector<u8> lying;
    PutRecord(&lying, LC_SAR_FIRST, 2, 0, 1424, 100, 1424);
    PutRecord(&lying, LC_SAR_LAST, 2, 1, 1424, 100, 1424);
    reasm.push_back(lying);
    // The fixed seed 7 gives the same 50 random rounds, each up to 3999 bytes, on every run.
    std::mt19937 rng(7);
    for (u32 i = 0; i < 50; ++i) {
        std::vector<u8> junk(rng() % 4000);
        for (u8 &b : junk) {
            b = static_cast<u8>(rng());
        }
        reasm.push_back(junk);
    }
    for (const std::vector<u8> &in : reasm) {
        // The pool is checked after every round, so a leak is tied to the input that caused it.
        q922fuzz::RunReasm(in.data(), in.size());
        ASSERT_EQ(_MSG_GetFreeUnitNum(), poolAtStart_);
    }
    const std::vector<std::vector<u8>> unpack = {
        {},
        {3, 10, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'},
        {200, 0xFF, 0xFF, 1, 0xFF, 0xFF, 0xFF, 0xFF},
        {2, 4, 0, 0, 1, 2, 3, 4, 0xFF},
    };
    for (const std::vector<u8> &in : unpack) {
        q922fuzz::RunUnpack(in.data(), in.size());
        ASSERT_EQ(_MSG_GetFreeUnitNum(), poolAtStart_);
    }
}

} // namespace

namespace {

// A removed link is announced to its peer by the slow timer and then freed; the peer's link goes
// back to UNASSIGNED.
TEST_F(Q922Test, RemovedLinkIsAnnouncedAndFreed)
{
    Start();
    Establish();
    // Removing the link a second time fails, and a send on the removed link is refused and counted
    // as DlSendLinkInactive.
    ASSERT_EQ(_LC_ProcLinkRemoveForTest(&loop_.A().core, 1), DF_OK);
    EXPECT_EQ(_LC_ProcLinkRemoveForTest(&loop_.A().core, 1), DF_ERR) << "already removed";
    EXPECT_FALSE(loop_.Send(loop_.A(), 10, 1)) << "a removed link takes no messages";
    EXPECT_EQ(loop_.A().core.pstStat->DlSendLinkInactive, 1u);
    // The slow timer announces the removal to B and then frees A's control block. B records a DISC
    // and returns to UNASSIGNED with no peer.
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkA().uiMarker == LC_CB_FREE; }, 200));
    ASSERT_TRUE(loop_.RunUntil([&] { return loop_.LinkB().ucState == LC_ST_UNASSIGNED; }, 10));
    EXPECT_EQ(loop_.LinkB().usPeerLink, 0);
    EXPECT_EQ(loop_.LinkB().auiCounter[LC_LS_RECV_DISC], 1u);
    EXPECT_TRUE(log_.Contains("Link(2) recv NOROUTE at 2, delete OK."));
    EXPECT_EQ(_MSG_GetFreeUnitNum(), poolAtStart_);
}

} // namespace

namespace {

// The "q922" command over the main task's engine.
TEST_F(Q922Test, DebugCommandPrintsStatistics)
{
    const LC_XPORT_S x{nullptr,
                       [](void *) -> u32 { return 0; },
                       [](void *, u16, const void *, u32, const void *, u32) -> i32 { return DF_OK; },
                       [](void *, const LC_FRAME_HDR_S *, const void *) -> u16 { return 0; },
                       nullptr,
                       [](void *, void *) -> i32 { return DF_ERR; },
                       nullptr,
                       nullptr,
                       nullptr};
    const LC_CORE_CFG_S cfg{4, nullptr, nullptr, nullptr, 0, nullptr, 1};
    ASSERT_EQ(_LC_ProcInit(&g_stLcMainCore, &x, &cfg), DF_OK);
    // Only link 3 is opened on the main core, so -l 3 prints its statistics while -l 2 reports
    // that link as not in use.
    ASSERT_EQ(_LC_ProcLinkOpenForTest(&g_stLcMainCore, 3, 0, 0), DF_OK);
    struct Case {
        std::vector<std::string> words;
        i32 ret;
        const char *text;
    } const cases[] = {
        {{"q922", "-l", "3"}, DF_OK, "---LinkStat(3)---"},
        {{"q922", "-a"}, DF_OK, "---LinkStat(3)---"},
        {{"q922", "-s"}, DF_OK, "---Q922Stat Begin---\nDlSend: BadLen(0)"},
        {{"q922", "-h"}, DF_OK, "q922 usage:"},
        {{"q922", "-l", "2"}, DF_ERR, "Command ERROR.\nq922 link(2) is not in use."},
        {{"q922", "-l", "x"}, DF_ERR, "Command ERROR.\nq922 link(x) is not in use."},
        {{"q922", "-z"}, DF_ERR, "Command ERROR.\nq922 parameter is invalid, -l or -a or -s or -h"},
        {{"q922"}, DF_ERR, "Command ERROR.\nq922 parameter is invalid."},
        {{"q922", "-l", "3", "4"}, DF_ERR, "Command ERROR.\ncommand parameter is too much."},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words = c.words;
        std::vector<char *> argv;
        // argv is built like a command line: pointers into the local copies, ending in a null
        // entry that the word count leaves out.
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        (void)log_.Take();
        EXPECT_EQ(__LC_Q922Softdbg(static_cast<u32>(words.size()), argv.data()), c.ret) << c.text;
        EXPECT_NE(log_.Take().find(c.text), std::string::npos) << c.text;
    }
    // g_stLcMainCore is shared, so it is finished here and later tests do not find it initialised.
    _LC_ProcFini(&g_stLcMainCore);
}

} // namespace
