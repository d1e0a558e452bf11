// The kit against real sockets on loopback: client links, framing, partial reads and writes,
// send accounting and the socket registry.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness/test_util.h"
#include "kit_test_host.h"

namespace kittest {
namespace {

using std::chrono::seconds;
// Drives the link kit through real loopback sockets. TcpLinkIoTest starts a master with kCapacity
// slots and a host that frames messages by length, connects client links to a LoopbackServer, and
// then checks deliveries, send results, events and log lines the host records, polling them with
// arbtest::WaitFor. Several tests look up a link's slot in the pool from its id and wait for its
// send or receive state before acting on the peer. FullListener keeps a client connect pending by
// keeping its accept queue occupied. SockHandleTest exercises the socket registry alone on a
// master that never runs, fetching and executing handles on the test thread.
constexpr u32 kCapacity = 8;
// Header length given both to Frame when building wire bytes and to the host's link interface, so
// both sides agree where a body starts.
constexpr u32 kHdr = 8;
// Upper bound for waits, accepts and reads; the two largest transfers use 30 seconds instead.
constexpr auto kDeadline = seconds(10);

// A loopback listener whose accept queue is full (backlog 0 and one connection waiting): a
// further connect stays pending until the test lets the listener accept.
class FullListener {
public:
    // The zeroed address has port 0, so the kernel picks a port and getsockname reads it back into
    // sa for the filler's connect. On any failed step port_ stays 0 and Ok() reports false.
    FullListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0 || listen(fd_, 0) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0) {
            return;
        }
        // The filler's blocking connect completes once the kernel queues it; port_ is set only
        // then, so a listener whose filler did not connect never reports Ok.
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(filler_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) == 0) {
            port_ = ntohs(sa.sin_port);
        }
    }
    ~FullListener()
    {
        // Closes each descriptor that was opened, skipping the -1 still held by any that never
        // was.
        for (int fd : {fd_, filler_, accepted_[0], accepted_[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    FullListener(const FullListener &) = delete;
    FullListener &operator=(const FullListener &) = delete;
    bool Ok() const { return port_ != 0; }
    u16 Port() const { return port_; }
    // Takes the filler and then the pending connect off the queue; false when the second did not
    // come before the deadline (the client retransmits its SYN after one, then three seconds).
    bool AcceptBoth(std::chrono::milliseconds deadline)
    {
        // One deadline covers both accepts, so a slow first accept shortens the wait left for the
        // second.
        const auto end = std::chrono::steady_clock::now() + deadline;
        for (int &out : accepted_) {
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                // Remaining time is recomputed on each pass and the method gives up at zero rather
                // than calling poll with 0, which returns at once, or a negative timeout, which
                // waits for ever.
                if (left.count() <= 0) {
                    return false;
                }
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(left.count())) == 1) {
                    // When the listener polls readable but accept4 still fails, out keeps the
                    // failure value and the loop goes back to poll for the time left.
                    out = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (out >= 0) {
                        break;
                    }
                }
            }
        }
        return true;
    }

private:
    int fd_ = -1;
    int filler_ = -1;
    // Filled in order: the filler's server side first, then the pending connect; the destructor
    // closes whichever were taken.
    int accepted_[2] = {-1, -1};
    u16 port_ = 0;
};

// Counts runs of Gone, so the test can check that the handler of the closed pipe ran exactly once.
std::atomic<u32> g_goneRan{0};
i32 Gone(const SockHandle *handle)
{
    (void)handle;
    g_goneRan.fetch_add(1);
    return 0;
}

// A running kit whose host frames messages by a length in the header.
class TcpLinkIoTest : public KitTest {
protected:
    // Creates the master with kCapacity slots, sets the host's framing with kCapacity and 8 MiB
    // (8u << 20), then starts the master; a failed ASSERT here ends SetUp before the test body
    // runs.
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        host_.SetFramed(kCapacity, 8u << 20);
        ASSERT_EQ(tcpLinkMasterRun(), 0);
    }

    // Closes every accepted peer still listed; tests that close a peer themselves pop it first, so
    // no number is closed twice.
    void TearDown() override
    {
        for (int fd : peers_) {
            close(fd);
        }
        KitTest::TearDown();
    }

    // Adds a client link to server and returns its id once it is up, with the accepted peer.
    u32 Connect(LoopbackServer &server, bool v6, int *peer)
    {
        const TcpLinkAddr remote = LinkAddr(v6, server.Port());
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        if (tcpLinkAddViaIp(&remote, nullptr, &intf) != 0) {
            return 0;
        }
        *peer = server.Accept(kDeadline);
        if (*peer < 0) {
            return 0;
        }
        // Recorded before the link is confirmed up, so TearDown closes the peer even when Connect
        // returns 0.
        peers_.push_back(*peer);
        u32 id = 0;
        // The accepted socket's remote port is the client link's local port, which is how the link
        // is found. The WaitFor result is ignored because id stays 0 when no link with that port
        // comes up, and 0 is the value callers assert against.
        const u16 port = PeerPort(*peer);
        (void)arbtest::WaitFor([&] { return (id = host_.UpIdByLocalPort(port)) != 0; }, kDeadline);
        return id;
    }

    bool WaitDelivered(size_t n)
    {
        // Counts every delivery the host holds, so callers that already saw some pass their
        // earlier count plus the new ones.
        return arbtest::WaitFor([&] { return host_.DeliveredMessages().size() >= n; }, kDeadline);
    }

    bool WaitSends(size_t n)
    {
        // Same counting as WaitDelivered, over the host's recorded send results.
        return arbtest::WaitFor([&] { return host_.Sends().size() >= n; }, kDeadline);
    }

    bool WaitSlotsFree()
    {
        // Scans the whole pool under each link's Link lock so the check does not race workers
        // changing a slot; one busy slot fails the scan and the next poll starts over.
        return arbtest::WaitFor(
            [] {
                TcpLinkMaster *m = linkMasterGet();
                for (u32 i = 0; i < m->capacity; ++i) {
                    TcpLink *link = &m->linkPool[i];
                    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
                    if (!tcpLinkSlotIsFree(link)) {
                        return false;
                    }
                }
                return true;
            },
            kDeadline);
    }

    std::vector<int> peers_;
};

