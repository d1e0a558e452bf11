// The certificate handling: the pieces alone (event table, certificate type, DER loading, peer
// check), and the whole sub-module running in-process with the bridge towards a kernel the test
// plays, the message library under a runtime folder of the test and the management service
// played as PID 270 of this process, handing out certificate files the test makes.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_test_util.h"
#include "arb_user_certificate.h"
#include "arb_user_conf_root.h"
#include "arb_user_omm_adapter.h"
#include "fake_kernel.h"
#include "fake_mgmt_service.h"
#include "msg_agent.h"
#include "omm_agent.h"
#include "pki/arb_test_pki.h"
#include "tls_link.h"
#include "tls_link_testing.h"
#include "omm_agent_testing.h"

namespace {

using agenttest::AgentTest;
using agenttest::Bytes;
using agenttest::FakeKernel;
using Service = agenttest::FakeMgmtService;
using agenttest::HeaderOf;
using tasktest::kDeadline;
using namespace std::chrono_literals;

constexpr const char *kPassword = "cert-Pw-5512";
constexpr u32 kSentinelOp = 99;

// ---------------------------------------------------------------------------------------------
// Throwaway PKI: two CAs (an ordinary one and one named like the maker's product CA), a leaf of
// each with an encrypted key, a leaf far larger than 4096 bytes, and a few broken files.

// Numbered in the order made, across both CAs. issuer null: self-signed by key.
arbpki::CertPtr MakeCert(const char *cn, EVP_PKEY *key, X509 *issuer, EVP_PKEY *issuerKey, bool ca, size_t padding)
{
    static long serial = 1;
    arbpki::CertProfile profile;
    profile.cn = cn;
    profile.serial = serial++;
    profile.ca = ca;
    profile.notAfter = arbpki::kDay;
    profile.leafConstraintsCritical = false;
    profile.keyUsage = "";
    if (padding != 0) {
        profile.extra.push_back({NID_netscape_comment, std::string(padding, 'p')});
    }
    arbpki::CertPtr cert = arbpki::Issue(profile, key, issuer, issuerKey);
    EXPECT_NE(cert, nullptr) << cn;
    return cert;
}

void WriteText(const std::string &path, const std::string &text)
{
    std::FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    (void)std::fwrite(text.data(), 1, text.size(), f);
    (void)std::fclose(f);
}

std::string ConfDir()
{
    return std::string(arbQsdRoot()) + "/conf/";
}

// Written once per process into the configuration folder (the kit reads its root once).
void WritePkiOnce()
{
    static bool written = false;
    if (written) {
        return;
    }
    written = true;
    const std::string conf = ConfDir();
    (void)::mkdir(conf.c_str(), 0700);
    struct Ca {
        const char *prefix;
        const char *cn;
    } const cas[] = {{"plain", "Arb Test CA"}, {"product", "Quillon IT Product CA"}};
    for (const Ca &ca : cas) {
        const arbpki::KeyPtr caKey = arbpki::EcKey();
        const arbpki::KeyPtr leafKey = arbpki::EcKey();
        ASSERT_TRUE(caKey != nullptr && leafKey != nullptr);
        const arbpki::CertPtr caCert = MakeCert(ca.cn, caKey.get(), nullptr, nullptr, true, 0);
        const arbpki::CertPtr leaf = MakeCert("arb-agent", leafKey.get(), caCert.get(), caKey.get(), false, 0);
        const std::string p = conf + ca.prefix;
        EXPECT_TRUE(arbpki::WriteCertPem(p + "_ca.pem", caCert.get()));
        EXPECT_TRUE(arbpki::WriteCertPem(p + "_cert.pem", leaf.get()));
        EXPECT_TRUE(arbpki::WriteCertDer(p + "_cert.der", leaf.get()));
        EXPECT_TRUE(arbpki::WriteKeyPem(p + "_key.pem", leafKey.get(), kPassword));
        const arbpki::CertPtr big = MakeCert("arb-agent-big", leafKey.get(), caCert.get(), caKey.get(), false, 6000);
        EXPECT_TRUE(arbpki::WriteCertPem(p + "_big.pem", big.get()));
        EXPECT_TRUE(arbpki::WriteCertDer(p + "_big.der", big.get()));
    }
    WriteText(conf + "garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
    WriteText(conf + "empty.der", "");
}

// The kit's configuration root, fixed before any test runs unless the environment chose one.
arbtest::TempDir &QsdDir()
{
    static arbtest::TempDir dir;
    return dir;
}

class QsdEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (std::getenv("ARB_QSD_ROOT") == nullptr) {
            ASSERT_EQ(setenv("ARB_QSD_ROOT", QsdDir().path().c_str(), 1), 0);
        }
    }
};
[[maybe_unused]] ::testing::Environment *const s_qsdEnvironment =
    ::testing::AddGlobalTestEnvironment(new QsdEnvironment);

