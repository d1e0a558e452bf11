// Ports and the socket task: frames over UDP on loopback and over an Ethernet pair of a private
// network namespace, hostile frames and control messages, and the receive ring's checks.
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "q922_test_util.h"

namespace q922test {
namespace {

constexpr u16 kEthType = 0x88B5;

std::vector<u8> Frame(u8 type, u16 rcvLink, u32 dataLen, u8 fill = 0x5A)
{
    LC_FRAME_HDR_S h{};
    h.usSndLink = 9;
    h.usRcvLink = rcvLink;
    h.ucType = type;
    h.ucFlags = LC_FLAG_LINK;
    h.usSarTotal = 1;
    h.usPieceLen = static_cast<u16>(dataLen);
    h.SenderTid = 40;
    h.ReceiverTid = 41;
    h.Length = dataLen;
    const bool shortFrame = type != LC_FRAME_I && type != LC_FRAME_UI;
    // Short frames keep only the leading LC_SHORT_FRAME_LEN bytes of the header, so trailing
    // header fields such as the upper part of Length are dropped on the wire.
    std::vector<u8> f(shortFrame ? LC_SHORT_FRAME_LEN : LC_HDR_LEN + dataLen, fill);
    memcpy(f.data(), &h, shortFrame ? LC_SHORT_FRAME_LEN : LC_HDR_LEN);
    return f;
}

// A UDP socket of the test that writes raw datagrams to a port.
class RawUdp {
public:
    // Binds to loopback with port 0 so the kernel picks a free port, then reads that port back
    // with getsockname.
    RawUdp() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t len = sizeof(a);
        (void)bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        (void)getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawUdp() { (void)close(fd_); }
    RawUdp(const RawUdp &) = delete;
    RawUdp &operator=(const RawUdp &) = delete;
    // Succeeds only when the whole datagram went out in one sendto.
    bool Send(u16 port, const std::vector<u8> &bytes)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(port);
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) ==
               static_cast<ssize_t>(bytes.size());
    }
    u16 port() const { return port_; }

private:
    int fd_;
    u16 port_ = 0;
};

// Probes a port by binding a throwaway socket to it. Success means no socket holds the port any
// more, which is how the tests see that the layer closed one.
bool PortFree(u16 port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    a.sin_port = htons(port);
    const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    (void)close(fd);
    return ok;
}

class Q922PortTest : public Q922Test {
protected:
    // Starts the socket task after the base setup, so each port test has a live receiver before it
    // opens any port.
    void SetUp() override
    {
        Q922Test::SetUp();
        StartSockTask();
    }

    // Opens a UDP port of the layer on a free loopback port.
    DF_Q922_ADDR_S OpenUdp()
    {
        // EXPECT rather than ASSERT, because a helper returning a value cannot use ASSERT; the
        // caller still gets the address.
        const DF_Q922_ADDR_S a = DF_MakeQ922UdpAddr(kLoopback, FreeUdpPort());
        EXPECT_EQ(DF_AddQ922LocalAddr(&a), 0);
        return a;
    }

    // Splits the frame into a header iovec and a data iovec. A 46-byte short frame is smaller than
    // LC_HDR_LEN, so the first iovec covers all of it and only one iovec is passed. The result is
    // the byte count from _LC_SendFrame, compared against the frame size by callers.
    static i64 SendOn(u16 link, const std::vector<u8> &frame)
    {
        const iovec iov[2] = {{const_cast<u8 *>(frame.data()), LC_HDR_LEN < frame.size() ? LC_HDR_LEN : frame.size()},
                              {const_cast<u8 *>(frame.data()) + LC_HDR_LEN,
                               frame.size() > LC_HDR_LEN ? frame.size() - LC_HDR_LEN : 0}};
        return _LC_SendFrame(&g_pstLcLinkCB[link], iov, frame.size() > LC_HDR_LEN ? 2 : 1);
    }
};

