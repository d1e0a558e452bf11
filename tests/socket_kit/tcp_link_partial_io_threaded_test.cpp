// Partial reads and writes, made to happen rather than hoped for. The test is the link's peer: it
// feeds the kit's socket a chunk at a time and hands over the next chunk only once the kit has
// read everything before it, so each of the kit's reads gets exactly that chunk and the next one
// would block; and it drains what the kit sends in small pieces from a socket whose buffers are
// shrunk, so the kit's writes come back short or would block. For TLS links the peer's TLS server
// runs on memory buffers in the test thread, so the handshake goes through the same dribble.
// Only the kit's public calls and its test surface are used: whatever the kit's I/O mechanism,
// every message must arrive whole and in order and every send callback must fire once.
#include <gtest/gtest.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "harness/test_util.h"
#include "kit_test_host.h"
#include "ossl_ptr.h"
#include "tcp_link.h"
#include "tcp_link_testing.h"
#include "tls_link.h"
#include "tls_link_testing.h"
#include "tls_test_pki.h"

namespace kittest {
namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<u8>;

constexpr u32 kCapacity = 4;
constexpr u32 kHdr = 8;
constexpr size_t kMaxBody = 4096;
constexpr auto kDeadline = std::chrono::seconds(90);

u16 LocalPort(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.ss_family != AF_INET) {
        return 0;
    }
    return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

u16 RemotePort(int fd)
{
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || addr.ss_family != AF_INET) {
        return 0;
    }
    return ntohs(reinterpret_cast<sockaddr_in *>(&addr)->sin_port);
}

// The kit's socket of a link, found among the process's descriptors by its two ports.
int KitSocket(u16 localPort, u16 remotePort)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    int found = -1;
    for (dirent *e = readdir(dir); e != nullptr && found < 0; e = readdir(dir)) {
        const int fd = std::atoi(e->d_name);
        if (fd > 2 && LocalPort(fd) == localPort && RemotePort(fd) == remotePort) {
            found = fd;
        }
    }
    (void)closedir(dir);
    return found;
}

// Bytes in a socket's receive queue that its owner has not read yet.
int Unread(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

struct Case {
    const char *name;
    bool tls;
    u32 maxIn;          // largest chunk handed to the kit (1: one byte at a time)
    u32 maxOut;         // largest piece taken from what the kit sends
    bool shrinkBuffers; // both socket buffers at their minimum, large messages out
    u32 seed;           // of the chunk sizes and the message bytes
};

// The peer of one link: the accepted socket, and for TLS a server on memory buffers.
class DribblePeer {
public:
    DribblePeer(const Case &c, u32 seed) : case_(c), rng_(seed) {}

    bool Attach(int fd, int kitFd, SSL_CTX *serverCtx)
    {
        fd_ = fd;
        kitFd_ = kitFd;
        if (serverCtx == nullptr) {
            return true;
        }
        ssl_.reset(SSL_new(serverCtx));
        BIO *in = BIO_new(BIO_s_mem());
        BIO *out = BIO_new(BIO_s_mem());
        if (ssl_ == nullptr || in == nullptr || out == nullptr) {
            BIO_free(in);
            BIO_free(out);
            return false;
        }
        SSL_set_bio(ssl_.get(), in, out);
        wireIn_ = in;
        wireOut_ = out;
        SSL_set_accept_state(ssl_.get());
        return true;
    }

    // Application bytes for the kit, as one stream.
    void Queue(const Bytes &bytes) { appOut_.insert(appOut_.end(), bytes.begin(), bytes.end()); }
    const Bytes &Received() const { return appIn_; }
    bool HandshakeDone() const { return ssl_ == nullptr || SSL_is_init_finished(ssl_.get()) == 1; }
    bool Failed() const { return failed_; }

    // One round: take a piece of what the kit sent, drive the TLS server, hand the kit the next
    // chunk once it has read the previous one. Waits briefly for the socket when nothing moved.
    void Step()
    {
        bool moved = TakeFromKit();
        moved = Drive() || moved;
        moved = GiveToKit() || moved;
        if (!moved) {
            pollfd p{fd_, POLLIN, 0};
            (void)poll(&p, 1, 1);
        }
    }

private:
    u32 Chunk(u32 max) { return 1 + static_cast<u32>(rng_() % max); }

    bool TakeFromKit()
    {
        u8 buf[4096];
        const ssize_t n = recv(fd_, buf, std::min<size_t>(Chunk(case_.maxOut), sizeof(buf)), MSG_DONTWAIT);
        if (n <= 0) {
            failed_ = failed_ || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            return false;
        }
        if (ssl_ != nullptr) {
            failed_ = failed_ || BIO_write(wireIn_, buf, static_cast<int>(n)) != n;
        } else {
            appIn_.insert(appIn_.end(), buf, buf + n);
        }
        return true;
    }

    bool Drive()
    {
        if (ssl_ == nullptr) {
            if (!appOut_.empty()) {
                wire_.insert(wire_.end(), appOut_.begin(), appOut_.end());
                appOut_.clear();
            }
            return false;
        }
        bool moved = false;
        if (!HandshakeDone()) {
            const int r = SSL_do_handshake(ssl_.get());
            const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), r);
            failed_ = failed_ || (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE);
        }
        if (HandshakeDone()) {
            u8 buf[4096];
            for (int r = SSL_read(ssl_.get(), buf, sizeof(buf)); r > 0; r = SSL_read(ssl_.get(), buf, sizeof(buf))) {
                appIn_.insert(appIn_.end(), buf, buf + r);
                moved = true;
            }
            if (!appOut_.empty()) {
                const int w = SSL_write(ssl_.get(), appOut_.data(), static_cast<int>(appOut_.size()));
                failed_ = failed_ || w != static_cast<int>(appOut_.size());
                appOut_.clear();
            }
        }
        u8 buf[4096];
        for (int r = BIO_read(wireOut_, buf, sizeof(buf)); r > 0; r = BIO_read(wireOut_, buf, sizeof(buf))) {
            wire_.insert(wire_.end(), buf, buf + r);
            moved = true;
        }
        return moved;
    }

    bool GiveToKit()
    {
        if (wire_.empty() || Unread(kitFd_) != 0) {
            return false;
        }
        // The kit's handshake must end within its time-out of a few seconds even on a loaded
        // machine: its flights go in pieces of up to 32 bytes, the messages after it as the case says.
        const u32 max = HandshakeDone() ? case_.maxIn : std::max<u32>(case_.maxIn, 32);
        const size_t len = std::min<size_t>(Chunk(max), wire_.size());
        const ssize_t n = send(fd_, wire_.data(), len, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) {
            failed_ = failed_ || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            return false;
        }
        wire_.erase(wire_.begin(), wire_.begin() + n);
        return true;
    }

    const Case &case_;
    std::mt19937 rng_;
    int fd_ = -1;
    int kitFd_ = -1;
    OsslSslPtr ssl_;
    BIO *wireIn_ = nullptr;  // owned by ssl_
    BIO *wireOut_ = nullptr; // owned by ssl_
    Bytes wire_;             // bytes for the kit's socket, not yet handed over
    Bytes appOut_;           // application bytes for the kit, not yet given to TLS
    Bytes appIn_;            // application bytes from the kit
    bool failed_ = false;
};

