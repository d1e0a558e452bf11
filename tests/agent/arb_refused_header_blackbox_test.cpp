// The daemon as a process against a kernel endpoint written here from the bridge format: a header
// the agent refuses closes the bridge link at once, and the agent dials again. The endpoint sits
// on the node's fixed bridge port, which is private to this test's network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "harness/daemon_harness.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint16_t kBridgePort = 36060;
constexpr size_t kHdrLen = 172;
constexpr std::uint32_t kMagic = 123456;
constexpr std::uint32_t kOpLinkUp = 3;

using Bytes = std::vector<std::uint8_t>;

// A bridge header without payload: operation, magic, data length 0 and link id; the rest zero.
Bytes Header(std::uint32_t opCode, std::uint32_t magic, std::uint32_t linkId)
{
    Bytes out(kHdrLen, 0);
    const std::uint32_t fields[] = {opCode, magic, 0, linkId};
    std::memcpy(out.data(), fields, sizeof(fields));
    return out;
}

class KernelEndpoint {
public:
    KernelEndpoint()
    {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        (void)setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(kBridgePort);
        ok_ = bind(listenFd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0 && listen(listenFd_, 8) == 0;
    }
    ~KernelEndpoint()
    {
        Drop();
        (void)close(listenFd_);
    }
    KernelEndpoint(const KernelEndpoint &) = delete;
    KernelEndpoint &operator=(const KernelEndpoint &) = delete;

    bool Ok() const { return ok_; }

    // The agent's next connection; the previous one is closed.
    bool Accept(std::chrono::milliseconds deadline)
    {
        pollfd p{listenFd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) {
            return false;
        }
        Drop();
        connFd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        return connFd_ >= 0;
    }

    bool Send(const Bytes &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = send(connFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly len bytes before the deadline.
    bool Receive(Bytes *out, size_t len, std::chrono::milliseconds deadline)
    {
        out->assign(len, 0);
        size_t done = 0;
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (done < len) {
            if (!Readable(end)) {
                return false;
            }
            const ssize_t n = recv(connFd_, out->data() + done, len - done, 0);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // The agent closed the connection before the deadline.
    bool WaitClosed(std::chrono::milliseconds deadline)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        std::uint8_t sink[512];
        for (int i = 0; i < 100000; ++i) {
            if (!Readable(end)) {
                return false;
            }
            const ssize_t n = recv(connFd_, sink, sizeof(sink), 0);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                return true;
            }
        }
        return false;
    }

private:
    bool Readable(std::chrono::steady_clock::time_point end) const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{connFd_, POLLIN, 0};
        return connFd_ >= 0 && left.count() > 0 && poll(&p, 1, static_cast<int>(left.count())) == 1;
    }

    void Drop()
    {
        if (connFd_ >= 0) {
            (void)close(connFd_);
            connFd_ = -1;
        }
    }

    int listenFd_ = -1;
    int connFd_ = -1;
    bool ok_ = false;
};

TEST(RefusedHeaderBlackbox, AHeaderWithABadMagicClosesTheBridgeLinkAtOnceAndTheAgentDialsAgain)
{
    KernelEndpoint kernel;
    ASSERT_TRUE(kernel.Ok());
    arbtest::TempDir logs;
    arbtest::Daemon agent;
    agent.SetEnv({"ARB_BRIDGE_CHECK_PERIOD_MS=500"});
    ASSERT_TRUE(agent.Start({"--logsyslog", "0", "--logpath", logs.path(), "--logfile", "agent.log"}));
    const auto records = [&] { return arbtest::ReadFile(logs.file("agent.log")); };
    ASSERT_TRUE(kernel.Accept(30s)) << records();

    // Only the refused header is sent: the link must close without waiting for more bytes.
    ASSERT_TRUE(kernel.Send(Header(kOpLinkUp, 0, 5)));
    EXPECT_TRUE(kernel.WaitClosed(5s)) << records();
    EXPECT_TRUE(arbtest::WaitFor(
        [&] { return records().find("Arb bridge message magic is invalid. magic: 0.") != std::string::npos; }, 10s))
        << records();

    // The agent dials again at its next check and the new link serves the kernel.
    ASSERT_TRUE(kernel.Accept(30s)) << records();
    const Bytes echo = Header(kOpLinkUp, kMagic, 6);
    ASSERT_TRUE(kernel.Send(echo));
    Bytes back;
    ASSERT_TRUE(kernel.Receive(&back, kHdrLen, 10s)) << records();
    EXPECT_EQ(back, echo);
    agent.Stop();
}

} // namespace
