// The address rules, the local address table, link numbers and the peer hash, and the layer
// switched off.
#include <fcntl.h>

#include <cstring>
#include <memory>

#include "q922_fuzz_body.h"
#include "q922_test_util.h"

namespace q922test {
namespace {

const u8 kMacA[6] = {0x02, 0, 0, 0, 0, 0x0A};
const u8 kMacB[6] = {0x02, 0, 0, 0, 0, 0x0B};

// Returns a copy of the address with a u16 written at byte offset 14. The address rules below
// treat any nonzero value there as invalid, for the local side and for the peer. The argument is
// taken by value, so the caller's address is left as it was.
DF_Q922_ADDR_S WithBytes14(DF_Q922_ADDR_S a, u16 v)
{
    memcpy(reinterpret_cast<u8 *>(&a) + 14, &v, sizeof(v));
    return a;
}

// Returns a copy of the address with only ucType replaced. This lets the tables try type codes
// that no constructor produces (0 and 4), and use a peer-kind address as the local one.
DF_Q922_ADDR_S Kind(DF_Q922_ADDR_S a, u8 type)
{
    a.ucType = type;
    return a;
}

// Checks each case twice: once as a local address alone and once as a local/peer pair. In every
// row where the local address is invalid, the pair is invalid too. A UDP local pairs only with a
// UDP peer, and an Ethernet port pairs only with a station peer. A zero port or EtherType, or
// nonzero bytes at offset 14, on either side makes the pair fail.
TEST(Q922AddressTest, LocalAndPairRules)
{
    const DF_Q922_ADDR_S udp = DF_MakeQ922UdpAddr(kLoopback, 4000);
    const DF_Q922_ADDR_S udpPeer = DF_MakeQ922UdpAddr(0x7F000002, 4001);
    const DF_Q922_ADDR_S eth = DF_MakeQ922EthPort(3, 0x88B5);
    const DF_Q922_ADDR_S ethPeer = DF_MakeQ922EthPeer(kMacB, 0x88B5);
    const struct {
        const char *name;
        DF_Q922_ADDR_S local;
        DF_Q922_ADDR_S peer;
        bool localValid;
        bool pairValid;
    } cases[] = {
        {"udp to udp", udp, udpPeer, true, true},
        {"udp port 0", DF_MakeQ922UdpAddr(kLoopback, 0), udpPeer, false, false},
        {"udp bytes 14 set", WithBytes14(udp, 1), udpPeer, false, false},
        {"udp peer port 0", udp, DF_MakeQ922UdpAddr(0x7F000002, 0), true, false},
        {"udp peer bytes 14 set", udp, WithBytes14(udpPeer, 7), true, false},
        {"udp to ethernet station", udp, ethPeer, true, false},
        {"ethernet to station", eth, ethPeer, true, true},
        {"ethernet EtherType 0", DF_MakeQ922EthPort(3, 0), ethPeer, false, false},
        {"ethernet to station EtherType 0", eth, DF_MakeQ922EthPeer(kMacB, 0), true, false},
        {"ethernet to udp", eth, udpPeer, true, false},
        {"ethernet to ethernet port", eth, DF_MakeQ922EthPort(4, 0x88B5), true, false},
        {"station as local", ethPeer, ethPeer, false, false},
        {"kind 0", Kind(udp, 0), udpPeer, false, false},
        {"kind 4", Kind(udp, 4), udpPeer, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(_LC_LocalAddrValid(&c.local), c.localValid) << c.name;
        EXPECT_EQ(_LC_AddrPairValid(&c.local, &c.peer), c.pairValid) << c.name;
    }
    // Null pointers must give false, for the local check and for a missing peer.
    EXPECT_FALSE(_LC_LocalAddrValid(nullptr));
    EXPECT_FALSE(_LC_AddrPairValid(&udp, nullptr));
}

// Rebuilds the bucket from the raw bytes. It reads a u32 at offset 8 and a u16 at offset 12, both
// in host order, adds them in u32 and takes the result modulo LC_HASH_NUM. The sum wraps in u32
// the same way on both sides, so a word near the u32 maximum still gives matching results.
TEST(Q922AddressTest, BucketIsWordAtEightPlusHalfWordAtTwelve)
{
    const struct {
        const char *name;
        DF_Q922_ADDR_S addr;
    } cases[] = {
        {"udp", DF_MakeQ922UdpAddr(0x0A000001, 5000)},
        {"udp other port", DF_MakeQ922UdpAddr(0x0A000001, 5001)},
        {"station", DF_MakeQ922EthPeer(kMacA, 0x88B5)},
        {"all ones", DF_MakeQ922UdpAddr(0xFFFFFFFF, 0xFFFF)},
    };
    for (const auto &c : cases) {
        u32 w = 0;
        u16 h = 0;
        // memcpy reads the fields at unaligned offsets without breaking aliasing rules.
        memcpy(&w, reinterpret_cast<const u8 *>(&c.addr) + 8, 4);
        memcpy(&h, reinterpret_cast<const u8 *>(&c.addr) + 12, 2);
        EXPECT_EQ(_LC_AddrHash(&c.addr), (w + h) % LC_HASH_NUM) << c.name;
        EXPECT_LT(_LC_AddrHash(&c.addr), LC_HASH_NUM) << c.name;
    }
}

TEST(Q922FrameTest, StructuralCheckByTypeAndLength)
{
    const struct {
        u8 type;
        u64 len;
        bool big;
        LC_FRAME_CHECK_E want;
    } cases[] = {
        {LC_FRAME_I, 48, false, LC_FRAME_OK},
        {LC_FRAME_I, 47, false, LC_FRAME_BAD_LEN},
        {LC_FRAME_I, 1472, false, LC_FRAME_OK},
        {LC_FRAME_I, 1473, false, LC_FRAME_BAD_LEN},
        {LC_FRAME_I, 1473, true, LC_FRAME_OK},
        {LC_FRAME_I, 65508, true, LC_FRAME_OK},
        {LC_FRAME_I, 65509, true, LC_FRAME_BAD_LEN},
        {LC_FRAME_UI, 100, false, LC_FRAME_OK},
        {LC_FRAME_UI, 46, false, LC_FRAME_BAD_LEN},
        {LC_FRAME_RR, 46, false, LC_FRAME_OK},
        {LC_FRAME_RR, 16, false, LC_FRAME_OK},
        {LC_FRAME_RR, 48, false, LC_FRAME_BAD_LEN},
        {LC_FRAME_REJ, 45, false, LC_FRAME_BAD_LEN},
        {LC_FRAME_SABME, 46, true, LC_FRAME_OK},
        {LC_FRAME_UA, 17, false, LC_FRAME_BAD_LEN},
        {LC_FRAME_DISC, 46, false, LC_FRAME_OK},
        {7, 46, false, LC_FRAME_BAD_TYPE},
        {0xFF, 48, false, LC_FRAME_BAD_TYPE},
    };
    for (const auto &c : cases) {
        // Zeroes the header so only the type varies. The length is passed separately, so header
        // contents other than ucType play no part here.
        LC_FRAME_HDR_S h{};
        h.ucType = c.type;
        EXPECT_EQ(_LC_CheckFrame(&h, c.len, c.big), c.want)
            << "type " << int{c.type} << " len " << c.len << " big " << c.big;
    }
}

TEST(Q922FrameTest, DecoderReadsNoMoreThanItIsGiven)
{
    // The frame is filled with 0xEE so any field the decoder reads shows that pattern. The type
    // sits at byte offset 4.
    std::vector<u8> frame(LC_SHORT_FRAME_LEN, 0xEE);
    frame[4] = LC_FRAME_RR;
    LC_FRAME_HDR_S h{};
    EXPECT_EQ(_LC_DecodeFrameHdr(frame.data(), frame.size(), false, &h), LC_FRAME_OK);
    // The two bytes past a 46-byte frame are zero, not whatever followed it.
    EXPECT_EQ(h.Length >> 16, 0u);
    // The low half of Length comes from bytes inside the frame, so it is the 0xEE pattern.
    EXPECT_EQ(h.Length & 0xFFFF, 0xEEEEu);
    // Four bytes stop before the type byte at offset 4, so decoding is refused as a bad length.
    EXPECT_EQ(_LC_DecodeFrameHdr(frame.data(), 4, false, &h), LC_FRAME_BAD_LEN);
    // A null buffer with a nonzero length is reported as BAD_LEN instead of being read.
    EXPECT_EQ(_LC_DecodeFrameHdr(nullptr, 46, false, &h), LC_FRAME_BAD_LEN);
}

TEST(Q922FrameTest, FuzzerFindingsStayFixed)
{
    // Inputs that are replayed on every run: an empty buffer, five bytes ending in a UI type at
    // offset 4, and a short frame whose every byte is the SABME code. The test makes no
    // assertions; it passes as long as RunOne returns.
    const std::vector<std::vector<u8>> findings = {
        {},
        {0, 0, 0, 0, LC_FRAME_UI},
        std::vector<u8>(LC_SHORT_FRAME_LEN, LC_FRAME_SABME),
    };
    for (const auto &b : findings) {
        // Exactly the bytes, nothing readable past them.
        std::unique_ptr<u8[]> exact(new u8[b.size() + 1]);
        std::copy(b.begin(), b.end(), exact.get());
        // The length given is the data size, not the allocation, so the extra byte is never part
        // of the input.
        q922fuzz::RunOne(exact.get(), b.size());
    }
}

// ---- the layer switched off ----

class Q922OffTest : public Q922Test {
protected:
    // The fixture argument sets the size of the link table. With 8 the table test gets numbers 1
    // to 7; with 0 here the module starts with no memory and no links.
    Q922OffTest() : Q922Test(0) {}
};

// With the layer off, startup logs the notice exactly once. Each API call afterwards returns -1
// and logs one warning and no further notice. Output arguments are not written, the service flag
// stays 0, and a second init is refused.
TEST_F(Q922OffTest, ModuleStartsOnceAndEveryCallRefuses)
{
    const std::string notice = Rec("NOTICE", "Q922 is not activated.");
    const std::string warn = Rec("WARN", "Q922 is not activated.");
    // Take drains the log, so each later Take holds only the records of a single call.
    const std::string started = log_.Take();
    EXPECT_EQ(Count(started, notice), 1u) << started;
    EXPECT_EQ(_LC_GetQ922MemSize(), 0u);
    EXPECT_EQ(_LC_GetMaxLinks(), 0u);

    const DF_Q922_ADDR_S local = DF_MakeQ922UdpAddr(kLoopback, 4000);
    const DF_Q922_ADDR_S peer = DF_MakeQ922UdpAddr(kLoopback, 4001);
    u16 link = 7;
    // Captureless lambdas convert to one function-pointer type. This lets six calls with different
    // argument lists share one table.
    const struct {
        const char *name;
        i32 (*call)(const DF_Q922_ADDR_S *, const DF_Q922_ADDR_S *, u16 *);
    } calls[] = {
        {"add local", [](const DF_Q922_ADDR_S *l, const DF_Q922_ADDR_S *, u16 *) { return DF_AddQ922LocalAddr(l); }},
        {"remove local", [](const DF_Q922_ADDR_S *l, const DF_Q922_ADDR_S *, u16 *) { return DF_RmvQ922LocalAddr(l); }},
        {"add link", [](const DF_Q922_ADDR_S *l, const DF_Q922_ADDR_S *p, u16 *n) { return DF_AddQ922Link(n, l, p); }},
        {"remove link", [](const DF_Q922_ADDR_S *, const DF_Q922_ADDR_S *, u16 *) { return DF_RmvQ922Link(1); }},
        {"lookup", [](const DF_Q922_ADDR_S *, const DF_Q922_ADDR_S *p, u16 *n) { return DF_GetQ922LinkNoByAddr(n, p); }},
        {"options", [](const DF_Q922_ADDR_S *, const DF_Q922_ADDR_S *, u16 *) { return DF_SetQ922Opt(LC_OPT_CRC); }},
    };
    for (const auto &c : calls) {
        EXPECT_EQ(c.call(&local, &peer, &link), -1) << c.name;
        const std::string got = log_.Take();
        EXPECT_EQ(Count(got, warn), 1u) << c.name << ": " << got;
        EXPECT_EQ(Count(got, notice), 0u) << c.name;
    }
    // The refused lookup and add calls left the caller's link number untouched.
    EXPECT_EQ(link, 7u);
    EXPECT_EQ(g_uiQ922InService, 0u);

    // Init is attempted under the main task id. It must fail with its own warning and must not log
    // the notice again.
    EXPECT_EQ(StartUnder(DF_TID_LCMAIN, _LC_ModuleInit), -1);
    const std::string again = log_.Take();
    EXPECT_NE(again.find(Rec("WARN", "Q922 module can not be reinitialized.")), std::string::npos) << again;
    EXPECT_EQ(Count(again, notice), 0u);
}

// ---- tables of a running layer ----

class Q922TableTest : public Q922Test {
protected:
    Q922TableTest() : Q922Test(8) {}

    // The socket task is started before the local address is added. The add must succeed, since
    // every test in this fixture links through local_, which is entry 0 of g_stLcLocalAddr.
    void SetUp() override
    {
        Q922Test::SetUp();
        StartSockTask();
        port_ = FreeUdpPort();
        local_ = DF_MakeQ922UdpAddr(kLoopback, port_);
        ASSERT_EQ(DF_AddQ922LocalAddr(&local_), 0);
    }

    // Each i gives a distinct IP address with the same port, so peers differ only in their address
    // word.
    static DF_Q922_ADDR_S Peer(u32 i) { return DF_MakeQ922UdpAddr(0x7F000100 + i, 6000); }

    u16 port_ = 0;
    DF_Q922_ADDR_S local_{};
};

// Traces link numbering step by step. With a table of 8, only numbers 1 to 7 exist. A removed link
// keeps its number until the main task frees it. After 5 and 2 are freed, the next two adds
// receive 2 and then 5.
TEST_F(Q922TableTest, LinkNumbersAreNextFitFromOneBelowTheMaximum)
{
    // Each row: an operation on peer p (or link n) and what it must give.
    enum Op { ADD, RMV, FREE };
    const struct {
        Op op;
        u32 arg;
        i32 ret;
        u16 link;
    } steps[] = {
        {ADD, 1, 0, 1}, {ADD, 2, 0, 2}, {ADD, 3, 0, 3}, {ADD, 4, 0, 4}, {ADD, 5, 0, 5}, {ADD, 6, 0, 6},
        {ADD, 7, 0, 7},
        // 1 .. 7 taken: none left.
        {ADD, 8, -1, 0},
        // A removed link keeps its number until the main task frees it.
        {RMV, 3, 0, 0}, {ADD, 8, -1, 0}, {FREE, 3, 0, 0},
        {ADD, 8, 0, 3},
        // The search goes on after the last number taken, then wraps to the lowest free one.
        {RMV, 5, 0, 0}, {RMV, 2, 0, 0}, {FREE, 5, 0, 0}, {FREE, 2, 0, 0},
        {ADD, 9, 0, 2}, {ADD, 10, 0, 5}, {ADD, 11, -1, 0},
        // Removing twice, or a number never given, is refused.
        {RMV, 5, 0, 0}, {RMV, 5, -1, 0}, {FREE, 5, 0, 0}, {RMV, 5, -1, 0},
        {RMV, 0, -1, 0}, {RMV, 8, -1, 0},
    };
    u32 i = 0;
    for (const auto &s : steps) {
        SCOPED_TRACE("step " + std::to_string(i++));
        if (s.op == ADD) {
            u16 link = 0;
            const DF_Q922_ADDR_S p = Peer(s.arg);
            EXPECT_EQ(DF_AddQ922Link(&link, &local_, &p), s.ret);
            if (s.ret == 0) {
                EXPECT_EQ(link, s.link);
                // A freshly added block must be marked used, carry its own number, start
                // unassigned and have event tracing set.
                EXPECT_EQ(g_pstLcLinkCB[link].uiMarker, LC_CB_USED);
                EXPECT_EQ(g_pstLcLinkCB[link].usLocalLink, link);
                EXPECT_EQ(g_pstLcLinkCB[link].ucState, LC_ST_UNASSIGNED);
                EXPECT_EQ(g_pstLcLinkCB[link].usTrace, LC_TRACE_EVENT);
            }
        } else if (s.op == RMV) {
            EXPECT_EQ(DF_RmvQ922Link(s.arg), s.ret);
            if (s.ret == 0) {
                // Removal only marks the block; the number is not reusable yet.
                EXPECT_EQ(g_pstLcLinkCB[s.arg].uiMarker, LC_CB_REMOVED);
            }
        } else {
            // _LC_FreeLinkCB runs under the main task id, and afterwards the block must be free.
            AsTask main(DF_TID_LCMAIN);
            _LC_FreeLinkCB(static_cast<u16>(s.arg));
            EXPECT_EQ(g_pstLcLinkCB[s.arg].uiMarker, LC_CB_FREE);
        }
    }
    // These records were logged across the steps above. Contains searches the whole log without
    // draining it.
    EXPECT_TRUE(log_.Contains("Can not find free q922 links."));
    EXPECT_TRUE(log_.Contains("Invalid q922 link parameters(link 0)"));
    EXPECT_TRUE(log_.Contains("Invalid q922 link parameters(link 8)"));
}

// Builds two peers in one bucket by raising the u16 at offset 12 by LC_HASH_NUM. For example, (w +
// h + N) % N equals (w + h) % N. The ASSERT stops the test if that u16 wrapped and broke the
// equality.
TEST_F(Q922TableTest, PeersAreFoundThroughTheirBucketUntilRemoved)
{
    // Two peers of one bucket: ports that differ by the bucket count.
    const DF_Q922_ADDR_S a = DF_MakeQ922UdpAddr(0x7F000200, 1000);
    DF_Q922_ADDR_S b = a;
    u16 port = 0;
    memcpy(&port, reinterpret_cast<const u8 *>(&a) + 12, 2);
    port = static_cast<u16>(port + LC_HASH_NUM);
    memcpy(reinterpret_cast<u8 *>(&b) + 12, &port, 2);
    ASSERT_EQ(_LC_AddrHash(&a), _LC_AddrHash(&b));

    u16 la = 0;
    u16 lb = 0;
    ASSERT_EQ(DF_AddQ922Link(&la, &local_, &a), 0);
    ASSERT_EQ(DF_AddQ922Link(&lb, &local_, &b), 0);
    u16 again = 0;
    // A peer that already has a link is refused a second one.
    EXPECT_EQ(DF_AddQ922Link(&again, &local_, &a), -1) << "a peer has one link";
    // uiLinkNum counts the links made through this local address.
    EXPECT_EQ(g_stLcLocalAddr[0].uiLinkNum, 2u);

    u16 found = 0;
    EXPECT_EQ(DF_GetQ922LinkNoByAddr(&found, &a), 0);
    EXPECT_EQ(found, la);
    EXPECT_EQ(DF_GetQ922LinkNoByAddr(&found, &b), 0);
    EXPECT_EQ(found, lb);

    // The first of the bucket goes: the second is still found.
    ASSERT_EQ(DF_RmvQ922Link(la), 0);
    // After removal the lookup fails and writes LC_NO_LINK to its output. The address map entry
    // for la is cleared, while b, which shares the bucket, is still found.
    EXPECT_EQ(DF_GetQ922LinkNoByAddr(&found, &a), -1);
    EXPECT_EQ(found, LC_NO_LINK);
    EXPECT_EQ(g_pstAddrMaps[la].usLinkNo, LC_NO_LINK);
    EXPECT_EQ(DF_GetQ922LinkNoByAddr(&found, &b), 0);
    EXPECT_EQ(found, lb);

    // The peer may be linked again at once, under a new number; the old one waits for its clean-up.
    u16 la2 = 0;
    // The new link gets a different number because la is removed but not yet freed. The local
    // count includes that pending block until _LC_FreeLinkCB drops it back to 2.
    ASSERT_EQ(DF_AddQ922Link(&la2, &local_, &a), 0);
    EXPECT_NE(la2, la);
    EXPECT_EQ(g_stLcLocalAddr[0].uiLinkNum, 3u);
    {
        AsTask main(DF_TID_LCMAIN);
        _LC_FreeLinkCB(la);
    }
    EXPECT_EQ(g_stLcLocalAddr[0].uiLinkNum, 2u);
    EXPECT_EQ(DF_GetQ922LinkNoByAddr(&found, &a), 0);
    EXPECT_EQ(found, la2);
}

TEST_F(Q922TableTest, LinkBlockDescribesWhereFramesGo)
{
    // Adding the link fills the destination sockaddr_in in network byte order and reuses the local
    // address's socket. The peer link number and local EtherType are 0 for UDP, and the block
    // keeps a byte-for-byte copy of the peer.
    const DF_Q922_ADDR_S peer = DF_MakeQ922UdpAddr(0x7F000305, 7000);
    u16 link = 0;
    ASSERT_EQ(DF_AddQ922Link(&link, &local_, &peer), 0);
    const LC_LINK_CB_S &cb = g_pstLcLinkCB[link];
    EXPECT_EQ(cb.unDest.stIn.sin_family, AF_INET);
    EXPECT_EQ(ntohs(cb.unDest.stIn.sin_port), 7000);
    EXPECT_EQ(ntohl(cb.unDest.stIn.sin_addr.s_addr), 0x7F000305u);
    EXPECT_EQ(cb.iSock, g_stLcLocalAddr[0].iSock);
    EXPECT_EQ(cb.usPeerLink, 0u);
    EXPECT_EQ(cb.usLocalEthType, 0u);
    EXPECT_EQ(memcmp(&cb.stPeer, &peer, sizeof(peer)), 0);
}

TEST_F(Q922TableTest, CallsRefuseBadArguments)
{
    const DF_Q922_ADDR_S peer = DF_MakeQ922UdpAddr(0x7F000400, 7000);
    // Flipping the low bit gives a port that differs from port_ and was never added as a local
    // address.
    const DF_Q922_ADDR_S other = DF_MakeQ922UdpAddr(kLoopback, static_cast<u16>(port_ ^ 1));
    const DF_Q922_ADDR_S station = DF_MakeQ922EthPeer(kMacA, 1);
    const DF_Q922_ADDR_S stationAsLocal = Kind(local_, DF_Q922_ADDR_ETH_PEER);
    const DF_Q922_ADDR_S port0 = DF_MakeQ922UdpAddr(kLoopback, 0);
    u16 link = 0;
    // Each call runs while the array is initialized, in the listed order, before the loop checks
    // it. Records are matched as substrings, so a prefix such as "No local address matches(1, " is
    // enough.
    const struct {
        const char *name;
        i32 ret;
        const char *record;
    } cases[] = {
        {"null output", DF_AddQ922Link(nullptr, &local_, &peer), "Invalid q922 link parameters."},
        {"udp to station", DF_AddQ922Link(&link, &local_, &station),
         "Invalid q922 link parameters."},
        {"unopened local", DF_AddQ922Link(&link, &other, &peer), "No local address matches(1, "},
        {"invalid local", DF_AddQ922LocalAddr(&stationAsLocal), "Invalid address."},
        {"port 0", DF_AddQ922LocalAddr(&port0), "Invalid address."},
        {"bad option", DF_SetQ922Opt(4), "DF_SetQ922Opt parameter invalid, uiOpt = 4."},
        {"unknown local", DF_RmvQ922LocalAddr(&other), "No local address matches(1, "},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.ret, -1) << c.name;
        EXPECT_TRUE(log_.Contains(c.record)) << c.name;
    }
    // Valid options accumulate as bits in g_uiQ922XmitFlag, and g_stIOVecBuf is non-null
    // afterwards.
    EXPECT_EQ(DF_SetQ922Opt(LC_OPT_CRC), 0);
    EXPECT_EQ(DF_SetQ922Opt(LC_OPT_BIG_MSG), 0);
    EXPECT_EQ(g_uiQ922XmitFlag.load(), LC_OPT_CRC | LC_OPT_BIG_MSG);
    EXPECT_NE(g_stIOVecBuf.load(), nullptr);
}

} // namespace
} // namespace q922test

