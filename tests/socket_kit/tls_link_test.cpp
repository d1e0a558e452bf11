// TLS links end to end on loopback: against openssl s_server, against the kit's own TLS server
// links, refusals, the server name, the authentication timers and the certificate events.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "harness/test_util.h"
#include "kit_test_host.h"
#include "tls_ctx_pool.h"
#include "tls_link.h"
#include "tls_link_internal.h"
#include "tls_link_private.h"
#include "tls_link_testing.h"
#include "tls_peer.h"
#include "tls_test_pki.h"

namespace kittest {
namespace {

using std::chrono::seconds;
using tlstest::GetPki;
using tlstest::Pki;

constexpr u32 kCapacity = 8;
constexpr u32 kHdr = 8;
constexpr auto kDeadline = seconds(10);

TcpTlsCertInfo CertInfo(const std::string &cert, const std::string &key, const std::string &crl,
                        const std::string &passwd = "")
{
    TcpTlsCertInfo info{};
    const auto put = [](char (&field)[TCP_TLS_TEXT_LEN], const std::string &text) {
        (void)snprintf(field, sizeof(field), "%s", text.c_str());
    };
    put(info.caFile, GetPki().caFile);
    put(info.certFile, cert);
    put(info.keyFile, key);
    put(info.keyPasswd, passwd);
    put(info.cipherList, "management plane text");
    put(info.crlFile, crl);
    return info;
}

TcpTlsCtxSlotView Slot(u32 index)
{
    TcpTlsCtxSlotView view{};
    tcpTlsCtxSlotGet(index, &view);
    return view;
}

// A frame as the host's framed protocol has it: 8-byte header, length big-endian first.
std::vector<u8> Message(size_t len, u32 seed)
{
    return Frame(kHdr, Pattern(len, seed));
}

// Counts the frees of contexts it tags, through OpenSSL's clean-up of extra data.
std::atomic<int> g_ctxFreed{0};

void CountCtxFree(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
    if (ptr != nullptr) {
        g_ctxFreed.fetch_add(1);
    }
}

int CtxFreeIndex()
{
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, CountCtxFree);
    return index;
}

class TlsLinkTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.SetFramed(kCapacity, 64 * 1024);
        ASSERT_EQ(tcpLinkMasterRun(), 0);
        tcpTlsRateLimitsRefillForTest();
        (void)GetPki();
        (void)tlstest::DrainFrameworkLog();
        host_.Clear();
    }

    void TearDown() override
    {
        tcpTlsLinkDelAll();
        EXPECT_TRUE(WaitSlotsFree());
        for (int fd : peers_) {
            close(fd);
        }
        tcpTlsCtxPoolResetForTest();
        tcpTlsSetCertType(0);
        KitTest::TearDown();
    }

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

    i32 Install(const TcpTlsCertInfo &info) { return tlsCertEventHandle(EVENT_TLS_CERT_INIT, &info); }

    // A client link to 127.0.0.1:port; the id once it is up, else 0.
    u32 ConnectUp(u16 port)
    {
        if (!AddClient(port)) {
            return 0;
        }
        u32 id = 0;
        (void)arbtest::WaitFor([&] { return (id = host_.UpIdByRemotePort(port)) != 0; }, kDeadline);
        return id;
    }

    bool AddClient(u16 port)
    {
        const TcpLinkAddr remote = LinkAddr(false, port);
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        return tcpTlsLinkAddViaIp(&remote, nullptr, &intf) == 0;
    }

    u16 Listen()
    {
        const TcpLinkListenAddr req{LinkAddr(false, ClosedPort(false)), host_.LinkIntf(kHdr)};
        return tcpTlsLinkAddListen(&req) == 0 ? req.addr.port : 0;
    }

    // Queues every message on the link and waits for their outcomes.
    bool SendAll(u32 id, const std::vector<std::vector<u8>> &msgs)
    {
        const size_t before = host_.Sends().size();
        for (size_t i = 0; i < msgs.size(); ++i) {
            const TcpLinkSndEntry entry = Entry(static_cast<u32>(i + 1), msgs[i].data(), static_cast<u32>(msgs[i].size()));
            tcpLinkSndBuf(id, &entry);
        }
        if (!arbtest::WaitFor([&] { return host_.Sends().size() >= before + msgs.size(); }, kDeadline)) {
            return false;
        }
        const std::vector<SendResult> sends = host_.Sends();
        for (size_t i = before; i < sends.size(); ++i) {
            if (sends[i].result != 0) {
                return false;
            }
        }
        return true;
    }

    // The bodies delivered on link id, in order.
    std::vector<std::vector<u8>> BodiesOf(u32 id)
    {
        std::vector<std::vector<u8>> bodies;
        for (const Delivered &d : host_.DeliveredMessages()) {
            if (d.linkId == id) {
                bodies.push_back(d.bytes);
            }
        }
        return bodies;
    }

    bool WaitBodies(u32 id, size_t n)
    {
        return arbtest::WaitFor([&] { return BodiesOf(id).size() >= n; }, kDeadline);
    }

    // Runs fn on the link's SSL handle under the kit's locks.
    template <typename Fn>
    auto WithSsl(u32 id, Fn fn)
    {
        TcpLink *link = tcpLinkFindByLinkId(id);
        EXPECT_NE(link, nullptr);
        TcpLinkGuard guard(link, TcpLinkLockKind::Link);
        std::lock_guard<std::mutex> ssl(link->sslLock);
        return fn(link);
    }

    // A host record holding part and ending with suffix.
    bool HostLoggedLike(const std::string &part, const std::string &suffix)
    {
        for (const std::string &t : host_.Texts()) {
            if (t.size() >= suffix.size() && t.find(part) != std::string::npos &&
                t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        }
        return false;
    }

    std::string Dump()
    {
        std::string out;
        for (const auto &[id, ev] : host_.Events()) {
            out += "event " + std::to_string(id) + " " + std::to_string(ev.event) + "\n";
        }
        for (const std::string &t : host_.Texts()) {
            out += t + "\n";
        }
        TcpLinkMaster *m = linkMasterGet();
        for (u32 i = 0; i < m->capacity; ++i) {
            TcpLink *link = &m->linkPool[i];
            out += "slot " + std::to_string(i) + " " + std::to_string(link->linkState.load()) + "/" +
                   std::to_string(link->rcvState.load()) + "/" + std::to_string(link->sndState.load()) + "\n";
        }
        return out;
    }

    std::vector<int> peers_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(TlsLinkTest, ClientLinkToOpensslServerCarriesFramedMessagesBothWays)
{
    const Pki &p = GetPki();
    ASSERT_EQ(Install(CertInfo(p.clientCert, p.leafKey, p.missingFile)), 0);
    tlstest::OpensslServer server;
    ASSERT_TRUE(server.Start({"-cert", p.serverCert, "-key", p.leafKey, "-CAfile", p.caFile, "-Verify", "1",
                              "-verify_return_error"},
                             kDeadline))
        << server.Output();
    const u32 id = ConnectUp(server.Port());
    ASSERT_NE(id, 0u) << server.Output();
    EXPECT_TRUE(HostLoggedLike("TcpTlsLink(127.0.0.1:" + std::to_string(server.Port()), " authorized."));

    const int version = WithSsl(id, [](TcpLink *link) { return SSL_version(link->ssl); });
    EXPECT_TRUE(version == TLS1_2_VERSION || version == TLS1_3_VERSION) << version;
    // The server saw our certificate: it insists on one.
    EXPECT_TRUE(WithSsl(id, [](TcpLink *link) { return link->authTimer == TCP_TLS_AUTH_TIMER_NONE; }));
    EXPECT_EQ(tcpTlsLinkAuthTimerBusyForTest(), 0u);

    // Kit to server, with a message larger than one TLS record.
    const std::vector<std::vector<u8>> out = {Message(16, 1), Message(40000, 2)};
    ASSERT_TRUE(SendAll(id, out));
    for (const std::vector<u8> &m : out) {
        EXPECT_TRUE(server.WaitOutput(m, kDeadline));
    }

    // Server to kit: three messages written at once arrive in one record, so the last two wait
    // in OpenSSL's buffer where select cannot see them.
    const std::vector<std::vector<u8>> in = {Message(10, 3), Message(0, 4), Message(300, 5)};
    std::vector<u8> burst;
    for (const std::vector<u8> &m : in) {
        burst.insert(burst.end(), m.begin(), m.end());
    }
    ASSERT_TRUE(server.Send(burst));
    ASSERT_TRUE(WaitBodies(id, in.size()));
    const std::vector<std::vector<u8>> bodies = BodiesOf(id);
    ASSERT_EQ(bodies.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        EXPECT_EQ(bodies[i], std::vector<u8>(in[i].begin() + kHdr, in[i].end())) << i;
    }
    const TcpTlsCtxSlotView slot = Slot(0);
    EXPECT_EQ(slot.refCount, 2) << "the pool and the link";
}

// ---------------------------------------------------------------------------------------------

enum class Peer { OpensslServer, Silent };

struct RefusalCase {
    const char *name;
    Peer peer;
    std::string Pki::*serverCert;
    std::vector<std::string> serverOptions;
    std::string Pki::*clientKey;
    std::string Pki::*crl;
    i32 installResult;
    u32 event;                // TCP_LINK_EVENT_UP for the one case that is no refusal
    std::string hostPart;     // a host record holding this and ending so; "" for none
    std::string hostSuffix;
    std::string frameworkText; // a framework record; "" for none
};

// The first handshake step and its continuation word the failure differently.
constexpr const char *kFailedPart = "cpTlsLink(127.0.0.1:";
constexpr const char *kFailedSuffix = ") authentication failed.";

const RefusalCase kRefusals[] = {
    {"UnknownCa", Peer::OpensslServer, &Pki::strangerCert, {}, &Pki::leafKey, &Pki::missingFile, 0,
     TCP_LINK_EVENT_TLS_FAIL, kFailedPart, kFailedSuffix, ""},
    {"RevokedInLargeList", Peer::OpensslServer, &Pki::revokedCert, {}, &Pki::leafKey, &Pki::bigCrlFile, 0,
     TCP_LINK_EVENT_TLS_FAIL, kFailedPart, kFailedSuffix, "[Add crl success, result(1).]"},
    {"Expired", Peer::OpensslServer, &Pki::expiredCert, {}, &Pki::leafKey, &Pki::missingFile, 0,
     TCP_LINK_EVENT_TLS_FAIL, kFailedPart, kFailedSuffix, ""},
    {"OnlyTlsOneOne", Peer::OpensslServer, &Pki::serverCert, {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
     &Pki::leafKey, &Pki::missingFile, 0, TCP_LINK_EVENT_TLS_FAIL, kFailedPart, kFailedSuffix, ""},
    {"NeverAnswers", Peer::Silent, nullptr, {}, &Pki::leafKey, &Pki::missingFile, 0, TCP_LINK_EVENT_CONNECT_FAIL,
     "Tls link fd(", ") auth timeout.", ""},
    {"KeyNotMatchingCert", Peer::OpensslServer, &Pki::serverCert, {}, &Pki::otherKey, &Pki::missingFile,
     TCP_TLS_EVENT_FAILED, TCP_LINK_EVENT_TLS_FAIL, "Private key does not match the certificate public key.", "", ""},
    {"MissingListIsNoRefusal", Peer::OpensslServer, &Pki::serverCert, {}, &Pki::leafKey, &Pki::missingFile, 0,
     TCP_LINK_EVENT_UP, "", "", ") not exist.]"},
};

TEST_F(TlsLinkTest, RefusedPeersEndTheLinkWithTheirEventAndFreeTheSlot)
{
    const Pki &p = GetPki();
    for (const RefusalCase &c : kRefusals) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        tcpTlsRateLimitsRefillForTest();
        (void)tlstest::DrainFrameworkLog();
        const TcpTlsCertInfo info = CertInfo(p.clientCert, p.*c.clientKey, p.*c.crl);
        ASSERT_EQ(Install(info), c.installResult);
        EXPECT_EQ(Slot(0).valid, c.installResult == 0 ? 1 : 0);

        tlstest::OpensslServer server;
        LoopbackServer silent(false);
        u16 port = silent.Port();
        if (c.peer == Peer::OpensslServer) {
            std::vector<std::string> options{"-cert", p.*c.serverCert, "-key", p.leafKey, "-CAfile", p.caFile,
                                             "-Verify", "1", "-verify_return_error"};
            options.insert(options.end(), c.serverOptions.begin(), c.serverOptions.end());
            ASSERT_TRUE(server.Start(options, kDeadline)) << server.Output();
            port = server.Port();
        }
        ASSERT_TRUE(AddClient(port));
        if (c.peer == Peer::Silent) {
            const int peer = silent.Accept(kDeadline);
            ASSERT_GE(peer, 0);
            peers_.push_back(peer);
        }
        if (c.event == TCP_LINK_EVENT_UP) {
            u32 id = 0;
            ASSERT_TRUE(arbtest::WaitFor([&] { return (id = host_.UpIdByRemotePort(port)) != 0; }, kDeadline));
            tcpLinkDelViaId(id);
        } else {
            ASSERT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(TCP_LINK_ID_NONE, c.event); }, kDeadline))
                << server.Output();
            EXPECT_EQ(host_.LastEvent().info.remote.port, port);
            EXPECT_EQ(host_.UpCount(), 0u);
        }
        ASSERT_TRUE(WaitSlotsFree());
        if (!c.hostPart.empty()) {
            EXPECT_TRUE(HostLoggedLike(c.hostPart, c.hostSuffix));
        }
        if (!c.frameworkText.empty()) {
            const std::string log = tlstest::DrainFrameworkLog();
            EXPECT_NE(log.find(c.frameworkText), std::string::npos) << log;
        }
        // Every reference a link took was given back, and no timer is left behind.
        EXPECT_EQ(Slot(0).refCount, c.installResult == 0 ? 1 : 0);
        EXPECT_EQ(tcpTlsLinkAuthTimerBusyForTest(), 0u);
        tcpTlsCtxPoolResetForTest();
    }
}

