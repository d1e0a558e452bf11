// The agent as a process under resource exhaustion: too few descriptors, every link slot taken, a
// kernel that floods a quorum server that does not read (so the send queues and pool 0 fill). In
// each case the agent refuses what it cannot take with its records, keeps answering the kernel
// and the debug channel, and is whole again once the pressure goes: its pools, link slots and
// descriptors back where they were.
//
// Each test makes a network namespace of its own (the kernel endpoint's port is fixed), and the
// black-box binary gives it a private /tmp for the debug client's answer file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "harness/sim_process.h"
#include "harness/private_network.h"
#include "harness/test_util.h"
#include "pki/arb_test_pki.h"

using namespace std::chrono_literals;

namespace {

const std::string kKernelSim = std::string(ARB_TOOLS_DIR) + "/arb_kernel_sim";
const std::string kQuorumSim = std::string(ARB_TOOLS_DIR) + "/arb_quorum_sim";
const std::string kMgmtSim = std::string(ARB_TOOLS_DIR) + "/arb_mgmt_sim";
const std::string kCtl = std::string(ARB_TOOLS_DIR) + "/arb_ctl";
const std::string kDbg = std::string(ARB_TOOLS_DIR) + "/arb_dbg";

constexpr auto kStep = 60s;
constexpr const char *kCtlPort = "45124";
constexpr const char *kDbgPort = "45123";
// The bridge's check period, shortened: a lost bridge is dialled again within it.
constexpr const char *kCheckPeriod = "ARB_BRIDGE_CHECK_PERIOD_MS=500";
constexpr unsigned kLinkSlots = 65;

const std::string kOp2 = "RECV DATA_FROM_QUORUM(2)";
const std::string kOp3 = "RECV LINK_UP(3)";
const std::string kOp4 = "RECV LINK_DOWN(4)";
const std::string kOp7 = "RECV CERT_LOADED(7)";
const std::string kOp10 = "RECV LINK_CONNECT_FAIL(10)";
const std::string kOp11 = "RECV LINK_TLS_FAIL(11)";

struct ToolRun {
    int status;
    std::string out;
};

ToolRun RunTool(const std::string &bin, const std::vector<std::string> &args)
{
    arbtest::SimProcess p;
    if (!p.Start(bin, args)) {
        return {-1, ""};
    }
    p.CloseStdin();
    const int status = p.WaitExit(60s);
    return {status, p.Output()};
}

class ExhaustionBlackbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(net_.ok()) << "no private network namespace here";
        ASSERT_TRUE(MakePki());
        ASSERT_EQ(mkdir(Conf().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(MsgDir().c_str(), 0700), 0);
        for (const char *name : {"agent.crt", "agent.key", "ca.crt"}) {
            std::filesystem::copy_file(work_.file(name), Conf() + "/" + name);
        }
        std::filesystem::permissions(Conf() + "/agent.key", std::filesystem::perms::owner_read |
                                                                 std::filesystem::perms::owner_write);
        ASSERT_TRUE(mgmt_.Start(kMgmtSim, {"-d", MsgDir(), "-n", "0", "-k", "agent.key", "-c", "agent.crt", "-a",
                                           "ca.crt"},
                                Env()) &&
                    mgmt_.WaitOutput("ready"))
            << mgmt_.Output();
        ASSERT_TRUE(kernel_.Start(kKernelSim, {"-p", "36060", "--nids-on-connect", "--local-nid", "0", "--nodes-bmp",
                                               "0x1"}) &&
                    kernel_.WaitOutput("READY"))
            << kernel_.Output();
        ASSERT_TRUE(quorum_.Start(kQuorumSim, {"--cert", work_.file("quorum.crt"), "--key", work_.file("quorum.key"),
                                               "--ca", work_.file("ca.crt"), "--port", "0", "--quiet"}));
        qport_ = std::to_string(quorum_.Port());
        ASSERT_NE(qport_, "0") << quorum_.Output();
    }

    void TearDown() override
    {
        // A stopped server cannot be killed cleanly by its owner otherwise.
        quorum_.Signal(SIGCONT);
    }