namespace q922test {
namespace {

// While the layer serves, a message sent from task 41 with a nonzero receiver node lands on the
// main task queue (mainQid_). Node 0 goes to the queue mapped for receiver tid 40. The queue count
// is compared before and after each send.
TEST_F(Q922TableTest, MessagesNamingANodeGoToTheMainTaskWhileTheLayerServes)
{
    EXPECT_EQ(g_uiQ922InService, 1u);
    const i32 appQid = MSGQ_CreateMsgQueue();
    ASSERT_GE(appQid, 0);
    // Maps tid 40 to a fresh queue so that a message for node 0 has a local destination.
    g_ptTid2Qid[40] = appQid;
    {
        AsTask app(41);
        const struct {
            u32 node;
            i32 qid;
        } cases[] = {{3, mainQid_}, {0, appQid}};
        for (const auto &c : cases) {
            void *m = DF_AllocMsg(16);
            ASSERT_NE(m, nullptr);
            DF_MSG_HEAD_S h{};
            ASSERT_EQ(DF_GetMsgHeader(m, &h), 0);
            h.ServiceType = LC_SERVICE_UNACKED;
            h.ReceiverNodeId = c.node;
            h.ReceiverTid = 40;
            ASSERT_EQ(DF_SetMsgHeader(m, &h), 0);
            const u32 before = MSGQ_GetCount(static_cast<u32>(c.qid));
            ASSERT_EQ(DF_SendMsg(m), 0);
            EXPECT_EQ(MSGQ_GetCount(static_cast<u32>(c.qid)), before + 1) << "node " << c.node;
        }
    }
    {
        // Acting as task 40, the leftover message is discarded from the queue. The mapping is then
        // reset to -1 so that no later test sees it.
        AsTask app(40);
        _MSG_DiscardMsg(static_cast<u32>(appQid));
        g_ptTid2Qid[40] = -1;
    }
}

} // namespace
} // namespace q922test