class TcpLinkPartialIoTest : public KitTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.SetFramed(kCapacity, kMaxBody);
        host_.keepLogs.store(false);
        (void)signal(SIGPIPE, SIG_IGN);
        ASSERT_EQ(tcpLinkMasterRun(), 0);
        const tlstest::Pki &p = tlstest::GetPki();
        TcpTlsCertInfo info{};
        (void)snprintf(info.caFile, sizeof(info.caFile), "%s", p.caFile.c_str());
        (void)snprintf(info.certFile, sizeof(info.certFile), "%s", p.clientCert.c_str());
        (void)snprintf(info.keyFile, sizeof(info.keyFile), "%s", p.leafKey.c_str());
        (void)snprintf(info.cipherList, sizeof(info.cipherList), "%s", "any");
        (void)snprintf(info.crlFile, sizeof(info.crlFile), "%s", p.crlFile.c_str());
        ASSERT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_INIT, &info), 0);
        serverCtx_.reset(SSL_CTX_new(TLS_server_method()));
        ASSERT_NE(serverCtx_, nullptr);
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(serverCtx_.get(), p.serverCert.c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(serverCtx_.get(), p.leafKey.c_str(), SSL_FILETYPE_PEM), 1);
    }

    void TearDown() override
    {
        tcpTlsLinkDelAll();
        tcpTlsCtxPoolResetForTest();
        KitTest::TearDown();
    }

    u32 UpId(u16 remotePort)
    {
        for (const auto &[id, ev] : host_.Events()) {
            if (ev.event == TCP_LINK_EVENT_UP && ev.info.remote.port == remotePort) {
                return id;
            }
        }
        return 0;
    }

    void RunCase(const Case &c, u32 seed);

    OsslSslCtxPtr serverCtx_;
};

// Messages to the kit: bodies of every size from empty to the host's whole buffer.
std::vector<Bytes> InboundBodies(u32 seed)
{
    std::vector<Bytes> bodies;
    for (size_t len : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{100}, size_t{1000}, kMaxBody}) {
        bodies.push_back(Pattern(len, seed++));
    }
    return bodies;
}

// Messages from the kit: small ones, and with shrunk buffers ones far larger than both buffers.
std::vector<Bytes> OutboundMessages(bool large, u32 seed)
{
    std::vector<Bytes> msgs;
    for (size_t len : {size_t{1}, size_t{9}, size_t{500}, size_t{3000}}) {
        msgs.push_back(Pattern(len, seed++));
    }
    if (large) {
        for (size_t len : {size_t{64} << 10, size_t{100} << 10, size_t{33333}}) {
            msgs.push_back(Pattern(len, seed++));
        }
    }
    return msgs;
}