    // Starts the agent, through prefix (a program and its arguments that end by running the
    // agent, e.g. prlimit) when given, and waits for its certificate report.
    void StartAgent(const std::vector<std::string> &prefix = {})
    {
        std::vector<std::string> env = Env();
        env.insert(env.end(), {kCheckPeriod, "ARB_CERT_RETRY_FIRST_MS=300", "ARB_CERT_RETRY_LATER_MS=300"});
        const std::vector<std::string> args = {"--logsyslog", "0", "--logpath", logs_.path(), "--logfile",
                                               "agent.log",   "--dbgport", kDbgPort, "--ctlport", kCtlPort};
        if (prefix.empty()) {
            ASSERT_TRUE(agent_.Start(ARB_AGENT_BIN, args, env));
        } else {
            std::vector<std::string> all(prefix.begin() + 1, prefix.end());
            all.push_back(ARB_AGENT_BIN);
            all.insert(all.end(), args.begin(), args.end());
            ASSERT_TRUE(agent_.Start(prefix[0], all, env));
        }
        ASSERT_TRUE(kernel_.WaitOutput(kOp7, kStep)) << Describe();
        kernel_.Command("quiet on");
        ASSERT_TRUE(kernel_.WaitOutput("OK quiet on")) << kernel_.Output();
    }

    std::string Records() const { return arbtest::ReadFile(logs_.file("agent.log")); }
    bool WaitRecord(const std::string &text, size_t n = 1, std::chrono::milliseconds deadline = kStep) const
    {
        return arbtest::WaitFor([&] { return arbtest::CountIn(Records(), text) >= n; }, deadline);
    }