TEST_F(Q922PortTest, UdpFramesTravelBetweenTwoPortsOnLoopback)
{
    const DF_Q922_ADDR_S a = OpenUdp();
    const DF_Q922_ADDR_S b = OpenUdp();
    u16 ab = 0;
    u16 ba = 0;
    // ab runs from a to b and ba from b to a. A frame sent on ab arrives at port b, where ba is
    // the matching link.
    ASSERT_EQ(DF_AddQ922Link(&ab, &a, &b), 0);
    ASSERT_EQ(DF_AddQ922Link(&ba, &b, &a), 0);

    // A UI frame with no receiver link yet: its link is found by its source.
    const std::vector<u8> ui = Frame(LC_FRAME_UI, 0, 300);
    ASSERT_EQ(SendOn(ab, ui), static_cast<i64>(ui.size()));
    Got got;
    ASSERT_TRUE(TakeFrame(&got));
    // The socket task wraps each received frame in a message from itself to the main task. A UDP
    // source has no interface, so iIfIndex is -1.
    EXPECT_EQ(got.head.SenderTid, DF_TID_LCSOCK);
    EXPECT_EQ(got.head.ReceiverTid, DF_TID_LCMAIN);
    EXPECT_EQ(got.head.ReceiverNodeId, 0u);
    EXPECT_EQ(got.head.ServiceType, 0u);
    EXPECT_EQ(got.head.Length, 300u);
    EXPECT_EQ(got.opaque.uiRecvLen, ui.size());
    EXPECT_EQ(got.opaque.iIfIndex, -1);
    EXPECT_EQ(got.opaque.unSrc.ulValue, a.unVal.ulValue);
    EXPECT_EQ(memcmp(&got.opaque.stHdr, ui.data(), LC_HDR_LEN), 0);
    EXPECT_EQ(got.data, std::vector<u8>(ui.begin() + LC_HDR_LEN, ui.end()));
    EXPECT_EQ(_LC_FindRxLink(&got.opaque), ba);

    // A 46-byte frame naming the receiver's link, and the same naming a link of another peer.
    const std::vector<u8> rr = Frame(LC_FRAME_RR, ba, 0);
    ASSERT_EQ(SendOn(ab, rr), static_cast<i64>(LC_SHORT_FRAME_LEN));
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(got.head.Length, 0u);
    EXPECT_EQ(got.opaque.uiRecvLen, LC_SHORT_FRAME_LEN);
    EXPECT_EQ(got.opaque.stHdr.Length >> 16, 0u) << "bytes past a short frame are zero";
    EXPECT_EQ(_LC_FindRxLink(&got.opaque), ba);
    // ab belongs to port a with peer b, so naming it in a frame that arrives at b does not match.
    const std::vector<u8> wrong = Frame(LC_FRAME_RR, ab, 0);
    ASSERT_EQ(SendOn(ab, wrong), static_cast<i64>(LC_SHORT_FRAME_LEN));
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(_LC_FindRxLink(&got.opaque), 0u) << "link of another peer";
    // Link 40 names an index no link was made for, so the lookup also yields 0.
    const std::vector<u8> unknown = Frame(LC_FRAME_RR, 40, 0);
    ASSERT_EQ(SendOn(ab, unknown), static_cast<i64>(LC_SHORT_FRAME_LEN));
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(_LC_FindRxLink(&got.opaque), 0u) << "link never made";

    // Big messages: one frame, one message of the whole data.
    ASSERT_EQ(DF_SetQ922Opt(LC_OPT_BIG_MSG), 0);
    const std::vector<u8> big = Frame(LC_FRAME_UI, ab, 5000, 0x33);
    // Sent the other way, on ba, so the frame arrives at port a and resolves to ab.
    ASSERT_EQ(SendOn(ba, big), static_cast<i64>(big.size()));
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(got.head.Length, 5000u);
    EXPECT_EQ(got.opaque.uiRecvLen, big.size());
    EXPECT_EQ(got.data, std::vector<u8>(big.begin() + LC_HDR_LEN, big.end()));
    EXPECT_EQ(_LC_FindRxLink(&got.opaque), ab);
    // None of the frames above, neither the 46-byte ones nor the 5000-byte one, was counted as a
    // bad length.
    EXPECT_EQ(g_stLcModStat.DlRecvBadLen.load(), 0u);
}

