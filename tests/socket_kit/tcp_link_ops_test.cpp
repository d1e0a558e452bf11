// Link operations, listening endpoints, address conversions and the diagnostic commands.
#include <gtest/gtest.h>

#include <unistd.h>

#include "harness/test_util.h"
#include "kit_test_host.h"

namespace kittest {
namespace {

using std::chrono::seconds;
// A small pool, so the full-pool test needs only four connections.
constexpr u32 kCapacity = 4;
// Header length given to every link interface; the diagnostics show it as hdrlen(8).
constexpr u32 kHdr = 8;
constexpr auto kDeadline = seconds(10);

class TcpLinkOpsTest : public KitTest {
protected:
    // Each test starts with a running master of four slots, so links can be added and events
    // delivered at once.
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.SetFramed(kCapacity, 4096);
        ASSERT_EQ(tcpLinkMasterRun(), 0);
    }

    // Closes the test's own socket ends before the base teardown runs.
    void TearDown() override
    {
        for (int fd : peers_) {
            close(fd);
        }
        KitTest::TearDown();
    }

    // Adds a client link to server and returns its link id, or 0 on any failure. The accepted
    // peer's remote port is the kit's local port, so the id is found by waiting for an up event
    // with that local port.
    u32 Connect(LoopbackServer &server, bool v6)
    {
        const TcpLinkAddr remote = LinkAddr(v6, server.Port());
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        if (tcpLinkAddViaIp(&remote, nullptr, &intf) != 0) {
            return 0;
        }
        const int peer = server.Accept(kDeadline);
        if (peer < 0) {
            return 0;
        }
        peers_.push_back(peer);
        u32 id = 0;
        const u16 port = PeerPort(peer);
        (void)arbtest::WaitFor([&] { return (id = host_.UpIdByLocalPort(port)) != 0; }, kDeadline);
        return id;
    }

    // Returns true once every slot is free again; each slot is checked under its link lock so that
    // a slot in the middle of a change is not read.
    bool WaitSlotsFree()
    {
        return arbtest::WaitFor(
            [] {
                TcpLinkMaster *m = linkMasterGet();
                for (u32 i = 0; i < m->capacity; ++i) {
                    TcpLink *link = &m->linkPool[i];
                    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
                    if (!tcpLinkSlotIsFree(link)) {
                        return false;
                    }
                }
                return true;
            },
            kDeadline);
    }