TEST_F(TcpLinkIoTest, ClientLinksOnIpv4AndIpv6CarryFramesBothWaysAndGoDownWhenThePeerCloses)
{
    // Same scenario over IPv4 then IPv6; Clear and the before and sendsBefore counts keep the
    // second pass from matching records left by the first.
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "::1" : "127.0.0.1");
        host_.Clear();
        LoopbackServer server(v6);
        ASSERT_TRUE(server.Ok());
        int peer = -1;
        const u32 id = Connect(server, v6, &peer);
        ASSERT_NE(id, 0u);
        const size_t before = host_.DeliveredMessages().size();

        // Peer to kit: two messages in one write.
        std::vector<u8> wire = Frame(kHdr, Pattern(100, 1));
        // Both frames go out in one write, so the kit has to split 8 + 100 and 8 + 3000 bytes of
        // one stream into two messages.
        const std::vector<u8> second = Frame(kHdr, Pattern(3000, 2));
        wire.insert(wire.end(), second.begin(), second.end());
        ASSERT_TRUE(WriteAll(peer, wire.data(), wire.size(), kDeadline));
        ASSERT_TRUE(WaitDelivered(before + 2));
        const std::vector<Delivered> got = host_.DeliveredMessages();
        EXPECT_EQ(got[before].linkId, id);
        EXPECT_EQ(got[before].bytes, Pattern(100, 1));
        EXPECT_EQ(got[before + 1].bytes, Pattern(3000, 2));

        // Kit to peer.
        const std::vector<u8> out = Frame(kHdr, Pattern(500, 3));
        const size_t sendsBefore = host_.Sends().size();
        // Tag 77 comes back in the send result, which identifies this entry among the host's
        // recorded sends.
        const TcpLinkSndEntry entry = Entry(77, out.data(), static_cast<u32>(out.size()));
        tcpLinkSndBuf(id, &entry);
        std::vector<u8> in(out.size());
        ASSERT_TRUE(ReadExact(peer, in.data(), in.size(), kDeadline));
        EXPECT_EQ(in, out);
        ASSERT_TRUE(WaitSends(sendsBefore + 1));
        EXPECT_EQ(host_.Sends().back().result, 0);
        EXPECT_EQ(host_.Sends().back().tag, 77u);

        TcpLinkInfo info{};
        ASSERT_EQ(tcpLinkQueryById(id, &info), 0);
        EXPECT_EQ(info.role, TCP_LINK_ROLE_CLIENT);
        EXPECT_EQ(info.remote.port, server.Port());
        EXPECT_STREQ(info.local.addr, v6 ? "::1" : "127.0.0.1");
        EXPECT_TRUE(LinkSendsAtOnce(id));

        // The test closes the peer and drops it from peers_; the close must bring the down event,
        // free the slot and leave the id unknown.
        close(peer);
        peers_.pop_back();
        ASSERT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(id, TCP_LINK_EVENT_DOWN); }, kDeadline));
        ASSERT_TRUE(WaitSlotsFree());
        EXPECT_EQ(isTcpLinkExistPatch(id), 0);
    }
}

TEST_F(TcpLinkIoTest, ConnectToAClosedPortReportsConnectFailWithTheLinkInformationAndFreesTheSlot)
{
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6);
        host_.Clear();
        const RefusingPort refuse(v6);
        const TcpLinkAddr remote = LinkAddr(v6, refuse.Port());
        // Port 0 lets the kernel bind any local port; the failure event is then expected to carry
        // that real port, not 0.
        const TcpLinkAddr local = LinkAddr(v6, 0);
        const TcpLinkIntf intf = host_.LinkIntf(kHdr);
        ASSERT_EQ(tcpLinkAddViaIp(&remote, &local, &intf), 0);
        // The link never came up, so the event carries TCP_LINK_ID_NONE and its addresses are
        // checked only through ev.info.
        ASSERT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(TCP_LINK_ID_NONE, TCP_LINK_EVENT_CONNECT_FAIL); },
                                     kDeadline));
        const TcpLinkEvent ev = host_.LastEvent();
        EXPECT_EQ(ev.info.role, TCP_LINK_ROLE_CLIENT);
        EXPECT_EQ(ev.info.remote.port, remote.port);
        EXPECT_STREQ(ev.info.remote.addr, remote.addr);
        EXPECT_STREQ(ev.info.local.addr, local.addr);
        EXPECT_NE(ev.info.local.port, 0); // as bound
        ASSERT_TRUE(WaitSlotsFree());
        EXPECT_EQ(host_.UpCount(), 0u);
    }
}

