// The agent end to end, every peer its own process: the management-service simulator hands out
// certificate files and reports certificate events, the kernel-endpoint simulator drives the
// bridge link, and a quorum-server simulator terminates TLS quorum links. Where the host allows
// it each node lives in a network namespace of its own, so that its fixed bridge port
// (127.0.0.1:36060) is private to the test and three nodes can run side by side; the message
// runtime folder is shared, because its Unix sockets are files and reach across namespaces.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/sim_process.h"
#include "harness/test_util.h"
#include "pki/arb_test_pki.h"

using namespace std::chrono_literals;

namespace {

const std::string kKernelSim = std::string(ARB_TOOLS_DIR) + "/arb_kernel_sim";
const std::string kQuorumSim = std::string(ARB_TOOLS_DIR) + "/arb_quorum_sim";
const std::string kMgmtSim = std::string(ARB_TOOLS_DIR) + "/arb_mgmt_sim";
const std::string kAgent = ARB_AGENT_BIN;

// Before its first completed update the agent retries the fetch every 10 seconds, and its first
// attempt comes before it has registered: with the daemon's own periods the first op 7 takes a
// little over 10 seconds, more under a sanitizer.
constexpr auto kFirstLoad = 60s;
constexpr auto kStep = 30s;
// A failing fetch after the first success is tried at most 4 times, 3 seconds apart.
constexpr auto kGiveUp = 40s;

// The agent's long periods, shortened so that the tests run in seconds. A test that checks one of
// the daemon's own periods clears them (realPeriods_).
const std::vector<std::string> kShortPeriods = {"ARB_CERT_RETRY_FIRST_MS=300", "ARB_CERT_RETRY_LATER_MS=300",
                                                "ARB_BRIDGE_CHECK_PERIOD_MS=500"};

const std::string kFetchLine = "recv request opcode=259 record=20495";
const std::string kOp2 = "RECV DATA_FROM_QUORUM(2)";
const std::string kOp3 = "RECV LINK_UP(3)";
const std::string kOp4 = "RECV LINK_DOWN(4)";
const std::string kOp7 = "RECV CERT_LOADED(7)";
const std::string kOp8 = "RECV CERT_INVALID(8)";
const std::string kOp11 = "RECV LINK_TLS_FAIL(11)";
const std::string kOp12 = "RECV NIDS_REQUEST(12)";

// Runs a program to its end; true when it exited with 0. Its output goes to *out when given.
bool Run(const std::string &bin, const std::vector<std::string> &args, std::string *out = nullptr)
{
    arbtest::SimProcess p;
    if (!p.Start(bin, args)) {
        return false;
    }
    p.CloseStdin();
    const int status = p.WaitExit(60s);
    if (out != nullptr) {
        *out = p.Output();
    }
    return status == 0;
}

// Whether this process may make network namespaces with a working loopback.
bool CanIsolateNetwork()
{
    static const bool can = [] {
        const std::string unshare = arbtest::FindProgram("unshare");
        const std::string ip = arbtest::FindProgram("ip");
        return !unshare.empty() && !ip.empty() && Run(unshare, {"-n", ip, "link", "set", "lo", "up"});
    }();
    return can;
}

// Lines of text that contain needle, in order.
std::vector<std::string> LinesWith(const std::string &text, const std::string &needle)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(needle) != std::string::npos) {
            out.push_back(line);
        }
    }
    return out;
}

// The value after "key=" in a line, or empty.
std::string Field(const std::string &line, const std::string &key)
{
    const std::string tag = " " + key + "=";
    const size_t at = line.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + tag.size();
    return line.substr(from, line.find_first_of(" }", from) - from);
}

