// The bridge sub-module running for real in-process: the link kit's workers, the bridge task
// thread and the timer thread, against a kernel endpoint the test plays on a free loopback port.
// Quorum requests go to the same kit, towards closed ports and plain listeners of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "agent_test_util.h"
#include "arb_user_bridge.h"
#include "arb_user_bridge_msg.h"
#include "arb_user_quorum.h"
#include "fake_kernel.h"
#include "taskid/df_taskid.h"
#include "tcp_link_testing.h"

namespace {

using agenttest::AgentTest;
using agenttest::Addr;
using agenttest::BridgeMsg;
using agenttest::Bytes;
using agenttest::FakeKernel;
using agenttest::HeaderOf;
using tasktest::kDeadline;

constexpr u32 kCheckPeriodMs = 200;

// A loopback port with nothing listening on it: bound once to learn a free port, then closed.
u16 ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    u16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    (void)::close(fd);
    return port;
}

// Slots of the kit's pool that hold a socket.
u32 OpenLinks()
{
    return tcpLinkOpenSlotsForTest();
}

// Whether the agent closes its end of a connection of the test's within the deadline; whatever
// it sends before is read and dropped.
bool ClosedByPeer(int fd)
{
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    u8 scrap[512];
    for (int i = 0; i < 10000; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
            return false;
        }
        const ssize_t n = ::recv(fd, scrap, sizeof(scrap), 0);
        if (n <= 0) {
            return n == 0;
        }
    }
    return false;
}

std::atomic<u64> g_fakeNow{1000};
u64 FakeNow()
{
    return g_fakeNow.load();
}

class ArbBridgeThreadedTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(commModuleInit(), 0);
    }

    // Starts the sub-module towards port and lets its threads run.
    i32 Start(u16 port)
    {
        PointBridgeAt(port, kCheckPeriodMs);
        const i32 ret = bridgeModuleInit();
        tasktest::ReleaseBodies();
        return ret;
    }

    // Starts towards the test's kernel and waits until the bridge link is up.
    void StartConnected()
    {
        ASSERT_EQ(Start(kernel_.Port()), 0);
        ASSERT_TRUE(kernel_.Accept());
        ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() != ARB_INVALID_LINK_ID; }, kDeadline));
    }

    bool WaitLogged(const char *level, const std::string &msg)
    {
        return arbtest::WaitFor([&] { return Logged(level, msg); }, kDeadline);
    }

    FakeKernel kernel_;
};

TEST_F(ArbBridgeThreadedTest, KernelRequestsAreDispatchedByTheirOpcode)
{
    StartConnected();
    EXPECT_EQ(arbGetBridgeConnectingCount(), 1u);
    // Unknown operations are dropped; the all-ones header and the 24 bytes after it are consumed
    // as one placeholder; operation 3 comes back unchanged. Requests are handled in order, so
    // the echo arrives only after every earlier one was handled.
    for (u32 op : {0u, 14u, 16u}) {
        ASSERT_TRUE(kernel_.Send(BridgeMsg(op, 9, Bytes(40, 0x5A))));
    }
    Bytes allOnes = BridgeMsg(1, 9);
    const u32 ones = ARB_BRIDGE_MAGIC_ALL_ONES;
    std::memcpy(allOnes.data() + 4, &ones, sizeof(ones));
    allOnes.resize(allOnes.size() + ARB_DATA_HDR_LEN, 0x33);
    ASSERT_TRUE(kernel_.Send(allOnes));
    Bytes payload(300);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<u8>(i * 7);
    }
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 0x1234, payload, Addr("127.0.0.1", 1), Addr("127.0.0.2", 2));
    ASSERT_TRUE(kernel_.Send(echo));
    const std::optional<Bytes> back = kernel_.Receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, echo);
    for (u32 op : {0u, 14u, 16u}) {
        EXPECT_TRUE(Logged("ERROR", "Invalid arb task opcode: " + std::to_string(op) + ".")) << op;
    }
    EXPECT_TRUE(Logged("WARN", "Arb user bridge get a known error message( magic 0xff--) "));
    EXPECT_EQ(arbGetBridgeConnectingCount(), 1u);
}