std::map<u32, std::string> Material(const char *prefix)
{
    const std::string p = prefix;
    return {{ARB_OMM_ITEM_KEY_PASSWD, kPassword},
            {ARB_OMM_ITEM_KEY_FILE, p + "_key.pem"},
            {ARB_OMM_ITEM_CERT_FILE, p + "_cert.pem"},
            {ARB_OMM_ITEM_CA_FILE, p + "_ca.pem"}};
}

bool SlotValid()
{
    TcpTlsCtxSlotView view{};
    tcpTlsCtxSlotGet(0, &view);
    return view.valid != 0;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos && n < 1000; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// The pieces alone: pool 3 only.

class ArbCertTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(createRepMemPartition("ARB_USER_CERT", ARB_MEM_ID_CERT, ARB_MEM_CERT_POOL_SIZE), 0);
        WritePkiOnce();
    }

    void TearDown() override
    {
        arbCertState().Reset();
        AgentTest::TearDown();
    }
};

TEST_F(ArbCertTest, EventNumbersMapToWork)
{
    struct Case {
        u32 event;
        i32 op;
    } const cases[] = {{0, 1}, {1, 2}, {2, 2}, {3, -1}, {0xFFFFFFFFu, -1}};
    for (const Case &c : cases) {
        EXPECT_EQ(convertCertEvent(c.event), c.op) << c.event;
    }
}