std::string HexU32(u32 v)
{
    char buf[9];
    (void)std::snprintf(buf, sizeof(buf), "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                        (v >> 24) & 0xFF);
    return buf;
}

// A throwaway PKI: one CA and leaf certificates issued by it, each "<name>.crt" with its key in
// "<name>.key". The agent's ciphers for TLS 1.2 are ECDHE-RSA only, so the keys are RSA.
class Pki {
public:
    bool Make(const std::vector<std::string> &leaves)
    {
        caKey_ = arbpki::RsaKey("cluster-ca");
        ca_ = MakeCa("Cluster Test CA", caKey_.get());
        if (ca_ == nullptr || !arbpki::WriteCertPem(File("ca.crt"), ca_.get())) {
            return false;
        }
        for (const std::string &who : leaves) {
            if (!Leaf(who, ca_.get(), caKey_.get())) {
                return false;
            }
        }
        return true;
    }

    // A second CA, with the subject that makes the agent name the server in its hello, and one
    // leaf it issued; "cas.crt" trusts both CAs.
    bool MakeProduct(const std::string &who)
    {
        const arbpki::KeyPtr key = arbpki::RsaKey("cluster-product-ca");
        const arbpki::CertPtr productCa = MakeCa("Quillon IT Product CA", key.get());
        return ca_ != nullptr && productCa != nullptr &&
               arbpki::WriteCertPem(File("product-ca.crt"), productCa.get()) && Leaf(who, productCa.get(), key.get()) &&
               arbpki::WriteCertPem(File("cas.crt"), {ca_.get(), productCa.get()});
    }
    std::string File(const std::string &name) const { return dir_.file(name); }

private:
    static arbpki::CertPtr MakeCa(const std::string &cn, EVP_PKEY *key)
    {
        arbpki::CertProfile profile;
        profile.cn = cn;
        profile.ca = true;
        profile.notAfter = 2 * arbpki::kDay;
        return key != nullptr ? arbpki::Issue(profile, key) : nullptr;
    }

    bool Leaf(const std::string &who, X509 *ca, EVP_PKEY *caKey)
    {
        arbpki::CertProfile profile;
        profile.cn = who;
        profile.serial = ++serial_;
        profile.notAfter = 2 * arbpki::kDay;
        const arbpki::KeyPtr key = arbpki::RsaKey(("cluster-" + who).c_str());
        const arbpki::CertPtr cert = key != nullptr ? arbpki::Issue(profile, key.get(), ca, caKey) : nullptr;
        return cert != nullptr && arbpki::WriteCertPem(File(who + ".crt"), cert.get()) &&
               arbpki::WriteKeyPem(File(who + ".key"), key.get());
    }

    arbtest::TempDir dir_;
    arbpki::KeyPtr caKey_;
    arbpki::CertPtr ca_;
    long serial_ = 1;
};

// One node: a kernel simulator on the node's bridge port and the agent, in a network namespace
// of their own when the host allows; programs started InNode share it.
class Node {
public:
    Node(unsigned nid, bool isolated) : nid_(nid), isolated_(isolated) {}

    bool StartKernel(const std::vector<std::string> &extra = {})
    {
        std::vector<std::string> args = {"-p", "36060"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!isolated_) {
            return kernel.Start(kKernelSim, args) && kernel.WaitOutput("READY");
        }
        // The process keeps its id through both execs, so its namespace can be joined later.
        std::vector<std::string> wrapped = {
            "-n", "sh", "-c", arbtest::FindProgram("ip") + " link set lo up && exec \"$0\" \"$@\"", kKernelSim};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return kernel.Start(arbtest::FindProgram("unshare"), wrapped) && kernel.WaitOutput("READY");
    }

    bool InNode(arbtest::SimProcess &p, const std::string &bin, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {})
    {
        if (!isolated_) {
            return p.Start(bin, args, env);
        }
        std::vector<std::string> wrapped = {"--net=/proc/" + std::to_string(kernel.Pid()) + "/ns/net", "--", bin};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return p.Start(arbtest::FindProgram("nsenter"), wrapped, env);
    }

    bool StartAgent(const std::vector<std::string> &env)
    {
        return InNode(agent, kAgent, {"--logsyslog", "0", "--logpath", logs_.path(), "--logfile", "agent.log"}, env);
    }

    std::string Records() const { return arbtest::ReadFile(logs_.file("agent.log")); }

    bool WaitRecord(const std::string &text, std::chrono::milliseconds deadline = kStep) const
    {
        return arbtest::WaitFor([&] { return Records().find(text) != std::string::npos; }, deadline);
    }

    bool WaitRecordCount(const std::string &text, size_t n, std::chrono::milliseconds deadline = kStep) const
    {
        return arbtest::WaitFor([&] { return arbtest::CountIn(Records(), text) >= n; }, deadline);
    }

    std::string Describe() const
    {
        return "--- node " + std::to_string(nid_) + " kernel:\n" + kernel.Output() + "--- node " +
               std::to_string(nid_) + " agent stdout:\n" + agent.Output() + "--- node " + std::to_string(nid_) +
               " agent records:\n" + Records();
    }

    unsigned nid() const { return nid_; }

    arbtest::SimProcess kernel;
    arbtest::SimProcess agent;

private:
    unsigned nid_;
    bool isolated_;
    arbtest::TempDir logs_;
};

class ClusterBlackbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki_.Make({"arb-agent-1", "arb-agent-2", "arb-quorum"})) << "cannot make the test PKI";
        ASSERT_EQ(mkdir(Qsd().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(Conf().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(MsgDir().c_str(), 0700), 0);
        InstallAgentMaterial("arb-agent-1");
        std::filesystem::copy_file(pki_.File("ca.crt"), Conf() + "/ca.crt");
    }

    std::string Qsd() const { return work_.file("qsd"); }
    std::string Conf() const { return Qsd() + "/conf"; }
    std::string MsgDir() const { return work_.file("msg"); }
    std::vector<std::string> Env() const { return {"ARB_QSD_ROOT=" + Qsd(), "ARB_MSG_RUNTIME_DIR=" + MsgDir()}; }
    std::vector<std::string> AgentEnv() const
    {
        std::vector<std::string> env = Env();
        if (!realPeriods_) {
            env.insert(env.end(), kShortPeriods.begin(), kShortPeriods.end());
        }
        return env;
    }

    // The files the management service names are always agent.crt and agent.key: an update
    // that follows this call hands the agent the other leaf.
    void InstallAgentMaterial(const std::string &who)
    {
        const auto overwrite = std::filesystem::copy_options::overwrite_existing;
        std::filesystem::copy_file(pki_.File(who + ".crt"), Conf() + "/agent.crt", overwrite);
        std::filesystem::copy_file(pki_.File(who + ".key"), Conf() + "/agent.key", overwrite);
        std::filesystem::permissions(Conf() + "/agent.key", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
    }

    bool StartMgmt(arbtest::SimProcess &mgmt, unsigned nid)
    {
        return mgmt.Start(kMgmtSim, {"-d", MsgDir(), "-n", std::to_string(nid), "-k", "agent.key", "-c", "agent.crt",
                                     "-a", "ca.crt"},
                          Env()) &&
               mgmt.WaitOutput("ready");
    }

    bool StartQuorum(Node &node, arbtest::SimProcess &quorum)
    {
        return node.InNode(quorum, kQuorumSim,
                           {"--cert", pki_.File("arb-quorum.crt"), "--key", pki_.File("arb-quorum.key"), "--ca",
                            quorumCa_.empty() ? pki_.File("ca.crt") : quorumCa_, "--port", "0"}) &&
               quorum.Port() != 0;
    }

    // One node with its management service and a quorum server, up to the first op 7.
    void StartSingleNode()
    {
        isolated_ = CanIsolateNetwork();
        node_ = std::make_unique<Node>(0, isolated_);
        ASSERT_TRUE(StartMgmt(mgmt_, 0)) << mgmt_.Output();
        ASSERT_TRUE(node_->StartKernel({"--nids-on-connect", "--local-nid", "0", "--nodes-bmp", "0x1"}))
            << node_->kernel.Output();
        ASSERT_TRUE(StartQuorum(*node_, quorum_)) << quorum_.Output();
        qport_ = std::to_string(quorum_.Port());
        ASSERT_TRUE(node_->StartAgent(AgentEnv()));
        ASSERT_TRUE(node_->kernel.WaitOutput("BRIDGE UP", kStep)) << Describe();
        ASSERT_TRUE(node_->kernel.WaitOutput(kOp7, kFirstLoad)) << Describe();
        ASSERT_GE(mgmt_.Count(kFetchLine), 1u);
    }

    // Asks for one more quorum link and waits for its outcome line.
    bool Connect(const std::string &outcome, size_t nth)
    {
        node_->kernel.Command("connect 127.0.0.1 " + qport_);
        return node_->kernel.WaitCount(outcome, nth, kStep);
    }

    std::string Describe() const
    {
        std::string out = "--- mgmt:\n" + mgmt_.Output() + "--- quorum:\n" + quorum_.Output();
        if (node_ != nullptr) {
            out += node_->Describe();
        }
        return out;
    }

    // Declared first so that it goes last, after every process using it was stopped.
    arbtest::TempDir work_;
    Pki pki_;
    bool isolated_ = false;
    arbtest::SimProcess mgmt_;
    arbtest::SimProcess quorum_;
    std::unique_ptr<Node> node_;
    std::string qport_;
    // The CAs the quorum server trusts, when not only the test CA.
    std::string quorumCa_;
    // The agent runs with the daemon's own periods instead of kShortPeriods.
    bool realPeriods_ = false;
};

TEST_F(ClusterBlackbox, SingleNodeLoadsItsCertificateAndRelaysQuorumTraffic)
{
    // With the daemon's own first-fetch retry of 10 seconds.
    realPeriods_ = true;
    ASSERT_NO_FATAL_FAILURE(StartSingleNode());
    Node &node = *node_;
    // The fetched material is deleted again at the service once it is loaded.
    EXPECT_TRUE(mgmt_.WaitOutput("recv request opcode=259 record=20496")) << mgmt_.Output();

    ASSERT_TRUE(Connect(kOp3, 1)) << Describe();
    EXPECT_TRUE(quorum_.WaitOutput("TLS UP")) << quorum_.Output();
    EXPECT_NE(quorum_.Output().find("cn=arb-agent-1"), std::string::npos) << quorum_.Output();

    // Valid replies: same msgSn, the server's own length.
    node.kernel.Command("send last 64 5");
    ASSERT_TRUE(node.kernel.WaitCount(kOp2, 5, kStep)) << Describe();
    const std::vector<std::string> replies = LinesWith(node.kernel.Output(), kOp2);
    const std::vector<std::string> seen = LinesWith(quorum_.Output(), "reply=valid");
    ASSERT_EQ(replies.size(), 5u);
    ASSERT_EQ(seen.size(), 5u);
    for (size_t i = 0; i < replies.size(); ++i) {
        EXPECT_EQ(Field(seen[i], "msgSn"), std::to_string(i + 1)) << seen[i];
        EXPECT_EQ(Field(seen[i], "len"), "64") << seen[i];
        EXPECT_EQ(Field(replies[i], "msgSn"), std::to_string(i + 1)) << replies[i];
        EXPECT_EQ(Field(replies[i], "dataLen"), Field(seen[i], "replyLen")) << replies[i];
    }

    // Echoed replies come back byte for byte. A 32-byte message (header and one empty filler
    // item) is short enough for the kernel simulator to print all of it.
    quorum_.Command("echo on");
    ASSERT_TRUE(quorum_.WaitOutput("OK echo on")) << quorum_.Output();
    node.kernel.Command("send last 32 3");
    ASSERT_TRUE(node.kernel.WaitCount(kOp2, 8, kStep)) << Describe();
    const std::vector<std::string> echoed = LinesWith(node.kernel.Output(), kOp2);
    ASSERT_EQ(echoed.size(), 8u);
    for (u32 sn = 6; sn <= 8; ++sn) {
        const std::string &line = echoed[sn - 1];
        // ver 3, cmdType 0, op 1, hdrLen 24, reserved 0, msgSn, result 0, dataLen 8; item 100 of length 0.
        const std::string sent = "0300" "0000" + HexU32(1) + "1800" "0000" + HexU32(sn) + HexU32(0) + HexU32(8) +
                                 HexU32(100) + HexU32(0);
        EXPECT_EQ(Field(line, "dataLen"), "32") << line;
        EXPECT_EQ(Field(line, "hex"), sent) << line;
    }
    EXPECT_EQ(quorum_.Count("reply=echo"), 3u) << quorum_.Output();

    // Larger messages: lengths and sequence numbers survive both ways.
    node.kernel.Command("send last 1000 2");
    ASSERT_TRUE(node.kernel.WaitCount(kOp2, 10, kStep)) << Describe();
    const std::vector<std::string> large = LinesWith(node.kernel.Output(), kOp2);
    for (u32 sn = 9; sn <= 10; ++sn) {
        EXPECT_EQ(Field(large[sn - 1], "dataLen"), "1000") << large[sn - 1];
        EXPECT_EQ(Field(large[sn - 1], "msgSn"), std::to_string(sn)) << large[sn - 1];
    }
    EXPECT_EQ(node.kernel.Count(kOp4), 0u) << Describe();
}

TEST_F(ClusterBlackbox, ProductCaCertificateMakesNewLinksNameTheServer)
{
    ASSERT_TRUE(pki_.MakeProduct("arb-agent-product")) << "cannot make the product CA";
    quorumCa_ = pki_.File("cas.crt");
    ASSERT_NO_FATAL_FAILURE(StartSingleNode());
    Node &node = *node_;
    const auto lastUp = [&] {
        const std::vector<std::string> ups = LinesWith(quorum_.Output(), "TLS UP");
        return ups.empty() ? std::string() : ups.back();
    };

    ASSERT_TRUE(Connect(kOp3, 1)) << Describe();
    ASSERT_TRUE(quorum_.WaitCount("TLS UP", 1)) << quorum_.Output();
    EXPECT_EQ(Field(lastUp(), "sni"), "-") << lastUp();

    // Issued by the product CA: type 3, and the next link's hello names the server.
    InstallAgentMaterial("arb-agent-product");
    mgmt_.Command("event 0");
    ASSERT_TRUE(node.kernel.WaitCount(kOp7, 2, kStep)) << Describe();
    EXPECT_TRUE(node.WaitRecord("[Cert CN: /CN=Quillon IT Product CA.]")) << node.Records();
    ASSERT_TRUE(Connect(kOp3, 2)) << Describe();
    ASSERT_TRUE(quorum_.WaitCount("TLS UP", 2)) << quorum_.Output();
    EXPECT_EQ(Field(lastUp(), "cn"), "arb-agent-product") << lastUp();
    EXPECT_EQ(Field(lastUp(), "sni"), "Q3N4B70_REL500") << lastUp();

    // Back to a certificate of another issuer: the name goes again.
    InstallAgentMaterial("arb-agent-2");
    mgmt_.Command("event 0");
    ASSERT_TRUE(node.kernel.WaitCount(kOp7, 3, kStep)) << Describe();
    ASSERT_TRUE(Connect(kOp3, 3)) << Describe();
    ASSERT_TRUE(quorum_.WaitCount("TLS UP", 3)) << quorum_.Output();
    EXPECT_EQ(Field(lastUp(), "cn"), "arb-agent-2") << lastUp();
    EXPECT_EQ(Field(lastUp(), "sni"), "-") << lastUp();
}

TEST_F(ClusterBlackbox, UpdateReplacesTheMaterialAndInvalidEventsWithdrawIt)
{
    ASSERT_NO_FATAL_FAILURE(StartSingleNode());
    Node &node = *node_;
    ASSERT_TRUE(Connect(kOp3, 1)) << Describe();
    const std::string firstLink = Field(LinesWith(node.kernel.Output(), kOp3).at(0), "linkId");

    // Update: the up link goes down, the new material is loaded, and the next link uses it.
    InstallAgentMaterial("arb-agent-2");
    mgmt_.Command("event 0");
    ASSERT_TRUE(node.kernel.WaitCount(kOp7, 2, kStep)) << Describe();
    ASSERT_TRUE(node.kernel.WaitOutput(kOp4)) << Describe();
    const std::string out = node.kernel.Output();
    EXPECT_EQ(Field(LinesWith(out, kOp4).at(0), "linkId"), firstLink);
    EXPECT_LT(out.find(kOp4), out.rfind(kOp7)) << "the link went down after the new material was reported";
    ASSERT_TRUE(Connect(kOp3, 2)) << Describe();
    EXPECT_TRUE(quorum_.WaitOutput("cn=arb-agent-2")) << quorum_.Output();

    // Events 1 and 2: links down, op 8, new links fail their TLS set-up until the next update.
    struct Case {
        const char *event;
    };
    size_t links = 2;
    size_t invalids = 0;
    size_t loads = 2;
    for (const Case c : {Case{"1"}, Case{"2"}}) {
        SCOPED_TRACE(std::string("event ") + c.event);
        const size_t downs = node.kernel.Count(kOp4);
        mgmt_.Command(std::string("event ") + c.event);
        ASSERT_TRUE(node.kernel.WaitCount(kOp8, ++invalids, kStep)) << Describe();
        EXPECT_TRUE(node.kernel.WaitCount(kOp4, downs + 1, kStep)) << Describe();
        ASSERT_TRUE(Connect(kOp11, invalids)) << Describe();
        EXPECT_EQ(node.kernel.Count(kOp3), links);
        mgmt_.Command("event 0");
        ASSERT_TRUE(node.kernel.WaitCount(kOp7, ++loads, kStep)) << Describe();
        ASSERT_TRUE(Connect(kOp3, ++links)) << Describe();
    }
}

TEST_F(ClusterBlackbox, FetchAnsweredInvalidWithdrawsAtOnceWithoutRetry)
{
    ASSERT_NO_FATAL_FAILURE(StartSingleNode());
    Node &node = *node_;
    ASSERT_TRUE(Connect(kOp3, 1)) << Describe();
    const size_t fetches = mgmt_.Count(kFetchLine);

    mgmt_.Command("fetch-result 0x80008701");
    ASSERT_TRUE(mgmt_.WaitOutput("fetch answers now carry result 0x80008701")) << mgmt_.Output();
    mgmt_.Command("event 0");
    ASSERT_TRUE(node.kernel.WaitOutput(kOp8, kStep)) << Describe();
    EXPECT_TRUE(node.kernel.WaitOutput(kOp4)) << Describe();
    EXPECT_TRUE(node.WaitRecord("Get arb user certificate failed, not try again.")) << node.Records();
    EXPECT_EQ(node.kernel.Count(kOp7), 1u);
    ASSERT_TRUE(Connect(kOp11, 1)) << Describe();

    // The next successful update brings links back. The certificate thread takes one update at
    // a time, retries included, so a retry of the answer above would have come before this
    // update's fetch: exactly two fetches since.
    mgmt_.Command("fetch-result 0");
    mgmt_.Command("event 0");
    ASSERT_TRUE(node.kernel.WaitCount(kOp7, 2, kStep)) << Describe();
    EXPECT_EQ(mgmt_.Count(kFetchLine), fetches + 2) << mgmt_.Output();
    ASSERT_TRUE(Connect(kOp3, 2)) << Describe();
}

TEST_F(ClusterBlackbox, FailingFetchAfterASuccessGivesUpAfterFourAttemptsAndKeepsTheMaterial)
{
    // With the daemon's own retry pause of 3 seconds.
    realPeriods_ = true;
    ASSERT_NO_FATAL_FAILURE(StartSingleNode());
    Node &node = *node_;
    const size_t fetches = mgmt_.Count(kFetchLine);

    mgmt_.Command("fetch-result 5");
    ASSERT_TRUE(mgmt_.WaitOutput("fetch answers now carry result 0x5")) << mgmt_.Output();
    mgmt_.Command("event 0");
    ASSERT_TRUE(mgmt_.WaitCount(kFetchLine, fetches + 4, kGiveUp)) << Describe();
    EXPECT_TRUE(node.WaitRecord("Get arb user certificate failed, try again. result: 5")) << node.Records();
    EXPECT_EQ(node.kernel.Count(kOp7), 1u);
    EXPECT_EQ(node.kernel.Count(kOp8), 0u);

    // The previous material is still in place: a new link comes up with it.
    ASSERT_TRUE(Connect(kOp3, 1)) << Describe();
    EXPECT_TRUE(quorum_.WaitOutput("cn=arb-agent-1")) << quorum_.Output();

    // And the agent still takes updates. Updates are taken one at a time, so a fifth attempt of
    // the failed one would have come before this update's fetch.
    mgmt_.Command("fetch-result 0");
    mgmt_.Command("event 0");
    ASSERT_TRUE(node.kernel.WaitCount(kOp7, 2, kStep)) << Describe();
    EXPECT_EQ(mgmt_.Count(kFetchLine), fetches + 5) << mgmt_.Output();
}

TEST_F(ClusterBlackbox, MalformedManagementMessagesAreRefusedAndTheAgentKeepsServing)
{
    ASSERT_NO_FATAL_FAILURE(StartSingleNode());
    Node &node = *node_;
    ASSERT_TRUE(Connect(kOp3, 1)) << Describe();

    struct Case {
        const char *command;
        const char *record;
    };
    const Case cases[] = {
        {"event 0 record=20498", "[ERROR][Msg opcode is invalid. opCode: 20498.]"},
        {"event 0 bare", "[ERROR][Get report msg param failed.]"},
        {"event 0 header=300", "[ERROR][Invalid msg opcode: 300.]"},
        {"event 3", "[ERROR][Invalid certificate event: 3.]"},
    };
    const size_t fetches = mgmt_.Count(kFetchLine);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        mgmt_.Command(c.command);
        EXPECT_TRUE(node.WaitRecord(c.record)) << node.Records();
        EXPECT_TRUE(node.agent.Running());
    }
    EXPECT_EQ(mgmt_.Count(kFetchLine), fetches) << mgmt_.Output();
    EXPECT_EQ(node.kernel.Count(kOp7), 1u);
    EXPECT_EQ(node.kernel.Count(kOp8), 0u);

    // An answer without its CA item is refused and the fetch retried; once the item is back
    // a retry succeeds.
    mgmt_.Command("omit 6");
    ASSERT_TRUE(mgmt_.WaitOutput("omitted items: 6")) << mgmt_.Output();
    mgmt_.Command("event 0");
    ASSERT_TRUE(node.WaitRecord("[ERROR][Get cert info failed.]")) << node.Records();
    EXPECT_EQ(node.kernel.Count(kOp8), 0u);
    mgmt_.Command("omit none");
    ASSERT_TRUE(node.kernel.WaitCount(kOp7, 2, kGiveUp)) << Describe();

    // No state was lost on the way: the update closed the link as updates do, and a new one
    // relays traffic.
    ASSERT_TRUE(Connect(kOp3, 2)) << Describe();
    node.kernel.Command("send last 64 1");
    EXPECT_TRUE(node.kernel.WaitOutput(kOp2, kStep)) << Describe();
    mgmt_.Command("event 0");
    EXPECT_TRUE(node.kernel.WaitCount(kOp7, 3, kStep)) << Describe();
    EXPECT_TRUE(node.agent.Running());
}

