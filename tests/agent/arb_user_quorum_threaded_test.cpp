// Quorum links end to end in-process: the agent's bridge and quorum code over the real link kit,
// the kernel played by the test, TLS material handed to the kit directly, and the quorum-server
// simulator as a separate process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "agent_test_util.h"
#include "fake_kernel.h"
#include "harness/sim_process.h"
#include "mem/df_memory.h"
#include "pki/arb_test_pki.h"
#include "tls_link.h"
#include "tls_link_testing.h"

namespace {

using agenttest::AgentTest;
using agenttest::Addr;
using agenttest::BridgeMsg;
using agenttest::Bytes;
using agenttest::FakeKernel;
using agenttest::HeaderOf;
using tasktest::kDeadline;

const std::string kQuorumSim = std::string(ARB_TOOLS_DIR) + "/arb_quorum_sim";

// A throwaway PKI made once per process: one CA, a server and a client certificate. The kit's
// TLS 1.2 ciphers are ECDHE-RSA only, so the keys are RSA.
struct Pki {
    arbtest::TempDir dir;
    bool ok = false;
    std::string File(const char *name) const { return dir.file(name); }
};

bool MakePki(const Pki &pki)
{
    arbpki::CertProfile caProfile;
    caProfile.cn = "TestCA";
    caProfile.ca = true;
    caProfile.notAfter = 2 * arbpki::kDay;
    const arbpki::KeyPtr caKey = arbpki::RsaKey("quorum-ca");
    const arbpki::CertPtr ca = caKey != nullptr ? arbpki::Issue(caProfile, caKey.get()) : nullptr;
    if (ca == nullptr || !arbpki::WriteCertPem(pki.File("ca.crt"), ca.get())) {
        return false;
    }
    long serial = 1;
    for (const char *who : {"server", "client"}) {
        arbpki::CertProfile profile;
        profile.cn = who;
        profile.serial = ++serial;
        profile.notAfter = 2 * arbpki::kDay;
        const arbpki::KeyPtr key = arbpki::RsaKey((std::string("quorum-") + who).c_str());
        const arbpki::CertPtr cert = key != nullptr ? arbpki::Issue(profile, key.get(), ca.get(), caKey.get()) : nullptr;
        if (cert == nullptr || !arbpki::WriteCertPem(pki.File((std::string(who) + ".crt").c_str()), cert.get()) ||
            !arbpki::WriteKeyPem(pki.File((std::string(who) + ".key").c_str()), key.get())) {
            return false;
        }
    }
    return true;
}

const Pki &GetPki()
{
    static Pki pki;
    static bool made = false;
    if (!made) {
        made = true;
        pki.ok = MakePki(pki);
    }
    return pki;
}

void Copy(char (&out)[TCP_TLS_TEXT_LEN], const std::string &text)
{
    std::snprintf(out, sizeof(out), "%s", text.c_str());
}

class ArbQuorumThreadedTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_TRUE(GetPki().ok);
        ASSERT_EQ(commModuleInit(), 0);
        usedAtStart_ = SharedUsed();
        PointBridgeAt(kernel_.Port());
        ASSERT_EQ(bridgeModuleInit(), 0);
        tasktest::ReleaseBodies();
        ASSERT_TRUE(kernel_.Accept());
        ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() != ARB_INVALID_LINK_ID; }, kDeadline));
        const Pki &p = GetPki();
        TcpTlsCertInfo info{};
        Copy(info.caFile, p.File("ca.crt"));
        Copy(info.certFile, p.File("client.crt"));
        Copy(info.keyFile, p.File("client.key"));
        Copy(info.cipherList, "DEFAULT");
        Copy(info.crlFile, p.File("no-such.crl"));
        ASSERT_EQ(tlsCertEventHandle(EVENT_TLS_CERT_REPLACE, &info), 0);
        ASSERT_TRUE(quorum_.Start(kQuorumSim, {"--cert", p.File("server.crt"), "--key", p.File("server.key"),
                                               "--ca", p.File("ca.crt"), "--port", "0"}));
        quorumPort_ = quorum_.Port();
        ASSERT_NE(quorumPort_, 0) << quorum_.Output();
    }

    void TearDown() override
    {
        if (bridgeStarted_) {
            StopBridge();
        }
        tcpTlsCtxPoolResetForTest();
        AgentTest::TearDown();
    }

    static u32 SharedUsed() { return MEM_GetPtUsedSize(g_repMemPartition[ARB_MEM_ID_SHARED].memNo); }

    // Asks for a quorum link and returns the kernel's op 3 for it.
    std::optional<Bytes> Open()
    {
        if (!kernel_.Send(BridgeMsg(ARB_OP_LINK_CONNECT, 0, {}, Addr("127.0.0.1", 0), Addr("127.0.0.1", quorumPort_)))) {
            return std::nullopt;
        }
        return kernel_.ReceiveOp(ARB_OP_LINK_UP);
    }

    FakeKernel kernel_;
    u32 usedAtStart_ = 0;
    arbtest::SimProcess quorum_;
    u16 quorumPort_ = 0;
};