    std::vector<int> peers_;
};

// Both families must round-trip address and port. Malformed text is refused with a log line naming
// it, and family 3 is refused by tcpLinkAddViaIp at info level with no event.
TEST_F(TcpLinkOpsTest, AddressesConvertBothWaysAndOtherFamiliesAreRefused)
{
    TcpLinkSockAddr su{};
    TcpLinkAddr back{};
    for (const bool v6 : {false, true}) {
        const TcpLinkAddr addr = LinkAddr(v6, 4242);
        ASSERT_EQ(tcpLinkAddrInfo2Su(&addr, &su), 0);
        ASSERT_EQ(tcpLinkSu2AddrInfo(&back, &su), 0);
        EXPECT_EQ(back.family, addr.family);
        EXPECT_STREQ(back.addr, addr.addr);
        EXPECT_EQ(back.port, 4242);
    }
    TcpLinkAddr bad = LinkAddr(false, 1);
    (void)snprintf(bad.addr, sizeof(bad.addr), "%s", "300.1.1.1");
    EXPECT_EQ(tcpLinkAddrInfo2Su(&bad, &su), -1);
    EXPECT_EQ(host_.CountText("Invalid ipv4 str:300.1.1.1."), 1u);
    bad = LinkAddr(true, 1);
    (void)snprintf(bad.addr, sizeof(bad.addr), "%s", "::g");
    EXPECT_EQ(tcpLinkAddrInfo2Su(&bad, &su), -1);
    EXPECT_EQ(host_.CountText("Invalid ipv6 str:::g."), 1u);

    bad = LinkAddr(false, 1);
    bad.family = 3;
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    host_.Clear();
    EXPECT_EQ(tcpLinkAddViaIp(&bad, nullptr, &intf), -1);
    const std::vector<LogRecord> logs = host_.Logs();
    ASSERT_GE(logs.size(), 1u);
    EXPECT_EQ(logs[0].text, "Unsupport family(3), only support TCP_LINK_FAMILY_INET or TCP_LINK_FAMILY_INET6.");
    EXPECT_EQ(logs[0].level, TCP_LINK_LOG_INFO);
    EXPECT_TRUE(host_.Events().empty());
}

// The header length may be at most 256: 257 is refused with a log of both numbers and 256 is
// accepted. A missing dataReady or a null address is refused too.
TEST_F(TcpLinkOpsTest, HeaderLengthAboveTheBufferIsRefusedAndTheLargestIsAccepted)
{
    LoopbackServer server(false);
    const TcpLinkAddr remote = LinkAddr(false, server.Port());
    TcpLinkIntf intf = host_.LinkIntf(257);
    EXPECT_EQ(tcpLinkAddViaIp(&remote, nullptr, &intf), -1);
    char text[128];
    (void)snprintf(text, sizeof(text), "Family(2) addr(127.0.0.1) port(%u) maxHdrLen(256) regLen(257).",
                   static_cast<u32>(server.Port()));
    EXPECT_EQ(host_.CountText(text), 1u);
    intf = host_.LinkIntf(256);
    EXPECT_EQ(tcpLinkAddViaIp(&remote, nullptr, &intf), 0);
    intf.dataReady = nullptr;
    EXPECT_EQ(tcpLinkAddViaIp(&remote, nullptr, &intf), -1);
    EXPECT_EQ(tcpLinkAddViaIp(nullptr, nullptr, &intf), -1);
}

// Four links fill the pool; the fifth socket is closed with a capacity log line, and no event
// reaches the host.
TEST_F(TcpLinkOpsTest, AFullPoolClosesTheNewSocketWithoutAnEvent)
{
    LoopbackServer server(false);
    for (u32 i = 0; i < kCapacity; ++i) {
        ASSERT_NE(Connect(server, false), 0u);
    }
    host_.Clear();
    const TcpLinkAddr remote = LinkAddr(false, server.Port());
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    EXPECT_EQ(tcpLinkAddViaIp(&remote, nullptr, &intf), -1);
    bool logged = false;
    for (const std::string &t : host_.Texts()) {
        // rfind with position 0 can only match at the start, so this tests the prefix; the fd that
        // follows varies from run to run.
        logged = logged || t.rfind("Link reach the maxmum of the pool capacity, fd(", 0) == 0;
    }
    EXPECT_TRUE(logged) << ::testing::PrintToString(host_.Texts());
    EXPECT_TRUE(host_.Events().empty());
}

TEST_F(TcpLinkOpsTest, QueriesCountsAndDeletionsFollowTheLinks)
{
    LoopbackServer server(false);
    const u32 a = Connect(server, false);
    const u32 b = Connect(server, false);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(isTcpLinkExistPatch(a), 1);
    TcpLinkInfo info{};
    ASSERT_EQ(tcpLinkQueryById(b, &info), 0);
    // The count is 1 for b's local address and port; a family outside the two supported ones gives
    // -1.
    EXPECT_EQ(tcpLinkGetConnectionsCount(&info.local), 1);
    TcpLinkAddr bad = info.local;
    bad.family = 3;
    EXPECT_EQ(tcpLinkGetConnectionsCount(&bad), -1);

    // Deleting by b's local address takes down only b, which must report DOWN while a stays.
    tcpDelLinkViaLocalIp(&info.local);
    ASSERT_TRUE(arbtest::WaitFor([&] { return isTcpLinkExistPatch(b) == 0; }, kDeadline));
    EXPECT_TRUE(host_.HasEvent(b, TCP_LINK_EVENT_DOWN));
    EXPECT_EQ(isTcpLinkExistPatch(a), 1);

    // Only TLS links go; the plain one stays.
    tcpTlsLinkDelAll();
    EXPECT_EQ(isTcpLinkExistPatch(a), 1);
    EXPECT_FALSE(host_.HasEvent(a, TCP_LINK_EVENT_DOWN));

    // Once a's slot is free, a second delete of the same id only logs that it is gone, and a query
    // then fails.
    tcpLinkDelViaId(a);
    ASSERT_TRUE(WaitSlotsFree());
    host_.Clear();
    tcpLinkDelViaId(a);
    ASSERT_TRUE(arbtest::WaitFor(
        [&] { return host_.CountText("Info: linkId(" + std::to_string(a) + ") has been deleted.") == 1; }, kDeadline));
    EXPECT_EQ(tcpLinkQueryById(a, &info), -1);
}

// For each family, a listener on a free port accepts a plain socket as a server link and delivers
// a framed 33 byte message. When the listener is deleted it also takes down the accepted link, and
// the peer then sees EOF.
TEST_F(TcpLinkOpsTest, ListeningEndpointsAcceptServerLinksThatCarryMessages)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6);
        const u16 port = ClosedPort(v6);
        const TcpLinkListenAddr req{LinkAddr(v6, port), host_.LinkIntf(kHdr)};
        ASSERT_EQ(tcpLinkAddListen(&req), 0);
        // A client that is not the kit.
        const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        peers_.push_back(fd);
        TcpLinkSockAddr su{};
        ASSERT_EQ(tcpLinkAddrInfo2Su(&req.addr, &su), 0);
        ASSERT_EQ(connect(fd, &su.sa, v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)), 0);
        u32 id = 0;
        ASSERT_TRUE(arbtest::WaitFor([&] { return (id = host_.UpIdByLocalPort(port)) != 0; }, kDeadline));
        TcpLinkInfo info{};
        ASSERT_EQ(tcpLinkQueryById(id, &info), 0);
        EXPECT_EQ(info.role, TCP_LINK_ROLE_SERVER);
        EXPECT_TRUE(LinkSendsAtOnce(id));
        const size_t before = host_.DeliveredMessages().size();
        const std::vector<u8> wire = Frame(kHdr, Pattern(33, 7));
        ASSERT_TRUE(WriteAll(fd, wire.data(), wire.size(), kDeadline));
        // Waits for a new delivery rather than any delivery, since earlier messages may already be
        // counted.
        ASSERT_TRUE(arbtest::WaitFor([&] { return host_.DeliveredMessages().size() > before; }, kDeadline));
        EXPECT_EQ(host_.DeliveredMessages().back().bytes, Pattern(33, 7));

        tcpLinkDelListen(&req.addr);
        char text[160];
        (void)snprintf(text, sizeof(text), "Familiy(%u) (%s:%u) listen is deleted.", req.addr.family, req.addr.addr,
                       static_cast<u32>(port));
        EXPECT_EQ(host_.CountText(text), 1u);
        ASSERT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(id, TCP_LINK_EVENT_DOWN); }, kDeadline));
        EXPECT_TRUE(WaitEof(fd, kDeadline));
    }
}