TEST_F(Q922PortTest, HostileDatagramsAreCountedAndDroppedAndTheTaskServesOn)
{
    // Each hostile datagram is followed by a good one, and the bad-length counter must rise by
    // exactly one per case.
    const DF_Q922_ADDR_S b = OpenUdp();
    const u16 port = ntohs(b.unVal.stUdp.usPort);
    RawUdp raw;
    std::vector<u8> badType = Frame(LC_FRAME_RR, 1, 0);
    // Byte 4 is overwritten with 9 to make the "unknown type" case.
    badType[4] = 9;
    std::vector<u8> longRr = Frame(LC_FRAME_RR, 1, 0);
    // Padding the RR frame with zeros to the full header length makes it longer than a short frame
    // may be.
    longRr.resize(LC_HDR_LEN);
    const struct {
        const char *name;
        std::vector<u8> bytes;
    } cases[] = {
        {"three bytes", {1, 2, 3}},
        {"I frame shorter than its header", std::vector<u8>(LC_HDR_LEN - 1, 0)},
        {"short frame of 48 bytes", longRr},
        {"unknown type", badType},
        {"one byte past the frame limit", Frame(LC_FRAME_UI, 1, LC_MAX_DATA + 1)},
        {"far past the frame limit", Frame(LC_FRAME_I, 1, 20000)},
    };
    u32 bad = 0;
    for (const auto &c : cases) {
        ASSERT_TRUE(raw.Send(port, c.bytes)) << c.name;
        ++bad;
        // The good frame behind it arrives: the task is still serving, and nothing else did.
        const std::vector<u8> good = Frame(LC_FRAME_UI, 0, 10 + bad);
        ASSERT_TRUE(raw.Send(port, good)) << c.name;
        Got got;
        ASSERT_TRUE(TakeFrame(&got)) << c.name;
        EXPECT_EQ(got.head.Length, 10 + bad) << c.name;
        EXPECT_EQ(Waiting(), 0u) << c.name;
        EXPECT_EQ(g_stLcModStat.DlRecvBadLen.load(), bad) << c.name;
        // From a source without a link: no link for it.
        EXPECT_EQ(_LC_FindRxLink(&got.opaque), 0u) << c.name;
    }
}

// The table takes four local addresses. A fifth is refused and its socket closed, a port with
// links cannot be removed, and a removed entry can be reused.
TEST_F(Q922PortTest, LocalAddressTableHoldsFourAndClosesWhatItRefuses)
{
    DF_Q922_ADDR_S open[4];
    for (auto &a : open) {
        a = OpenUdp();
    }
    const u16 fifthPort = FreeUdpPort();
    const DF_Q922_ADDR_S fifth = DF_MakeQ922UdpAddr(kLoopback, fifthPort);
    EXPECT_EQ(DF_AddQ922LocalAddr(&fifth), -1);
    EXPECT_TRUE(log_.Contains("Too many local addresses."));
    EXPECT_TRUE(PortFree(fifthPort)) << "the refused port's socket is closed";

    // A peer for a link only. No socket is opened for it, and the link makes open[1] busy.
    const DF_Q922_ADDR_S peer = DF_MakeQ922UdpAddr(0x7F000305, 7000);
    u16 link = 0;
    ASSERT_EQ(DF_AddQ922Link(&link, &open[1], &peer), 0);
    EXPECT_EQ(DF_RmvQ922LocalAddr(&open[1]), -1);
    EXPECT_TRUE(log_.Contains("is busy with 1 links."));

    const u16 port0 = ntohs(open[0].unVal.stUdp.usPort);
    // Removal succeeds at once, but the port is closed asynchronously, so PortFree is polled until
    // the deadline.
    ASSERT_EQ(DF_RmvQ922LocalAddr(&open[0]), 0);
    // The socket task closes the port once it has its control message.
    EXPECT_TRUE(arbtest::WaitFor([&] { return PortFree(port0); }, kDeadline));
    EXPECT_EQ(DF_RmvQ922LocalAddr(&open[0]), -1);
    EXPECT_TRUE(log_.Contains("No local address matches(1, "));
    ASSERT_EQ(DF_AddQ922LocalAddr(&fifth), 0) << "a freed entry is used again";

    // The same address twice: the second port cannot even bind; a second entry is refused anyway.
    EXPECT_EQ(DF_AddQ922LocalAddr(&open[2]), -1);
    // Stops the task before reading the log, so every record the task writes is already there.
    StopSockTask();
    const std::string all = log_.All();
    EXPECT_NE(all.find("Local address(IP 127.0.0.1, port " + std::to_string(port0) + ") added"), std::string::npos);
    EXPECT_NE(all.find("Local address(IP 127.0.0.1, port " + std::to_string(port0) + ") deleted"), std::string::npos);
}