    // The agent's figures: "fds", "link_slots", "pool<N>_bytes", "msg_units".
    std::map<std::string, long> Reading()
    {
        std::map<std::string, long> r;
        std::error_code ec;
        long fds = 0;
        for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(agent_.Pid()) + "/fd", ec);
             !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
            ++fds;
        }
        r["fds"] = fds;
        std::istringstream pools(Ctl("pools").out);
        for (std::string line; std::getline(pools, line);) {
            unsigned id = 0;
            long used = 0;
            if (std::sscanf(line.c_str(), "pool id=%u name=%*s pt=%*u used=%ld", &id, &used) == 2) {
                r["pool" + std::to_string(id) + "_bytes"] = used;
            }
        }
        std::istringstream links(Ctl("links").out);
        for (std::string line; std::getline(links, line);) {
            long working = 0;
            if (std::sscanf(line.c_str(), "links capacity=%*u working=%ld", &working) == 1) {
                r["link_slots"] = working;
            }
        }
        const std::string msg = Ctl("msgstat").out;
        const size_t at = msg.find("BusyUnit(");
        r["msg_units"] = at == std::string::npos ? -1 : std::atol(msg.c_str() + at + 9);
        return r;
    }

    ToolRun Ctl(const std::string &command) { return RunTool(kCtl, {"-P", kCtlPort, "-t", "20", command}); }
    ToolRun Dbg(const std::string &command)
    {
        return RunTool(kDbg, {"-p", std::to_string(agent_.Pid()), "-P", kDbgPort, "-t", "20", command});
    }

    // Asks for n quorum links and waits until each request is answered (link-up, connect or TLS
    // failure); returns how many came up. A few at a time: handshakes that queue up behind many
    // others (slow under a sanitizer) would run into their authentication timer.
    size_t OpenLinks(size_t n)
    {
        constexpr size_t kBatch = 8;
        const size_t up = kernel_.Count(kOp3);
        for (size_t done = 0; done < n;) {
            const size_t answered = Answers();
            const size_t batch = std::min(kBatch, n - done);
            for (size_t i = 0; i < batch; ++i) {
                kernel_.Command("connect 127.0.0.1 " + qport_);
            }
            done += batch;
            if (!arbtest::WaitFor([&] { return Answers() >= answered + batch; }, kStep)) {
                ADD_FAILURE() << "link requests without an answer\n" << Describe();
                break;
            }
        }
        return kernel_.Count(kOp3) - up;
    }
    size_t Answers() const { return kernel_.Count(kOp3) + kernel_.Count(kOp10) + kernel_.Count(kOp11); }

    // Closes every quorum link and waits until the agent holds none.
    void CloseAll()
    {
        kernel_.Command("disconnect-all");
        EXPECT_TRUE(arbtest::WaitFor([&] { return Reading()["link_slots"] == 1; }, kStep)) << Describe();
    }

    // The kernel's own count of quorum messages: it counts them without printing.
    long Replies()
    {
        const size_t before = kernel_.Count("COUNTS ");
        kernel_.Command("counts");
        if (!kernel_.WaitCount("COUNTS ", before + 1)) {
            return -1;
        }
        const std::string out = kernel_.Output();
        const size_t at = out.rfind("COUNTS ");
        const size_t op2 = out.find(" op2=", at);
        return op2 == std::string::npos ? -1 : std::atol(out.c_str() + op2 + 5);
    }

    // The agent answers the control and the debug channel and, unless told otherwise, a kernel
    // request (the kernel's echo comes back).
    void ExpectResponsive(bool kernelToo = true)
    {
        if (kernelToo) {
            const size_t echoes = kernel_.Count("ECHO OK");
            kernel_.Command("echo");
            EXPECT_TRUE(kernel_.WaitCount("ECHO OK", echoes + 1, kStep)) << Describe();
        }
        EXPECT_EQ(Ctl("links").status, 0) << Describe();
        const ToolRun dbg = Dbg("arbuser brigelink");
        EXPECT_EQ(dbg.status, 0) << dbg.out << Describe();
        EXPECT_NE(dbg.out.find("Arb user bridge link id: "), std::string::npos) << dbg.out << Describe();
    }

    // After the pressure: the agent opens a link and relays over it as before, and (with every
    // link closed again) holds what it held at the start. Socket handles (pool 2) are the
    // exception: the kit recycles them and never frees one, so their pool stays at its high-water
    // mark, bounded by what the kit sized it for.
    void ExpectRecovered(std::map<std::string, long> start)
    {
        start.erase("pool2_bytes");
        ASSERT_EQ(OpenLinks(1), 1u) << Describe();
        const long replies = Replies();
        kernel_.Command("send last 200 5");
        EXPECT_TRUE(arbtest::WaitFor([&] { return Replies() >= replies + 5; }, kStep)) << Describe();
        CloseAll();
        std::map<std::string, long> end;
        // Buffers of closed links come back through their callbacks a moment after the close.
        EXPECT_TRUE(arbtest::WaitFor(
            [&] {
                end = Reading();
                end.erase("pool2_bytes");
                return end == start;
            },
            kStep));
        for (const auto &[key, value] : start) {
            EXPECT_EQ(end[key], value) << key;
        }
    }

    std::string Describe() const
    {
        std::string records = Records();
        if (records.size() > 20000) {
            records = "..." + records.substr(records.size() - 20000);
        }
        return "--- kernel:\n" + kernel_.Output().substr(0, 20000) + "--- quorum:\n" + quorum_.Output() +
               "--- agent stdout:\n" + agent_.Output() + "--- agent records (end):\n" + records;
    }

    std::string Conf() const { return work_.file("qsd") + "/conf"; }
    std::string MsgDir() const { return work_.file("msg"); }
    std::vector<std::string> Env() const
    {
        return {"ARB_QSD_ROOT=" + work_.file("qsd"), "ARB_MSG_RUNTIME_DIR=" + MsgDir()};
    }

    bool MakePki()
    {
        if (mkdir(work_.file("qsd").c_str(), 0700) != 0) {
            return false;
        }
        arbpki::CertProfile caProfile;
        caProfile.cn = "Exhaustion Test CA";
        caProfile.ca = true;
        caProfile.notAfter = 2 * arbpki::kDay;
        const arbpki::KeyPtr caKey = arbpki::RsaKey("exhaustion-ca");
        const arbpki::CertPtr ca = caKey != nullptr ? arbpki::Issue(caProfile, caKey.get()) : nullptr;
        if (ca == nullptr || !arbpki::WriteCertPem(work_.file("ca.crt"), ca.get())) {
            return false;
        }
        long serial = 1;
        for (const std::string who : {"agent", "quorum"}) {
            arbpki::CertProfile profile;
            profile.cn = "exhaustion-" + who;
            profile.serial = ++serial;
            profile.notAfter = 2 * arbpki::kDay;
            const arbpki::KeyPtr key = arbpki::RsaKey(("exhaustion-" + who).c_str());
            const arbpki::CertPtr cert = key != nullptr ? arbpki::Issue(profile, key.get(), ca.get(), caKey.get())
                                                        : nullptr;
            if (cert == nullptr || !arbpki::WriteCertPem(work_.file(who + ".crt"), cert.get()) ||
                !arbpki::WriteKeyPem(work_.file(who + ".key"), key.get())) {
                return false;
            }
        }
        return true;
    }

    arbtest::PrivateNetwork net_;
    // Declared before the processes, so that it goes after every process using it was stopped.
    arbtest::TempDir work_;
    arbtest::TempDir logs_;
    arbtest::SimProcess mgmt_;
    arbtest::SimProcess kernel_;
    arbtest::SimProcess quorum_;
    arbtest::SimProcess agent_;
    std::string qport_;
};