// With no TLS context, the TLS client still connects and then fails. The host gets TLS_FAIL with
// no link id and the local port the peer sees, the slot is freed, the peer gets EOF and no up
// event is sent.
TEST_F(TcpLinkOpsTest, ATlsClientLinkWithoutATlsContextReportsTlsFailAndFreesItsSlot)
{
    LoopbackServer server(false);
    const TcpLinkAddr remote = LinkAddr(false, server.Port());
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    ASSERT_EQ(tcpTlsLinkAddViaIp(&remote, nullptr, &intf), 0);
    const int peer = server.Accept(kDeadline);
    ASSERT_GE(peer, 0);
    peers_.push_back(peer);
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(TCP_LINK_ID_NONE, TCP_LINK_EVENT_TLS_FAIL); }, kDeadline));
    EXPECT_EQ(host_.LastEvent().info.local.port, PeerPort(peer));
    ASSERT_TRUE(WaitSlotsFree());
    EXPECT_TRUE(WaitEof(peer, kDeadline));
    EXPECT_EQ(host_.UpCount(), 0u);
}

// Eight listeners fit; the ninth returns -1 without a log line, and the eight are removed
// afterwards.
TEST_F(TcpLinkOpsTest, ANinthListeningEndpointIsRefusedSilently)
{
    std::vector<TcpLinkListenAddr> reqs;
    for (u32 i = 0; i < 8; ++i) {
        reqs.push_back(TcpLinkListenAddr{LinkAddr(false, ClosedPort(false)), host_.LinkIntf(kHdr)});
        ASSERT_EQ(tcpLinkAddListen(&reqs.back()), 0);
    }
    host_.Clear();
    const TcpLinkListenAddr ninth{LinkAddr(false, ClosedPort(false)), host_.LinkIntf(kHdr)};
    EXPECT_EQ(tcpLinkAddListen(&ninth), -1);
    EXPECT_TRUE(host_.Texts().empty());
    for (const TcpLinkListenAddr &r : reqs) {
        tcpLinkDelListen(&r.addr);
    }
}