TEST_F(TcpLinkIoTest, EmptyBodyIsDeliveredAtOnceAndTheNextHeaderFollows)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = Connect(server, false, &peer);
    ASSERT_NE(id, 0u);
    // A header announcing an empty body followed straight by a 10-byte frame: the first delivery
    // has length 0 and the second must start at the very next header.
    std::vector<u8> wire = Frame(kHdr, {});
    const std::vector<u8> next = Frame(kHdr, Pattern(10, 9));
    wire.insert(wire.end(), next.begin(), next.end());
    ASSERT_TRUE(WriteAll(peer, wire.data(), wire.size(), kDeadline));
    ASSERT_TRUE(WaitDelivered(2));
    const std::vector<Delivered> got = host_.DeliveredMessages();
    EXPECT_EQ(got[0].len, 0);
    EXPECT_EQ(got[1].bytes, Pattern(10, 9));
}

TEST_F(TcpLinkIoTest, RefusedAllocationClosesTheLinkAtOnce)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = Connect(server, false, &peer);
    ASSERT_NE(id, 0u);
    // Set only after Connect, so the link comes up normally and the refusal hits the first
    // incoming message.
    host_.SetAlloc(AllocMode::Refuse, 0);
    const std::vector<u8> hdr = Frame(kHdr, {});
    ASSERT_TRUE(WriteAll(peer, hdr.data(), hdr.size(), kDeadline));
    // Nothing more is sent: a link left open would read the peer's next message into nothing.
    EXPECT_TRUE(WaitEof(peer, kDeadline));
    EXPECT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(id, TCP_LINK_EVENT_DOWN); }, kDeadline));
    // Exactly one log line for the refused buffer, with length -1 and a null buffer as the host
    // prints them.
    EXPECT_EQ(host_.CountText("LinkId(" + std::to_string(id) + ") len(-1) rcvBuf((nil))."), 1u);
    EXPECT_TRUE(WaitSlotsFree());
}

TEST_F(TcpLinkIoTest, APeerThatTricklesBytesStillDeliversWholeMessages)
{
    LoopbackServer server(true);
    int peer = -1;
    const u32 id = Connect(server, true, &peer);
    ASSERT_NE(id, 0u);
    // Bodies of 20, 21 and 22 bytes make frames of 28, 29 and 30, so 87 bytes go out one at a
    // time.
    std::vector<u8> wire;
    for (u32 i = 0; i < 3; ++i) {
        const std::vector<u8> f = Frame(kHdr, Pattern(20 + i, 40 + i));
        wire.insert(wire.end(), f.begin(), f.end());
    }
    for (size_t i = 0; i < wire.size(); ++i) {
        ASSERT_TRUE(WriteAll(peer, &wire[i], 1, kDeadline));
        // At i = 0, 7, 14 and so on the test waits up to 5 ms for a new delivery; the result is
        // ignored because most pauses fall inside a message and deliver nothing.
        if (i % 7 == 0) {
            // Let the kit see the partial message before the next byte arrives.
            const size_t n = host_.DeliveredMessages().size();
            (void)arbtest::WaitFor([&] { return host_.DeliveredMessages().size() > n; }, std::chrono::milliseconds(5));
        }
    }
    ASSERT_TRUE(WaitDelivered(3));
    const std::vector<Delivered> got = host_.DeliveredMessages();
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].bytes, Pattern(20 + i, 40 + i));
    }
}

// Whole messages written at once reach the kit in one go: one report of the socket must deliver
// all of them, whether a body is shorter than what one read takes or longer, and then nothing
// more arrives to report anything.
TEST_F(TcpLinkIoTest, MessagesWrittenInOneGoAreAllDeliveredFromOneReport)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = Connect(server, false, &peer);
    ASSERT_NE(id, 0u);
    // Nine bodies: empty, one byte, under and over 4096, 4088 (a whole 4096-byte frame with the
    // 8-byte header) and exactly 4096, all sent in one write.
    const std::vector<size_t> sizes = {10, 0, 3000, 5000, 1, 9000, 4088, 4096, 7};
    std::vector<u8> wire;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::vector<u8> f = Frame(kHdr, Pattern(sizes[i], static_cast<u32>(60 + i)));
        wire.insert(wire.end(), f.begin(), f.end());
    }
    ASSERT_TRUE(WriteAll(peer, wire.data(), wire.size(), kDeadline));
    ASSERT_TRUE(WaitDelivered(sizes.size()));
    const std::vector<Delivered> got = host_.DeliveredMessages();
    // Checking the exact count catches extra deliveries as well as missing ones.
    ASSERT_EQ(got.size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(got[i].len, static_cast<i32>(sizes[i])) << i;
        EXPECT_EQ(got[i].bytes, Pattern(sizes[i], static_cast<u32>(60 + i))) << i;
    }
}

TEST_F(TcpLinkIoTest, LargeMessagesThatFillTheSocketBuffersArriveWholeBothWays)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = Connect(server, false, &peer);
    ASSERT_NE(id, 0u);
    // A 6 MiB (6u << 20) body, which the test expects to leave the kit blocked on a full socket
    // before the peer reads anything.
    const std::vector<u8> out = Frame(kHdr, Pattern(6u << 20, 5));
    const TcpLinkSndEntry entry = Entry(1, out.data(), static_cast<u32>(out.size()));
    tcpLinkSndBuf(id, &entry);
    // The peer reads nothing until the kit is blocked on a full socket.
    TcpLink *link = &linkMasterGet()->linkPool[(id - 1) & 0xFFFF];
    ASSERT_TRUE(arbtest::WaitFor([&] { return link->sndState.load() == SND_STATE_BLOCKED; }, kDeadline));
    std::vector<u8> in(out.size());
    ASSERT_TRUE(ReadExact(peer, in.data(), in.size(), seconds(30)));
    EXPECT_TRUE(in == out);
    ASSERT_TRUE(WaitSends(1));
    EXPECT_EQ(host_.Sends()[0].result, 0);

    const std::vector<u8> big = Frame(kHdr, Pattern(5u << 20, 6));
    ASSERT_TRUE(WriteAll(peer, big.data(), big.size(), seconds(30)));
    ASSERT_TRUE(WaitDelivered(1));
    EXPECT_TRUE(host_.DeliveredMessages()[0].bytes == Pattern(5u << 20, 6));
}

