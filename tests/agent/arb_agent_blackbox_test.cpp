// The daemon as a process against the kernel-endpoint simulator on the node's own bridge port:
// the bridge link, the kernel's requests, quorum link failures reported back, and the link's
// return after the kernel side goes away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness/daemon_harness.h"
#include "harness/sim_process.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

const std::string kKernelSim = std::string(ARB_TOOLS_DIR) + "/arb_kernel_sim";

// A loopback socket of the test: listening (accepts TCP, speaks nothing) or bound and closed.
class LoopbackPort {
public:
    explicit LoopbackPort(bool listening)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (::bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) == 0) {
            port_ = ntohs(sa.sin_port);
        }
        if (listening) {
            (void)::listen(fd_, 8);
        } else {
            (void)::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackPort()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    LoopbackPort(const LoopbackPort &) = delete;
    LoopbackPort &operator=(const LoopbackPort &) = delete;
    u16 port() const { return port_; }

private:
    int fd_ = -1;
    u16 port_ = 0;
};

class AgentBlackbox : public ::testing::Test {
protected:
    bool StartKernel(arbtest::SimProcess &sim) { return sim.Start(kKernelSim, {"-p", "36060"}) && sim.WaitOutput("READY"); }

    bool StartAgent()
    {
        return agent_.Start({"--logsyslog", "0", "--logpath", logs_.path(), "--logfile", "agent.log", "--loglevel",
                             "DEBUG"});
    }

    std::string Records() const { return arbtest::ReadFile(logs_.file("agent.log")); }

    bool WaitRecord(const std::string &text, std::chrono::milliseconds deadline = 10s) const
    {
        return arbtest::WaitFor([&] { return Records().find(text) != std::string::npos; }, deadline);
    }

    arbtest::TempDir logs_;
    arbtest::Daemon agent_;
};

TEST_F(AgentBlackbox, AgentServesTheKernelOverItsBridgeLink)
{
    arbtest::SimProcess kernel;
    ASSERT_TRUE(StartKernel(kernel)) << kernel.Output();
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(kernel.WaitOutput("BRIDGE UP")) << kernel.Output() << agent_.Stdout();

    // Unknown operations are logged and dropped; an operation 3 comes back unchanged.
    for (const char *op : {"0", "14", "16"}) {
        kernel.Command(std::string("raw ") + op);
    }
    kernel.Command("echo");
    EXPECT_TRUE(kernel.WaitOutput("ECHO OK")) << kernel.Output() << Records();
    for (const char *op : {"0", "14", "16"}) {
        EXPECT_TRUE(WaitRecord(std::string("[ERROR][Invalid arb task opcode: ") + op + ".]")) << op;
    }

    // Quorum links: a closed port yields a connect failure (10); a listener that speaks no TLS,
    // while the agent has no TLS material, a TLS failure (11).
    const LoopbackPort closed(false);
    kernel.Command("connect 127.0.0.1 " + std::to_string(closed.port()));
    EXPECT_TRUE(kernel.WaitOutput("(10) linkId=4294967295")) << kernel.Output();
    EXPECT_NE(kernel.Output().find("remote=127.0.0.1:" + std::to_string(closed.port())), std::string::npos);
    const LoopbackPort plain(true);
    kernel.Command("connect 127.0.0.1 " + std::to_string(plain.port()));
    EXPECT_TRUE(kernel.WaitOutput("(11) linkId=4294967295")) << kernel.Output();
    agent_.Stop();
}

TEST_F(AgentBlackbox, BridgeLinkComesBackAfterTheKernelSideReturns)
{
    ASSERT_TRUE(StartAgent());
    {
        arbtest::SimProcess kernel;
        ASSERT_TRUE(StartKernel(kernel)) << kernel.Output();
        // The first attempt may have found no endpoint; the next comes within 20 seconds.
        ASSERT_TRUE(kernel.WaitOutput("BRIDGE UP", 30s)) << kernel.Output();
        kernel.Signal(SIGKILL);
        ASSERT_NE(kernel.WaitExit(), -1);
    }
    // The loss closes every quorum link, then the agent dials again every 20 seconds.
    EXPECT_TRUE(WaitRecord("opcode:9.]", 10s)) << Records();
    EXPECT_TRUE(WaitRecord("[WARN][Arb bridge link is down, create arb bridge link again.]", 30s));
    arbtest::SimProcess back;
    ASSERT_TRUE(StartKernel(back)) << back.Output();
    EXPECT_TRUE(back.WaitOutput("BRIDGE UP", 30s)) << back.Output();
    back.Command("echo");
    EXPECT_TRUE(back.WaitOutput("ECHO OK")) << back.Output();
    agent_.Stop();
}

} // namespace