// Three nodes, each with its own bridge port, agent and management service; node 1's service
// reports the events.
class ThreeNodeCluster : public ClusterBlackbox {
protected:
    void StartCluster()
    {
        if (!CanIsolateNetwork()) {
            GTEST_SKIP() << "network namespaces are not permitted here: three agents cannot each own "
                            "127.0.0.1:36060";
        }
        for (unsigned nid = 0; nid < 3; ++nid) {
            nodes_.push_back(std::make_unique<Node>(nid, true));
            ASSERT_TRUE(StartMgmt(mgmts_[nid], nid)) << mgmts_[nid].Output();
            ASSERT_TRUE(nodes_[nid]->StartKernel(
                {"--nids-on-connect", "--local-nid", std::to_string(nid), "--nodes-bmp", "0x7"}))
                << nodes_[nid]->kernel.Output();
            ASSERT_TRUE(nodes_[nid]->StartAgent(AgentEnv()));
        }
        for (auto &node : nodes_) {
            ASSERT_TRUE(node->kernel.WaitOutput(kOp7, kFirstLoad)) << All();
        }
    }

    std::string All() const
    {
        std::string out;
        for (unsigned nid = 0; nid < 3; ++nid) {
            out += "--- mgmt " + std::to_string(nid) + ":\n" + mgmts_[nid].Output();
        }
        for (const auto &node : nodes_) {
            out += node->Describe();
        }
        return out;
    }