// showconns prints the capacity and one line per working link, and showconn -i prints one link's
// line and two detail lines. showconn without an id, showAsync, an unknown word and a lone
// argument each get their own answer.
TEST_F(TcpLinkOpsTest, DiagnosticsPrintThePoolOneLinkAndTheExecutor)
{
    LoopbackServer server(false);
    const u32 id = Connect(server, false);
    ASSERT_NE(id, 0u);
    TcpLinkInfo info{};
    ASSERT_EQ(tcpLinkQueryById(id, &info), 0);
    host_.Clear();
    char w0[] = "arb";
    char w1[] = "showconns";
    char *showAll[] = {w0, w1};
    EXPECT_EQ(tcpDoDiagnose(2, showAll), 0);
    char line[256];
    (void)snprintf(line, sizeof(line), "\tLinkId(%8u) role(client) remote_info(127.0.0.1:%u) local_info(127.0.0.1:%u).",
                   id, static_cast<u32>(server.Port()), static_cast<u32>(info.local.port));
    EXPECT_EQ(host_.Texts(), (std::vector<std::string>{"Link capacity(4), working link info:", line}));
    // Every diagnostic line is logged at info level with the same log id.
    for (const LogRecord &r : host_.Logs()) {
        EXPECT_EQ(r.level, TCP_LINK_LOG_INFO);
        EXPECT_EQ(r.logId, 102409u);
    }

    host_.Clear();
    char w2[] = "showconn";
    char w3[] = "-i";
    std::string idText = std::to_string(id);
    char *showOne[] = {w0, w2, w3, idText.data()};
    EXPECT_EQ(tcpDoDiagnose(4, showOne), 0);
    const std::vector<std::string> texts = host_.Texts();
    ASSERT_EQ(texts.size(), 3u);
    // The single-link view prints the same line as showconns without its leading tab.
    EXPECT_EQ(texts[0], std::string(line + 1));
    // The slot index is the id's low 16 bits minus one, so id 3 gives slot 2.
    char l2[128];
    (void)snprintf(l2, sizeof(l2), "       Fd(%d) linkState(2) sendState(0) reiceiveState(1).",
                   linkMasterGet()->linkPool[(id - 1) & 0xFFFF].fd.load());
    EXPECT_EQ(texts[1], l2);
    EXPECT_EQ(texts[2], "       SendFifo head(0) tail(0) receive protocol hdrlen(8).");

    host_.Clear();
    char *showNone[] = {w0, w2};
    EXPECT_EQ(tcpDoDiagnose(2, showNone), 0);
    // Without -i the id stays all ones, and the command reports it once in hex and once in
    // decimal.
    EXPECT_EQ(host_.Texts(), (std::vector<std::string>{"Invalid linkId(ffffffff).", "LinkId(4294967295) is invalid."}));

    host_.Clear();
    char w4[] = "showAsync";
    char *showAsync[] = {w0, w4};
    EXPECT_EQ(tcpDoDiagnose(2, showAsync), 0);
    const std::vector<std::string> async = host_.Texts();
    ASSERT_EQ(async.size(), 2u);
    EXPECT_EQ(async[0], "Async event info: ");
    // Only the fixed start is checked; the fifo positions that follow depend on the executor's
    // history.
    EXPECT_EQ(async[1].rfind("\tAsync pool size(512), fifo_head(", 0), 0u);

    host_.Clear();
    char w5[] = "showconnx";
    char *unknown[] = {w0, w5};
    // An unknown command word and a call with only the program word both return -1.
    EXPECT_EQ(tcpDoDiagnose(2, unknown), -1);
    EXPECT_EQ(tcpDoDiagnose(1, unknown), -1);
    // Help prints one line per supported command.
    tcpDoDiagnoseHelp();
    EXPECT_EQ(host_.Texts(), (std::vector<std::string>{"\tarb showconns: show all tcp connections info.",
                                                       "\tarb showconn -i [connection id]: show connection detail info",
                                                       "\tarb showAsync: show asnyc functions"}));
}

} // namespace
} // namespace kittest