// ---------------------------------------------------------------------------------------------

struct SniCase {
    u32 certType;
    const char *expected;
};

constexpr SniCase kSniCases[] = {{3, "Q3N4B70_REL500"}, {0, ""}, {2, ""}, {4, ""}};

TEST_F(TlsLinkTest, ClientHelloCarriesTheServerNameOnlyForCertificateTypeThree)
{
    const Pki &p = GetPki();
    ASSERT_EQ(Install(CertInfo(p.clientCert, p.leafKey, p.missingFile)), 0);
    for (const SniCase &c : kSniCases) {
        SCOPED_TRACE(c.certType);
        tcpTlsSetCertType(c.certType);
        LoopbackServer server(false);
        ASSERT_TRUE(AddClient(server.Port()));
        const int peer = server.Accept(kDeadline);
        ASSERT_GE(peer, 0);
        const std::vector<u8> hello = tlstest::ReadRecord(peer, kDeadline);
        ASSERT_FALSE(hello.empty());
        EXPECT_EQ(tlstest::ClientHelloServerName(hello), c.expected);
        // The handshake fails: as a socket failure once the link waits for the answer, as a TLS
        // failure when the close already meets the link's first step.
        close(peer);
        ASSERT_TRUE(arbtest::WaitFor(
            [&] {
                return host_.HasEvent(TCP_LINK_ID_NONE, TCP_LINK_EVENT_CONNECT_FAIL) ||
                       host_.HasEvent(TCP_LINK_ID_NONE, TCP_LINK_EVENT_TLS_FAIL);
            },
            kDeadline))
            << Dump();
        ASSERT_TRUE(WaitSlotsFree());
        host_.Clear();
    }
}

