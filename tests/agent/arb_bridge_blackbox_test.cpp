// The bridge link of the daemon as a process, against a kernel endpoint written here: an accept
// queue that is full while the agent dials, so that its dials stay pending and can complete
// together. The test makes a network namespace of its own, even inside the one the black-box
// binary may run in: the accept queue holds a single connection, and no connection of another
// test (or of a daemon an earlier test left behind) may land in it. It shortens the daemon's
// check period through its environment.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "harness/sim_process.h"
#include "harness/private_network.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<u8>;

constexpr u16 kBridgePort = 36060;
constexpr u32 kHdrLen = 172;
constexpr u32 kMagic = 123456;
constexpr u32 kOpLinkUp = 3;
// With this period a dial waits 10 periods (8 s) before the next one is made beside it; each of
// the second dial's SYN retries (1, 3 and 7 s after it) then lands before a third could start.
constexpr const char *kCheckPeriod = "ARB_BRIDGE_CHECK_PERIOD_MS=800";
const std::string kRedial = "[WARN][Arb bridge link is down, create arb bridge link again.]";

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket()
    {
        if (fd_ >= 0) {
            (void)::close(fd_);
        }
    }
    Socket(Socket &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket &operator=(Socket &&) = delete;
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

sockaddr_in Loopback(u16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

bool WaitReadable(int fd, std::chrono::milliseconds deadline)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(deadline.count())) == 1;
}

Socket Accept(int listener, std::chrono::milliseconds deadline)
{
    if (!WaitReadable(listener, deadline)) {
        return Socket();
    }
    return Socket(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Reads exactly n bytes; false on end of stream, error or deadline.
bool ReadFull(int fd, u8 *out, size_t n, std::chrono::steady_clock::time_point until)
{
    size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(fd, left)) {
            return false;
        }
        const ssize_t r = ::recv(fd, out + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

u32 Field(const Bytes &msg, size_t offset)
{
    u32 v = 0;
    std::memcpy(&v, msg.data() + offset, sizeof(v));
    return v;
}

// One whole bridge message, or nothing on end of stream or deadline.
std::optional<Bytes> ReadMessage(int fd, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    Bytes msg(kHdrLen);
    if (!ReadFull(fd, msg.data(), kHdrLen, until)) {
        return std::nullopt;
    }
    const u32 dataLen = Field(msg, 8);
    if (dataLen > 65536) {
        return std::nullopt;
    }
    msg.resize(kHdrLen + dataLen);
    if (dataLen != 0 && !ReadFull(fd, msg.data() + kHdrLen, dataLen, until)) {
        return std::nullopt;
    }
    return msg;
}

// True once the peer has closed the connection; whole messages before the end are skipped.
bool ClosedByPeer(int fd, std::chrono::milliseconds deadline)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < until; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !WaitReadable(fd, left)) {
            return false;
        }
        u8 byte = 0;
        const ssize_t r = ::recv(fd, &byte, 1, MSG_PEEK);
        if (r <= 0) {
            return r == 0;
        }
        if (!ReadMessage(fd, left).has_value()) {
            return false;
        }
    }
    return false;
}

Bytes BridgeMsg(u32 opCode, u32 linkId, const Bytes &payload)
{
    Bytes msg(kHdrLen + payload.size(), 0);
    const u32 fields[] = {opCode, kMagic, static_cast<u32>(payload.size()), linkId};
    std::memcpy(msg.data(), fields, sizeof(fields));
    std::copy(payload.begin(), payload.end(), msg.begin() + kHdrLen);
    return msg;
}

class BridgeBlackbox : public ::testing::Test {
protected:
    bool StartAgent()
    {
        return agent_.Start(ARB_AGENT_BIN,
                            {"--logsyslog", "0", "--logpath", logs_.path(), "--logfile", "agent.log", "--loglevel",
                             "DEBUG"},
                            {kCheckPeriod});
    }

    std::string Records() const { return arbtest::ReadFile(logs_.file("agent.log")); }

    arbtest::TempDir logs_;
    arbtest::SimProcess agent_;
};

// The kernel endpoint's accept queue is full (backlog 0 and a connection nobody accepted): the
// agent's dial stays pending, and while it does the agent dials no more, until the dial is
// overdue and a second one is made beside it. Both then come through. The link that came up
// first is closed, the later one serves at once, and the closed link's down event closes
// nothing else (no close-all request) and leaves the bridge link usable.
TEST_F(BridgeBlackbox, TwoDialsThroughAFullAcceptQueueLeaveOneBridgeLinkThatServes)
{
    arbtest::PrivateNetwork net;
    if (!net.ok()) {
        GTEST_SKIP() << "no private network namespace on this host";
    }
    const Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in bridge = Loopback(kBridgePort);
    ASSERT_EQ(::bind(listener.fd(), reinterpret_cast<const sockaddr *>(&bridge), sizeof(bridge)), 0);
    ASSERT_EQ(::listen(listener.fd(), 0), 0);
    {
        const Socket filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_EQ(::connect(filler.fd(), reinterpret_cast<const sockaddr *>(&bridge), sizeof(bridge)), 0);

        ASSERT_TRUE(StartAgent());
        // The second dial, logged when the first has been pending for ten periods.
        ASSERT_TRUE(arbtest::WaitFor([&] { return Records().find(kRedial) != std::string::npos; }, 30s)) << Records();
        EXPECT_EQ(arbtest::CountIn(Records(), kRedial), 1u);
        // Room in the queue: both dials complete at their next SYN.
        const Socket fillerPeer = Accept(listener.fd(), 5s);
        ASSERT_GE(fillerPeer.fd(), 0);
    }
    const Socket first = Accept(listener.fd(), 30s);
    ASSERT_GE(first.fd(), 0) << Records();
    const Socket second = Accept(listener.fd(), 30s);
    ASSERT_GE(second.fd(), 0) << Records();

    EXPECT_TRUE(ClosedByPeer(first.fd(), 10s)) << Records();
    const Bytes echo = BridgeMsg(kOpLinkUp, 0x5A5A, Bytes(48, 0x3C));
    ASSERT_EQ(::send(second.fd(), echo.data(), echo.size(), MSG_NOSIGNAL), static_cast<ssize_t>(echo.size()));
    std::optional<Bytes> back;
    for (int i = 0; i < 32; ++i) { // node-id requests of the agent may come first
        back = ReadMessage(second.fd(), 10s);
        if (!back || Field(*back, 0) == kOpLinkUp) {
            break;
        }
    }
    ASSERT_TRUE(back.has_value()) << Records();
    EXPECT_EQ(*back, echo);

    // The log reaches its file a little later; the closed link's down event is its last word.
    EXPECT_TRUE(arbtest::WaitFor([&] { return Records().find("is down, the bridge link is") != std::string::npos; },
                                 10s));
    const std::string records = Records();
    EXPECT_EQ(arbtest::CountIn(records, "replaced by link"), 1u) << records;
    EXPECT_EQ(records.find("opcode:9."), std::string::npos) << records;
    EXPECT_EQ(records.find("Arb bridge link id is invalid."), std::string::npos) << records;
    EXPECT_EQ(arbtest::CountIn(records, kRedial), 1u) << records;
    agent_.Signal(SIGKILL);
    EXPECT_NE(agent_.WaitExit(), -1);
}

} // namespace