TEST_F(ArbQuorumThreadedTest, MessagesTravelBothWaysUnchangedAndInvalidRepliesAreDropped)
{
    const std::optional<Bytes> up = Open();
    ASSERT_TRUE(up.has_value()) << quorum_.Output();
    const ArbBridgeMsgHdr upHdr = HeaderOf(*up);
    EXPECT_NE(upHdr.linkId, ARB_INVALID_LINK_ID);
    EXPECT_EQ(upHdr.linkInfo.remote.port, quorumPort_);
    EXPECT_STREQ(upHdr.linkInfo.remote.addr, "127.0.0.1");
    EXPECT_EQ(upHdr.linkInfo.role, TCP_LINK_ROLE_CLIENT);

    // Out as op 1, back as op 2 carrying the server's reply after a bridge header.
    const Bytes request = agenttest::ValidDataMsg(4242);
    ASSERT_TRUE(kernel_.Send(BridgeMsg(ARB_OP_DATA_TO_QUORUM, upHdr.linkId, request)));
    const std::optional<Bytes> reply = kernel_.ReceiveOp(ARB_OP_DATA_FROM_QUORUM);
    ASSERT_TRUE(reply.has_value()) << quorum_.Output();
    EXPECT_TRUE(quorum_.WaitOutput(" MSG ver=1 ")) << quorum_.Output();
    const ArbBridgeMsgHdr replyHdr = HeaderOf(*reply);
    EXPECT_EQ(replyHdr.linkId, upHdr.linkId);
    ASSERT_EQ(reply->size(), ARB_BRIDGE_HDR_LEN + replyHdr.dataLen);
    ArbDataMsgHdr data{};
    std::memcpy(&data, reply->data() + ARB_BRIDGE_HDR_LEN, sizeof(data));
    EXPECT_EQ(data.msgSn, 4242u);
    EXPECT_EQ(replyHdr.dataLen, data.hdrLen + data.dataLen);

    // An invalid reply is dropped; the link stays up and carries the next one.
    quorum_.Command("invalid on");
    ASSERT_TRUE(quorum_.WaitOutput("OK invalid on")) << quorum_.Output();
    ASSERT_TRUE(kernel_.Send(BridgeMsg(ARB_OP_DATA_TO_QUORUM, upHdr.linkId, agenttest::ValidDataMsg(5))));
    EXPECT_TRUE(arbtest::WaitFor([&] { return Logged("ERROR", "Invalid msg: opCode 1 version: 1"); }, kDeadline));
    quorum_.Command("invalid off");
    ASSERT_TRUE(quorum_.WaitOutput("OK invalid off")) << quorum_.Output();
    ASSERT_TRUE(kernel_.Send(BridgeMsg(ARB_OP_DATA_TO_QUORUM, upHdr.linkId, agenttest::ValidDataMsg(6))));
    const std::optional<Bytes> again = kernel_.ReceiveOp(ARB_OP_DATA_FROM_QUORUM);
    ASSERT_TRUE(again.has_value()) << quorum_.Output();
    std::memcpy(&data, again->data() + ARB_BRIDGE_HDR_LEN, sizeof(data));
    EXPECT_EQ(data.msgSn, 6u);

    // The server closing its end gives op 4 for the link.
    quorum_.Command("close-all");
    const std::optional<Bytes> down = kernel_.ReceiveOp(ARB_OP_LINK_DOWN);
    ASSERT_TRUE(down.has_value());
    EXPECT_EQ(HeaderOf(*down).linkId, upHdr.linkId);
}