TEST_F(TcpLinkIoTest, PeerClosingMidBodyReturnsTheBodyThenReportsDown)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = Connect(server, false, &peer);
    ASSERT_NE(id, 0u);
    const std::vector<u8> wire = Frame(kHdr, Pattern(100, 1));
    // Only the header and 10 of the 100 body bytes are written, so 90 are still owed when the peer
    // closes.
    ASSERT_TRUE(WriteAll(peer, wire.data(), kHdr + 10, kDeadline));
    TcpLink *link = &linkMasterGet()->linkPool[(id - 1) & 0xFFFF];
    // DATA_PENDING shows the kit has taken the header and is inside the body before the close.
    ASSERT_TRUE(arbtest::WaitFor([&] { return link->rcvState.load() == RCV_STATE_DATA_PENDING; }, kDeadline));
    close(peer);
    peers_.pop_back();
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(id, TCP_LINK_EVENT_DOWN); }, kDeadline));
    const std::vector<Delivered> got = host_.DeliveredMessages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].len, -1);
    // rfind at position 0 is a prefix test; only dataReady and linkEvent calls are kept, and the
    // expected order puts the delivery with length -1 between the link's two events.
    std::vector<std::string> order;
    for (const std::string &c : host_.Calls()) {
        if (c.rfind("dataReady", 0) == 0 || c.rfind("linkEvent", 0) == 0) {
            order.push_back(c);
        }
    }
    const std::string sid = std::to_string(id);
    EXPECT_EQ(order, (std::vector<std::string>{"linkEvent(" + sid + ",0)", "dataReady(" + sid + ",other,-1)",
                                               "linkEvent(" + sid + ",1)"}));
}

TEST_F(TcpLinkIoTest, EveryEntryIsAnsweredOnceOnEveryPath)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = Connect(server, false, &peer);
    ASSERT_NE(id, 0u);
    // Unknown id and released id are refused on the calling thread.
    const TcpLinkSndEntry stray = Entry(900);
    // 0x00050001 is held by no link, but its low bits select slot 0, the connected link, so the
    // log names both the requested id and that slot's current id, each in hex.
    tcpLinkSndBuf(0x00050001u, &stray);
    EXPECT_EQ(host_.CountText("Invalid linkId(50001) innerId(" + [&] {
                  char b[16];
                  (void)snprintf(b, sizeof(b), "%x", id);
                  return std::string(b);
              }() + ")."),
              1u);
    // A null entry gets no send result, which is why the final count has no term for it.
    tcpLinkSndBuf(id, nullptr); // ignored

    // One entry blocks on the full socket; 511 more fill the FIFO; the next one is refused.
    const std::vector<u8> big = Frame(kHdr, Pattern(8u << 20, 1));
    const TcpLinkSndEntry first = Entry(1, big.data(), static_cast<u32>(big.size()));
    tcpLinkSndBuf(id, &first);
    TcpLink *link = &linkMasterGet()->linkPool[(id - 1) & 0xFFFF];
    ASSERT_TRUE(arbtest::WaitFor([&] { return link->sndState.load() == SND_STATE_BLOCKED; }, kDeadline));
    const u8 small[4] = {1, 2, 3, 4};
    // Tags 1000 to 1510 keep every queued entry distinct for the per-tag check at the end.
    for (u32 i = 0; i < 511; ++i) {
        const TcpLinkSndEntry e = Entry(1000 + i, small, 4);
        tcpLinkSndBuf(id, &e);
    }
    const TcpLinkSndEntry over = Entry(5000, small, 4);
    tcpLinkSndBuf(id, &over);
    char text[96];
    (void)snprintf(text, sizeof(text), "LinkId(%08x) snd fifo full queue_length(%u).", id, 512u);
    EXPECT_EQ(host_.CountText(text), 1u);

    // Deleting the link while entries are still queued: each of them, the blocked one included, is
    // expected to be answered with -1.
    tcpLinkDelViaId(id);
    ASSERT_TRUE(WaitSlotsFree());
    // 1 stray + 1 blocked + 511 queued + 1 refused = 514 results; grouping by tag catches any
    // entry answered twice or not at all.
    ASSERT_TRUE(WaitSends(1 + 1 + 511 + 1));
    std::map<uintptr_t, std::vector<i32>> byTag;
    for (const SendResult &r : host_.Sends()) {
        byTag[r.tag].push_back(r.result);
    }
    EXPECT_EQ(byTag.size(), 514u);
    for (const auto &[tag, results] : byTag) {
        ASSERT_EQ(results.size(), 1u) << tag;
        EXPECT_EQ(results[0], -1) << tag;
    }
    EXPECT_TRUE(host_.HasEvent(id, TCP_LINK_EVENT_DOWN));
}