void TcpLinkPartialIoTest::RunCase(const Case &c, u32 seed)
{
    host_.Clear();
    LoopbackServer server(false);
    ASSERT_TRUE(server.Ok());
    const TcpLinkAddr remote = LinkAddr(false, server.Port());
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    ASSERT_EQ(c.tls ? tcpTlsLinkAddViaIp(&remote, nullptr, &intf) : tcpLinkAddViaIp(&remote, nullptr, &intf), 0);
    const int fd = server.Accept(std::chrono::seconds(20));
    ASSERT_GE(fd, 0);
    const int kitFd = KitSocket(RemotePort(fd), server.Port());
    ASSERT_GE(kitFd, 0);
    if (c.shrinkBuffers) {
        const int tiny = 1; // the kernel raises it to its minimum
        ASSERT_EQ(setsockopt(kitFd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny)), 0);
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
    }
    DribblePeer peer(c, seed);
    ASSERT_TRUE(peer.Attach(fd, kitFd, c.tls ? serverCtx_.get() : nullptr));

    const auto deadline = Clock::now() + kDeadline;
    u32 id = 0;
    while (Clock::now() < deadline && !peer.Failed() && (id = UpId(server.Port())) == 0) {
        peer.Step();
    }
    ASSERT_NE(id, 0u) << "the link never came up";
    ASSERT_FALSE(peer.Failed());

    const std::vector<Bytes> inbound = InboundBodies(seed);
    for (const Bytes &body : inbound) {
        peer.Queue(Frame(kHdr, body));
    }
    const std::vector<Bytes> outbound = OutboundMessages(c.shrinkBuffers, seed + 100);
    Bytes expectedOut;
    const u64 attemptsBefore = tcpLinkSndAttemptsForTest();
    for (size_t i = 0; i < outbound.size(); ++i) {
        const TcpLinkSndEntry entry = Entry(static_cast<u32>(1000 + i), outbound[i].data(),
                                            static_cast<u32>(outbound[i].size()));
        tcpLinkSndBuf(id, &entry);
        expectedOut.insert(expectedOut.end(), outbound[i].begin(), outbound[i].end());
    }
    const auto done = [&] {
        return host_.DeliveredMessages().size() >= inbound.size() && peer.Received().size() >= expectedOut.size() &&
               host_.Sends().size() >= outbound.size();
    };
    while (Clock::now() < deadline && !peer.Failed() && !done()) {
        peer.Step();
    }
    ASSERT_FALSE(peer.Failed());
    ASSERT_TRUE(done()) << "delivered " << host_.DeliveredMessages().size() << "/" << inbound.size() << ", received "
                        << peer.Received().size() << "/" << expectedOut.size() << " bytes, callbacks "
                        << host_.Sends().size() << "/" << outbound.size();

    const std::vector<Delivered> delivered = host_.DeliveredMessages();
    ASSERT_EQ(delivered.size(), inbound.size());
    for (size_t i = 0; i < inbound.size(); ++i) {
        EXPECT_EQ(delivered[i].linkId, id);
        EXPECT_EQ(delivered[i].len, static_cast<i32>(inbound[i].size())) << "message " << i;
        EXPECT_EQ(delivered[i].bytes, inbound[i]) << "message " << i;
    }
    EXPECT_TRUE(peer.Received() == expectedOut) << "the kit's messages reached the peer changed or out of order";
    const std::vector<SendResult> sends = host_.Sends();
    ASSERT_EQ(sends.size(), outbound.size());
    for (size_t i = 0; i < sends.size(); ++i) {
        EXPECT_EQ(sends[i].tag, 1000 + i) << "callbacks in the order of the sends";
        EXPECT_EQ(sends[i].result, 0);
    }
    if (c.shrinkBuffers) {
        // Messages larger than both buffers together cannot leave in one write each.
        EXPECT_GT(tcpLinkSndAttemptsForTest() - attemptsBefore, u64{outbound.size()});
    }

    tcpLinkDelViaId(id);
    EXPECT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(id, TCP_LINK_EVENT_DOWN); }, std::chrono::seconds(20)));
    // No second callback comes for any entry after the link is gone.
    EXPECT_EQ(host_.Sends().size(), outbound.size());
    (void)close(fd);
}

constexpr Case kCases[] = {
    {"plain, one byte at a time", false, 1, 1, false, 0x5A17},
    {"plain, random small pieces", false, 7, 13, false, 0x6A17},
    {"plain, large messages through shrunk buffers", false, 4096, 4096, true, 0x7A17},
    {"tls, one byte at a time", true, 1, 1, false, 0x8A17},
    {"tls, random small pieces", true, 7, 13, false, 0x9A17},
    {"tls, large messages through shrunk buffers", true, 4096, 4096, true, 0xAA17},
};

// One test per case: each runs for tens of seconds on a loaded machine.
TEST_P(TcpLinkPartialIoTest, EveryMessageArrivesWholeAndInOrderAndEverySendIsAnsweredOnce)
{
    RunCase(GetParam(), GetParam().seed);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpLinkPartialIoTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &param) {
                             std::string name;
                             for (const char *p = param.param.name; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p)) != 0) {
                                     name += *p;
                                 }
                             }
                             return name;
                         });

} // namespace
} // namespace kittest