// ---------------------------------------------------------------------------------------------

// The pause between the polls of a replacement: checks what holds while the links still hold
// the old contexts, then lets them go and waits until they have.
struct ReplaceProbe {
    ExecutorStall *stall = nullptr;
    TestHost *host = nullptr;
    std::atomic<int> pauses{0};
    u32 downsAtFirstPause = 0;
    i32 refCountAtFirstPause = -1;
    i32 validAtFirstPause = -1;
    int freedAtFirstPause = -1;
};
ReplaceProbe g_probe;

void ProbePause()
{
    if (g_probe.pauses.fetch_add(1) == 0) {
        g_probe.downsAtFirstPause = g_probe.host->DownCount();
        const TcpTlsCtxSlotView slot = Slot(0);
        g_probe.refCountAtFirstPause = slot.refCount;
        g_probe.validAtFirstPause = slot.valid;
        g_probe.freedAtFirstPause = g_ctxFreed.load();
        g_probe.stall->Release();
    }
    (void)arbtest::WaitFor([] { return Slot(0).refCount == 0; }, kDeadline);
}

TEST_F(TlsLinkTest, KitServerLinkServesKitClientAndCertificateEventsReplaceAndWithdrawContexts)
{
    const Pki &p = GetPki();
    ASSERT_EQ(Install(CertInfo(p.serverCert, p.leafKey, p.crlFile)), 0);
    const u16 port = Listen();
    ASSERT_NE(port, 0);
    const u32 client = ConnectUp(port);
    ASSERT_NE(client, 0u);
    u32 server = 0;
    ASSERT_TRUE(arbtest::WaitFor([&] { return (server = host_.UpIdByLocalPort(port)) != 0; }, kDeadline));
    EXPECT_EQ(WithSsl(server, [](TcpLink *link) { return SSL_version(link->ssl); }), TLS1_3_VERSION);

    const std::vector<std::vector<u8>> toServer = {Message(100, 10), Message(20000, 11)};
    const std::vector<std::vector<u8>> toClient = {Message(1, 12)};
    ASSERT_TRUE(SendAll(client, toServer));
    ASSERT_TRUE(SendAll(server, toClient));
    ASSERT_TRUE(WaitBodies(server, toServer.size()));
    ASSERT_TRUE(WaitBodies(client, toClient.size()));
    EXPECT_EQ(BodiesOf(server)[1], std::vector<u8>(toServer[1].begin() + kHdr, toServer[1].end()));
    EXPECT_EQ(BodiesOf(client)[0], std::vector<u8>(toClient[0].begin() + kHdr, toClient[0].end()));

    // REPLACE: both links go down before the new contexts are installed, and the old contexts
    // live until the links have let go of them.
    TcpTlsCtxSlotView old = Slot(0);
    EXPECT_EQ(old.refCount, 3);
    static int tag = 1;
    g_ctxFreed.store(0);
    ASSERT_EQ(SSL_CTX_set_ex_data(old.client, CtxFreeIndex(), &tag), 1);
    ASSERT_EQ(SSL_CTX_set_ex_data(old.server, CtxFreeIndex(), &tag), 1);
    {
        ExecutorStall stall;
        ASSERT_TRUE(stall.Holding());
        g_probe.stall = &stall;
        g_probe.host = &host_;
        g_probe.pauses.store(0);
        tcpTlsCtxPoolSetPauseForTest(ProbePause);
        const TcpTlsCertInfo next = CertInfo(p.clientCert, p.leafKeyEnc, p.missingFile, tlstest::kPassword);
        EXPECT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_REPLACE, &next), 0);
        tcpTlsCtxPoolSetPauseForTest(nullptr);
    }
    EXPECT_GE(g_probe.pauses.load(), 1);
    EXPECT_EQ(g_probe.downsAtFirstPause, 2u);
    EXPECT_EQ(g_probe.validAtFirstPause, 0);
    EXPECT_EQ(g_probe.refCountAtFirstPause, 2) << "the two links, no longer the pool";
    EXPECT_EQ(g_probe.freedAtFirstPause, 0);
    // The last link to let go frees them, just after it gave back its reference.
    EXPECT_TRUE(arbtest::WaitFor([] { return g_ctxFreed.load() == 2; }, kDeadline)) << g_ctxFreed.load();
    EXPECT_TRUE(host_.HasEvent(client, TCP_LINK_EVENT_DOWN));
    EXPECT_TRUE(host_.HasEvent(server, TCP_LINK_EVENT_DOWN));
    ASSERT_TRUE(WaitSlotsFree());
    const TcpTlsCtxSlotView replaced = Slot(0);
    EXPECT_EQ(replaced.valid, 1);
    EXPECT_EQ(replaced.refCount, 1);
    const std::string log = tlstest::DrainFrameworkLog();
    EXPECT_NE(log.find("[EVENT_TLS_CERT_REPLACE = ev, type(0).]"), std::string::npos) << log;
    EXPECT_NE(log.find("[Ssl_ctx replace success: ca(" + p.caFile + ") cert(" + p.clientCert + ") File(" +
                       p.leafKeyEnc + ").]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(tlstest::kPassword), std::string::npos);
    for (const std::string &t : host_.Texts()) {
        EXPECT_EQ(t.find(tlstest::kPassword), std::string::npos) << t;
    }

    // New links take the new contexts.
    host_.Clear();
    const u32 client2 = ConnectUp(port);
    ASSERT_NE(client2, 0u);
    EXPECT_EQ(WithSsl(client2, [](TcpLink *link) { return link->sslCtx; }), replaced.client);
    ASSERT_TRUE(arbtest::WaitFor([&] { return Slot(0).refCount == 3; }, kDeadline));
    ASSERT_TRUE(SendAll(client2, {Message(5, 13)}));

    // INVALID without a record: the links go, and no new link gets a context.
    EXPECT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_INVALID, nullptr), 0);
    EXPECT_TRUE(host_.HasEvent(client2, TCP_LINK_EVENT_DOWN));
    EXPECT_EQ(host_.CountText("Ssl_ctx is set invalid."), 1u);
    ASSERT_TRUE(WaitSlotsFree());
    EXPECT_EQ(Slot(0).valid, 0);
    EXPECT_EQ(Slot(1).valid, 0);
    host_.Clear();
    ASSERT_TRUE(AddClient(port));
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(TCP_LINK_ID_NONE, TCP_LINK_EVENT_TLS_FAIL); }, kDeadline));
    ASSERT_TRUE(WaitSlotsFree());
    for (const auto &[id, ev] : host_.Events()) {
        EXPECT_NE(ev.event, TCP_LINK_EVENT_UP) << id;
    }
}