TEST_F(TcpLinkIoTest, AnEmptyEntryIsRefusedAndTheLinkStaysUp)
{
    LoopbackServer server(false);
    int peer = -1;
    const u32 id = Connect(server, false, &peer);
    ASSERT_NE(id, 0u);
    const TcpLinkSndEntry empty = Entry(7, nullptr, 0);
    tcpLinkSndBuf(id, &empty); // answered on this thread
    ASSERT_EQ(host_.Sends().size(), 1u);
    EXPECT_EQ(host_.Sends()[0].result, -1);
    // The next entry goes out on the same link.
    const std::vector<u8> msg = Frame(kHdr, Pattern(100, 3));
    const TcpLinkSndEntry e = Entry(8, msg.data(), static_cast<u32>(msg.size()));
    tcpLinkSndBuf(id, &e);
    std::vector<u8> got(msg.size());
    ASSERT_TRUE(ReadExact(peer, got.data(), got.size(), kDeadline));
    EXPECT_EQ(got, msg);
    ASSERT_TRUE(WaitSends(2));
    EXPECT_EQ(host_.Sends()[1].result, 0);
    EXPECT_FALSE(host_.HasEvent(id, TCP_LINK_EVENT_DOWN));
}

TEST_F(TcpLinkIoTest, ALinkWhosePeerDoesNotReadWaitsForWritabilityWhileOtherLinksAreServed)
{
    LoopbackServer server(false);
    int stalled = -1;
    int reading = -1;
    const u32 blocked = Connect(server, false, &stalled);
    const u32 served = Connect(server, false, &reading);
    ASSERT_NE(blocked, 0u);
    ASSERT_NE(served, 0u);
    const std::vector<u8> big = Frame(kHdr, Pattern(8u << 20, 5));
    const TcpLinkSndEntry first = Entry(1, big.data(), static_cast<u32>(big.size()));
    // 8 MiB to the peer that reads nothing until the end, so this link blocks while the other
    // keeps working.
    tcpLinkSndBuf(blocked, &first);
    TcpLink *link = &linkMasterGet()->linkPool[(blocked - 1) & 0xFFFF];
    ASSERT_TRUE(arbtest::WaitFor([&] { return link->sndState.load() == SND_STATE_BLOCKED; }, kDeadline));

    // Each entry of the other link gives the send worker one pass; the blocked link must not be
    // retried on them while its socket stays full.
    constexpr u32 kRounds = 50;
    // Attempts are measured as a difference across the rounds: each round costs at least one
    // attempt for the served link and at most 2 extra are allowed, so retrying the blocked link on
    // each pass would push spent past 52.
    const u64 before = tcpLinkSndAttemptsForTest();
    const std::vector<u8> msg = Frame(kHdr, Pattern(32, 6));
    for (u32 i = 0; i < kRounds; ++i) {
        const TcpLinkSndEntry e = Entry(100 + i, msg.data(), static_cast<u32>(msg.size()));
        tcpLinkSndBuf(served, &e);
        std::vector<u8> got(msg.size());
        ASSERT_TRUE(ReadExact(reading, got.data(), got.size(), kDeadline)) << i;
        // Waiting for the i + 1th send result before the next round keeps rounds from overlapping,
        // so each one stands for a separate worker pass.
        ASSERT_TRUE(WaitSends(i + 1));
    }
    const u64 spent = tcpLinkSndAttemptsForTest() - before;
    EXPECT_GE(spent, u64{kRounds});
    EXPECT_LE(spent, u64{kRounds} + 2);
    EXPECT_EQ(link->sndState.load(), SND_STATE_BLOCKED);

    // The peer reads again: the blocked entry is finished without any other wake-up.
    std::vector<u8> got(big.size());
    // Reading the whole 8 MiB frees socket space; the kit has to finish the blocked entry by
    // itself, giving kRounds + 1 results, all 0.
    ASSERT_TRUE(ReadExact(stalled, got.data(), got.size(), kDeadline));
    EXPECT_EQ(got, big);
    ASSERT_TRUE(WaitSends(kRounds + 1));
    for (const SendResult &r : host_.Sends()) {
        EXPECT_EQ(r.result, 0) << r.tag;
    }
}

TEST_F(TcpLinkIoTest, AConnectStillPendingIsNotTakenAsFinished)
{
    FullListener full;
    ASSERT_TRUE(full.Ok());
    const TcpLinkAddr remote = LinkAddr(false, full.Port());
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    ASSERT_EQ(tcpLinkAddViaIp(&remote, nullptr, &intf), 0);
    // Slot 0, since this is the only link added to the freshly created master.
    TcpLink *link = &linkMasterGet()->linkPool[0];
    SockHandleMst *mst = &linkMasterGet()->sockMst;
    // Waits until the connecting socket is registered for writing (the true argument) before the
    // registry is disturbed.
    ASSERT_TRUE(arbtest::WaitFor([&] { return sockHandleWatched(mst, link->fd.load(), true); }, kDeadline));

    // A descriptor closed under the receive worker fails its select (EBADF): only that
    // registration runs; the pending connect stays watched.
    int gone[2];
    ASSERT_EQ(pipe2(gone, O_CLOEXEC), 0);
    g_goneRan.store(0);
    // Gone is registered to read on the pipe's read end, which is then closed while the master
    // runs.
    ASSERT_NE(sockHandleAddRead(mst, gone[0], Gone, nullptr), nullptr);
    close(gone[0]); // left registered on purpose
    ASSERT_TRUE(arbtest::WaitFor([] { return g_goneRan.load() == 1; }, kDeadline));
    // After Gone ran, the closed descriptor's registration is dropped while the link stays
    // CONNECTING and watched for writing.
    EXPECT_FALSE(sockHandleWatched(mst, gone[0], false));
    EXPECT_EQ(link->linkState.load(), LINK_STATE_CONNECTING);
    EXPECT_TRUE(sockHandleWatched(mst, link->fd.load(), true));

    // Its handler, run anyway, finds no peer yet and keeps waiting.
    SockHandle copy{};
    // A hand-built handle calls clientConnect the way the registry would, before any peer has been
    // accepted.
    copy.fd = link->fd.load();
    copy.context = link;
    copy.handler = clientConnect;
    EXPECT_EQ(clientConnect(&copy), 0);
    EXPECT_EQ(link->linkState.load(), LINK_STATE_CONNECTING);
    EXPECT_EQ(host_.UpCount(), 0u);
    EXPECT_TRUE(host_.Events().empty());

    // Accepting the filler and then the queued connect lets the connect complete, and one link
    // comes up.
    ASSERT_TRUE(full.AcceptBoth(kDeadline));
    EXPECT_TRUE(arbtest::WaitFor([&] { return host_.UpCount() == 1; }, kDeadline));
    // Only the write end of the pipe is still open here.
    close(gone[1]);
}

