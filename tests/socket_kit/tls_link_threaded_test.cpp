// Many TLS links handshaking, carrying messages and being deleted at once, with a certificate
// replacement in the middle: every send is answered, every slot and reference comes back. And
// links whose peer vanishes while the host deletes them: the two closings meet in every order
// and the slot still comes back.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_util.h"
#include "kit_test_host.h"
#include "tls_link.h"
#include "tls_link_internal.h"
#include "tls_link_testing.h"
#include "tls_test_pki.h"

namespace kittest {
namespace {

using std::chrono::seconds;

constexpr u32 kCapacity = 16;
constexpr u32 kClients = 6;
constexpr u32 kHdr = 8;
constexpr u32 kSendRounds = 40;
constexpr auto kDeadline = seconds(20);

TcpTlsCertInfo CertInfo(const std::string &cert)
{
    const tlstest::Pki &p = tlstest::GetPki();
    TcpTlsCertInfo info{};
    (void)snprintf(info.caFile, sizeof(info.caFile), "%s", p.caFile.c_str());
    (void)snprintf(info.certFile, sizeof(info.certFile), "%s", cert.c_str());
    (void)snprintf(info.keyFile, sizeof(info.keyFile), "%s", p.leafKey.c_str());
    (void)snprintf(info.cipherList, sizeof(info.cipherList), "%s", "any");
    (void)snprintf(info.crlFile, sizeof(info.crlFile), "%s", p.crlFile.c_str());
    return info;
}

class TlsLinkThreadedTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.SetFramed(kCapacity, 4096);
        host_.keepLogs.store(false);
        // As in the daemon: OpenSSL writes to a socket whose peer is gone without MSG_NOSIGNAL.
        (void)signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(tcpLinkMasterRun(), 0);
        (void)tlstest::GetPki();
    }

    void TearDown() override
    {
        tcpTlsLinkDelAll();
        EXPECT_TRUE(SlotsFree());
        tcpTlsCtxPoolResetForTest();
        KitTest::TearDown();
    }

    bool SlotsFree()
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

    u32 UpClients(u16 port)
    {
        u32 n = 0;
        for (const auto &[id, ev] : host_.Events()) {
            n += ev.event == TCP_LINK_EVENT_UP && ev.info.remote.port == port ? 1 : 0;
        }
        return n;
    }

    // Both ends of one kit-to-kit link, once both are up.
    struct Pair {
        u32 client = 0;
        u32 server = 0;
        u16 clientPort = 0;
    };

    bool BringUp(u16 port, Pair *pair)
    {
        const TcpLinkAddr remote = LinkAddr(false, port);
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        if (tcpTlsLinkAddViaIp(&remote, nullptr, &intf) != 0) {
            return false;
        }
        return arbtest::WaitFor(
            [&] {
                *pair = Pair{};
                for (const auto &[id, ev] : host_.Events()) {
                    if (ev.event == TCP_LINK_EVENT_UP && ev.info.remote.port == port) {
                        pair->client = id;
                        pair->clientPort = ev.info.local.port;
                    }
                }
                for (const auto &[id, ev] : host_.Events()) {
                    if (ev.event == TCP_LINK_EVENT_UP && pair->client != 0 && ev.info.local.port == port &&
                        ev.info.remote.port == pair->clientPort) {
                        pair->server = id;
                    }
                }
                return pair->client != 0 && pair->server != 0;
            },
            kDeadline);
    }

    // The peer process dies: its socket goes away under the kit, whose release still owns and
    // later closes the descriptor. Done under the link lock so the number cannot be released and
    // reused meanwhile.
    static bool PeerVanishes(u32 linkId)
    {
        TcpLink *link = tcpLinkFindByLinkId(linkId);
        if (link == nullptr) {
            return false;
        }
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        return link->linkId.load() == linkId && shutdown(link->fd.load(), SHUT_RDWR) == 0;
    }

    // Deletes the client end alone, at once, as the host's deletion by address does.
    static void DeleteClient(u16 clientPort)
    {
        const TcpLinkAddr local = LinkAddr(false, clientPort);
        tcpDelLinkViaLocalIp(&local);
    }