    size_t Received(unsigned nid, const std::string &sender) const
    {
        return arbtest::CountIn(nodes_[nid]->Records(), "Arb agent receive certificate event: 0, sendPid: " + sender + ",");
    }

    arbtest::SimProcess mgmts_[3];
    std::vector<std::unique_ptr<Node>> nodes_;
};

TEST_F(ThreeNodeCluster, ServiceEventIsForwardedToThePeersWhichHandleItOnlyLocally)
{
    ASSERT_NO_FATAL_FAILURE(StartCluster());
    if (IsSkipped()) {
        return;
    }
    mgmts_[1].Command("event 0");
    ASSERT_TRUE(nodes_[1]->WaitRecord("Arb agent receive certificate event: 0, sendPid: 270,")) << All();
    for (unsigned nid = 0; nid < 3; ++nid) {
        SCOPED_TRACE("node " + std::to_string(nid));
        EXPECT_TRUE(nodes_[nid]->kernel.WaitCount(kOp7, 2, kStep)) << All();
        EXPECT_GE(mgmts_[nid].Count(kFetchLine), 2u) << mgmts_[nid].Output();
    }
    // Node 1 asked its kernel for the cluster's nodes before forwarding.
    EXPECT_GE(nodes_[1]->kernel.Count(kOp12), 1u);
    for (unsigned nid : {0u, 2u}) {
        SCOPED_TRACE("node " + std::to_string(nid));
        // Records reach the file on the log task's next pass, after the work they describe.
        EXPECT_TRUE(nodes_[nid]->WaitRecord("Arb agent receive certificate event: 0, sendPid: 640,")) << All();
        EXPECT_EQ(Received(nid, "640"), 1u);
        EXPECT_EQ(Received(nid, "270"), 0u);
        // A forwarded event stops there: no node-id request, so nothing sent on.
        EXPECT_EQ(nodes_[nid]->kernel.Count(kOp12), 0u) << nodes_[nid]->kernel.Output();
    }
    // Nodes 0 and 2 asked for no node ids, so they sent nothing back to node 1.
    EXPECT_EQ(Received(1, "640"), 0u) << nodes_[1]->Records();
    EXPECT_EQ(Received(1, "270"), 1u);
}

TEST_F(ThreeNodeCluster, SilentKernelLeavesTheEventToTheLocalNode)
{
    ASSERT_NO_FATAL_FAILURE(StartCluster());
    if (IsSkipped()) {
        return;
    }
    // A stopped kernel simulator keeps the bridge connection but answers nothing, op 12 included.
    nodes_[1]->kernel.Signal(SIGSTOP);
    mgmts_[1].Command("event 0");
    ASSERT_TRUE(nodes_[1]->WaitRecord("[ERROR][wait update nodes info timeout.]", kStep)) << All();
    nodes_[1]->kernel.Signal(SIGCONT);
    EXPECT_TRUE(nodes_[1]->kernel.WaitCount(kOp7, 2, kStep)) << All();
    // Node 1 forwards only after its kernel named the nodes; the time-out record says it gave up
    // before, and its op 7 came after that.
    EXPECT_EQ(Received(0, "640") + Received(2, "640"), 0u) << All();
    EXPECT_EQ(nodes_[0]->kernel.Count(kOp7), 1u);
    EXPECT_EQ(nodes_[2]->kernel.Count(kOp7), 1u);
}

} // namespace