TEST_F(TcpLinkIoTest, AConnectThatCannotBeWatchedFailsWithItsEvent)
{
    // Nothing was registered yet, so watching the connect needs a handle from the host.
    ASSERT_EQ(linkMasterGet()->sockMst.allocated, 0u);
    // The host refuses the next socket handle, so the connect cannot be registered; the flag is
    // cleared only after the slot is free.
    host_.failAllocSockHandle.store(true);
    LoopbackServer server(false);
    const TcpLinkAddr remote = LinkAddr(false, server.Port());
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    ASSERT_EQ(tcpLinkAddViaIp(&remote, nullptr, &intf), 0);
    EXPECT_TRUE(arbtest::WaitFor([&] { return host_.HasEvent(TCP_LINK_ID_NONE, TCP_LINK_EVENT_CONNECT_FAIL); },
                                 kDeadline));
    EXPECT_EQ(host_.LastEvent().info.remote.port, server.Port());
    EXPECT_TRUE(WaitSlotsFree());
    host_.failAllocSockHandle.store(false);
    EXPECT_EQ(host_.UpCount(), 0u);
}

TEST_F(TcpLinkIoTest, SendOnAConnectingLinkIsRefusedWithItsState)
{
    // Accepting nothing keeps the connect pending only briefly on loopback, so the link is held
    // at CONNECTING by stalling the executor before it can watch the descriptor.
    LoopbackServer server(false);
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    const TcpLinkAddr remote = LinkAddr(false, server.Port());
    const TcpLinkIntf intf = host_.LinkIntf(kHdr);
    ASSERT_EQ(tcpLinkAddViaIp(&remote, nullptr, &intf), 0);
    // The first link of a fresh master sits in slot 0; its id is read from there because no up
    // event has named it yet.
    const u32 id = linkMasterGet()->linkPool[0].linkId.load();
    const TcpLinkSndEntry e = Entry(3);
    tcpLinkSndBuf(id, &e);
    char text[96];
    (void)snprintf(text, sizeof(text), "LinkId(%08x) state(%d) invalid, need state(%d).", id, 7, 2);
    EXPECT_EQ(host_.CountText(text), 1u);
    ASSERT_EQ(host_.Sends().size(), 1u);
    EXPECT_EQ(host_.Sends()[0].result, -1);
    // Once released, the executor watches the connect and the link comes up.
    stall.Release();
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.UpCount() == 1; }, kDeadline));
}

// The registry on its own: a master that is created but not running, fetched from this thread.
class SockHandleTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(kCapacity));
        // A nonblocking socketpair: sv_[0] is registered and writing to sv_[1] makes it readable;
        // running_ is 1 so fetches wait for readiness instead of returning.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv_), 0);
        running_.store(1);
    }
    void TearDown() override
    {
        close(sv_[0]);
        close(sv_[1]);
        KitTest::TearDown();
    }

    static i32 First(const SockHandle *h)
    {
        (void)h;
        // Each handler appends its name to s_ran, so tests see which registrations ran and in what
        // order.
        s_ran.push_back("first");
        return 0;
    }
    static i32 Second(const SockHandle *h)
    {
        (void)h;
        s_ran.push_back("second");
        return 0;
    }
    static i32 Writer(const SockHandle *h)
    {
        (void)h;
        s_ran.push_back("writer");
        return 0;
    }

    SockHandleMst *Mst() { return &linkMasterGet()->sockMst; }

    // A fetch that gives up after the deadline instead of waiting for ever for a report that
    // does not come.
    SockHandle *FetchWithin(SockHandle *copy)
    {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        std::atomic<i32> running{1};
        // The watchdog waits up to kDeadline; if done is still false it clears running and wakes
        // the registry so sockHandleFetch returns instead of blocking.
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> lock(mu);
            if (!cv.wait_for(lock, kDeadline, [&] { return done; })) {
                running.store(0);
                sockHandleWake(Mst());
            }
        });
        // Passes the local flag rather than running_, so only this call can be cut short.
        SockHandle *got = sockHandleFetch(Mst(), copy, &running);
        {
            std::lock_guard<std::mutex> lock(mu);
            // done is set under mu before the notify, so the watchdog's predicate sees it even if
            // the notify comes before its wait starts.
            done = true;
        }
        cv.notify_one();
        watchdog.join();
        return got;
    }

    // Static because the handlers are static functions that receive no test object; each test
    // clears it first.
    static inline std::vector<std::string> s_ran;
    int sv_[2] = {-1, -1};
    std::atomic<i32> running_{0};
};