    std::vector<u32> ClientIds(u16 port)
    {
        std::vector<u32> ids;
        for (const auto &[id, ev] : host_.Events()) {
            if (ev.event == TCP_LINK_EVENT_UP && ev.info.remote.port == port) {
                ids.push_back(id);
            }
        }
        return ids;
    }
};

TEST_F(TlsLinkThreadedTest, LinksHandshakeTalkAndDieWhileTheCertificateIsReplaced)
{
    const tlstest::Pki &p = tlstest::GetPki();
    TcpTlsCertInfo first = CertInfo(p.serverCert);
    ASSERT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_INIT, &first), 0);
    const TcpLinkListenAddr listen{LinkAddr(false, ClosedPort(false)), host_.LinkIntf(kHdr)};
    ASSERT_EQ(tcpTlsLinkAddListen(&listen), 0);
    const u16 port = listen.addr.port;
    const TcpLinkAddr remote = LinkAddr(false, port);
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    for (u32 i = 0; i < kClients; ++i) {
        ASSERT_EQ(tcpTlsLinkAddViaIp(&remote, nullptr, &intf), 0);
    }
    ASSERT_TRUE(arbtest::WaitFor([&] { return UpClients(port) == kClients; }, kDeadline));
    const std::vector<u32> ids = ClientIds(port);

    // Buffers stay alive until every callback has come.
    const std::vector<u8> msg = Frame(kHdr, Pattern(600, 7));
    std::atomic<u32> queued{0};
    std::atomic<bool> stop{false};
    auto sender = [&](u32 offset) {
        for (u32 round = 0; round < kSendRounds && !stop.load(); ++round) {
            const u32 id = ids[(round + offset) % ids.size()];
            const TcpLinkSndEntry entry = Entry(round, msg.data(), static_cast<u32>(msg.size()));
            tcpLinkSndBuf(id, &entry);
            queued.fetch_add(1);
        }
    };
    std::thread a(sender, 0);
    std::thread b(sender, 3);
    // Deletions and new handshakes while the senders run.
    tcpLinkDelViaId(ids[0]);
    tcpLinkDelViaId(ids[1]);
    for (u32 i = 0; i < 2; ++i) {
        EXPECT_EQ(tcpTlsLinkAddViaIp(&remote, nullptr, &intf), 0);
    }
    // The replacement ends every TLS link, waits for them to go and installs new contexts.
    TcpTlsCertInfo second = CertInfo(p.clientCert);
    EXPECT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_REPLACE, &second), 0);
    a.join();
    b.join();
    stop.store(true);
    // Every entry was answered once: written, refused, or discarded with its link.
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.Sends().size() == queued.load(); }, kDeadline));

    // New links come up on the new contexts and carry messages.
    host_.Clear();
    for (u32 i = 0; i < 2; ++i) {
        ASSERT_EQ(tcpTlsLinkAddViaIp(&remote, nullptr, &intf), 0);
    }
    ASSERT_TRUE(arbtest::WaitFor([&] { return UpClients(port) == 2; }, kDeadline));
    for (u32 id : ClientIds(port)) {
        const TcpLinkSndEntry entry = Entry(999, msg.data(), static_cast<u32>(msg.size()));
        tcpLinkSndBuf(id, &entry);
    }
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.DeliveredMessages().size() >= 2; }, kDeadline));

    tcpTlsLinkDelAll();
    ASSERT_TRUE(SlotsFree());
    TcpTlsCtxSlotView slot{};
    tcpTlsCtxSlotGet(0, &slot);
    EXPECT_EQ(slot.refCount, 1) << "only the pool's own hold is left";
    EXPECT_EQ(slot.valid, 1);
    EXPECT_EQ(tcpTlsLinkAuthTimerBusyForTest(), 0u);
    EXPECT_TRUE(arbtest::WaitFor([&] { return host_.Sends().size() == 2; }, kDeadline));
    tcpLinkDelListen(&listen.addr);
}