TEST_F(ArbCertTest, CertificateTypeFollowsTheIssuer)
{
    const std::string conf = ConfDir();
    struct Case {
        const char *file;
        u32 typeBefore;
        u32 typeAfter;
        const char *record;
    } const cases[] = {
        {"product_cert.pem", 0, 3, "[INFO][Cert CN: /CN=Quillon IT Product CA.]"},
        {"plain_cert.pem", 3, 0, "[INFO][Cert CN: /CN=Arb Test CA.]"},
        {"product_big.pem", 0, 3, "[INFO][Cert CN: /CN=Quillon IT Product CA.]"},
        {"garbage.pem", 3, 3, "[ERROR][Change cert format PEM to DER failed. infile:"},
        {"product_cert.der", 3, 3, "[ERROR][Change cert format PEM to DER failed. infile:"},
        {"missing.pem", 3, 3, "[ERROR][Failed to load certificate("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        TcpTlsCertInfo info{};
        // Start from the type the case needs, set the way the agent sets it.
        (void)std::snprintf(info.certFile, sizeof(info.certFile), "%s%s", conf.c_str(),
                            c.typeBefore == 3 ? "product_cert.pem" : "plain_cert.pem");
        getCertificatType(&info);
        ASSERT_EQ(g_arbCertType.load(), c.typeBefore);
        (void)log_.Take();
        (void)std::snprintf(info.certFile, sizeof(info.certFile), "%s%s", conf.c_str(), c.file);
        getCertificatType(&info);
        EXPECT_EQ(g_arbCertType.load(), c.typeAfter);
        EXPECT_EQ(tcpTlsGetCertType(), c.typeAfter);
        EXPECT_NE(log_.Take().find(c.record), std::string::npos);
    }
}

TEST_F(ArbCertTest, DerCertificatesLoadUpTo64KiB)
{
    const std::string conf = ConfDir();
    struct Case {
        const char *file;
        bool loads;
        const char *record;
    } const cases[] = {
        {"plain_cert.der", true, nullptr},
        {"product_big.der", true, nullptr},
        {"plain_cert.pem", false, "Failed to read temp certfile("},
        {"empty.der", false, "Failed to read certfile("},
        {"missing.der", false, "Failed to open certfile("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        (void)log_.Take();
        const std::string path = conf + c.file;
        struct stat st{};
        if (std::strcmp(c.file, "product_big.der") == 0) {
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_GT(st.st_size, 4096);
        }
        X509 *cert = tcpTlsLoadCertificate(path.c_str());
        EXPECT_EQ(cert != nullptr, c.loads);
        X509_free(cert);
        if (c.record != nullptr) {
            EXPECT_NE(log_.Take().find(std::string("[ERROR][") + c.record + path + ").]"), std::string::npos);
        }
    }
}

TEST_F(ArbCertTest, PeerCheckAddsNoCheckOfItsOwn)
{
    peerCheckInfo info{};
    struct Case {
        u32 opcode;
        peerCheckInfo *info;
        const char *record;
    } const cases[] = {
        {TCP_LINK_PEER_CHECK_CN, &info, nullptr},
        {TCP_LINK_PEER_CHECK_STORE, &info, nullptr},
        {7, &info, "[ERROR][Check opcode is invalid, (7).]"},
        {TCP_LINK_PEER_CHECK_CN, nullptr, "[INFO][ckItemInfo is NULL.]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opcode);
        (void)log_.Take();
        EXPECT_EQ(arbCliCrlCheck(c.opcode, c.info), 0);
        const std::string text = log_.Take();
        if (c.record != nullptr) {
            EXPECT_NE(text.find(c.record), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("[ERROR]"), std::string::npos) << text;
        }
    }
}

TEST_F(ArbCertTest, BrokenCallsAreRefusedWithTheirRecords)
{
    arbCertTaskHandler(nullptr);
    EXPECT_TRUE(Logged("ERROR", "(ASSERTION FAILURE) ((void *)0) != listNode is False, return(ARB_RET_VOID)!"));
    reportCertEventToKernel(5);
    EXPECT_TRUE(Logged("ERROR", "Invalid cert event: 5."));
}

// ---------------------------------------------------------------------------------------------
// The whole sub-module.

class ArbCertThreadedTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        WritePkiOnce();
        ASSERT_EQ(commModuleInit(), 0);
        ASSERT_EQ(MSG_SetRuntimeDir(dir_.path().c_str()), MSG_OK);
        MSG_SetSyncWaitLimit(1000);
        _arbCertSetRetryDelaysForTest(20, 20);
        Service::Get().Set(Material("plain"), std::nullopt);
    }

    void TearDown() override
    {
        StopCertThread();
        EXPECT_EQ(MSG_ClientExit(), MSG_OK);
        MSG_SetSyncWaitLimit(0);
        OMM_AgentResetForTest();
        arbCertState().Reset();
        arbOmmState().Reset();
        AgentTest::TearDown();
        tcpTlsCtxPoolResetForTest();
    }

    // Bridge, certificate sub-module (its initial update starts at once), the kernel's first
    // operation 13 (registration) and the service.
    void Start()
    {
        StartModules();
        SendNids();
        ASSERT_TRUE(arbtest::WaitFor([] { return arbGetRegisterStatus(); }, kDeadline));
        ASSERT_EQ(MSG_RegisterPID(ARB_OMM_SERVICE_PID, Service::Handler), MSG_OK);
    }

    // Bridge and certificate sub-module, the bridge link taken by the kernel.
    void StartModules()
    {
        PointBridgeAt(kernel_.Port());
        ASSERT_EQ(bridgeModuleInit(), 0);
        ASSERT_EQ(certModuleInit(), 0);
        tasktest::ReleaseBodies();
        ASSERT_TRUE(kernel_.Accept());
        ASSERT_TRUE(arbtest::WaitFor([] { return arbGetBridgeLinkId() != ARB_INVALID_LINK_ID; }, kDeadline));
    }

    // The kernel's operation 13, unasked.
    void SendNids(u32 localNid = 1, u32 nodesBmp = 0x2)
    {
        ArbBridgeMsgHdr hdr{};
        hdr.opCode = ARB_OP_NIDS;
        hdr.magic = ARB_BRIDGE_MSG_MAGIC;
        hdr.linkId = ARB_INVALID_LINK_ID;
        hdr.localNid = localNid;
        hdr.nodesBmp = nodesBmp;
        Bytes nids(sizeof(hdr));
        std::memcpy(nids.data(), &hdr, sizeof(hdr));
        ASSERT_TRUE(kernel_.Send(nids));
    }

    // Waits until the certificate thread has dealt with everything queued so far: a record it
    // does not know goes behind them. Returns what was logged meanwhile.
    std::string WaitCertIdle()
    {
        auto *sentinel = static_cast<ArbUserContext *>(allocRepMem(ARB_MEM_ID_CERT, sizeof(ArbUserContext)));
        EXPECT_NE(sentinel, nullptr);
        if (sentinel == nullptr) {
            return {};
        }
        *sentinel = ArbUserContext{};
        sentinel->opCode = kSentinelOp;
        scheduleTask(sentinel, &g_arbCertTaskThread);
        std::string text;
        const std::string mark = "Invalid arb cert task opcode: " + std::to_string(kSentinelOp) + ".";
        EXPECT_TRUE(arbtest::WaitFor(
            [&] {
                text += log_.Take();
                return text.find(mark) != std::string::npos;
            },
            kDeadline));
        return text;
    }

    // The certificate reports (7 and 8) the kernel heard since the last call. A node-id request
    // of the test's own goes behind them on the bridge thread and marks the end.
    std::vector<u32> TakeKernelReports()
    {
        arbGetNidsFromKernel(ARB_OP_NIDS_REQUEST);
        std::vector<u32> ops;
        for (int i = 0; i < 64; ++i) {
            const std::optional<Bytes> msg = kernel_.Receive();
            if (!msg) {
                ADD_FAILURE() << "the kernel heard no end mark";
                break;
            }
            const u32 op = HeaderOf(*msg).opCode;
            if (op == ARB_OP_NIDS_REQUEST) {
                break;
            }
            if (op == ARB_OP_CERT_LOADED || op == ARB_OP_CERT_INVALID) {
                ops.push_back(op);
            }
        }
        return ops;
    }

    arbtest::TempDir dir_;
    FakeKernel kernel_;
};

// At start the service fails the fetch: the agent keeps trying, its WARN record rate-limited,
// well past the four attempts a later update gets; once the service answers, the material goes
// to the kit, the kernel hears operation 7 and the service is asked to delete the certificate.
TEST_F(ArbCertThreadedTest, InitialUpdateRetriesUntilTheServiceAnswers)
{
    Service &service = Service::Get();
    service.Set(Material("plain"), 5u);
    Start();
    ASSERT_TRUE(arbtest::WaitFor([&] { return service.Fetches() >= 6; }, kDeadline));
    service.Set(Material("plain"), std::nullopt);
    (void)WaitCertIdle();
    const std::string all = log_.All();
    EXPECT_EQ(Count(all, "[WARN][Get arb user certificate failed, try again. result: "), 2u) << all;
    EXPECT_NE(all.find("[INFO][Get arb user certificate succeed.]"), std::string::npos);
    EXPECT_NE(all.find("[INFO][Cert CN: /CN=Arb Test CA.]"), std::string::npos);
    EXPECT_EQ(TakeKernelReports(), std::vector<u32>{ARB_OP_CERT_LOADED});
    EXPECT_EQ(service.Fetches(), 1u);
    EXPECT_EQ(service.Deletes(), 1u);
    EXPECT_TRUE(SlotValid());
    EXPECT_EQ(g_arbCertType.load(), 0u);
    EXPECT_EQ(all.find(kPassword), std::string::npos);
}

// A fresh agent: its initial update runs before the kernel's first operation 13 and fails for
// want of a registration, though the service is up. The registration ends the retry's pause, so
// the kernel hears operation 7 long before the pause would have ended. The service answers on
// node 0 (the library's node before any registration), so the kernel names node 0.
TEST_F(ArbCertThreadedTest, RegistrationEndsTheInitialUpdatesPause)
{
    Service &service = Service::Get();
    _arbCertSetRetryDelaysForTest(600000, 20);
    StartModules();
    ASSERT_TRUE(arbtest::WaitFor([&] { return log_.Contains("[WARN][Get arb user certificate failed, try again."); },
                                 kDeadline));
    // The service is up before the agent registers; its receive thread is an agent task with the
    // agent's memory, as it would be after a registration.
    ASSERT_EQ(OMM_AgentRegSysInfo(OMM_SYS_ALLOC, ommMallocIntf) + OMM_AgentRegSysInfo(OMM_SYS_FREE, ommFreeIntf) +
                  OMM_AgentRegSysInfo(OMM_SYS_CREATE_THREAD, ommCreateThreadIntf),
              0);
    ASSERT_EQ(MSG_ClientInit("ARB_TEST_SERVICE"), MSG_OK);
    ASSERT_EQ(MSG_RegisterPID(ARB_OMM_SERVICE_PID, Service::Handler), MSG_OK);
    EXPECT_EQ(service.Fetches(), 0u);
    SendNids(0, 0x1);
    EXPECT_TRUE(kernel_.ReceiveOp(ARB_OP_CERT_LOADED, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline))
                    .has_value())
        << log_.All();
    (void)WaitCertIdle();
    EXPECT_EQ(service.Fetches(), 1u);
    EXPECT_EQ(service.Deletes(), 1u);
    EXPECT_TRUE(SlotValid());
}