TEST_F(SockHandleTest, SecondReadRegistrationIsDroppedAndOnlyTheFirstHandlerRuns)
{
    s_ran.clear();
    ASSERT_NE(sockHandleAddRead(Mst(), sv_[0], First, nullptr), nullptr);
    // A second read registration of the same descriptor returns nullptr and leaves First in place.
    EXPECT_EQ(sockHandleAddRead(Mst(), sv_[0], Second, nullptr), nullptr);
    const u8 c = 1;
    ASSERT_EQ(write(sv_[1], &c, 1), 1);
    SockHandle copy{};
    ASSERT_EQ(sockHandleFetch(Mst(), &copy, &running_), &copy);
    EXPECT_EQ(sockHandleExec(&copy), 0);
    EXPECT_EQ(s_ran, (std::vector<std::string>{"first"}));
    // Running the handle moves it from readList to unusedList.
    EXPECT_EQ(Mst()->readList.count, 0);
    EXPECT_EQ(Mst()->unusedList.count, 1);
    // The handle is recycled by the next registration.
    ASSERT_NE(sockHandleAddRead(Mst(), sv_[0], Second, nullptr), nullptr);
    // allocated stays 1 because the freed handle is reused rather than a new one taken.
    EXPECT_EQ(Mst()->allocated, 1u);
}

TEST_F(SockHandleTest, ReadAndWriteRegistrationsAreIndependent)
{
    s_ran.clear();
    ASSERT_NE(sockHandleAddRead(Mst(), sv_[0], First, nullptr), nullptr);
    ASSERT_NE(sockHandleAddWrite(Mst(), sv_[0], Writer, nullptr), nullptr);
    const u8 c = 1;
    ASSERT_EQ(write(sv_[1], &c, 1), 1);
    SockHandle copy{};
    // Two fetches, one per registration: the byte makes sv_[0] readable and its empty send buffer
    // makes it writable.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(sockHandleFetch(Mst(), &copy, &running_), &copy);
        EXPECT_EQ(sockHandleExec(&copy), 0);
    }
    // Sorted because the two reports may come in either order.
    std::sort(s_ran.begin(), s_ran.end());
    EXPECT_EQ(s_ran, (std::vector<std::string>{"first", "writer"}));
}

TEST_F(SockHandleTest, RemovingADescriptorAlsoRemovesItsReadyHandle)
{
    s_ran.clear();
    int other[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, other), 0);
    // Both sockets are writable at once, so one fetch sees both ready but hands out only one.
    ASSERT_NE(sockHandleAddWrite(Mst(), sv_[0], Writer, nullptr), nullptr);
    ASSERT_NE(sockHandleAddWrite(Mst(), other[0], First, nullptr), nullptr);
    SockHandle copy{};
    ASSERT_EQ(sockHandleFetch(Mst(), &copy, &running_), &copy); // both are ready; one is taken
    // The descriptor not handed out is the one left in readyList.
    const i32 left = copy.fd == sv_[0] ? other[0] : sv_[0];
    EXPECT_EQ(Mst()->readyList.count, 1);
    deleteFdFromList(left, Mst());
    EXPECT_EQ(Mst()->readyList.count, 0);
    // With running_ cleared and nothing ready, fetch returns nullptr rather than waiting.
    running_.store(0);
    EXPECT_EQ(sockHandleFetch(Mst(), &copy, &running_), nullptr);
    close(other[0]);
    close(other[1]);
}

TEST_F(SockHandleTest, AFailedSelectRunsOnlyTheRegistrationsWhoseDescriptorIsGone)
{
    s_ran.clear();
    int gone[2];
    ASSERT_EQ(pipe2(gone, O_CLOEXEC), 0);
    ASSERT_NE(sockHandleAddRead(Mst(), sv_[0], First, nullptr), nullptr); // open, nothing to read
    ASSERT_NE(sockHandleAddWrite(Mst(), gone[0], Writer, nullptr), nullptr);
    close(gone[0]); // closed while registered: select fails with EBADF
    SockHandle copy{};
    // The handle handed out is the closed descriptor's, and only its Writer runs.
    ASSERT_EQ(sockHandleFetch(Mst(), &copy, &running_), &copy);
    EXPECT_EQ(copy.fd, gone[0]);
    EXPECT_EQ(sockHandleExec(&copy), 0);
    EXPECT_EQ(s_ran, (std::vector<std::string>{"writer"}));
    // The open descriptor keeps its registration and was not run.
    EXPECT_TRUE(sockHandleWatched(Mst(), sv_[0], false));
    EXPECT_FALSE(sockHandleWatched(Mst(), gone[0], true));
    EXPECT_EQ(Mst()->readList.count, 1);
    EXPECT_EQ(Mst()->readyList.count, 0);
    close(gone[1]);
}

TEST_F(SockHandleTest, ADescriptorAbove1023IsWatchedAndOneBeyondTheTableIsRefused)
{
    s_ran.clear();
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // 1500 lies above 1023, the last descriptor a standard 1024-bit fd_set can hold.
    constexpr int kHigh = 1500;
    // Raises the soft limit to the smaller of the hard limit and 1501; when that cannot reach past
    // 1500 the test is skipped instead of failing.
    if (lim.rlim_cur <= kHigh) {
        rlimit raised = lim;
        raised.rlim_cur = std::min<rlim_t>(lim.rlim_max, kHigh + 1);
        if (raised.rlim_cur <= kHigh || setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            GTEST_SKIP() << "descriptor " << kHigh << " is beyond this process's limit";
        }
    }
    // dup3 puts a copy of sv_[0] exactly at 1500, so the byte written to sv_[1] makes 1500
    // readable.
    ASSERT_EQ(dup3(sv_[0], kHigh, O_CLOEXEC), kHigh);
    ASSERT_NE(sockHandleAddRead(Mst(), kHigh, First, nullptr), nullptr);
    const u8 c = 1;
    ASSERT_EQ(write(sv_[1], &c, 1), 1);
    SockHandle copy{};
    ASSERT_EQ(FetchWithin(&copy), &copy);
    EXPECT_EQ(copy.fd, kHigh);
    EXPECT_EQ(sockHandleExec(&copy), 0);
    EXPECT_EQ(s_ran, (std::vector<std::string>{"first"}));
    close(kHigh);
    (void)setrlimit(RLIMIT_NOFILE, &lim);

    // SOCK_HANDLE_MAX_FD itself is refused, with one log line naming the descriptor and the
    // handler's address as %p prints it.
    EXPECT_EQ(sockHandleAddRead(Mst(), SOCK_HANDLE_MAX_FD, First, nullptr), nullptr);
    EXPECT_EQ(host_.CountText("Get read handle faild: pair(" + std::to_string(SOCK_HANDLE_MAX_FD) + ", " +
                              [] {
                                  char b[32];
                                  (void)snprintf(b, sizeof(b), "%p", reinterpret_cast<void *>(&First));
                                  return std::string(b);
                              }() +
                              ")."),
              1u);
}