// Replies reach the kernel from the receiving thread when nothing is queued for it; the kernel
// closing the link while its replies are under way still hears them in order, each before the
// link's down report, and every buffer goes back to the pool.
TEST_F(ArbQuorumThreadedTest, RepliesRacingTheLinksCloseKeepTheirOrderAndComeBeforeItsDownReport)
{
    constexpr u32 kRequests = 60;
    for (u32 round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::optional<Bytes> up = Open();
        ASSERT_TRUE(up.has_value()) << quorum_.Output();
        const u32 linkId = HeaderOf(*up).linkId;
        for (u32 sn = 1; sn <= kRequests; ++sn) {
            ASSERT_TRUE(kernel_.Send(BridgeMsg(ARB_OP_DATA_TO_QUORUM, linkId, agenttest::ValidDataMsg(sn))));
        }
        // Closed after a third of the replies (a different point each round): the rest race it.
        for (u32 sn = 1; sn <= kRequests / 3 * (round + 1) / 3; ++sn) {
            const std::optional<Bytes> reply = kernel_.ReceiveOp(ARB_OP_DATA_FROM_QUORUM);
            ASSERT_TRUE(reply.has_value()) << quorum_.Output();
            ArbDataMsgHdr data{};
            std::memcpy(&data, reply->data() + ARB_BRIDGE_HDR_LEN, sizeof(data));
            ASSERT_EQ(data.msgSn, sn);
        }
        const u32 seenBefore = kRequests / 3 * (round + 1) / 3;
        ASSERT_TRUE(kernel_.Send(BridgeMsg(ARB_OP_LINK_DISCONNECT, linkId)));
        // The kernel's own echo, behind the down report in the bridge thread's queue, closes the
        // sequence.
        u32 next = seenBefore + 1;
        bool down = false;
        bool echoed = false;
        const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 0x7E57);
        for (u32 i = 0; i < kRequests + 4 && !echoed; ++i) {
            const std::optional<Bytes> msg = kernel_.Receive();
            ASSERT_TRUE(msg.has_value()) << quorum_.Output();
            const ArbBridgeMsgHdr hdr = HeaderOf(*msg);
            if (hdr.opCode == ARB_OP_DATA_FROM_QUORUM) {
                ASSERT_FALSE(down) << "a reply after the link's down report";
                ASSERT_EQ(hdr.linkId, linkId);
                ArbDataMsgHdr data{};
                std::memcpy(&data, msg->data() + ARB_BRIDGE_HDR_LEN, sizeof(data));
                ASSERT_EQ(data.msgSn, next);
                ++next;
            } else if (hdr.opCode == ARB_OP_LINK_DOWN) {
                ASSERT_EQ(hdr.linkId, linkId);
                down = true;
                ASSERT_TRUE(kernel_.Send(echo));
            } else if (*msg == echo) {
                echoed = true;
            }
        }
        EXPECT_TRUE(down);
        EXPECT_TRUE(echoed);
    }
    StopBridge();
    MEM_FlushThreadCache();
    EXPECT_EQ(SharedUsed(), usedAtStart_);
}

TEST_F(ArbQuorumThreadedTest, BridgeLossClosesTheQuorumLinks)
{
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Open().has_value()) << quorum_.Output();
    }
    ASSERT_TRUE(quorum_.WaitCount("TLS UP", 2)) << quorum_.Output();
    kernel_.Drop();
    EXPECT_TRUE(quorum_.WaitCount("CLOSED", 2)) << quorum_.Output();
}

TEST_F(ArbQuorumThreadedTest, HugeKernelMessageIsRefusedAndTheLinkComesBack)
{
    // More than pool 0 can ever hold: refused at the header, the link closes and is re-dialled.
    Bytes huge = BridgeMsg(ARB_OP_DATA_TO_QUORUM, 1);
    const u32 len = 64u << 20;
    std::memcpy(huge.data() + 8, &len, sizeof(len));
    ASSERT_TRUE(kernel_.Send(huge));
    ASSERT_TRUE(kernel_.Send(Bytes(64, 0)));
    ASSERT_TRUE(kernel_.Accept());
    ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() != ARB_INVALID_LINK_ID; }, kDeadline));
    const Bytes echo = BridgeMsg(ARB_OP_LINK_UP, 3);
    ASSERT_TRUE(kernel_.Send(echo));
    const std::optional<Bytes> back = kernel_.Receive();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, echo);
}

TEST_F(ArbQuorumThreadedTest, FloodWhileTheBridgeIsDownIsDroppedWithoutLeakingPoolMemory)
{
    const std::optional<Bytes> up = Open();
    ASSERT_TRUE(up.has_value()) << quorum_.Output();
    const u32 linkId = HeaderOf(*up).linkId;
    // The kernel goes away; the agent's own reports and the server's messages have nowhere to go.
    _arbBridgeSetCheckPeriodForTest(3600 * 1000);
    kernel_.Drop();
    ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() == ARB_INVALID_LINK_ID; }, kDeadline));
    ASSERT_TRUE(quorum_.WaitOutput("CLOSED")) << quorum_.Output();
    // The quorum link's own down report is the first thing with nowhere to go.
    ASSERT_TRUE(arbtest::WaitFor(
        [&] { return Logged("ERROR", "Arb response message send failed. linkId: 4294967295, opCode: 4."); },
        kDeadline));
    const std::string dropped = "Arb response message send failed. linkId: 4294967295, opCode: 3.";
    const auto count = [&] {
        const std::string &all = log_.All();
        size_t n = 0;
        for (size_t at = all.find(dropped); at != std::string::npos; at = all.find(dropped, at + 1)) {
            ++n;
        }
        return n;
    };
    for (u32 round = 0; round < 2; ++round) {
        for (u32 i = 0; i < 200; ++i) {
            TcpLinkEvent ev{};
            ev.event = TCP_LINK_EVENT_UP;
            dataMsgLinkEvent(linkId, &ev);
        }
        ASSERT_TRUE(arbtest::WaitFor([&] { return count() == 200u * (round + 1); }, kDeadline)) << count();
    }
    // Once every thread of the agent and the kit has ended, and with it the slices each kept for
    // reuse, the pool holds again what it held before the bridge started.
    StopBridge();
    MEM_FlushThreadCache();
    EXPECT_EQ(SharedUsed(), usedAtStart_);
    EXPECT_TRUE(Logged("ERROR", "Arb bridge link id is invalid."));
}

} // namespace
