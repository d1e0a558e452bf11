// The daemon as a process: signals that arrive while it starts, its orderly stop on SIGTERM and
// SIGINT, and standard streams that were closed when it was started.
//
// Where the bridge link matters the daemon runs in a network namespace of its own with the
// kernel-endpoint simulator on the node's fixed bridge port, so nothing of the host is touched.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "harness/daemon_harness.h"
#include "harness/sim_process.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

const std::string kKernelSim = std::string(ARB_TOOLS_DIR) + "/arb_kernel_sim";

bool CanIsolateNetwork()
{
    static const bool can = [] {
        const std::string unshare = arbtest::FindProgram("unshare");
        const std::string ip = arbtest::FindProgram("ip");
        if (unshare.empty() || ip.empty()) {
            return false;
        }
        arbtest::SimProcess p;
        return p.Start(unshare, {"-n", ip, "link", "set", "lo", "up"}) && p.WaitExit(30s) == 0;
    }();
    return can;
}

// The kernel-endpoint simulator on 127.0.0.1:36060 of a fresh network namespace; the daemon
// joins it through NetNamespace().
class KernelNode {
public:
    bool Start()
    {
        const std::vector<std::string> args = {"-n", "sh", "-c",
                                               arbtest::FindProgram("ip") + " link set lo up && exec \"$0\" \"$@\"",
                                               kKernelSim, "-p", "36060"};
        return kernel.Start(arbtest::FindProgram("unshare"), args) && kernel.WaitOutput("READY");
    }
    std::string NetNamespace() const { return "/proc/" + std::to_string(kernel.Pid()) + "/ns/net"; }

    arbtest::SimProcess kernel;
};

std::string Link(const std::string &path)
{
    char buf[PATH_MAX] = {};
    const ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ---- signals while starting ----

constexpr unsigned long long SigBit(int sig)
{
    return 1ULL << (sig - 1);
}
constexpr unsigned long long kHeld = SigBit(SIGTERM) | SigBit(SIGINT) | SigBit(SIGUSR1);

// The signals the process's main thread blocks, from /proc.
unsigned long long BlockedSignals(pid_t pid)
{
    const std::string status = arbtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("SigBlk:");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 7, nullptr, 16);
}

TEST(ProcessBlackbox, DebugRequestsWhileTheDaemonStartsDoNotKillIt)
{
    char *real = realpath(ARB_AGENT_BIN, nullptr);
    ASSERT_NE(real, nullptr);
    const std::string bin = real;
    free(real);
    arbtest::TempDir logs;
    arbtest::Daemon daemon;
    ASSERT_TRUE(daemon.Start({"--logsyslog", "0", "--logpath", logs.path(), "--logfile", "agent.log"}));
    const pid_t pid = daemon.pid();
    // From the moment the daemon's first code ran (before it, the loader has the process: a
    // signal there finds the default action, as it would in any program), close requests arrive
    // as fast as they can until the daemon says it is running.
    const std::string file = logs.file("agent.log");
    ASSERT_TRUE(arbtest::WaitFor(
        [&] {
            // Running already (a very slow poll) opens SIGUSR1 again on the main thread.
            return Link("/proc/" + std::to_string(pid) + "/exe") == bin &&
                   ((BlockedSignals(pid) & kHeld) == kHeld ||
                    arbtest::ReadFile(file).find("PROCESS IS RUNNING") != std::string::npos);
        },
        10s))
        << "the daemon never held SIGTERM, SIGINT and SIGUSR1";
    const auto end = std::chrono::steady_clock::now() + 20s;
    bool running = false;
    for (int sent = 0; sent < 200000 && !running && std::chrono::steady_clock::now() < end; ++sent) {
        sigval value{};
        value.sival_int = -1;
        if (sigqueue(pid, SIGUSR1, value) != 0) {
            break; // gone: the check below says why
        }
        if (sent % 64 == 63) {
            running = arbtest::ReadFile(file).find("PROCESS IS RUNNING") != std::string::npos;
        }
        usleep(100);
    }
    EXPECT_EQ(daemon.WaitExit(0ms), -1) << "the daemon ended\n" << daemon.Stdout();
    ASSERT_TRUE(arbtest::WaitFor(
        [&] { return arbtest::ReadFile(file).find("PROCESS IS RUNNING") != std::string::npos; }, 20s))
        << daemon.Stdout();
    // The requests were served once the channel's handler was there: the channel is closed.
    const arbtest::RunResult stop =
        arbtest::RunToExit({"--softdbg", "stop", "--dbgpid", std::to_string(pid)}, 30s);
    EXPECT_NE(stop.out.find("Softdbg stop error!"), std::string::npos) << stop.out;
    EXPECT_EQ(kill(pid, 0), 0);
    daemon.Stop();
}

