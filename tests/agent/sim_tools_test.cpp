// The two peer simulators run as processes, driven the way the black-box tests and the demo
// drive them: the kernel-endpoint simulator against a test client that speaks the bridge format,
// the quorum-server simulator against test TLS clients. What they send is checked with the
// agent's own validation.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_util.h"
#include "arb_user_bridge_msg.h"
#include "harness/sim_process.h"
#include "harness/test_util.h"
#include "pki/arb_test_pki.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<u8>;

// ARB_TOOLS_DIR comes from the build and names where both simulator binaries are found.
const std::string kKernelSim = std::string(ARB_TOOLS_DIR) + "/arb_kernel_sim";
const std::string kQuorumSim = std::string(ARB_TOOLS_DIR) + "/arb_quorum_sim";
constexpr auto kDeadline = 10s;
// Every socket made by ConnectLoopback gets this timeout on receive and send, so a silent peer
// makes RecvAll or SendAll return false after five seconds instead of hanging.
constexpr int kSocketTimeoutSec = 5;

using arbtest::SimProcess;

// ---------------------------------------------------------------------------------------------
// Loopback sockets with timeouts, so that every read and write ends.

class Fd {
public:
    // Owns one descriptor and closes it on destruction. Copying is deleted, so one descriptor is
    // never closed twice.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int ConnectLoopback(u16 port)
{
    // SOCK_CLOEXEC keeps the descriptor from being inherited by simulator processes spawned later.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    timeval tv{kSocketTimeoutSec, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure the descriptor is closed here, so callers only check for -1.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would kill the test process.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // A return of zero is also treated as failure, so the loop cannot spin.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly len bytes; false on end of stream, error or timeout.
bool RecvAll(int fd, u8 *out, size_t len)
{
    size_t done = 0;
    while (done < len) {
        // A receive timeout returns -1, end of stream returns 0, and both end the read with false.
        const ssize_t n = recv(fd, out + done, len - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// True when the peer closed the stream (no data, no timeout).
bool PeerClosed(int fd)
{
    u8 byte = 0;
    // Data or a timeout both give false, and any byte read is consumed.
    return recv(fd, &byte, 1, 0) == 0;
}

// ---------------------------------------------------------------------------------------------
// Bridge messages as the agent side of the bridge link sees them

struct BridgeMsg {
    ArbBridgeMsgHdr hdr{};
    Bytes payload;
};

// Fills in opcode, magic, length and link id. Every other field stays zero.
ArbBridgeMsgHdr Hdr(u32 opCode, u32 linkId = 0, u32 dataLen = 0)
{
    ArbBridgeMsgHdr hdr{};
    hdr.opCode = opCode;
    hdr.magic = ARB_BRIDGE_MSG_MAGIC;
    hdr.dataLen = dataLen;
    hdr.linkId = linkId;
    return hdr;
}

void SetAddr(TcpLinkAddr *a, u32 family, const char *text, u16 port)
{
    a->family = family;
    // Copies at most sizeof(addr) - 1 bytes. Termination relies on the caller's header having been
    // zero-initialized, as every header from Hdr is.
    std::strncpy(a->addr, text, sizeof(a->addr) - 1);
    a->port = port;
}

// The header goes out as its in-memory bytes, host layout included, followed by the payload.
Bytes Serialize(const ArbBridgeMsgHdr &hdr, const Bytes &payload = {})
{
    Bytes out(sizeof(hdr));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<BridgeMsg> RecvBridge(int fd)
{
    BridgeMsg msg;
    // The header is read raw. A length over 1 MiB is refused before the payload buffer is sized,
    // so a garbled header cannot force a huge allocation.
    if (!RecvAll(fd, reinterpret_cast<u8 *>(&msg.hdr), sizeof(msg.hdr)) || msg.hdr.dataLen > (1u << 20)) {
        return std::nullopt;
    }
    msg.payload.resize(msg.hdr.dataLen);
    if (!RecvAll(fd, msg.payload.data(), msg.payload.size())) {
        return std::nullopt;
    }
    return msg;
}

ArbDataMsgHdr DataHdrOf(const Bytes &msg)
{
    ArbDataMsgHdr hdr{};
    // The caller must pass at least sizeof(ArbDataMsgHdr) bytes.
    std::memcpy(&hdr, msg.data(), sizeof(hdr));
    return hdr;
}

// The agent's acceptance test for a data message held whole in msg.
bool PassesValidation(const Bytes &msg)
{
    if (msg.size() < ARB_DATA_HDR_LEN) {
        return false;
    }
    const ArbDataMsgHdr hdr = DataHdrOf(msg);
    // The framing must account for every byte exactly, dataLen must be within ARB_DATA_MAX_LEN,
    // and then the validator sees everything after the 24-byte header, including any header
    // extension that trails the items. Example: an EsnArea message has hdrLen 24 and dataLen 40,
    // which gives a size of 64.
    return u32{hdr.hdrLen} + hdr.dataLen == msg.size() && hdr.dataLen <= ARB_DATA_MAX_LEN &&
           isArbDataMsgValidInBuf(&hdr, msg.data() + ARB_DATA_HDR_LEN,
                                  static_cast<u32>(msg.size() - ARB_DATA_HDR_LEN)) == 0;
}

Bytes DataMsg(u16 ver, u32 op, u32 msgSn, const Bytes &area, u16 hdrLen = ARB_DATA_HDR_LEN)
{
    ArbDataMsgHdr hdr{};
    hdr.ver = ver;
    hdr.cmdType = 4;
    hdr.op = op;
    hdr.hdrLen = hdrLen;
    hdr.msgSn = msgSn;
    hdr.dataLen = static_cast<u32>(area.size());
    Bytes out(sizeof(hdr));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    out.insert(out.end(), area.begin(), area.end());
    // Header length beyond 24 bytes is appended after the area as 0xEE filler, which is where
    // SplitQuorum and the echo test expect it.
    out.resize(out.size() + (hdrLen - ARB_DATA_HDR_LEN), 0xEE); // bytes the header length adds
    return out;
}

// One array-serial item: a well-formed area for requests.
Bytes EsnArea()
{
    // Every byte starts as 0x31. The first 8 bytes are then overwritten with the item type and
    // length in host order. This 40-byte area is the dataLen=40 seen in the print test.
    Bytes area(ARB_TLV_HDR_LEN + ARB_TLV_ARRAY_ESN_LEN, 0x31);
    const u32 fixed[2] = {ARB_TLV_ARRAY_ESN, ARB_TLV_ARRAY_ESN_LEN};
    std::memcpy(area.data(), fixed, sizeof(fixed));
    return area;
}

// ---------------------------------------------------------------------------------------------
// Throwaway PKI: CA "sim-ca" issues the server's and the client's certificate; an unrelated CA
// issues a stranger's. Elliptic-curve keys keep it quick.

struct Pki {
    // The directory and its PEM files are owned by the Pki.
    arbtest::TempDir dir;
    std::string ca, serverCert, serverKey, clientCert, clientKey, strangerCert, strangerKey;
};

// issuer null: self-signed by key.
arbpki::CertPtr Issue(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, long serial, bool ca)
{
    // Every certificate is valid for seven days. Only leaf certificates get a digitalSignature key
    // usage.
    arbpki::CertProfile profile;
    profile.cn = cn;
    profile.serial = serial;
    profile.ca = ca;
    profile.notAfter = 7 * arbpki::kDay;
    if (!ca) {
        profile.keyUsage = "digitalSignature";
    }
    arbpki::CertPtr cert = arbpki::Issue(profile, key, issuer, issuerKey);
    // Uses EXPECT rather than ASSERT because the function returns a value. A failure is recorded
    // and the null certificate is handed back.
    EXPECT_NE(cert, nullptr) << cn;
    return cert;
}

const Pki &GetPki()
{
    // Built on first use and never deleted, so the files stay for the whole test process. All
    // three leaf certificates share leafKey, which is why one key file is written and serves every
    // leaf.
    static const Pki *pki = [] {
        auto *p = new Pki;
        const arbpki::KeyPtr caKey = arbpki::EcKey();
        const arbpki::KeyPtr otherKey = arbpki::EcKey();
        const arbpki::KeyPtr leafKey = arbpki::EcKey();
        const arbpki::CertPtr ca = Issue("sim-ca", caKey.get(), nullptr, nullptr, 1, true);
        const arbpki::CertPtr other = Issue("sim-other-ca", otherKey.get(), nullptr, nullptr, 1, true);
        const arbpki::CertPtr server = Issue("sim-server", leafKey.get(), ca.get(), caKey.get(), 2, false);
        const arbpki::CertPtr client = Issue("sim-client", leafKey.get(), ca.get(), caKey.get(), 3, false);
        // Carries the same key as the trusted client, so only the issuing CA decides whether the
        // quorum simulator accepts it.
        const arbpki::CertPtr stranger = Issue("sim-stranger", leafKey.get(), other.get(), otherKey.get(), 4, false);
        p->ca = p->dir.file("ca.pem");
        p->serverCert = p->dir.file("server.pem");
        p->clientCert = p->dir.file("client.pem");
        p->strangerCert = p->dir.file("stranger.pem");
        p->serverKey = p->clientKey = p->strangerKey = p->dir.file("leaf.key");
        EXPECT_TRUE(arbpki::WriteCertPem(p->ca, ca.get()));
        EXPECT_TRUE(arbpki::WriteCertPem(p->serverCert, server.get()));
        EXPECT_TRUE(arbpki::WriteCertPem(p->clientCert, client.get()));
        EXPECT_TRUE(arbpki::WriteCertPem(p->strangerCert, stranger.get()));
        EXPECT_TRUE(arbpki::WriteKeyPem(p->serverKey, leafKey.get()));
        return p;
    }();
    return *pki;
}

std::vector<std::string> QuorumArgs(std::vector<std::string> extra = {})
{
    const Pki &pki = GetPki();
    // The quorum simulator always gets the server certificate, the shared key and the CA. The
    // extra options follow.
    std::vector<std::string> args = {"--cert", pki.serverCert, "--key", pki.serverKey, "--ca", pki.ca};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// ---------------------------------------------------------------------------------------------
// A blocking TLS client of the quorum simulator; its socket timeouts bound every call.

enum class ClientCert { Trusted, None, Stranger };

class TlsClient {
public:
    // The server is verified against the test CA. The trusted and stranger choices present their
    // certificate with the shared leaf key, and None presents no certificate. Any failed setup
    // step returns false, and the result of the handshake is returned.
    bool Connect(u16 port, ClientCert which)
    {
        const Pki &pki = GetPki();
        ctx_.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx_ || SSL_CTX_load_verify_locations(ctx_.get(), pki.ca.c_str(), nullptr) != 1) {
            return false;
        }
        SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
        if (which != ClientCert::None) {
            const std::string &cert = which == ClientCert::Trusted ? pki.clientCert : pki.strangerCert;
            if (SSL_CTX_use_certificate_file(ctx_.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_.get(), pki.clientKey.c_str(), SSL_FILETYPE_PEM) != 1) {
                return false;
            }
        }
        // fd_ is closed in the destructor. SSL_set_fd does not take ownership of the descriptor.
        fd_ = ConnectLoopback(port);
        if (fd_ < 0) {
            return false;
        }
        ssl_.reset(SSL_new(ctx_.get()));
        SSL_set_fd(ssl_.get(), fd_);
        // Clears OpenSSL's per-thread error queue before each call, so errors left by an earlier
        // call do not linger.
        ERR_clear_error();
        return SSL_connect(ssl_.get()) == 1;
    }

    bool Write(const Bytes &bytes)
    {
        ERR_clear_error();
        // Returns true only when SSL_write reports the whole buffer written.
        return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    bool ReadExact(u8 *out, size_t len)
    {
        size_t done = 0;
        while (done < len) {
            ERR_clear_error();
            const int n = SSL_read(ssl_.get(), out + done, static_cast<int>(len - done));
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // One data message framed by its header; nullopt on close, error or timeout.
    std::optional<Bytes> ReadDataMsg()
    {
        Bytes msg(ARB_DATA_HDR_LEN);
        if (!ReadExact(msg.data(), msg.size())) {
            return std::nullopt;
        }
        const ArbDataMsgHdr hdr = DataHdrOf(msg);
        const u64 total = u64{hdr.hdrLen} + hdr.dataLen;
        // hdrLen is 16 bits, so 65536 + ARB_DATA_MAX_LEN covers every legal header. A total below
        // a header, or a dataLen far over the maximum, is refused before the buffer is resized.
        // Example: hdrLen 24 with dataLen 0x40000000 returns nullopt.
        if (total < ARB_DATA_HDR_LEN || total > 65536 + ARB_DATA_MAX_LEN) {
            return std::nullopt;
        }
        msg.resize(static_cast<size_t>(total));
        if (!ReadExact(msg.data() + ARB_DATA_HDR_LEN, msg.size() - ARB_DATA_HDR_LEN)) {
            return std::nullopt;
        }
        return msg;
    }

    // One request, one reply. Tests that pipeline requests call Write and ReadDataMsg separately
    // instead.
    std::optional<Bytes> Exchange(const Bytes &request)
    {
        if (!Write(request)) {
            return std::nullopt;
        }
        return ReadDataMsg();
    }

    ~TlsClient()
    {
        // The SSL object is freed before its descriptor is closed.
        ssl_.reset();
        if (fd_ >= 0) {
            close(fd_);
        }
    }

private:
    arbpki::SslCtxPtr ctx_;
    arbpki::SslPtr ssl_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------------------------

class SimToolsTest : public agenttest::AgentTest {
protected:
    // A kernel simulator on a free port with the test's bridge client connected to it.
    void StartKernel(const std::vector<std::string> &extra = {})
    {
        // Port 0 makes the simulator pick a free port, which Port() then reports.
        std::vector<std::string> args = {"-p", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(kernel_.Start(kKernelSim, args));
        port_ = kernel_.Port();
        ASSERT_NE(port_, 0) << kernel_.Output();
    }

    int ConnectBridge(size_t upLines = 1)
    {
        const int fd = ConnectLoopback(port_);
        EXPECT_GE(fd, 0);
        // The count of BRIDGE UP lines is cumulative, so the n-th connection of a test passes n.
        EXPECT_TRUE(kernel_.WaitCount("BRIDGE UP", upLines)) << kernel_.Output();
        return fd;
    }

    // Runs a command and returns the next bridge message the simulator sends.
    std::optional<BridgeMsg> CommandAndReceive(int fd, const std::string &command)
    {
        // Issues the command and then blocks for one bridge message, for at most the socket
        // timeout.
        kernel_.Command(command);
        return RecvBridge(fd);
    }

    void StartQuorum(const std::vector<std::string> &extra = {})
    {
        ASSERT_TRUE(quorum_.Start(kQuorumSim, QuorumArgs(extra)));
        qport_ = quorum_.Port();
        ASSERT_NE(qport_, 0) << quorum_.Output();
    }

    SimProcess kernel_;
    SimProcess quorum_;
    u16 port_ = 0;
    u16 qport_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Command lines

TEST_F(SimToolsTest, CommandLinesAreCheckedBeforeAnythingStarts)
{
    const Pki &pki = GetPki();
    struct Case {
        const std::string *bin;
        std::vector<std::string> args;
        int status;
        const char *text;
    };
    // Help exits with 0 and a malformed command line exits with 2, both printing usage. A
    // well-formed line whose file cannot be loaded exits with 1. Port 65536 is out of range.
    const std::vector<Case> cases = {
        {&kKernelSim, {"-h"}, 0, "usage: arb_kernel_sim"},
        {&kKernelSim, {"--bogus"}, 2, "usage: arb_kernel_sim"},
        {&kKernelSim, {"-p"}, 2, "usage: arb_kernel_sim"},
        {&kKernelSim, {"-p", "65536"}, 2, "usage: arb_kernel_sim"},
        {&kKernelSim, {"--local-nid", "x"}, 2, "usage: arb_kernel_sim"},
        {&kKernelSim, {"-p", "0", "-s", pki.dir.file("missing")}, 1, "cannot open script"},
        {&kQuorumSim, {"-h"}, 0, "usage: arb_quorum_sim"},
        {&kQuorumSim, {"--cert", pki.serverCert, "--key", pki.serverKey}, 2, "usage: arb_quorum_sim"},
        {&kQuorumSim, QuorumArgs({"--port", "x"}), 2, "usage: arb_quorum_sim"},
        {&kQuorumSim, {"--cert", pki.dir.file("missing"), "--key", pki.serverKey, "--ca", pki.ca}, 1,
         "cannot load certificate"},
        {&kQuorumSim, {"--cert", pki.serverCert, "--key", pki.serverKey, "--ca", pki.dir.file("missing")}, 1,
         "cannot load CA"},
    };
    for (const Case &c : cases) {
        // Traces the binary and the first argument, because several cases share a binary.
        SCOPED_TRACE(*c.bin + " " + (c.args.empty() ? "" : c.args[0]));
        SimProcess p;
        ASSERT_TRUE(p.Start(*c.bin, c.args));
        EXPECT_EQ(p.WaitExit(), c.status) << p.Output();
        EXPECT_NE(p.Output().find(c.text), std::string::npos) << p.Output();
    }
}

TEST_F(SimToolsTest, KernelSimFailsClearlyWhenItsPortIsTaken)
{
    // The holder binds port 0 on loopback and listens, and getsockname reveals the port it got.
    // That port is then handed to the simulator, where it is already taken.
    Fd holder(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(holder.get(), 1), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(holder.get(), reinterpret_cast<sockaddr *>(&addr), &len), 0);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    SimProcess p;
    ASSERT_TRUE(p.Start(kKernelSim, {"-p", port}));
    EXPECT_EQ(p.WaitExit(), 1);
    EXPECT_NE(p.Output().find("cannot listen on 127.0.0.1:" + port), std::string::npos) << p.Output();
    // A failed listen must not also announce readiness.
    EXPECT_EQ(p.Output().find("READY"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Kernel-endpoint simulator

TEST_F(SimToolsTest, KernelSimAnswersNodeIdRequestsWithItsConfiguredIds)
{
    struct Case {
        std::vector<std::string> args;
        u32 nid;
        u32 bmp;
        bool unsolicited; // op 13 also arrives as soon as the bridge is up
    };
    // The defaults are node id 0 and bitmap 0x3. --nids-on-connect also pushes a NIDS message when
    // the bridge comes up, so two answers are read after one request.
    const Case cases[] = {
        {{}, 0, 0x3, false},
        {{"--local-nid", "5", "--nodes-bmp", "0x21"}, 5, 0x21, false},
        {{"--local-nid", "2", "--nids-on-connect"}, 2, 0x3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nid);
        SimProcess sim;
        ASSERT_TRUE(sim.Start(kKernelSim, [&] {
            std::vector<std::string> a = {"-p", "0"};
            a.insert(a.end(), c.args.begin(), c.args.end());
            return a;
        }()));
        const u16 port = sim.Port();
        ASSERT_NE(port, 0) << sim.Output();
        Fd bridge(ConnectLoopback(port));
        ASSERT_GE(bridge.get(), 0);
        const size_t expected = c.unsolicited ? 2 : 1;
        ASSERT_TRUE(SendAll(bridge.get(), Serialize(Hdr(ARB_OP_NIDS_REQUEST))));
        for (size_t i = 0; i < expected; ++i) {
            const std::optional<BridgeMsg> answer = RecvBridge(bridge.get());
            ASSERT_TRUE(answer.has_value()) << sim.Output();
            EXPECT_EQ(answer->hdr.opCode, ARB_OP_NIDS);
            EXPECT_EQ(answer->hdr.magic, ARB_BRIDGE_MSG_MAGIC);
            EXPECT_EQ(answer->hdr.dataLen, 0u);
            EXPECT_EQ(answer->hdr.localNid, c.nid);
            EXPECT_EQ(answer->hdr.nodesBmp, c.bmp);
        }
        EXPECT_TRUE(sim.WaitOutput("RECV NIDS_REQUEST(12)")) << sim.Output();
    }
}

TEST_F(SimToolsTest, KernelSimPrintsEveryMessageItReceivesOnOneLine)
{
    StartKernel();
    Fd bridge(ConnectBridge());
    struct Case {
        ArbBridgeMsgHdr hdr;
        Bytes payload;
        std::string line;
    };
    // Link id 65537 and the invalid link id, printed as 4294967295, show how ids appear. IPv6
    // addresses are printed in brackets.
    ArbBridgeMsgHdr up = Hdr(ARB_OP_LINK_UP, 65537);
    SetAddr(&up.linkInfo.local, TCP_LINK_FAMILY_INET, "127.0.0.1", 40000);
    SetAddr(&up.linkInfo.remote, TCP_LINK_FAMILY_INET, "127.0.0.2", 4433);
    ArbBridgeMsgHdr failed = Hdr(ARB_OP_LINK_CONNECT_FAIL, ARB_INVALID_LINK_ID);
    SetAddr(&failed.linkInfo.local, TCP_LINK_FAMILY_INET6, "::1", 0);
    SetAddr(&failed.linkInfo.remote, TCP_LINK_FAMILY_INET6, "::1", 4434);
    const Bytes data = DataMsg(3, 1, 77, EsnArea());
    // The data case's bridge dataLen of 64 is the 24-byte data header plus the 40-byte EsnArea.
    // The line also decodes that inner header.
    const Case cases[] = {
        {up, {}, "RECV LINK_UP(3) linkId=65537 dataLen=0 role=0 local=127.0.0.1:40000 remote=127.0.0.2:4433"},
        {failed, {}, "RECV LINK_CONNECT_FAIL(10) linkId=4294967295 dataLen=0 role=0 local=[::1]:0 remote=[::1]:4434"},
        {Hdr(ARB_OP_DATA_FROM_QUORUM, 65537, static_cast<u32>(data.size())), data,
         "RECV DATA_FROM_QUORUM(2) linkId=65537 dataLen=64 role=0 local=:0 remote=:0 localNid=0 nodesBmp=0x0 "
         "data{ver=3 cmdType=4 op=1 hdrLen=24 msgSn=77 result=0 dataLen=40} hex=03000400"},
        {Hdr(ARB_OP_CERT_LOADED), {}, "RECV CERT_LOADED(7) linkId=0 dataLen=0"},
        {Hdr(99, 1, 4), {0xDE, 0xAD, 0xBE, 0xEF}, "RECV UNKNOWN(99) linkId=1 dataLen=4 role=0 local=:0 remote=:0 "
                                                  "localNid=0 nodesBmp=0x0 hex=deadbeef"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_TRUE(SendAll(bridge.get(), Serialize(c.hdr, c.payload)));
        EXPECT_TRUE(kernel_.WaitOutput(c.line)) << kernel_.Output();
    }
}

TEST_F(SimToolsTest, KernelSimCommandsSendTheBridgeMessagesTheyName)
{
    StartKernel();
    Fd bridge(ConnectBridge());
    using Check = std::function<void(const BridgeMsg &)>;
    auto addr = [](const TcpLinkAddr &a, u32 family, const char *text, u16 port) {
        EXPECT_EQ(a.family, family);
        EXPECT_STREQ(a.addr, text);
        EXPECT_EQ(a.port, port);
    };
    // Builds a check that a data-to-quorum payload goes to linkId, has a size within the given
    // bounds, passes the agent's validation and carries the data-to-quorum op.
    auto validData = [](u32 linkId, u32 minLen, u32 maxLen) {
        return [=](const BridgeMsg &m) {
            EXPECT_EQ(m.hdr.linkId, linkId);
            EXPECT_GE(m.payload.size(), minLen);
            EXPECT_LE(m.payload.size(), maxLen);
            EXPECT_TRUE(PassesValidation(m.payload));
            EXPECT_EQ(DataHdrOf(m.payload).op, u32{ARB_OP_DATA_TO_QUORUM});
        };
    };
    struct Case {
        const char *command;
        u32 opCode;
        u32 magic;
        Check check;
    };
    // The send command's size is approximate (200 gives 190 to 210) and is clamped between 32
    // bytes and a header plus ARB_DATA_MAX_LEN. raw takes an opcode, a payload length and an
    // optional magic.
    const Case cases[] = {
        {"connect 127.0.0.1 4433", ARB_OP_LINK_CONNECT, ARB_BRIDGE_MSG_MAGIC,
         [&](const BridgeMsg &m) {
             EXPECT_EQ(m.hdr.linkInfo.role, TCP_LINK_ROLE_CLIENT);
             addr(m.hdr.linkInfo.remote, TCP_LINK_FAMILY_INET, "127.0.0.1", 4433);
             addr(m.hdr.linkInfo.local, TCP_LINK_FAMILY_INET, "127.0.0.1", 0);
             EXPECT_EQ(m.hdr.dataLen, 0u);
         }},
        {"connect ::1 4434", ARB_OP_LINK_CONNECT, ARB_BRIDGE_MSG_MAGIC,
         [&](const BridgeMsg &m) {
             addr(m.hdr.linkInfo.remote, TCP_LINK_FAMILY_INET6, "::1", 4434);
             addr(m.hdr.linkInfo.local, TCP_LINK_FAMILY_INET6, "::1", 0);
         }},
        {"connect 127.0.0.1 4435 127.0.0.2 5000", ARB_OP_LINK_CONNECT, ARB_BRIDGE_MSG_MAGIC,
         [&](const BridgeMsg &m) { addr(m.hdr.linkInfo.local, TCP_LINK_FAMILY_INET, "127.0.0.2", 5000); }},
        {"disconnect 65537", ARB_OP_LINK_DISCONNECT, ARB_BRIDGE_MSG_MAGIC,
         [&](const BridgeMsg &m) {
             EXPECT_EQ(m.hdr.linkId, 65537u);
             EXPECT_STREQ(m.hdr.linkInfo.local.addr, ""); // a link it never heard of has no addresses
         }},
        {"disconnect 9 127.0.0.1 1000 127.0.0.3 2000", ARB_OP_LINK_DISCONNECT, ARB_BRIDGE_MSG_MAGIC,
         [&](const BridgeMsg &m) {
             EXPECT_EQ(m.hdr.linkId, 9u);
             addr(m.hdr.linkInfo.local, TCP_LINK_FAMILY_INET, "127.0.0.1", 1000);
             addr(m.hdr.linkInfo.remote, TCP_LINK_FAMILY_INET, "127.0.0.3", 2000);
         }},
        {"disconnect-all", ARB_OP_LINK_DISCONNECT_ALL, ARB_BRIDGE_MSG_MAGIC,
         [](const BridgeMsg &m) { EXPECT_EQ(m.hdr.dataLen, 0u); }},
        {"send 65538 200", ARB_OP_DATA_TO_QUORUM, ARB_BRIDGE_MSG_MAGIC, validData(65538, 190, 210)},
        {"send 65538 5000", ARB_OP_DATA_TO_QUORUM, ARB_BRIDGE_MSG_MAGIC,
         validData(65538, ARB_DATA_HDR_LEN + ARB_DATA_MAX_LEN, ARB_DATA_HDR_LEN + ARB_DATA_MAX_LEN)},
        {"send 3 1", ARB_OP_DATA_TO_QUORUM, ARB_BRIDGE_MSG_MAGIC, validData(3, 32, 32)},
        {"raw 14 8", 14, ARB_BRIDGE_MSG_MAGIC, [](const BridgeMsg &m) { EXPECT_EQ(m.payload.size(), 8u); }},
        {"raw 0", 0, ARB_BRIDGE_MSG_MAGIC, [](const BridgeMsg &m) { EXPECT_TRUE(m.payload.empty()); }},
        {"raw 16 24 0xFFFFFFFF", 16, ARB_BRIDGE_MAGIC_ALL_ONES,
         [](const BridgeMsg &m) { EXPECT_EQ(m.payload.size(), 24u); }},
        {"nids 4 0x11", ARB_OP_NIDS, ARB_BRIDGE_MSG_MAGIC,
         [](const BridgeMsg &m) {
             EXPECT_EQ(m.hdr.localNid, 4u);
             EXPECT_EQ(m.hdr.nodesBmp, 0x11u);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const std::optional<BridgeMsg> m = CommandAndReceive(bridge.get(), c.command);
        ASSERT_TRUE(m.has_value()) << kernel_.Output();
        EXPECT_EQ(m->hdr.opCode, c.opCode);
        EXPECT_EQ(m->hdr.magic, c.magic);
        c.check(*m);
    }
    // Every command above was well formed, so no ERR line may appear.
    EXPECT_EQ(kernel_.Count("ERR "), 0u) << kernel_.Output();
}

TEST_F(SimToolsTest, KernelSimSendsCountedMessagesWithRisingSequenceNumbers)
{
    constexpr u32 kCount = 40;
    StartKernel();
    Fd bridge(ConnectBridge());
    // Asks for 40 messages of about 300 bytes on link 7. Their msgSn must rise by exactly one from
    // each message to the next.
    kernel_.Command("send 7 300 " + std::to_string(kCount));
    std::optional<u32> previous;
    for (u32 i = 0; i < kCount; ++i) {
        const std::optional<BridgeMsg> m = RecvBridge(bridge.get());
        ASSERT_TRUE(m.has_value()) << "message " << i << "\n" << kernel_.Output();
        ASSERT_EQ(m->hdr.opCode, u32{ARB_OP_DATA_TO_QUORUM});
        EXPECT_EQ(m->hdr.linkId, 7u);
        EXPECT_TRUE(PassesValidation(m->payload));
        const u32 sn = DataHdrOf(m->payload).msgSn;
        if (previous) {
            EXPECT_EQ(sn, *previous + 1);
        }
        previous = sn;
    }
    EXPECT_TRUE(kernel_.WaitOutput("OK send linkId=7 count=40")) << kernel_.Output();
}

TEST_F(SimToolsTest, KernelSimRecognisesItsEchoOnlyWhenItComesBackUnchanged)
{
    struct Case {
        const char *name;
        std::function<void(BridgeMsg &)> mutate;
        bool match;
    };
    const Case cases[] = {
        {"unchanged", [](BridgeMsg &) {}, true},
        {"node id changed", [](BridgeMsg &m) { ++m.hdr.localNid; }, false},
        {"remote port changed", [](BridgeMsg &m) { ++m.hdr.linkInfo.remote.port; }, false},
    };
    StartKernel();
    Fd bridge(ConnectBridge());
    size_t received = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<BridgeMsg> m = CommandAndReceive(bridge.get(), "echo");
        ASSERT_TRUE(m.has_value()) << kernel_.Output();
        EXPECT_EQ(m->hdr.opCode, u32{ARB_OP_LINK_UP});
        // The count is taken before sending, so the comparison isolates this case's verdict.
        const size_t matchesBefore = kernel_.Count("ECHO OK");
        c.mutate(*m);
        ASSERT_TRUE(SendAll(bridge.get(), Serialize(m->hdr, m->payload)));
        // The verdict is printed right after the message's own line.
        ASSERT_TRUE(kernel_.WaitCount("RECV LINK_UP(3)", ++received)) << kernel_.Output();
        EXPECT_EQ(kernel_.Count("ECHO OK"), matchesBefore + (c.match ? 1 : 0)) << kernel_.Output();
    }
}

TEST_F(SimToolsTest, KernelSimCountsWhatItReceivesAndWaitsForAbsoluteCounts)
{
    StartKernel();
    Fd bridge(ConnectBridge());
    const Bytes data = DataMsg(3, 1, 77, EsnArea());
    // Two link-ups arrive before the wait is even read: an absolute count still sees them, where
    // "wait-recv" would wait for a third.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(SendAll(bridge.get(), Serialize(Hdr(ARB_OP_LINK_UP, 65537 + i))));
    }
    ASSERT_TRUE(kernel_.WaitCount("RECV LINK_UP(3)", 2)) << kernel_.Output();
    // Waits for opcode 3 (LINK_UP) to reach a count of 2, with a 20-second limit. The count is
    // already 2 and succeeds at once. A count of 3 with a 1-second limit times out.
    kernel_.Command("wait-count 3 2 20");
    EXPECT_TRUE(kernel_.WaitOutput("OK wait message")) << kernel_.Output();
    kernel_.Command("wait-count 3 3 1");
    EXPECT_TRUE(kernel_.WaitOutput("ERR timeout waiting for message")) << kernel_.Output();

    // Quiet: quorum messages are counted, not printed; everything else still is.
    kernel_.Command("quiet on");
    ASSERT_TRUE(kernel_.WaitOutput("OK quiet on")) << kernel_.Output();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(SendAll(bridge.get(), Serialize(Hdr(ARB_OP_DATA_FROM_QUORUM, 65537, static_cast<u32>(data.size())), data)));
    }
    ASSERT_TRUE(SendAll(bridge.get(), Serialize(Hdr(ARB_OP_LINK_DOWN, 65537))));
    ASSERT_TRUE(kernel_.WaitOutput("RECV LINK_DOWN(4)")) << kernel_.Output();
    kernel_.Command("counts");
    ASSERT_TRUE(kernel_.WaitOutput("COUNTS ")) << kernel_.Output();
    // op2=3 counts the three quiet data messages, op3=2 the two link-ups and op4=1 the link-down.
    EXPECT_NE(kernel_.Output().find("COUNTS op1=0 op2=3 op3=2 op4=1 op5=0"), std::string::npos) << kernel_.Output();
    EXPECT_EQ(kernel_.Count("RECV DATA_FROM_QUORUM(2)"), 0u) << kernel_.Output();

    // Three of these lines are wait-count usage errors and two are quiet usage errors.
    const char *bad[] = {"quiet", "quiet maybe", "wait-count 3", "wait-count 3 0", "wait-count x 1"};
    for (const char *line : bad) {
        kernel_.Command(line);
    }
    EXPECT_TRUE(kernel_.WaitCount("ERR usage: wait-count OPCODE N [SECONDS]", 3)) << kernel_.Output();
    EXPECT_EQ(kernel_.Count("ERR usage: quiet on|off"), 2u) << kernel_.Output();
}

TEST_F(SimToolsTest, KernelSimKeepsOnlyTheNewestBridgeConnection)
{
    StartKernel();
    Fd first(ConnectBridge(1));
    Fd second(ConnectBridge(2));
    // Only one bridge is kept. The second connection replaces the first, whose socket then reads
    // end of stream.
    EXPECT_TRUE(kernel_.WaitOutput("BRIDGE DOWN reason=replaced")) << kernel_.Output();
    EXPECT_TRUE(PeerClosed(first.get()));
    const std::optional<BridgeMsg> m = CommandAndReceive(second.get(), "disconnect-all");
    ASSERT_TRUE(m.has_value()) << kernel_.Output();
    EXPECT_EQ(m->hdr.opCode, u32{ARB_OP_LINK_DISCONNECT_ALL});
}

TEST_F(SimToolsTest, KernelSimDropsABridgeThatBreaksTheFraming)
{
    struct Case {
        u32 magic;
        u32 dataLen;
        const char *line;
    };
    // A bad magic (zero or all-ones on a data message) or an oversized length each end the bridge.
    // Each case opens a fresh connection, and ups tracks the cumulative BRIDGE UP and BRIDGE DOWN
    // counts.
    const Case cases[] = {
        {0, 0, "BAD MAGIC magic=0"},
        {ARB_BRIDGE_MAGIC_ALL_ONES, 0, "BAD MAGIC magic=4294967295"},
        {ARB_BRIDGE_MSG_MAGIC, 0x7FFFFFFF, "BAD LENGTH opCode=2 dataLen=2147483647"},
    };
    StartKernel();
    size_t ups = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Fd bridge(ConnectBridge(++ups));
        ArbBridgeMsgHdr hdr = Hdr(ARB_OP_DATA_FROM_QUORUM, 1, c.dataLen);
        hdr.magic = c.magic;
        ASSERT_TRUE(SendAll(bridge.get(), Serialize(hdr)));
        EXPECT_TRUE(kernel_.WaitOutput(c.line)) << kernel_.Output();
        EXPECT_TRUE(PeerClosed(bridge.get()));
        EXPECT_TRUE(kernel_.WaitCount("BRIDGE DOWN", ups)) << kernel_.Output();
    }
    // Dropping a bridge must not stop the simulator.
    EXPECT_TRUE(kernel_.Running());
}

TEST_F(SimToolsTest, KernelSimRunsItsScriptBeforeStdinAndWaitsForTheBridge)
{
    arbtest::TempDir dir;
    const std::string script = dir.file("demo.txt");
    {
        std::ofstream out(script);
        // The script waits for a bridge, sends NIDS, requests a connect, waits for a LINK_UP and
        // then sends 64 bytes on the link id that LINK_UP named.
        out << "# demo\nwait-bridge 20\nnids 9 0x7\nconnect 127.0.0.1 1234\nwait-recv 3 20\nsend last 64\n";
    }
    StartKernel({"-s", script});
    Fd bridge(ConnectBridge());
    // Stdin commands run only after the script finishes, so this disconnect-all must arrive after
    // everything the script sends.
    kernel_.Command("disconnect-all"); // queued behind the script
    const std::optional<BridgeMsg> nids = RecvBridge(bridge.get());
    ASSERT_TRUE(nids.has_value()) << kernel_.Output();
    EXPECT_EQ(nids->hdr.opCode, u32{ARB_OP_NIDS});
    EXPECT_EQ(nids->hdr.localNid, 9u);
    const std::optional<BridgeMsg> connect = RecvBridge(bridge.get());
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->hdr.opCode, u32{ARB_OP_LINK_CONNECT});
    // The script waits for the link-up report and then sends on the link it names.
    ASSERT_TRUE(SendAll(bridge.get(), Serialize(Hdr(ARB_OP_LINK_UP, 131073))));
    const std::optional<BridgeMsg> data = RecvBridge(bridge.get());
    ASSERT_TRUE(data.has_value()) << kernel_.Output();
    EXPECT_EQ(data->hdr.opCode, u32{ARB_OP_DATA_TO_QUORUM});
    EXPECT_EQ(data->hdr.linkId, 131073u);
    const std::optional<BridgeMsg> all = RecvBridge(bridge.get());
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->hdr.opCode, u32{ARB_OP_LINK_DISCONNECT_ALL});
}

TEST_F(SimToolsTest, SimulatorsStopOnSignalsAndOnStdinEofOnlyWhenAsked)
{
    enum class Action { Term, Int, CloseStdin, Quit };
    struct Case {
        const std::string *bin;
        std::vector<std::string> args;
        Action action;
        bool exits;
    };
    // Signals and quit exit with status 0. Closing stdin stops a simulator only with
    // --stdin-eof-exit; otherwise it prints STDIN EOF and keeps serving.
    const std::vector<Case> cases = {
        {&kKernelSim, {"-p", "0"}, Action::Term, true},
        {&kKernelSim, {"-p", "0"}, Action::Int, true},
        {&kKernelSim, {"-p", "0"}, Action::CloseStdin, false},
        {&kKernelSim, {"-p", "0", "--stdin-eof-exit"}, Action::CloseStdin, true},
        {&kKernelSim, {"-p", "0"}, Action::Quit, true},
        {&kQuorumSim, QuorumArgs(), Action::Term, true},
        {&kQuorumSim, QuorumArgs(), Action::CloseStdin, false},
        {&kQuorumSim, QuorumArgs({"--stdin-eof-exit"}), Action::CloseStdin, true},
        {&kQuorumSim, QuorumArgs(), Action::Quit, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        SimProcess p;
        ASSERT_TRUE(p.Start(*c.bin, c.args));
        ASSERT_NE(p.Port(), 0) << p.Output();
        switch (c.action) {
        case Action::Term:
            p.Signal(SIGTERM);
            break;
        case Action::Int:
            p.Signal(SIGINT);
            break;
        case Action::CloseStdin:
            p.CloseStdin();
            break;
        case Action::Quit:
            p.Command("quit");
            break;
        }
        if (c.exits) {
            EXPECT_EQ(p.WaitExit(), 0) << p.Output() << p.ProcState();
            continue;
        }
        ASSERT_TRUE(p.WaitOutput("STDIN EOF")) << p.Output();
        EXPECT_TRUE(p.Running());
        // The process that kept running is then stopped by signal and must still exit cleanly.
        p.Signal(SIGTERM);
        EXPECT_EQ(p.WaitExit(), 0) << p.Output();
    }
}

// ---------------------------------------------------------------------------------------------
// Quorum-server simulator

TEST_F(SimToolsTest, QuorumSimServesOnlyClientsItsCaVouchesFor)
{
    struct Case {
        ClientCert cert;
        bool served;
        const char *line;
    };
    const Case cases[] = {
        {ClientCert::Trusted, true, "TLS UP version=TLSv1.3 cn=sim-client"},
        {ClientCert::None, false, "TLS FAIL"},
        {ClientCert::Stranger, false, "TLS FAIL"},
    };
    StartQuorum();
    size_t fails = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TlsClient client;
        // With TLS 1.3 a client learns of its rejection only when it next reads.
        const bool connected = client.Connect(qport_, c.cert);
        // A refused handshake may still report success on the client side, so the verdict is taken
        // from whether the exchange gets a reply.
        const std::optional<Bytes> reply = connected ? client.Exchange(DataMsg(3, 1, 5, EsnArea())) : std::nullopt;
        EXPECT_EQ(reply.has_value(), c.served) << quorum_.Output();
        // TLS FAIL lines accumulate over the cases, so the expected count grows with each rejected
        // client.
        fails += c.served ? 0 : 1;
        if (c.served) {
            EXPECT_TRUE(quorum_.WaitOutput(c.line)) << quorum_.Output();
        } else {
            EXPECT_TRUE(quorum_.WaitCount(c.line, fails)) << quorum_.Output();
        }
    }
}

TEST_F(SimToolsTest, QuorumSimRepliesPassTheAgentsValidation)
{
    struct Case {
        u16 ver;
        u32 op;
        u32 replyOp;
        u32 replyLen;
    };
    // Replies are 80 bytes except for op 2, which sends no items. An unknown op 99 is answered as
    // op 1. Version and msgSn are echoed and result is 0.
    const Case cases[] = {
        {3, 1, 1, 80},
        {1, 8, 8, 80},
        {3, 2, 2, 24}, // the operation without items gets a bare header back
        {3, 12, 12, 80},
        {3, 99, 1, 80}, // an unknown operation is not mirrored into an invalid reply
    };
    StartQuorum();
    TlsClient client;
    ASSERT_TRUE(client.Connect(qport_, ClientCert::Trusted)) << quorum_.Output();
    u32 sn = 1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.op);
        // The op 2 request carries no items, to match the bare reply it gets.
        const Bytes request = c.op == 2 ? DataMsg(c.ver, c.op, ++sn, {}) : DataMsg(c.ver, c.op, ++sn, EsnArea());
        const std::optional<Bytes> reply = client.Exchange(request);
        ASSERT_TRUE(reply.has_value()) << quorum_.Output();
        const ArbDataMsgHdr hdr = DataHdrOf(*reply);
        EXPECT_EQ(hdr.msgSn, sn);
        EXPECT_EQ(hdr.result, 0u);
        EXPECT_EQ(hdr.op, c.replyOp);
        EXPECT_EQ(hdr.ver, c.ver);
        EXPECT_EQ(reply->size(), c.replyLen);
        EXPECT_TRUE(PassesValidation(*reply));
    }
    // The simulator logs reply=valid once per reply it built, five in all.
    EXPECT_TRUE(quorum_.WaitCount("reply=valid", std::size(cases))) << quorum_.Output();
}

TEST_F(SimToolsTest, QuorumSimReplySizeFollowsItsOption)
{
    struct Case {
        const char *size;
        size_t len;
    };
    // Reply sizes are clamped to the range 32 to 1048, so 9999 gives 1048 and 1 gives 32.
    const Case cases[] = {{"32", 32}, {"500", 500}, {"1048", 1048}, {"9999", 1048}, {"1", 32}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        SimProcess sim;
        ASSERT_TRUE(sim.Start(kQuorumSim, QuorumArgs({"--reply-size", c.size})));
        const u16 port = sim.Port();
        ASSERT_NE(port, 0) << sim.Output();
        TlsClient client;
        ASSERT_TRUE(client.Connect(port, ClientCert::Trusted));
        const std::optional<Bytes> reply = client.Exchange(DataMsg(3, 1, 1, EsnArea()));
        ASSERT_TRUE(reply.has_value()) << sim.Output();
        EXPECT_EQ(reply->size(), c.len);
        EXPECT_TRUE(PassesValidation(*reply));
    }
}

TEST_F(SimToolsTest, QuorumSimInvalidModeRepliesFramedButFailingValidation)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *command; // run before the exchange when set
        bool valid;
    };
    // --invalid and the invalid command switch the mode on and off. Each case starts a fresh
    // simulator so the mode does not carry over.
    const Case cases[] = {
        {"option", {"--invalid"}, nullptr, false},
        {"command on", {}, "invalid on", false},
        {"command off again", {"--invalid"}, "invalid off", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimProcess sim;
        ASSERT_TRUE(sim.Start(kQuorumSim, QuorumArgs(c.args)));
        const u16 port = sim.Port();
        ASSERT_NE(port, 0) << sim.Output();
        if (c.command != nullptr) {
            sim.Command(c.command);
            ASSERT_TRUE(sim.WaitOutput(std::string("OK ") + c.command)) << sim.Output();
        }
        TlsClient client;
        ASSERT_TRUE(client.Connect(port, ClientCert::Trusted));
        // Sends ops 1, 2 and 8 with msgSn 41, 42 and 48. Every reply must stay framed even when
        // validation is meant to fail.
        for (u32 op : {1u, 2u, 8u}) {
            const std::optional<Bytes> reply = client.Exchange(DataMsg(3, op, 40 + op, EsnArea()));
            ASSERT_TRUE(reply.has_value()) << sim.Output();
            const ArbDataMsgHdr hdr = DataHdrOf(*reply);
            // Framing the agent reads past without closing the link.
            EXPECT_EQ(hdr.hdrLen, ARB_DATA_HDR_LEN);
            EXPECT_LE(hdr.dataLen, ARB_DATA_MAX_LEN);
            EXPECT_EQ(hdr.msgSn, 40 + op);
            EXPECT_EQ(PassesValidation(*reply), c.valid) << "op " << op;
        }
    }
}

TEST_F(SimToolsTest, QuorumSimEchoModeReturnsTheRequestBytes)
{
    StartQuorum({"--echo"});
    TlsClient client;
    ASSERT_TRUE(client.Connect(qport_, ClientCert::Trusted));
    const Bytes requests[] = {
        DataMsg(3, 1, 1, EsnArea()),
        DataMsg(3, 2, 2, {}),
        DataMsg(3, 5, 3, EsnArea(), 40),  // a longer header: framed by hdrLen + dataLen
        DataMsg(3, 200, 4, Bytes(1000, 0x77)), // echoed whatever it holds
    };
    for (const Bytes &request : requests) {
        const std::optional<Bytes> reply = client.Exchange(request);
        ASSERT_TRUE(reply.has_value()) << quorum_.Output();
        EXPECT_EQ(*reply, request);
    }
}

TEST_F(SimToolsTest, QuorumSimServesManyClientsAtOnceAndClosesThemOnCommand)
{
    constexpr u32 kClients = 20;
    // --quiet keeps the per-message log short while twenty clients are served.
    StartQuorum({"--quiet"});
    std::vector<std::unique_ptr<TlsClient>> clients;
    for (u32 i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TlsClient>());
        ASSERT_TRUE(clients.back()->Connect(qport_, ClientCert::Trusted)) << "client " << i;
    }
    // Every request is in flight before any reply is read.
    for (u32 i = 0; i < kClients; ++i) {
        ASSERT_TRUE(clients[i]->Write(DataMsg(3, 1, 500 + i, EsnArea())));
    }
    for (u32 i = 0; i < kClients; ++i) {
        const std::optional<Bytes> reply = clients[i]->ReadDataMsg();
        ASSERT_TRUE(reply.has_value()) << "client " << i;
        EXPECT_EQ(DataHdrOf(*reply).msgSn, 500 + i);
        EXPECT_TRUE(PassesValidation(*reply));
    }
    quorum_.Command("status");
    EXPECT_TRUE(quorum_.WaitOutput("STATUS clients=20 tls-up=20 answered=20")) << quorum_.Output();
    quorum_.Command("close-all");
    EXPECT_TRUE(quorum_.WaitOutput("OK close-all clients=20")) << quorum_.Output();
    // After close-all, every client's next read ends with no message.
    for (u32 i = 0; i < kClients; ++i) {
        EXPECT_FALSE(clients[i]->ReadDataMsg().has_value()) << "client " << i;
    }
}

TEST_F(SimToolsTest, QuorumSimClosesAClientWhoseLengthsAreOutOfBounds)
{
    struct Case {
        u16 hdrLen;
        u32 dataLen;
    };
    // dataLen 0x40000000 is over the maximum. hdrLen 0 and 10 are below the header size. Each case
    // must close only that client, with one more BAD LENGTH line.
    const Case cases[] = {{24, 0x40000000}, {0, 0}, {10, 4}};
    StartQuorum();
    size_t closed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dataLen);
        TlsClient bad;
        ASSERT_TRUE(bad.Connect(qport_, ClientCert::Trusted));
        ArbDataMsgHdr hdr{};
        hdr.op = 1;
        hdr.hdrLen = c.hdrLen;
        hdr.dataLen = c.dataLen;
        Bytes bytes(sizeof(hdr));
        std::memcpy(bytes.data(), &hdr, sizeof(hdr));
        ASSERT_TRUE(bad.Write(bytes));
        EXPECT_FALSE(bad.ReadDataMsg().has_value());
        EXPECT_TRUE(quorum_.WaitCount("BAD LENGTH", ++closed)) << quorum_.Output();
    }
    // The others are still served.
    TlsClient good;
    ASSERT_TRUE(good.Connect(qport_, ClientCert::Trusted));
    EXPECT_TRUE(good.Exchange(DataMsg(3, 1, 9, EsnArea())).has_value()) << quorum_.Output();
}

} // namespace
