// Two q922_peer processes talking over a Q.922 link on loopback, and the program's usage errors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "harness/sim_process.h"
#include "harness/test_util.h"

using namespace std::chrono_literals;

namespace {

// The peer program, found under the tool directory the build passes in as ARB_TOOLS_DIR.
const std::string kPeer = std::string(ARB_TOOLS_DIR) + "/q922_peer";

// Binds a UDP socket to port 0 on loopback so the kernel picks a port, reads that port back,
// converts it to host order and closes the socket before returning it.
unsigned FreeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    (void)bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    (void)close(fd);
    return ntohs(a.sin_port);
}

std::string Udp(unsigned port)
{
    return "udp:127.0.0.1:" + std::to_string(port);
}

TEST(Q922PeerBlackbox, TwoPeersExchangeCountedMessagesOverUdp)
{
    // Each port comes from a separate draw, so the kernel may hand out the same one twice; up to
    // ten more draws for B make the two differ.
    const unsigned pa = FreeUdpPort();
    unsigned pb = FreeUdpPort();
    for (int i = 0; i < 10 && pb == pa; ++i) {
        pb = FreeUdpPort();
    }
    ASSERT_NE(pa, pb);
    arbtest::SimProcess b;
    // B sends nothing (--count 0) and expects 25 messages, with a --wait of 60 and A's port as its
    // peer.
    ASSERT_TRUE(b.Start(kPeer, {"--local", Udp(pb), "--peer", Udp(pa), "--count", "0", "--expect", "25", "--wait",
                                "60"}));
    // B's port is open once it says its link is: nothing A sends can be lost before that.
    ASSERT_TRUE(b.WaitOutput("link 1 open", 30s)) << b.Output();
    arbtest::SimProcess a;
    // A sends 25 messages of 1000 bytes, 2 apart by --interval, expects none and lingers 5000
    // before exiting.
    ASSERT_TRUE(a.Start(kPeer, {"--local", Udp(pa), "--peer", Udp(pb), "--count", "25", "--interval", "2", "--size",
                                "1000", "--expect", "0", "--wait", "0", "--linger", "5000"}));
    // A stays a while after its last send: messages still queued in its link layer leave first.
    EXPECT_EQ(a.WaitExit(60s), 0) << a.Output();
    // Each peer prints one summary line of sent, received and bad counts; a bad count other than 0
    // fails the test.
    EXPECT_NE(a.Output().find("sent 25 received 0 bad 0"), std::string::npos) << a.Output();
    // B is given the longer limit because it starts first and waits for all of A's messages.
    EXPECT_EQ(b.WaitExit(90s), 0) << b.Output();
    EXPECT_NE(b.Output().find("sent 0 received 25 bad 0"), std::string::npos) << b.Output();
}

// Each case is one kind of bad command line: missing addresses, port 0, an unknown scheme, a
// station without a MAC, a size of 1425 and a stray word. Every one must exit with status 2 and
// print the usage text.
TEST(Q922PeerBlackbox, UsageErrorsExitWithTwoAndTheUsageText)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {
        {"nothing", {}},
        {"no peer", {"--local", "udp:127.0.0.1:7000"}},
        {"port 0", {"--local", "udp:127.0.0.1:0", "--peer", "udp:127.0.0.1:7001"}},
        {"not an address", {"--local", "tcp:127.0.0.1:7000", "--peer", "udp:127.0.0.1:7001"}},
        {"station without a MAC", {"--local", "udp:127.0.0.1:7000", "--peer", "eth:zz:0x88b5"}},
        {"size too big", {"--local", "udp:127.0.0.1:7000", "--peer", "udp:127.0.0.1:7001", "--size", "1425"}},
        {"stray word", {"--local", "udp:127.0.0.1:7000", "--peer", "udp:127.0.0.1:7001", "extra"}},
    };
    for (const auto &c : cases) {
        arbtest::SimProcess p;
        // A failed start ends the whole test at once, naming the case.
        ASSERT_TRUE(p.Start(kPeer, c.args)) << c.name;
        EXPECT_EQ(p.WaitExit(30s), 2) << c.name << ": " << p.Output();
        EXPECT_NE(p.Output().find("Usage: q922_peer --local ADDR --peer ADDR"), std::string::npos) << c.name;
    }
}

} // namespace