// ---------------------------------------------------------------------------------------------

struct EventCase {
    const char *name;
    u32 event;
    bool withRecord;
    i32 result;
    std::string text; // prefix of a host record
};

const EventCase kEvents[] = {
    {"UnknownEvent", 4, true, 0, "Unrecognised event(4)."},
    {"ReplaceWithoutRecord", EVENT_TLS_CERT_REPLACE, false, TCP_TLS_EVENT_FAILED,
     "Event(EVENT_TLS_CERT_REPLACE) but with no cert info."},
    {"InitWithoutRecord", EVENT_TLS_CERT_INIT, false, TCP_TLS_EVENT_FAILED,
     "Event(EVENT_TLS_CERT_REPLACE) but with no cert info."},
    {"InvalidWithoutRecord", EVENT_TLS_CERT_INVALID, false, 0, "Ssl_ctx is set invalid."},
    // Text fields that fill their whole field are cut, never read past.
    {"UnterminatedFields", EVENT_TLS_CERT_REPLACE, true, TCP_TLS_EVENT_FAILED,
     "Ssl_clnt_ctx init failed: ca(" + std::string(TCP_TLS_TEXT_LEN - 1, 'a') + ") cert("},
};

// A client whose last handshake flight and first message leave in one write: the kit's server
// link takes both off the socket with one read, so nothing more is reported for the descriptor,
// and the message must still be delivered.
TEST_F(TlsLinkTest, AMessageArrivingWithTheHandshakesLastFlightIsDeliveredWithoutAnotherReport)
{
    const Pki &p = GetPki();
    ASSERT_EQ(Install(CertInfo(p.serverCert, p.leafKey, p.crlFile)), 0);
    const u16 port = Listen();
    ASSERT_NE(port, 0);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_load_verify_locations(ctx.get(), p.caFile.c_str(), nullptr), 1);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), p.clientCert.c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), p.leafKey.c_str(), SSL_FILETYPE_PEM), 1);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    peers_.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
    ASSERT_NE(ssl, nullptr);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out); // owned by the handle from here
    SSL_set_connect_state(ssl.get());
    const auto flush = [&] {
        std::vector<u8> bytes(static_cast<size_t>(BIO_ctrl_pending(out)));
        return bytes.empty() || (BIO_read(out, bytes.data(), static_cast<int>(bytes.size())) ==
                                     static_cast<int>(bytes.size()) &&
                                 WriteAll(fd, bytes.data(), bytes.size(), kDeadline));
    };
    bool done = false;
    for (int i = 0; i < 1000 && !done; ++i) {
        const int r = SSL_do_handshake(ssl.get());
        if (r == 1) {
            done = true; // the last flight waits in the memory buffer
            break;
        }
        ASSERT_EQ(SSL_get_error(ssl.get(), r), SSL_ERROR_WANT_READ);
        ASSERT_TRUE(flush());
        pollfd pfd{fd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
        u8 buf[16384];
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        ASSERT_GT(n, 0);
        ASSERT_EQ(BIO_write(in, buf, static_cast<int>(n)), n);
    }
    ASSERT_TRUE(done);
    const std::vector<u8> msg = Message(300, 21);
    ASSERT_EQ(SSL_write(ssl.get(), msg.data(), static_cast<int>(msg.size())), static_cast<int>(msg.size()));
    ASSERT_TRUE(flush()); // Finished and the message in one write

    u32 server = 0;
    ASSERT_TRUE(arbtest::WaitFor([&] { return (server = host_.UpIdByLocalPort(port)) != 0; }, kDeadline));
    ASSERT_TRUE(WaitBodies(server, 1)) << Dump();
    EXPECT_EQ(BodiesOf(server)[0], std::vector<u8>(msg.begin() + kHdr, msg.end()));
    tcpLinkDelViaId(server);
}