// The kit arms a link's receive side before it reports the link up, so a request can reach the
// agent in between. It is held until the link's up event instead of being answered on no link;
// a body the kit abandons meanwhile (teardown) is released at once, without waiting for any
// link (the receive worker serves every link; made to wait, it would stall them all).
TEST_F(ArbBridgeThreadedTest, RequestArrivingBeforeTheUpEventIsAnsweredOnceTheLinkIsUp)
{
    StartConnected();
    const u32 linkId = arbGetBridgeLinkId();
    // The window replayed on the live link: the agent forgets the link as before its up event
    // (and does not dial again meanwhile), then the receive worker delivers a request. The wait
    // is made long, so that a body held by mistake shows for certain.
    ASSERT_TRUE(_arbBridgeStopTimerThreadForTest(10000));
    _arbBridgeForgetLinkForTest();
    _arbBridgeSetUpWaitForTest(60000);
    ASSERT_EQ(arbGetBridgeLinkId(), ARB_INVALID_LINK_ID);
    struct Framed {
        u8 *body = nullptr;
        i32 len = -1;
    };
    const auto frame = [linkId](const Bytes &msg, Framed *framed) {
        Bytes header(msg.begin(), msg.begin() + ARB_BRIDGE_HDR_LEN);
        bridgeMsgDataAlloc(
            linkId, header.data(),
            [](void *ctx, u8 *body, i32 len) {
                static_cast<Framed *>(ctx)->body = body;
                static_cast<Framed *>(ctx)->len = len;
            },
            framed);
    };
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 0x4321, Bytes(20, 0x6B));
    Framed framed;
    frame(echo, &framed);
    ASSERT_NE(framed.body, nullptr);
    ASSERT_EQ(framed.len, 20);
    std::memcpy(framed.body, echo.data() + ARB_BRIDGE_HDR_LEN, 20);
    Framed abandoned;
    frame(BridgeMsg(ARB_OP_LINK_UP, 0x4322, Bytes(16, 0x6C)), &abandoned);
    ASSERT_NE(abandoned.body, nullptr);

    std::atomic<bool> released{false};
    std::thread teardown([&] {
        (void)_TSK_SetTaskID(61); // the pools serve tasks only
        bridgeMsgDataReady(linkId, abandoned.body, -1);
        (void)_TSK_SetTaskID(DF_TID_NONE);
        released.store(true);
    });
    EXPECT_TRUE(arbtest::WaitFor([&] { return released.load(); }, kDeadline)) << "an abandoned body waited for the link";
    EXPECT_TRUE(WaitLogged("ERROR", "Receive arb msg data failed."));

    std::atomic<bool> delivered{false};
    std::thread receiveWorker([&] {
        (void)_TSK_SetTaskID(60);
        bridgeMsgDataReady(linkId, framed.body, framed.len);
        (void)_TSK_SetTaskID(DF_TID_NONE);
        delivered.store(true);
    });
    EXPECT_FALSE(arbtest::WaitFor([&] { return delivered.load(); }, std::chrono::milliseconds(300)))
        << "handed on before the link was up";
    TcpLinkEvent event{};
    event.event = TCP_LINK_EVENT_UP;
    bridgeMsgLinkEvent(linkId, &event);
    receiveWorker.join();
    teardown.join();
    const std::optional<Bytes> back = kernel_.Receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, echo);
    EXPECT_FALSE(Logged("ERROR", "Arb bridge link id is invalid."));
}

// A second bridge link that comes up replaces the first, which is closed; the first link's
// down event then names a link that is no longer the bridge link: the live link keeps its id,
// no quorum link is closed, and the kernel is answered on the new link at once.
TEST_F(ArbBridgeThreadedTest, OnlyTheDownEventOfTheServingBridgeLinkCounts)
{
    StartConnected();
    const u32 firstId = arbGetBridgeLinkId();
    ASSERT_TRUE(_arbBridgeStopTimerThreadForTest(10000));
    // A second dial while the first link is up, as an overdue dial would make it.
    ASSERT_EQ(createBridgeLink(), 0);
    const int firstConn = kernel_.Release();
    ASSERT_TRUE(kernel_.Accept());
    ASSERT_TRUE(arbtest::WaitFor([&] { return arbGetBridgeLinkId() != firstId; }, kDeadline));
    EXPECT_NE(arbGetBridgeLinkId(), ARB_INVALID_LINK_ID);
    EXPECT_TRUE(WaitLogged("WARN", "Arb bridge link " + std::to_string(firstId) + " replaced by link " +
                                       std::to_string(arbGetBridgeLinkId()) + ", close it."));
    EXPECT_TRUE(ClosedByPeer(firstConn)) << "the replaced link stayed open";
    (void)::close(firstConn);
    EXPECT_TRUE(WaitLogged("INFO", "Arb bridge link " + std::to_string(firstId) + " is down, the bridge link is " +
                                       std::to_string(arbGetBridgeLinkId()) + "."));
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 0x77, Bytes(8, 0x21));
    ASSERT_TRUE(kernel_.Send(echo));
    const std::optional<Bytes> back = kernel_.Receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, echo);
    EXPECT_FALSE(Logged("DEBUG", "Task thread exe next node. name: ARB_USER_BRIDGE_THREAD opcode:9."));
    EXPECT_FALSE(Logged("ERROR", "Arb bridge link id is invalid."));
    EXPECT_EQ(arbGetBridgeConnectingCount(), 2u);
}