// After one load, each event ends as it should: the retry policy of later updates, the two
// results that mean "invalid", the invalid events and a refused event number.
TEST_F(ArbCertThreadedTest, AfterALoadEveryEventEndsAsItShould)
{
    Service &service = Service::Get();
    Start();
    (void)WaitCertIdle();
    ASSERT_EQ(TakeKernelReports(), std::vector<u32>{ARB_OP_CERT_LOADED});
    struct Case {
        const char *name;
        u32 event;
        const char *material;
        std::optional<u32> result;
        u32 fetches;
        std::vector<u32> reports;
        bool slotValid;
        u32 type;
        const char *record;
    } const cases[] = {
        {"result 5: four attempts", 0, "plain", 5u, 4, {}, true, 0,
         "[INFO][Arb agent handle certificate update event.]"},
        {"result 0x80008701: invalid at once", 0, "plain", ARB_CERT_RESULT_INVALID_2, 1, {ARB_OP_CERT_INVALID}, false, 0,
         "[INFO][Get arb user certificate failed, not try again. result: 2147518209, count: 0.]"},
        {"result 0x3000003: invalid at once", 0, "plain", ARB_CERT_RESULT_INVALID, 1, {ARB_OP_CERT_INVALID}, false, 0,
         "[INFO][Arb user certificate is invalid.]"},
        {"product CA material", 0, "product", std::nullopt, 1, {ARB_OP_CERT_LOADED}, true, 3,
         "[INFO][Cert CN: /CN=Quillon IT Product CA.]"},
        {"event 1", 1, "plain", std::nullopt, 0, {ARB_OP_CERT_INVALID}, false, 0,
         "[INFO][Arb agent handle certificate invalid event.]"},
        {"event 2", 2, "plain", std::nullopt, 0, {ARB_OP_CERT_INVALID}, false, 0,
         "[INFO][Arb agent handle certificate invalid event.]"},
        {"event 3", 3, "plain", std::nullopt, 0, {}, true, 0, "[ERROR][Invalid certificate event: 3.]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh load of the ordinary material first.
        service.Set(Material("plain"), std::nullopt);
        receiveCertificateEvent(0);
        (void)WaitCertIdle();
        ASSERT_EQ(TakeKernelReports(), std::vector<u32>{ARB_OP_CERT_LOADED});
        ASSERT_TRUE(SlotValid());
        ASSERT_EQ(g_arbCertType.load(), 0u);
        _arbCertSetRetryDelaysForTest(20, 20);

        service.Set(Material(c.material), c.result);
        receiveCertificateEvent(c.event);
        const std::string text = WaitCertIdle();
        EXPECT_EQ(service.Fetches(), c.fetches);
        EXPECT_EQ(TakeKernelReports(), c.reports);
        EXPECT_EQ(SlotValid(), c.slotValid);
        EXPECT_EQ(g_arbCertType.load(), c.type);
        EXPECT_NE(text.find(c.record), std::string::npos) << text;
    }
    EXPECT_EQ(log_.All().find(kPassword), std::string::npos);
}

// A context of the loaded material that a TLS link of the test still holds; the kit's pause
// between its polls for the links to let go gives it back once the service has been asked a
// second time, that is during the update's second attempt.
std::atomic<SSL_CTX *> s_heldCtx{nullptr};
std::atomic<bool> s_letGoOnSecondFetch{false};

void PollPause()
{
    if (s_letGoOnSecondFetch.load() && Service::Get().Fetches() >= 2) {
        tcpTlsCtxLetGoForTest(s_heldCtx.exchange(nullptr));
    }
}

// Material the kit cannot install is not reported as loaded, the service keeps its copy (it is
// asked to delete it only once the kit holds the material), the update is retried like a failed
// fetch, and the kernel hears operation 8 once when the kit was left with no material at all.
TEST_F(ArbCertThreadedTest, MaterialTheKitCannotInstallIsRetriedAndNotDeleted)
{
    Service &service = Service::Get();
    Start();
    (void)WaitCertIdle();
    ASSERT_EQ(TakeKernelReports(), std::vector<u32>{ARB_OP_CERT_LOADED});
    tcpTlsCtxPoolSetPauseForTest(PollPause);
    std::map<u32, std::string> garbage = Material("plain");
    garbage[ARB_OMM_ITEM_CERT_FILE] = "garbage.pem";
    enum class Hold { None, Throughout, UntilSecondAttempt };
    struct Case {
        const char *name;
        std::map<u32, std::string> material;
        Hold hold;
        u32 fetches;
        std::vector<u32> reports;
        u32 deletes;
        bool slotValid;
    } const cases[] = {
        // The old contexts are withdrawn but never let go of: nothing is installed, four times.
        {"a link holds the old material", Material("plain"), Hold::Throughout, 4, {ARB_OP_CERT_INVALID}, 0, false},
        // The first attempt fails that way, the second installs.
        {"held through the first attempt", Material("plain"), Hold::UntilSecondAttempt, 2,
         {ARB_OP_CERT_INVALID, ARB_OP_CERT_LOADED}, 1, true},
        // New contexts cannot be built: the previous material stays and serves.
        {"unreadable certificate", garbage, Hold::None, 4, {}, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service.Set(Material("plain"), std::nullopt);
        receiveCertificateEvent(0);
        (void)WaitCertIdle();
        ASSERT_EQ(TakeKernelReports(), std::vector<u32>{ARB_OP_CERT_LOADED});
        ASSERT_TRUE(SlotValid());
        if (c.hold != Hold::None) {
            SSL_CTX *held = tcpTlsCtxHoldForTest();
            ASSERT_NE(held, nullptr);
            s_heldCtx.store(held);
            s_letGoOnSecondFetch.store(c.hold == Hold::UntilSecondAttempt);
        }

        service.Set(c.material, std::nullopt);
        receiveCertificateEvent(0);
        const std::string text = WaitCertIdle();
        s_letGoOnSecondFetch.store(false);
        EXPECT_EQ(service.Fetches(), c.fetches);
        EXPECT_EQ(service.Deletes(), c.deletes);
        EXPECT_EQ(TakeKernelReports(), c.reports);
        EXPECT_EQ(SlotValid(), c.slotValid);
        EXPECT_EQ(Count(text, "[ERROR][Arb user certificate load failed. result: 2.]"), c.fetches - c.deletes) << text;
        tcpTlsCtxLetGoForTest(s_heldCtx.exchange(nullptr));
    }
    tcpTlsCtxPoolSetPauseForTest(nullptr);
    EXPECT_EQ(log_.All().find(kPassword), std::string::npos);
}

} // namespace