TEST_F(Q922PortTest, ControlMessagesAreCheckedAndOnlyGivenPortsAreClosed)
{
    // A descriptor to the socket task's control channel. Each case below is a malformed or refused
    // message written straight to it.
    const i32 ctrl = _LC_GetCtrlFdForTest(false);
    ASSERT_GE(ctrl, 0);
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(pipe(pipeFds), 0);
    const auto msg = [](u32 magic, u32 pid, u32 cmd, i32 fd) {
        LC_SOCK_CTRL_S m{};
        m.uiMagic = magic;
        m.uiPid = pid;
        m.uiCmd = cmd;
        m.iFd = fd;
        return m;
    };
    // The task checks the pid carried in each message, so "other process" uses this pid plus one.
    const u32 me = static_cast<u32>(getpid());
    const struct {
        const char *name;
        LC_SOCK_CTRL_S m;
        size_t len;
        std::string record;
    } cases[] = {
        {"short", msg(LC_CTRL_MAGIC, me, 0, 3), 47, "Bad msg len from control socket(47)."},
        {"wrong magic", msg(0xABBB, me, 0, 3), 48, "Bad msg from pid(" + std::to_string(me) + ")."},
        {"other process", msg(LC_CTRL_MAGIC, me + 1, 0, 3), 48, "Bad msg from pid(" + std::to_string(me + 1) + ")."},
        {"descriptor too high", msg(LC_CTRL_MAGIC, me, 0, 9000), 48, "Bad fd value(9000)."},
        {"negative descriptor", msg(LC_CTRL_MAGIC, me, 1, -2), 48, "Bad fd value(-2)."},
        {"unknown command", msg(LC_CTRL_MAGIC, me, 7, 3), 48, "Bad cmd(7) from control socket("},
        {"close what was never given", msg(LC_CTRL_MAGIC, me, LC_CTRL_RMV_PORT, pipeFds[0]), 48,
         "Bad fd value(" + std::to_string(pipeFds[0]) + ")."},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(send(ctrl, &c.m, c.len, 0), static_cast<ssize_t>(c.len)) << c.name;
    }
    // A good hand-over behind them is still served: they have all been read.
    const DF_Q922_ADDR_S a = OpenUdp();
    RawUdp raw;
    ASSERT_TRUE(raw.Send(ntohs(a.unVal.stUdp.usPort), Frame(LC_FRAME_UI, 0, 5)));
    Got got;
    ASSERT_TRUE(TakeFrame(&got));
    StopSockTask();
    const std::string all = log_.All();
    for (const auto &c : cases) {
        EXPECT_NE(all.find(c.record), std::string::npos) << c.name;
    }
    // Seven records are expected but SockBadCtrl reaches only 6, so one of the rejections is
    // logged without being counted there.
    EXPECT_EQ(g_stLcModStat.SockBadCtrl.load(), 6u);
    EXPECT_NE(fcntl(pipeFds[0], F_GETFD), -1) << "a descriptor the task was not given stays open";
    (void)close(pipeFds[0]);
    (void)close(pipeFds[1]);
}