TEST_F(ArbBridgeThreadedTest, QuorumLinkRequestsReportTheirOutcomeToTheKernel)
{
    StartConnected();
    struct Case {
        const char *name;
        bool listening;    // a plain TCP listener of the test, which speaks no TLS
        u32 expectedOp;
    } const cases[] = {
        {"closed port", false, ARB_OP_LINK_CONNECT_FAIL},
        {"no TLS material yet", true, ARB_OP_LINK_TLS_FAIL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeKernel listener; // only its listening socket is used
        const u16 port = c.listening ? listener.Port() : ClosedPort();
        ASSERT_TRUE(kernel_.Send(
            BridgeMsg(ARB_OP_LINK_CONNECT, 0, {}, Addr("127.0.0.1", 0), Addr("127.0.0.1", port))));
        const std::optional<Bytes> report = kernel_.ReceiveOp(c.expectedOp);
        ASSERT_TRUE(report.has_value());
        const ArbBridgeMsgHdr hdr = HeaderOf(*report);
        EXPECT_EQ(hdr.magic, ARB_BRIDGE_MSG_MAGIC);
        EXPECT_EQ(hdr.dataLen, 0u);
        EXPECT_EQ(report->size(), ARB_BRIDGE_HDR_LEN);
        // Failures name no link; the kernel matches them to its request by the addresses.
        EXPECT_EQ(hdr.linkId, ARB_INVALID_LINK_ID);
        EXPECT_STREQ(hdr.linkInfo.remote.addr, "127.0.0.1");
        EXPECT_EQ(hdr.linkInfo.remote.port, port);
        EXPECT_STREQ(hdr.linkInfo.local.addr, "127.0.0.1");
    }
    // The failed links gave their slots back: only the bridge link is left.
    EXPECT_TRUE(arbtest::WaitFor([] { return OpenLinks() == 1; }, kDeadline)) << OpenLinks();
}

TEST_F(ArbBridgeThreadedTest, BridgeLossClosesEveryQuorumLinkAndTheLinkComesBack)
{
    StartConnected();
    const u32 firstId = arbGetBridgeLinkId();
    kernel_.Drop();
    // The loss queues the close-all request on the bridge task thread.
    EXPECT_TRUE(WaitLogged("DEBUG", "Task thread exe next node. name: ARB_USER_BRIDGE_THREAD opcode:9."));
    EXPECT_TRUE(WaitLogged("WARN", "Arb bridge link is down, create arb bridge link again."));
    ASSERT_TRUE(kernel_.Accept());
    ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() != ARB_INVALID_LINK_ID; }, kDeadline));
    EXPECT_NE(arbGetBridgeLinkId(), firstId);
    EXPECT_GE(arbGetBridgeConnectingCount(), 2u);
    // The new link carries requests as the first did.
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 5);
    ASSERT_TRUE(kernel_.Send(echo));
    const std::optional<Bytes> back = kernel_.Receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, echo);
}