// A report disarms its descriptor: bytes still unread are reported again only once a handler
// registers again, and a registration for writing that was not reported survives a report for
// reading.
TEST_F(SockHandleTest, AReportDisarmsOnlyWhatItReportedUntilTheNextRegistration)
{
    s_ran.clear();
    int full[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, full), 0);
    // full[0] cannot take another byte, so its write registration stays pending.
    const std::vector<u8> fill(1 << 16, 0);
    // Writes 64 KiB chunks until write fails, which on a nonblocking socket means -1 instead of a
    // wait, leaving full[0] unable to take more.
    while (write(full[0], fill.data(), fill.size()) > 0) {
    }
    ASSERT_NE(sockHandleAddWrite(Mst(), full[0], Writer, nullptr), nullptr);
    // Both registrations are on full[0]; once full[1] writes two bytes only the read one can be
    // ready.
    ASSERT_NE(sockHandleAddRead(Mst(), full[0], First, nullptr), nullptr);
    ASSERT_EQ(write(full[1], "ab", 2), 2);
    SockHandle copy{};
    ASSERT_EQ(FetchWithin(&copy), &copy);
    EXPECT_EQ(sockHandleExec(&copy), 0);
    EXPECT_EQ(s_ran, (std::vector<std::string>{"first"}));
    // After the read report only the write registration is still watched.
    EXPECT_FALSE(sockHandleWatched(Mst(), full[0], false));
    EXPECT_TRUE(sockHandleWatched(Mst(), full[0], true));

    // Two bytes are still waiting: registering again is reported at once.
    ASSERT_NE(sockHandleAddRead(Mst(), full[0], Second, nullptr), nullptr);
    ASSERT_EQ(FetchWithin(&copy), &copy);
    EXPECT_EQ(sockHandleExec(&copy), 0);
    // The peer drains: the write registration, armed all along, is reported now.
    std::vector<u8> sink(1 << 16);
    while (read(full[1], sink.data(), sink.size()) > 0) {
    }
    // Draining full[1] frees room for full[0] to write, so the write registration is reported now.
    ASSERT_EQ(FetchWithin(&copy), &copy);
    EXPECT_EQ(sockHandleExec(&copy), 0);
    EXPECT_EQ(s_ran, (std::vector<std::string>{"first", "second", "writer"}));
    // All three lists are empty: every registration was reported and run.
    EXPECT_EQ(Mst()->readList.count + Mst()->writeList.count + Mst()->readyList.count, 0);
    deleteFdFromList(full[0], Mst());
    close(full[0]);
    close(full[1]);
}

// A descriptor removed and registered again (a new socket under the same number) after its
// readiness was already reported: only the new registration can run, and only when its own
// socket is ready.
TEST_F(SockHandleTest, ARemovedDescriptorRegisteredAgainStartsFromItsNewSocket)
{
    s_ran.clear();
    ASSERT_NE(sockHandleAddRead(Mst(), sv_[0], First, nullptr), nullptr);
    const u8 c = 1;
    ASSERT_EQ(write(sv_[1], &c, 1), 1);
    // The registration is removed after the byte made sv_[0] readable, so that readiness must not
    // reach any handler.
    deleteFdFromList(sv_[0], Mst());
    int fresh[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fresh), 0);
    // dup3 closes the old socket behind sv_[0] and puts fresh[0]'s socket on the same number,
    // dropping the earlier byte with it.
    ASSERT_EQ(dup3(fresh[0], sv_[0], O_CLOEXEC), sv_[0]); // same number, silent socket
    ASSERT_NE(sockHandleAddRead(Mst(), sv_[0], Second, nullptr), nullptr);
    ASSERT_NE(sockHandleAddRead(Mst(), fresh[1], Writer, nullptr), nullptr);
    // The byte on fresh[0] makes fresh[1] readable, while sv_[0], now the same socket as fresh[0],
    // has nothing to read.
    ASSERT_EQ(write(fresh[0], &c, 1), 1); // only fresh[1] is readable
    SockHandle copy{};
    ASSERT_EQ(FetchWithin(&copy), &copy);
    EXPECT_EQ(copy.fd, fresh[1]);
    EXPECT_EQ(sockHandleExec(&copy), 0);
    EXPECT_EQ(s_ran, (std::vector<std::string>{"writer"}));
    // Second's registration on sv_[0] is still watched because its socket was never ready.
    EXPECT_TRUE(sockHandleWatched(Mst(), sv_[0], false));
    // Removed from the registry before TearDown closes sv_[0].
    deleteFdFromList(sv_[0], Mst());
    close(fresh[0]);
    close(fresh[1]);
}

} // namespace
} // namespace kittest