// The peer's close reaches the receive side while the deletion is still stopping the send side,
// so the link machine hears READ_CLOSE before it waits for it.
TEST_F(TlsLinkThreadedTest, PeerClosingWhileTheDeletionStopsTheSendSideStillFreesTheSlot)
{
    const tlstest::Pki &p = tlstest::GetPki();
    TcpTlsCertInfo info = CertInfo(p.serverCert);
    ASSERT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_INIT, &info), 0);
    const TcpLinkListenAddr listen{LinkAddr(false, ClosedPort(false)), host_.LinkIntf(kHdr)};
    ASSERT_EQ(tcpTlsLinkAddListen(&listen), 0);
    Pair pair;
    ASSERT_TRUE(BringUp(listen.addr.port, &pair));
    const std::vector<u8> msg = Frame(kHdr, Pattern(300, 3));
    const TcpLinkSndEntry out = Entry(1, msg.data(), static_cast<u32>(msg.size()));
    const TcpLinkSndEntry back = Entry(2, msg.data(), static_cast<u32>(msg.size()));
    tcpLinkSndBuf(pair.client, &out);
    tcpLinkSndBuf(pair.server, &back);
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.DeliveredMessages().size() == 2; }, kDeadline));
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.Sends().size() == 2; }, kDeadline));
    TcpLink *client = tcpLinkFindByLinkId(pair.client);
    ASSERT_NE(client, nullptr);
    {
        ExecutorStall stall;
        ASSERT_TRUE(stall.Holding());
        DeleteClient(pair.clientPort);
        ASSERT_EQ(client->linkState.load(), LINK_STATE_KILLING);
        ASSERT_TRUE(PeerVanishes(pair.server));
        ASSERT_TRUE(arbtest::WaitFor([&] { return client->rcvState.load() == RCV_STATE_ERROR; }, kDeadline));
        // Queued behind the stop of the send side: READ_CLOSE finds the link still KILLING.
        const std::vector<TcpLinkAsyncFn> pending = stall.Pending();
        const auto kill = std::find(pending.begin(), pending.end(), tcpLinkSndKill);
        ASSERT_NE(kill, pending.end());
        EXPECT_NE(std::find(kill, pending.end(), tcpLinkEventReadClose), pending.end());
        stall.Release();
    }
    ASSERT_TRUE(SlotsFree());
    EXPECT_TRUE(host_.HasEvent(pair.client, TCP_LINK_EVENT_DOWN));
    tcpLinkDelListen(&listen.addr);
}

// The same meeting left to chance, many times, with messages flowing both ways while the host
// deletes the link and the peer vanishes, in either order.
TEST_F(TlsLinkThreadedTest, LinksDeletedAsTheirPeerVanishesWhileDataFlowsAreAllReleased)
{
    constexpr u32 kRounds = 24;
    constexpr u32 kMaxPumped = 400;
    const tlstest::Pki &p = tlstest::GetPki();
    TcpTlsCertInfo info = CertInfo(p.serverCert);
    ASSERT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_INIT, &info), 0);
    const TcpLinkListenAddr listen{LinkAddr(false, ClosedPort(false)), host_.LinkIntf(kHdr)};
    ASSERT_EQ(tcpTlsLinkAddListen(&listen), 0);
    const std::vector<u8> msg = Frame(kHdr, Pattern(1500, 9));
    for (u32 round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        host_.Clear();
        Pair pair;
        ASSERT_TRUE(BringUp(listen.addr.port, &pair));
        std::atomic<bool> stop{false};
        std::atomic<u32> queued{0};
        std::thread pump([&] {
            for (u32 i = 0; i < kMaxPumped && !stop.load(); ++i) {
                const TcpLinkSndEntry entry = Entry(i, msg.data(), static_cast<u32>(msg.size()));
                tcpLinkSndBuf(i % 2 == 0 ? pair.client : pair.server, &entry);
                queued.fetch_add(1);
            }
        });
        EXPECT_TRUE(arbtest::WaitFor([&] { return host_.DeliveredMessages().size() >= 4; }, kDeadline));
        if (round % 2 == 0) {
            DeleteClient(pair.clientPort);
            (void)PeerVanishes(pair.server);
        } else {
            (void)PeerVanishes(pair.server);
            DeleteClient(pair.clientPort);
        }
        stop.store(true);
        pump.join();
        ASSERT_TRUE(SlotsFree());
        // Every entry was answered once: written, refused, or failed with its link.
        ASSERT_TRUE(arbtest::WaitFor([&] { return host_.Sends().size() == queued.load(); }, kDeadline));
    }
    tcpLinkDelListen(&listen.addr);
}

} // namespace
} // namespace kittest