TEST_F(ArbBridgeThreadedTest, HeaderWithAnyOtherMagicClosesTheBridgeLink)
{
    StartConnected();
    Bytes bad = BridgeMsg(ARB_OP_LINK_UP, 5);
    const u32 zero = 0;
    std::memcpy(bad.data() + 4, &zero, sizeof(zero));
    ASSERT_TRUE(kernel_.Send(bad));
    EXPECT_TRUE(WaitLogged("ERROR", "Arb bridge message magic is invalid. magic: 0."));
    // The refused header closes the link at once, without waiting for the kernel's next bytes
    // (which a link left open would read into nothing).
    EXPECT_TRUE(kernel_.WaitClosed(kDeadline));
    // The agent dials again; the fresh connection carries requests.
    ASSERT_TRUE(kernel_.Accept());
    EXPECT_TRUE(WaitLogged("WARN", "Arb bridge link is down, create arb bridge link again."));
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 6);
    ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() != ARB_INVALID_LINK_ID; }, kDeadline));
    ASSERT_TRUE(kernel_.Send(echo));
    const std::optional<Bytes> back = kernel_.Receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, echo);
}

TEST_F(ArbBridgeThreadedTest, WhileTheBridgeIsDownKernelBoundMessagesAreDroppedAndTheLinkIsRetried)
{
    // No kernel endpoint: the first connect may fail at once, which fails the start; or later,
    // which the timer thread retries. Either way the agent keeps no link and keeps trying.
    const i32 started = Start(ClosedPort());
    if (started != 0) {
        EXPECT_TRUE(Logged("ERROR", "Add cli server tcp link failed."));
        EXPECT_TRUE(Logged("ERROR", "Create bridge tcp link failed."));
    }
    EXPECT_TRUE(WaitLogged("ERROR", "Invalid link event. linkId: 4294967295, event: 2."));
    if (started == 0) {
        EXPECT_TRUE(WaitLogged("WARN", "Arb bridge link is down, create arb bridge link again."));
        EXPECT_TRUE(arbtest::WaitFor([] { return arbGetBridgeConnectingCount() >= 2; }, kDeadline));
        // A quorum link's report for the kernel has nowhere to go.
        TcpLinkEvent up{};
        up.event = TCP_LINK_EVENT_UP;
        dataMsgLinkEvent(77, &up);
        EXPECT_TRUE(WaitLogged("ERROR", "Arb bridge link id is invalid."));
        EXPECT_TRUE(WaitLogged("ERROR", "Arb response message send failed. linkId: 4294967295, opCode: 3."));
    }
    EXPECT_EQ(arbGetBridgeLinkId(), ARB_INVALID_LINK_ID);
}

TEST_F(ArbBridgeThreadedTest, ThirdCloseOfAnUnknownLinkReportsItDown)
{
    StartConnected();
    const TcpLinkAddr local = Addr("127.0.0.1", 4000);
    const auto close = [&](u32 linkId, const TcpLinkAddr &from, u16 remotePort) {
        return kernel_.Send(BridgeMsg(ARB_OP_LINK_DISCONNECT, linkId, {}, from, Addr("127.0.0.9", remotePort)));
    };
    // Two misses; then a request without a local address starts the count afresh; then three.
    ASSERT_TRUE(close(0x100, local, 1));
    ASSERT_TRUE(close(0x101, local, 2));
    ASSERT_TRUE(close(0x102, TcpLinkAddr{}, 3));
    ASSERT_TRUE(close(0x103, local, 4));
    ASSERT_TRUE(close(0x104, local, 5));
    ASSERT_TRUE(close(0x105, local, 6));
    const std::optional<Bytes> report = kernel_.ReceiveOp(ARB_OP_LINK_DOWN);
    ASSERT_TRUE(report.has_value());
    const ArbBridgeMsgHdr hdr = HeaderOf(*report);
    EXPECT_EQ(hdr.linkId, 0x105u);
    EXPECT_EQ(hdr.linkInfo.remote.port, 6u);
    EXPECT_EQ(hdr.linkInfo.local.port, 4000u);
    EXPECT_TRUE(Logged("INFO", "Dlt tcp link. linkId: 261 link not exist, try report link down  .local tcp "
                               "information(127.0.0.1, 4000) remote tcp information(127.0.0.9, 6) not_found_count (3)."));
    // Exactly one report: an echo sent now is the next thing the kernel hears.
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 1);
    ASSERT_TRUE(kernel_.Send(echo));
    const std::optional<Bytes> next = kernel_.Receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, echo);
}