// ---- the receive ring, as plain memory ----

class Q922RingTest : public Q922Test {
protected:
    // The kernel's sockaddr_ll sits right after the tpacket2_hdr, at its TPACKET_ALIGN'ed size.
    // kData is the default data offset Put uses, past both.
    static constexpr u32 kLlOff = TPACKET_ALIGN(sizeof(tpacket2_hdr));
    static constexpr u32 kData = 96;

    void SetUp() override
    {
        Q922Test::SetUp();
        // An anonymous mapping starts zeroed, and TP_STATUS_KERNEL is 0, so every slot Put never
        // touches stays owned by the kernel and ends a read pass.
        void *m = mmap(nullptr, LC_RING_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(m, MAP_FAILED);
        ring_ = static_cast<u8 *>(m);
        // Registration runs as the socket task, the same identity Read uses.
        AsTask sock(DF_TID_LCSOCK);
        slot_ = _LC_RegRxRingForTest(100, ring_);
        ASSERT_GE(slot_, 0);
    }
    void TearDown() override
    {
        if (ring_ != nullptr) {
            (void)munmap(ring_, LC_RING_BYTES);
        }
        Q922Test::TearDown();
    }

    // Slot i starts at i * LC_RING_FRAME_SIZE. The u64 keeps the product from wrapping.
    tpacket2_hdr *At(u32 i) { return reinterpret_cast<tpacket2_hdr *>(ring_ + u64{i} * LC_RING_FRAME_SIZE); }

    // Puts a frame in slot i as the kernel would, owned by the reader.
    void Put(u32 i, const std::vector<u8> &bytes, u32 len, u32 snap, u32 off = kData, u8 halen = 6)
    {
        tpacket2_hdr *h = At(i);
        h->tp_len = len;
        h->tp_snaplen = snap;
        h->tp_mac = static_cast<u16>(off);
        h->tp_net = static_cast<u16>(off);
        auto *ll = reinterpret_cast<sockaddr_ll *>(ring_ + u64{i} * LC_RING_FRAME_SIZE + kLlOff);
        ll->sll_ifindex = 7;
        ll->sll_halen = halen;
        const u8 mac[6] = {2, 0, 0, 0, 0, static_cast<u8>(i)};
        memcpy(ll->sll_addr, mac, 6);
        if (off < LC_RING_FRAME_SIZE) {
            memcpy(ring_ + u64{i} * LC_RING_FRAME_SIZE + off, bytes.data(),
                   std::min<size_t>(bytes.size(), LC_RING_FRAME_SIZE - off));
        }
        // The status is stored last, with release, so a reader that sees TP_STATUS_USER also sees
        // the slot's contents.
        std::atomic_ref<u32>(h->tp_status).store(TP_STATUS_USER, std::memory_order_release);
    }

    // Acquire pairs with the release in Put and with the reader handing the slot back.
    u32 Status(u32 i) { return std::atomic_ref<u32>(At(i)->tp_status).load(std::memory_order_acquire); }

    // One read pass over the registered ring, run as the socket task.
    void Read()
    {
        AsTask sock(DF_TID_LCSOCK);
        __LC_MACReadRxRing(static_cast<u32>(slot_));
    }

    u8 *ring_ = nullptr;
    i32 slot_ = -1;
};

TEST_F(Q922RingTest, SlotLengthsAndOffsetsAreCheckedBeforeUse)
{
    const std::vector<u8> rr = Frame(LC_FRAME_RR, 3, 0);
    std::vector<u8> ui = Frame(LC_FRAME_UI, 0, 100);
    // The header's EtherType becomes part of the delivered source address, as checked below.
    reinterpret_cast<LC_FRAME_HDR_S *>(ui.data())->usSndEthType = kEthType;
    const struct {
        const char *name;
        std::vector<u8> bytes;
        u32 len, snap, off;
        u8 halen;
        bool delivered;
    } slots[] = {
        {"46-byte frame", rr, 46, 46, kData, 6, true},
        {"1500 bytes", Frame(LC_FRAME_UI, 0, 1452), 1500, 1500, kData, 6, false},
        {"shorter than 16", std::vector<u8>(8, 0), 8, 8, kData, 6, false},
        {"cut by the ring", Frame(LC_FRAME_UI, 0, 1000), 1048, 500, kData, 6, false},
        {"data past the frame", rr, 46, 46, LC_RING_FRAME_SIZE - 20, 6, false},
        {"offset inside the ring header", rr, 46, 46, 8, 6, false},
        {"offset past the frame", rr, 46, 46, 0xFFFF, 6, false},
        {"not a six-byte station", rr, 46, 46, kData, 4, false},
        {"UI shorter than its header", Frame(LC_FRAME_UI, 0, 0), 47, 47, kData, 6, false},
        {"UI frame", ui, static_cast<u32>(ui.size()), static_cast<u32>(ui.size()), kData, 6, true},
    };
    u32 n = 0;
    // The slots are filled in order 0 to 9, so only slots 0 and 9 are deliverable.
    for (const auto &s : slots) {
        Put(n++, s.bytes, s.len, s.snap, s.off, s.halen);
    }
    Read();
    for (u32 i = 0; i < n; ++i) {
        // Rejected and delivered slots alike must be handed back to the kernel, or the ring would
        // stall on them.
        EXPECT_EQ(Status(i), static_cast<u32>(TP_STATUS_KERNEL)) << slots[i].name << ": released to the kernel";
    }
    EXPECT_EQ(g_stSockRxRing[slot_].uiNext, n);
    // Seven slots fail a length or offset check. The four-byte station fails the address check
    // instead.
    EXPECT_EQ(g_stLcModStat.DlRecvBadLen.load(), 7u);
    EXPECT_EQ(g_stLcModStat.DlRecvBadAddr.load(), 1u);
    ASSERT_EQ(Waiting(), 2u);
    Got got;
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(got.opaque.uiRecvLen, 46u);
    EXPECT_EQ(got.head.Length, 0u);
    EXPECT_EQ(got.opaque.iIfIndex, 7);
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(got.head.Length, 100u);
    EXPECT_EQ(got.data, std::vector<u8>(ui.begin() + LC_HDR_LEN, ui.end()));
    // The last slot, 9, got a station address ending in n - 1 = 9 from Put.
    const u8 mac[6] = {2, 0, 0, 0, 0, static_cast<u8>(n - 1)};
    EXPECT_EQ(got.opaque.unSrc.ulValue, DF_MakeQ922EthPeer(mac, kEthType).unVal.ulValue)
        << "the source is the station and the EtherType its header names";
}

TEST_F(Q922RingTest, ReadingWrapsAtTheLastFrameAndStopsAtTheKernelsOwn)
{
    // Starting at the last slot shows the read wraps to slot 0. It then stops at slot 1, which is
    // still zeroed and therefore kernel-owned.
    g_stSockRxRing[slot_].uiNext = LC_RING_FRAME_NUM - 1;
    const std::vector<u8> rr = Frame(LC_FRAME_RR, 3, 0);
    Put(LC_RING_FRAME_NUM - 1, rr, 46, 46);
    Put(0, rr, 46, 46);
    Read();
    EXPECT_EQ(g_stSockRxRing[slot_].uiNext, 1u);
    EXPECT_EQ(Waiting(), 2u);
    // Nothing new: nothing read, the index stays.
    Read();
    EXPECT_EQ(g_stSockRxRing[slot_].uiNext, 1u);
    EXPECT_EQ(Waiting(), 2u);
}

// ---- an Ethernet pair in a private network namespace ----

// Moves the calling thread into a fresh network namespace with a veth pair, and back at the end.
class PrivateNet {
public:
    // The handle to the current namespace is taken first, so the destructor can setns back.
    // unshare moves only this thread. An empty why_ means the namespace and the pair are ready,
    // and any failure leaves a reason for the test to skip with.
    PrivateNet()
    {
        home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home_ < 0) {
            why_ = std::string("no namespace handle: ") + strerror(errno);
            return;
        }
        if (unshare(CLONE_NEWNET) != 0) {
            why_ = std::string("network namespaces are not allowed here: ") + strerror(errno);
            return;
        }
        moved_ = true;
        // The child process starts in this thread's namespace.
        if (std::system("ip link add q922a type veth peer name q922b && ip link set q922a up && "
                        "ip link set q922b up") != 0) {
            why_ = "no veth pair could be made";
        }
    }
    ~PrivateNet()
    {
        // Returns only if the thread actually left, so a failed unshare leaves the thread where it
        // was.
        if (moved_) {
            (void)setns(home_, CLONE_NEWNET);
        }
        if (home_ >= 0) {
            (void)close(home_);
        }
    }
    PrivateNet(const PrivateNet &) = delete;
    PrivateNet &operator=(const PrivateNet &) = delete;
    const std::string &why() const { return why_; }