TEST(ProcessBlackbox, DebugClientRefusesPidsThatAreNoProcessIds)
{
    // 4294971538 is 4242 cut to 32 bits; 0 would signal the client's own process group.
    for (const char *pid : {"4294971538", "2147483648", "0", "", "99999999999999999999999"}) {
        SCOPED_TRACE(pid);
        const arbtest::RunResult r = arbtest::RunToExit({"--softdbg", "stop", "--dbgpid", pid}, 10s);
        EXPECT_EQ(r.status, 255);
        EXPECT_NE(r.out.find("Command Error.\ndbg pid parameter is not a valid process id!"), std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("get softdbg operate result"), std::string::npos) << r.out;
    }
}

// ---- orderly stop ----

struct StopCase {
    int sig;
    const char *stopping;
    const char *stopped;
};

TEST(ProcessBlackbox, StopSignalClosesTheBridgeWritesOutTheRingAndExitsZero)
{
    if (!CanIsolateNetwork()) {
        GTEST_SKIP() << "needs permission to make a network namespace";
    }
    const StopCase cases[] = {
        {SIGTERM, "[NOTICE][Process is stopping (signal 15).]", "[NOTICE][Process is stopped (signal 15); exiting "
                                                                "with status 0.]"},
        {SIGINT, "[NOTICE][Process is stopping (signal 2).]", "[NOTICE][Process is stopped (signal 2); exiting "
                                                              "with status 0.]"},
    };
    for (const StopCase &c : cases) {
        SCOPED_TRACE(c.sig);
        KernelNode node;
        ASSERT_TRUE(node.Start()) << node.kernel.Output();
        arbtest::TempDir logs;
        arbtest::Daemon daemon;
        daemon.JoinNetNamespace(node.NetNamespace());
        ASSERT_TRUE(daemon.Start({"--logsyslog", "0", "--logpath", logs.path(), "--logfile", "agent.log"}));
        ASSERT_TRUE(node.kernel.WaitOutput("BRIDGE UP", 30s)) << node.kernel.Output() << daemon.Stdout();
        // The refused operation is recorded before the echo is answered, so it is in the ring (or
        // the file) when the stop signal comes.
        node.kernel.Command("raw 0");
        node.kernel.Command("echo");
        ASSERT_TRUE(node.kernel.WaitOutput("ECHO OK")) << node.kernel.Output();
        ASSERT_EQ(kill(daemon.pid(), c.sig), 0);
        const auto sent = std::chrono::steady_clock::now();
        EXPECT_EQ(daemon.WaitExit(5s), 0) << daemon.Stdout();
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
        EXPECT_TRUE(node.kernel.WaitOutput("BRIDGE DOWN")) << node.kernel.Output();

        const std::string text = arbtest::ReadFile(logs.file("agent.log"));
        const size_t refused = text.find("[ERROR][Invalid arb task opcode: 0.]");
        const size_t stopping = text.find(c.stopping);
        const size_t closed = text.find("[NOTICE][Arb user module stopped, bridge link ");
        const size_t stopped = text.find(c.stopped);
        EXPECT_NE(refused, std::string::npos) << text;
        ASSERT_NE(stopping, std::string::npos) << text;
        ASSERT_NE(closed, std::string::npos) << text;
        ASSERT_NE(stopped, std::string::npos) << text;
        EXPECT_LT(refused, stopping);
        EXPECT_LT(stopping, closed);
        EXPECT_LT(closed, stopped);
        EXPECT_NE(text.find(" closed.]", closed), std::string::npos) << text;
        EXPECT_EQ(arbtest::CountIn(text, c.stopped), 1u);
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(ProcessBlackbox, StopEndsInTimeWhilePeersAreStuck)
{
    if (!CanIsolateNetwork()) {
        GTEST_SKIP() << "needs permission to make a network namespace";
    }
    KernelNode node;
    ASSERT_TRUE(node.Start()) << node.kernel.Output();
    arbtest::TempDir logs;
    arbtest::Daemon daemon;
    daemon.JoinNetNamespace(node.NetNamespace());
    ASSERT_TRUE(daemon.Start({"--logsyslog", "0", "--logpath", logs.path(), "--logfile", "agent.log"}));
    ASSERT_TRUE(node.kernel.WaitOutput("BRIDGE UP", 30s)) << node.kernel.Output() << daemon.Stdout();
    // A quorum server that accepts (the kernel completes the handshake) but is frozen: the quorum
    // link hangs in its TLS set-up.
    arbtest::SimProcess quorum;
    ASSERT_TRUE(quorum.Start(arbtest::FindProgram("nsenter"), {"--net=" + node.NetNamespace(), "--", kKernelSim, "-p", "0"}));
    ASSERT_TRUE(quorum.WaitOutput("LISTENING PORT ")) << quorum.Output();
    const std::string out = quorum.Output();
    const std::string port = out.substr(out.find("LISTENING PORT ") + 15, out.find('\n', out.find("LISTENING PORT ")) -
                                                                              out.find("LISTENING PORT ") - 15);
    quorum.Signal(SIGSTOP);
    node.kernel.Command("connect 127.0.0.1 " + port);
    node.kernel.Command("echo");
    ASSERT_TRUE(node.kernel.WaitOutput("ECHO OK")) << node.kernel.Output();
    // The kernel side freezes too: it reads nothing more.
    node.kernel.Signal(SIGSTOP);
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(daemon.WaitExit(5s), 0) << daemon.Stdout();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    node.kernel.Signal(SIGCONT);
    quorum.Signal(SIGCONT);
    EXPECT_TRUE(node.kernel.WaitOutput("BRIDGE DOWN")) << node.kernel.Output();
    const std::string text = arbtest::ReadFile(logs.file("agent.log"));
    EXPECT_NE(text.find("[NOTICE][Process is stopping (signal 15).]"), std::string::npos) << text;
    EXPECT_NE(text.find("[NOTICE][Process is stopped (signal 15); exiting with status 0.]"), std::string::npos)
        << text;
}

// ---- standard streams ----

TEST(ProcessBlackbox, ClosedStandardStreamsNeverCarryASocket)
{
    if (!CanIsolateNetwork()) {
        GTEST_SKIP() << "needs permission to make a network namespace";
    }
    KernelNode node;
    ASSERT_TRUE(node.Start()) << node.kernel.Output();
    arbtest::Daemon daemon;
    daemon.JoinNetNamespace(node.NetNamespace());
    daemon.CloseInChild({0, 1, 2});
    // A log folder that does not exist: the streams cannot be sent to the log file either.
    const std::string nowhere = daemon.dir().file("no/such/folder");
    ASSERT_TRUE(daemon.Start({"--logsyslog", "0", "--logpath", nowhere, "--logfile", "agent.log"}));
    ASSERT_TRUE(node.kernel.WaitOutput("BRIDGE UP", 30s)) << node.kernel.Output();
    const std::string fds = "/proc/" + std::to_string(daemon.pid()) + "/fd/";
    for (int fd = 0; fd <= 2; ++fd) {
        EXPECT_EQ(Link(fds + std::to_string(fd)), "/dev/null") << fd;
    }
    ASSERT_EQ(kill(daemon.pid(), SIGTERM), 0);
    EXPECT_EQ(daemon.WaitExit(5s), 0);
    EXPECT_TRUE(node.kernel.WaitOutput("BRIDGE DOWN")) << node.kernel.Output();
}

} // namespace