TEST_F(ExhaustionBlackbox, EveryLinkSlotTakenRefusesTheNextLinkAndRecovers)
{
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    const std::map<std::string, long> start = Reading();
    ASSERT_EQ(start.at("link_slots"), 1) << "the bridge link only";

    // The bridge holds one slot; the other 64 go to quorum links.
    ASSERT_EQ(OpenLinks(kLinkSlots - 1), kLinkSlots - 1) << Describe();
    EXPECT_EQ(Reading()["link_slots"], static_cast<long>(kLinkSlots));
    const size_t refusals = arbtest::CountIn(Records(), "Add tcp link failed.");
    kernel_.Command("connect 127.0.0.1 " + qport_);
    EXPECT_TRUE(WaitRecord("Link reach the maxmum of the pool capacity")) << Describe();
    EXPECT_TRUE(WaitRecord("Add tcp link failed.", refusals + 1)) << Describe();
    // A full pool is reported to nobody but the log: the kernel hears nothing of the request.
    EXPECT_EQ(Answers(), kLinkSlots - 1) << Describe();
    ExpectResponsive();

    // One slot free again: the next request gets it.
    kernel_.Command("disconnect last");
    ASSERT_TRUE(kernel_.WaitCount(kOp4, 1, kStep)) << Describe();
    EXPECT_EQ(OpenLinks(1), 1u) << Describe();
    CloseAll();
    ExpectRecovered(start);
}

TEST_F(ExhaustionBlackbox, TooFewDescriptorsFailLinksThatAreAnsweredAndRecover)
{
    ASSERT_NO_FATAL_FAILURE(StartAgent({"/usr/bin/prlimit", "--nofile=64:64", "--"}));
    const std::map<std::string, long> start = Reading();
    ASSERT_LT(start.at("fds"), 40) << "the agent needs fewer descriptors than this at rest";

    // More links than descriptors: each request is answered, with its link-up or its failure.
    const size_t up = OpenLinks(kLinkSlots - 1);
    EXPECT_LT(up, kLinkSlots - 1u) << "the limit did not bite";
    EXPECT_GT(up, 0u);
    // Refused before a descriptor is taken, so that the operator's channels keep theirs; the
    // kernel hears of it as a connect failure.
    EXPECT_TRUE(WaitRecord("Too few free descriptors for a quorum link, 16 are kept for the agent.")) << Describe();
    EXPECT_EQ(kernel_.Count(kOp10), kLinkSlots - 1 - up) << Describe();
    ExpectResponsive();

    CloseAll();
    ExpectResponsive();
    ExpectRecovered(start);
}

TEST_F(ExhaustionBlackbox, KernelFloodingServersThatDoNotReadFillsPoolZeroWithoutLosingTheBridge)
{
    constexpr size_t kLinks = 8;
    ASSERT_NO_FATAL_FAILURE(StartAgent());
    const std::map<std::string, long> start = Reading();
    ASSERT_EQ(OpenLinks(kLinks), kLinks) << Describe();
    std::vector<std::string> ids;
    {
        std::istringstream out(kernel_.Output());
        for (std::string line; std::getline(out, line);) {
            const size_t at = line.find(kOp3 + " linkId=");
            if (at != std::string::npos) {
                ids.push_back(line.substr(at + kOp3.size() + 8, line.find(' ', at + kOp3.size() + 8) - at - kOp3.size() - 8));
            }
        }
    }
    ASSERT_EQ(ids.size(), kLinks);

    // The server stops reading: the socket buffers fill, then the links' send queues and pool 0.
    quorum_.Signal(SIGSTOP);
    for (const std::string &id : ids) {
        kernel_.Command("send " + id + " 1000 6000");
    }
    // Far more than the socket buffers, the send queues and pool 0 hold together is taken off the
    // bridge while the server reads nothing: the rest was dropped. (The records say so too, but a
    // flood of records may find the log ring full.)
    EXPECT_TRUE(kernel_.WaitCount("OK send ", kLinks, kStep)) << Describe();
    // Kernel messages are dropped while the pool is full, the echo among them: the operator's
    // channels answer, and the bridge link stays.
    ExpectResponsive(false);
    EXPECT_EQ(kernel_.Count("BRIDGE DOWN"), 0u) << Describe();

    // The pressure goes: the server reads again, the queues drain.
    quorum_.Signal(SIGCONT);
    CloseAll();
    ExpectResponsive();
    EXPECT_EQ(kernel_.Count("BRIDGE DOWN"), 0u) << Describe();
    ExpectRecovered(start);
}

} // namespace