TEST_F(ArbBridgeThreadedTest, ConnectRecordsAreRateLimited)
{
    _arbQuorumSetClockForTest(FakeNow);
    g_fakeNow.store(5000);
    StartConnected();
    // Addresses the kit cannot parse: refused at once, no link, nothing for the kernel.
    const Bytes open = BridgeMsg(ARB_OP_LINK_CONNECT, 0, {}, Addr("not-an-ip", 0), Addr("also-not", 30000));
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(kernel_.Send(open));
    }
    const std::string created =
        "Create tcp link. remote ip: also-not, remote port: 30000, local ip: not-an-ip, local port: 0.";
    ASSERT_TRUE(arbtest::WaitFor(
        [&] {
            const std::string &all = log_.All();
            size_t n = 0;
            for (size_t at = all.find("Add tcp link failed."); at != std::string::npos;
                 at = all.find("Add tcp link failed.", at + 1)) {
                ++n;
            }
            return n == 10;
        },
        kDeadline));
    const auto count = [&](const std::string &text) {
        const std::string &all = log_.All();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count(created), 2u);
    g_fakeNow.store(5000 + 480);
    ASSERT_TRUE(kernel_.Send(open));
    EXPECT_TRUE(arbtest::WaitFor([&] { return count(created) == 3; }, kDeadline));
    EXPECT_TRUE(Logged("ERROR", "8 messages suppressed.\n"));
}

TEST_F(ArbBridgeThreadedTest, QuorumMessagesAreValidatedBeforeTheyReachTheKernel)
{
    StartConnected();
    // What the kit hands dataReady: a pool buffer with the bridge header in front.
    const auto deliver = [](const Bytes &dataMsg) {
        const u32 total = ARB_BRIDGE_HDR_LEN + static_cast<u32>(dataMsg.size());
        auto *buf = static_cast<u8 *>(allocRepMem(ARB_MEM_ID_SHARED, total));
        ASSERT_NE(buf, nullptr);
        const Bytes hdr = BridgeMsg(ARB_OP_DATA_FROM_QUORUM, 42, Bytes(dataMsg.size(), 0));
        std::memcpy(buf, hdr.data(), ARB_BRIDGE_HDR_LEN);
        std::memcpy(buf + ARB_BRIDGE_HDR_LEN, dataMsg.data(), dataMsg.size());
        dataMsgDataReady(42, buf + ARB_DATA_BODY_OFFSET, static_cast<i32>(dataMsg.size() - ARB_DATA_HDR_LEN));
    };
    // Items that do not fill their area: dropped, nothing for the kernel.
    Bytes shortItems = agenttest::DataMsg(1, 7, agenttest::Tlv(ARB_TLV_CPS_SN, ARB_TLV_CPS_SN_LEN));
    shortItems.resize(shortItems.size() + 4, 0);
    ArbDataMsgHdr dh{};
    std::memcpy(&dh, shortItems.data(), sizeof(dh));
    dh.dataLen += 4;
    std::memcpy(shortItems.data(), &dh, sizeof(dh));
    deliver(shortItems);
    EXPECT_TRUE(WaitLogged("ERROR", "Invalid msg: opCode 1 version: 1"));
    const Bytes good = agenttest::ValidDataMsg(8);
    deliver(good);
    const std::optional<Bytes> fwd = kernel_.Receive();
    ASSERT_TRUE(fwd.has_value());
    const ArbBridgeMsgHdr hdr = HeaderOf(*fwd);
    EXPECT_EQ(hdr.opCode, ARB_OP_DATA_FROM_QUORUM);
    EXPECT_EQ(hdr.linkId, 42u);
    EXPECT_EQ(hdr.dataLen, good.size());
    ASSERT_EQ(fwd->size(), ARB_BRIDGE_HDR_LEN + good.size());
    EXPECT_TRUE(std::equal(good.begin(), good.end(), fwd->begin() + ARB_BRIDGE_HDR_LEN));
}

TEST_F(ArbBridgeThreadedTest, UnknownQuorumLinkEventIsLoggedAndNotSent)
{
    StartConnected();
    TcpLinkEvent odd{};
    odd.event = 5;
    dataMsgLinkEvent(12, &odd);
    EXPECT_TRUE(Logged("ERROR", "Invalid link event. linkId: 12, event: 5."));
    dataMsgLinkEvent(12, nullptr);
    EXPECT_TRUE(Logged("ERROR", "(ASSERTION FAILURE) event != ((void *)0) is False, return(ARB_RET_VOID)!"));
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 1);
    ASSERT_TRUE(kernel_.Send(echo));
    const std::optional<Bytes> next = kernel_.Receive();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, echo);
}

} // namespace