TEST_F(TlsLinkTest, CertificateEventsAnswerAsTheirKindAsks)
{
    for (const EventCase &c : kEvents) {
        SCOPED_TRACE(c.name);
        host_.Clear();
        TcpTlsCertInfo info{};
        std::memset(&info, 'a', sizeof(info));
        EXPECT_EQ(tlsCertEventHandle(c.event, c.withRecord ? &info : nullptr), c.result);
        bool found = false;
        for (const std::string &t : host_.Texts()) {
            found = found || t.rfind(c.text, 0) == 0;
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(Slot(0).valid, 0);
    }
}

// ---------------------------------------------------------------------------------------------

class TlsAuthTimerTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(2));
        host_.Clear();
    }
};

TEST_F(TlsAuthTimerTest, SixtyFourEntriesThenNoneAndDeletionChecksTheDescriptor)
{
    // Descriptor numbers no process can have open, so a time-out shuts nothing down.
    constexpr i32 kFakeFd = 1 << 24;
    for (u32 i = 0; i < TCP_TLS_AUTH_TIMER_NUM; ++i) {
        EXPECT_EQ(tcpTlsLinkAuthTimerAdd(kFakeFd + static_cast<i32>(i)), i);
    }
    EXPECT_EQ(tcpTlsLinkAuthTimerAdd(kFakeFd + 64), TCP_TLS_AUTH_TIMER_NUM);
    tcpTlsLinkAuthTimerDel(TCP_TLS_AUTH_TIMER_NUM);
    EXPECT_EQ(host_.CountText("Invalid timerId(64)."), 1u);

    tcpTlsLinkAuthTimerDel(5, kFakeFd + 6); // another descriptor's link: the entry stays
    EXPECT_EQ(tcpTlsLinkAuthTimerBusyForTest(), TCP_TLS_AUTH_TIMER_NUM);
    tcpTlsLinkAuthTimerDel(5, kFakeFd + 5);
    EXPECT_EQ(tcpTlsLinkAuthTimerBusyForTest(), TCP_TLS_AUTH_TIMER_NUM - 1);
    EXPECT_EQ(tcpTlsLinkAuthTimerAdd(kFakeFd + 99), 5u) << "the first free entry";
    for (u32 i = 0; i < TCP_TLS_AUTH_TIMER_NUM; ++i) {
        tcpTlsLinkAuthTimerDel(i);
    }
    EXPECT_EQ(tcpTlsLinkAuthTimerBusyForTest(), 0u);
}

TEST_F(TlsAuthTimerTest, ExpiredEntryShutsItsDescriptorDownAndFreesItself)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_EQ(tcpTlsLinkAuthTimerAdd(sv[0]), 0u);
    EXPECT_TRUE(WaitEof(sv[1], kDeadline));
    EXPECT_TRUE(arbtest::WaitFor([] { return tcpTlsLinkAuthTimerBusyForTest() == 0; }, kDeadline));
    EXPECT_EQ(host_.CountText("Tls link fd(" + std::to_string(sv[0]) + ") auth timeout."), 1u);
    // Shut down, not closed: the number stays the owner's until it closes it.
    EXPECT_EQ(fcntl(sv[0], F_GETFD) >= 0, true);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
} // namespace kittest