    // Reads the hardware address with SIOCGIFHWADDR and copies its first six bytes. The copy
    // happens even when the ioctl fails, so callers must check the result.
    static bool Mac(const char *ifname, u8 mac[6])
    {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq req{};
        memcpy(req.ifr_name, ifname, strlen(ifname) + 1);
        const bool ok = ioctl(fd, SIOCGIFHWADDR, &req) == 0;
        (void)close(fd);
        memcpy(mac, req.ifr_hwaddr.sa_data, 6);
        return ok;
    }

private:
    int home_ = -1;
    bool moved_ = false;
    std::string why_;
};

TEST_F(Q922PortTest, FramesTravelOverAnEthernetPairThroughTheRing)
{
    // Skipped rather than failed where namespaces or the ip tool are not usable.
    PrivateNet net;
    if (!net.why().empty()) {
        GTEST_SKIP() << net.why();
    }
    i32 ia = 0;
    i32 ib = 0;
    ASSERT_EQ(DF_GetEthIdxByName(&ia, "q922a"), 0);
    ASSERT_EQ(DF_GetEthIdxByName(&ib, "q922b"), 0);
    char name[16] = {};
    // Checks that index-to-name lookup round-trips for q922b.
    ASSERT_EQ(DF_GetEthNameByIdx(static_cast<u32>(ib), name), 0);
    EXPECT_STREQ(name, "q922b");
    u8 macA[6] = {};
    u8 macB[6] = {};
    ASSERT_TRUE(PrivateNet::Mac("q922a", macA));
    ASSERT_TRUE(PrivateNet::Mac("q922b", macB));

    const DF_Q922_ADDR_S pa = DF_MakeQ922EthPort(static_cast<u32>(ia), kEthType);
    const DF_Q922_ADDR_S pb = DF_MakeQ922EthPort(static_cast<u32>(ib), kEthType);
    ASSERT_EQ(DF_AddQ922LocalAddr(&pa), 0);
    ASSERT_EQ(DF_AddQ922LocalAddr(&pb), 0);
    // A packet socket binds twice where a UDP port cannot: the table refuses the second.
    EXPECT_EQ(DF_AddQ922LocalAddr(&pa), -1);
    EXPECT_TRUE(log_.Contains("Local addr(2, "));
    EXPECT_TRUE(log_.Contains(") already exists."));
    // The first entry, an Ethernet port, has a receive ring mapped.
    EXPECT_NE(g_stLcLocalAddr[0].ulRxRing, 0u);
    const DF_Q922_ADDR_S stationA = DF_MakeQ922EthPeer(macA, kEthType);
    const DF_Q922_ADDR_S stationB = DF_MakeQ922EthPeer(macB, kEthType);
    u16 ab = 0;
    u16 ba = 0;
    // Each link runs from one port to the other end's station address, with the EtherType the
    // ports use.
    ASSERT_EQ(DF_AddQ922Link(&ab, &pa, &stationB), 0);
    ASSERT_EQ(DF_AddQ922Link(&ba, &pb, &stationA), 0);
    EXPECT_EQ(g_pstLcLinkCB[ab].usLocalEthType, kEthType);

    // Another EtherType on the same wire never reaches the port.
    const int other = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(0x88B6));
    ASSERT_GE(other, 0);
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(0x88B6);
    to.sll_ifindex = ia;
    to.sll_halen = 6;
    memcpy(to.sll_addr, macB, 6);
    const std::vector<u8> stray = Frame(LC_FRAME_UI, 0, 20);
    ASSERT_EQ(sendto(other, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(stray.size()));
    // A frame of the right EtherType but longer than any frame is skipped in the ring.
    to.sll_protocol = htons(kEthType);
    const std::vector<u8> huge = Frame(LC_FRAME_UI, 0, 1452);
    ASSERT_EQ(sendto(other, huge.data(), huge.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)),
              static_cast<ssize_t>(huge.size()));
    (void)close(other);

    std::vector<u8> ui = Frame(LC_FRAME_UI, 0, 200);
    // The EtherType in the header goes into the source address the receiver builds, so it must
    // match stationA.
    reinterpret_cast<LC_FRAME_HDR_S *>(ui.data())->usSndEthType = kEthType;
    ASSERT_EQ(SendOn(ab, ui), static_cast<i64>(ui.size()));
    Got got;
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(got.head.Length, 200u);
    // The frame left on q922a and was received through q922b's ring.
    EXPECT_EQ(got.opaque.iIfIndex, ib);
    EXPECT_EQ(got.opaque.unSrc.ulValue, stationA.unVal.ulValue);
    EXPECT_EQ(got.data, std::vector<u8>(ui.begin() + LC_HDR_LEN, ui.end()));
    EXPECT_EQ(_LC_FindRxLink(&got.opaque), ba);
    EXPECT_EQ(Waiting(), 0u) << "neither the stray nor the oversized frame was handed on";
    // Only the oversized frame counts as a bad length. The stray frame never reached the ring at
    // all.
    EXPECT_EQ(g_stLcModStat.DlRecvBadLen.load(), 1u);

    // And back the other way, naming the link.
    std::vector<u8> rr = Frame(LC_FRAME_RR, ab, 0);
    reinterpret_cast<LC_FRAME_HDR_S *>(rr.data())->usSndEthType = kEthType;
    ASSERT_EQ(SendOn(ba, rr), static_cast<i64>(LC_SHORT_FRAME_LEN));
    ASSERT_TRUE(TakeFrame(&got));
    EXPECT_EQ(got.opaque.iIfIndex, ia);
    EXPECT_EQ(_LC_FindRxLink(&got.opaque), ab);

    // Ports closed (and rings unmapped) while still inside the namespace.
    ASSERT_EQ(DF_RmvQ922Link(ab), 0);
    ASSERT_EQ(DF_RmvQ922Link(ba), 0);
    {
        // After removal the link control blocks are freed by the main task. Until then the ports
        // still count as busy and could not be removed.
        AsTask main(DF_TID_LCMAIN);
        _LC_FreeLinkCB(ab);
        _LC_FreeLinkCB(ba);
    }
    ASSERT_EQ(DF_RmvQ922LocalAddr(&pa), 0);
    ASSERT_EQ(DF_RmvQ922LocalAddr(&pb), 0);
    StopSockTask();
    // The name is looked up by the socket task, whose thread is not in this namespace: not compared.
    const std::string all = log_.All();
    // The record names the interface by index and EtherType. Only the part after the prefix is
    // searched for the deleted text.
    const std::string prefix = "Local address(idx" + std::to_string(ib) + ", ";
    const size_t at = all.find(prefix);
    ASSERT_NE(at, std::string::npos) << all;
    EXPECT_NE(all.find(", type 0x88b5) deleted, fd(", at), std::string::npos) << all;
}

} // namespace
} // namespace q922test
