// The softdbg datagram codec, the channel's socket calls and CRC-32C.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "softdbg/df_socket.h"
#include "softdbg/df_softdbg.h"
#include "softdbg_fuzz_body.h"

namespace {

using Bytes = std::vector<u8>;

// Builds a datagram field by field, so a case can also lie about any length.
class Dgram {
public:
    // Writes the 8-byte header: the message type, then a total-length slot that Get fills in.
    explicit Dgram(u32 type) { Put32(type), Put32(0); }
    Dgram &Tlv(u32 type, const std::string &value) { return TlvLen(type, static_cast<u32>(value.size()), value); }
    // Writes a TLV header claiming `claimed` bytes but appends only value, so the claim can run
    // past the datagram or stop short of it.
    Dgram &TlvLen(u32 type, u32 claimed, const std::string &value)
    {
        Put32(type);
        Put32(claimed);
        bytes_.insert(bytes_.end(), value.begin(), value.end());
        return *this;
    }
    Dgram &Seq(u8 seq) { return Tlv(SCK_TLV_SEQNUM, std::string(1, static_cast<char>(seq))); }
    // Pins the header's totallength to total instead of the real size, for datagrams whose header
    // lies.
    Dgram &Total(u32 total)
    {
        total_ = total;
        fixed_ = true;
        return *this;
    }
    // Patches offset 4 on a copy, so the header reflects every TLV added after construction; for
    // example, a command TLV of "hello" gives 8 + 8 + 5 = 21.
    Bytes Get() const
    {
        Bytes out = bytes_;
        const u32 total = fixed_ ? total_ : static_cast<u32>(out.size());
        std::memcpy(out.data() + 4, &total, 4);
        return out;
    }

private:
    // Appends v byte for byte as it lies in memory, so every field is in host byte order.
    void Put32(u32 v)
    {
        const u8 *p = reinterpret_cast<const u8 *>(&v);
        bytes_.insert(bytes_.end(), p, p + 4);
    }
    Bytes bytes_;
    u32 total_ = 0;
    bool fixed_ = false;
};

// An exactly sized heap copy (one byte for nothing), so the sanitizer sees any read past the bytes.
std::unique_ptr<u8[]> Exact(const Bytes &bytes)
{
    // The size handed to the decoder stays bytes.size(), so an empty input is still decoded as 0
    // bytes.
    std::unique_ptr<u8[]> exact(new u8[bytes.empty() ? 1 : bytes.size()]);
    if (!bytes.empty()) {
        std::memcpy(exact.get(), bytes.data(), bytes.size());
    }
    return exact;
}

// Resets msg, gives it SCK_MSG_MAX_LEN of capacity and decodes from the exactly sized copy, so any
// read past bytes.size() falls outside the allocation.
i32 Decode(const Bytes &bytes, SCK_MSG_S *msg)
{
    std::unique_ptr<u8[]> exact = Exact(bytes);
    *msg = SCK_MSG_S{};
    msg->ulBufSize = SCK_MSG_MAX_LEN;
    return __SCK_DecodeMsg(exact.get(), bytes.size(), msg);
}

// kSeqUnchanged marks a case that must leave the send sequence at kSeqBefore, which is set before
// each case so that a stored sequence shows up as a change.
constexpr int kSeqUnchanged = -1;
constexpr u8 kSeqBefore = 0xA5;

struct CodecCase {
    const char *name;
    bool encode;     // encode a reply of msgType with textLen bytes, or decode datagram
    u32 msgType;
    u32 textLen;
    Bytes datagram;
    i32 expect;
    u64 expectSize;  // encode: bytes of the message; decode: bytes of command text
    int expectSeq;   // decode: the sequence number afterwards
};

class SoftdbgCodecTest : public ::testing::Test {
protected:
    // Every test starts from kSeqBefore and leaves 0 behind for the suites that follow.
    void SetUp() override { _DBG_SetSendSeqNum(kSeqBefore); }
    void TearDown() override { _DBG_SetSendSeqNum(0); }
};

TEST_F(SoftdbgCodecTest, RepliesAndRequestsFollowTheLimits)
{
    const std::string five = "hello";
    // Encoded sizes are header 8 + output TLV (8 + text) + sequence TLV 9. A done reply is 8 + 9 =
    // 17, empty output is 8 + 8 + 9 = 25, and 998 bytes of text give 8 + 1006 + 9 = 1023; 999
    // bytes would make 1024, which is refused. When decoding, some refused datagrams still leave
    // state behind: a sequence read before the failure is kept (4 and 6), and text copied before
    // totallength proves short stays in msg (5 bytes). Bytes past a totallength of 21 = 8 + 8 + 5
    // are never looked at.
    const CodecCase cases[] = {
        {"done reply is 17 bytes", true, SCK_MSG_DONE, 0, {}, DF_OK, 17, kSeqUnchanged},
        {"probe answer is 17 bytes", true, SCK_MSG_PROBE_ACK, 0, {}, DF_OK, 17, kSeqUnchanged},
        {"998 bytes of text fit", true, SCK_MSG_OUTPUT, 998, {}, DF_OK, 1023, kSeqUnchanged},
        {"999 bytes of text are refused", true, SCK_MSG_OUTPUT, 999, {}, DF_ERR, 0, kSeqUnchanged},
        {"empty output piece", true, SCK_MSG_OUTPUT, 0, {}, DF_OK, 25, kSeqUnchanged},
        {"request types are never encoded", true, SCK_MSG_COMMAND, 0, {}, DF_ERR, 0, kSeqUnchanged},
        {"TLV type 3 is no message type", true, SCK_TLV_COMMAND, 0, {}, DF_ERR, 0, kSeqUnchanged},
        {"command of 5 characters", false, 0, 0, Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, five).Get(), DF_OK, 5,
         kSeqUnchanged},
        {"command with its NUL and a sequence", false, 0, 0,
         Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, std::string("mem\0", 4)).Seq(9).Get(), DF_OK, 4, 9},
        {"message type 3 refused", false, 0, 0, Dgram(SCK_TLV_COMMAND).Tlv(SCK_TLV_COMMAND, five).Get(), DF_ERR, 0,
         kSeqUnchanged},
        {"unknown message type refused", false, 0, 0, Dgram(77).Get(), DF_ERR, 0, kSeqUnchanged},
        {"reply type refused as request", false, 0, 0, Dgram(SCK_MSG_DONE).Seq(3).Get(), DF_ERR, 0, kSeqUnchanged},
        {"command request without text", false, 0, 0, Dgram(SCK_MSG_COMMAND).Seq(4).Get(), DF_ERR, 0, 4},
        {"command request with empty text", false, 0, 0, Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, "").Get(),
         DF_ERR, 0, kSeqUnchanged},
        {"totallength 1025 refused", false, 0, 0, Dgram(SCK_MSG_PROBE).Total(1025).Get(), DF_ERR, 0, kSeqUnchanged},
        {"totallength 1024 passes, but the bytes are missing", false, 0, 0, Dgram(SCK_MSG_PROBE).Seq(6).Total(1024).Get(), DF_ERR, 0, 6},
        {"header-only probe", false, 0, 0, Dgram(SCK_MSG_PROBE).Get(), DF_OK, 0, kSeqUnchanged},
        {"probe with a sequence", false, 0, 0, Dgram(SCK_MSG_PROBE).Seq(0x33).Get(), DF_OK, 0, 0x33},
        {"command TLV in a probe", false, 0, 0, Dgram(SCK_MSG_PROBE).Tlv(SCK_TLV_COMMAND, five).Get(), DF_ERR, 0,
         kSeqUnchanged},
        {"unknown TLV type", false, 0, 0, Dgram(SCK_MSG_PROBE).Tlv(SCK_TLV_OUTPUT, "x").Get(), DF_ERR, 0,
         kSeqUnchanged},
        {"TLV reaching past the datagram", false, 0, 0,
         Dgram(SCK_MSG_COMMAND).TlvLen(SCK_TLV_COMMAND, 6, five).Get(), DF_ERR, 0, kSeqUnchanged},
        {"TLV length near 2^32", false, 0, 0, Dgram(SCK_MSG_COMMAND).TlvLen(SCK_TLV_COMMAND, 0xFFFFFFF8u, five).Get(),
         DF_ERR, 0, kSeqUnchanged},
        {"TLV header cut short", false, 0, 0, Dgram(SCK_MSG_PROBE).Total(12).Get(), DF_ERR, 0, kSeqUnchanged},
        {"totallength beyond the bytes received", false, 0, 0,
         Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, five).Total(100).Get(), DF_ERR, 5, kSeqUnchanged},
        {"bytes after totallength ignored", false, 0, 0,
         Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, five).Tlv(99, "junk").Total(21).Get(), DF_OK, 5, kSeqUnchanged},
        {"empty sequence TLV", false, 0, 0, Dgram(SCK_MSG_PROBE).Tlv(SCK_TLV_SEQNUM, "").Get(), DF_ERR, 0,
         kSeqUnchanged},
        {"truncated header", false, 0, 0, Bytes{2, 0, 0, 0, 8}, DF_ERR, 0, kSeqUnchanged},
        {"nothing received", false, 0, 0, Bytes{}, DF_ERR, 0, kSeqUnchanged},
        {"later command text replaces earlier", false, 0, 0,
         Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, "longer text").Tlv(SCK_TLV_COMMAND, "ab").Get(), DF_OK, 2,
         kSeqUnchanged},
    };
    for (const CodecCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case because a decoded sequence TLV overwrites it.
        _DBG_SetSendSeqNum(kSeqBefore);
        SCK_MSG_S msg{};
        if (c.encode) {
            msg.ulBufSize = SCK_MSG_MAX_LEN;
            // The encoder must copy this sequence into the closing TLV, which expectTail checks.
            msg.ucSeqNum = 0x42;
            const std::string text(c.textLen, 't');
            ASSERT_EQ(__SCK_EncodeMsg(c.msgType, text.data(), c.textLen, &msg), c.expect);
            if (c.expect != DF_OK) {
                continue;
            }
            ASSERT_EQ(msg.ulMsgSize, c.expectSize);
            SCK_MSG_HEAD_S head{};
            std::memcpy(&head, msg.acData, sizeof(head));
            EXPECT_EQ(head.uiMsgType, c.msgType);
            EXPECT_EQ(head.uiTotalLength, c.expectSize);
            // The sequence TLV always closes the message: type 4, length 1, the byte.
            const u8 *seqTlv = reinterpret_cast<const u8 *>(msg.acData) + c.expectSize - SCK_SEQ_TLV_LEN;
            const u8 expectTail[] = {4, 0, 0, 0, 1, 0, 0, 0, 0x42};
            EXPECT_EQ(std::memcmp(seqTlv, expectTail, sizeof(expectTail)), 0);
        } else {
            const i32 ret = Decode(c.datagram, &msg);
            EXPECT_EQ(ret, c.expect);
            // Text length is also checked for a refused decode that expects stored text, and that
            // text must end with a NUL right after it.
            if (ret == DF_OK || c.expectSize != 0) {
                EXPECT_EQ(msg.ulMsgSize, c.expectSize);
                EXPECT_EQ(msg.acData[msg.ulMsgSize], '\0');
            }
            EXPECT_EQ(_DBG_GetSendSeqNum(), c.expectSeq == kSeqUnchanged ? kSeqBefore : c.expectSeq);
        }
    }
}

TEST_F(SoftdbgCodecTest, DecodedCommandTextIsStoredAndTerminated)
{
    SCK_MSG_S msg{};
    // Prefilled with 'x', so the terminators checked below, including the buffer's last byte, must
    // have been written by the decoder.
    std::memset(msg.acData, 'x', sizeof(msg.acData));
    msg.ulBufSize = SCK_MSG_MAX_LEN;
    const Bytes d = Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, "hello").Get();
    ASSERT_EQ(__SCK_DecodeMsg(d.data(), d.size(), &msg), DF_OK);
    EXPECT_STREQ(msg.acData, "hello");
    EXPECT_EQ(msg.acData[SCK_MSG_MAX_LEN - 1], '\0');
}

TEST_F(SoftdbgCodecTest, TlvAppendRefusesWhatDoesNotFit)
{
    struct TlvCase {
        const char *name;
        u64 bufSize;
        u64 used;
        bool nullValue;
        u32 length;
        i32 expect;
    };
    // Each TLV costs 8 header bytes plus its length: 8 + 1015 = 1023 fits a 1024-byte capacity,
    // while 8 + 1016 = 1024 does not. A claimed capacity of 5000 is still refused at 2000 bytes. A
    // length with a null value is refused, while an empty TLV with no value is accepted.
    const TlvCase cases[] = {
        {"ends one byte below the capacity", 1024, 0, false, 1015, DF_OK},
        {"would reach the capacity", 1024, 0, false, 1016, DF_ERR},
        {"null value with length", 1024, 0, true, 4, DF_ERR},
        {"empty TLV without value", 1024, 0, true, 0, DF_OK},
        {"capacity claimed above the record", 5000, 0, false, 2000, DF_ERR},
        {"already past the capacity", 1024, 2000, false, 0, DF_ERR},
    };
    const std::string value(2000, 'v');
    for (const TlvCase &c : cases) {
        SCOPED_TRACE(c.name);
        SCK_MSG_S msg{};
        msg.ulBufSize = c.bufSize;
        msg.ulMsgSize = c.used;
        EXPECT_EQ(__SCK_CreateTLV(9, c.nullValue ? nullptr : value.data(), c.length, &msg), c.expect);
        // A refused append leaves ulMsgSize as it was; an accepted one adds exactly 8 + length.
        EXPECT_EQ(msg.ulMsgSize, c.expect == DF_OK ? c.used + 8 + c.length : c.used);
    }
    EXPECT_EQ(__SCK_CreateTLV(9, nullptr, 0, nullptr), DF_ERR);
}

// seed is the CRC to continue from, and invert complements the result. The cases expect the
// functions to return the value uncomplemented, so the standard check value needs seed 0xFFFFFFFF
// plus that complement.
struct CrcCase {
    const char *name;
    std::string data;
    u32 seed;
    bool invert;
    u32 expect;
};

TEST(SoftdbgCrc32cTest, KnownValues)
{
    const CrcCase cases[] = {
        {"abc from seed 0", "abc", 0, false, 0x562F9CCDu},
        {"standard check value", "123456789", 0xFFFFFFFFu, true, 0xE3069283u},
        {"length 0 returns the seed", "", 0x12345678u, false, 0x12345678u},
        {"32 zero bytes, standard", std::string(32, '\0'), 0xFFFFFFFFu, true, 0x8A9136AAu},
        {"32 0xFF bytes, standard", std::string(32, '\xFF'), 0xFFFFFFFFu, true, 0x62A8AB43u},
    };
    for (const CrcCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The fast entry point and the table loop must both give every known value.
        for (auto *fn : {DF_Crc32c, __DF_Crc32cSw}) {
            u32 crc = fn(c.seed, c.data.data(), static_cast<u32>(c.data.size()));
            EXPECT_EQ(c.invert ? ~crc : crc, c.expect);
        }
    }
    EXPECT_EQ(g_uiCrc32cTab[1], 0xF26B8303u);
    EXPECT_EQ(g_uiCrc32cTab[128], 0x82F63B78u);
}

TEST(SoftdbgCrc32cTest, FastPathMatchesTheTableLoopAtEveryAlignmentAndLength)
{
    // A fixed seed, so a failing offset and length reproduce on every run.
    std::mt19937 rng(12345);
    std::vector<u8> buf(600);
    for (u8 &b : buf) {
        b = static_cast<u8>(rng());
    }
    // Offsets 0 to 7 and lengths 0, 7, ..., 518 hit every start alignment. Since 7 and 8 share no
    // factor, they also hit every length remainder mod 8. The largest read, 7 + 518 = 525 bytes,
    // stays inside the 600.
    for (u32 offset = 0; offset < 8; ++offset) {
        for (u32 len = 0; len < 520; len += 7) {
            const u32 seed = rng();
            ASSERT_EQ(DF_Crc32c(seed, buf.data() + offset, len), __DF_Crc32cSw(seed, buf.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    // Continuing from a seed gives the CRC of the whole.
    const u32 whole = DF_Crc32c(0xFFFFFFFFu, buf.data(), 300);
    // 123 + 177 = 300: the first part's CRC, used as the seed of the second part, must give the
    // single-pass value.
    EXPECT_EQ(DF_Crc32c(DF_Crc32c(0xFFFFFFFFu, buf.data(), 123), buf.data() + 123, 177), whole);
}

// Hostile bytes of every kind never crash the codec or make it read past them.
TEST(SoftdbgCodecHostileTest, GarbageNeverEscapesItsBuffer)
{
    std::mt19937 rng(777);
    std::vector<Bytes> inputs;
    // Every prefix of a valid command datagram up to the header plus 4 bytes, so cuts inside the
    // header and inside the first TLV header are all tried.
    for (u32 len = 0; len < SCK_MSG_HEAD_LEN + 4; ++len) {
        inputs.emplace_back(Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, "log").Get());
        inputs.back().resize(len);
    }
    // Claims just below, at and above the 8-byte TLV header and the 1024-byte limit, plus the
    // largest signed and unsigned 32-bit values. Each is used both as a TLV length and as
    // totallength.
    for (u32 claimed : {0u, 7u, 8u, 9u, 1024u, 1025u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        inputs.push_back(Dgram(SCK_MSG_COMMAND).TlvLen(SCK_TLV_COMMAND, claimed, "abc").Get());
        inputs.push_back(Dgram(SCK_MSG_PROBE).TlvLen(SCK_TLV_SEQNUM, claimed, "").Get());
        inputs.push_back(Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, "x").Total(claimed).Get());
    }
    inputs.push_back(Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, "a b c d e f g h i j k l m n").Get());
    // 1008 bytes of text fill the datagram to exactly 8 + 8 + 1008 = 1024; 1100 bytes go past it.
    inputs.push_back(Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, std::string(1008, 'w')).Get());
    inputs.push_back(Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, std::string(1100, '"')).Get());
    for (u32 i = 0; i < 3000; ++i) {
        Bytes b(rng() % 1100);
        for (u8 &x : b) {
            x = static_cast<u8>(rng());
        }
        if (b.size() >= 8 && (i & 1) != 0) { // half of them look like requests at first sight
            // b[0] becomes 1 or 2, chosen by bit 1 of i, and the other three type bytes are zero.
            b[0] = static_cast<u8>(1 + (i & 2) / 2);
            b[1] = b[2] = b[3] = 0;
        }
        inputs.push_back(std::move(b));
    }
    // Taken before the runs: all of them together must leave the send sequence where it was.
    const u8 seq = _DBG_GetSendSeqNum();
    for (const Bytes &b : inputs) {
        softdbgfuzz::RunOne(Exact(b).get(), b.size());
    }
    EXPECT_EQ(_DBG_GetSendSeqNum(), seq);
}

// Regression inputs for the fuzz round: every crash input scripts/fuzz finds is added here once
// fixed. The first ones are the edges the codec guards by design.
TEST(SoftdbgCodecHostileTest, FuzzerFindingsStayFixed)
{
    const Bytes findings[] = {
        // A sequence TLV of length 0 at the very end of the datagram: no byte to read.
        {2, 0, 0, 0, 16, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0},
        // A command filling the whole 1024-byte datagram still leaves its text terminated.
        Dgram(SCK_MSG_COMMAND).Tlv(SCK_TLV_COMMAND, std::string(1008, 'c')).Get(),
    };
    for (const Bytes &b : findings) {
        softdbgfuzz::RunOne(Exact(b).get(), b.size());
    }
}

// A UDP socket of the test on the loopback address, with its own port.
class Peer {
public:
    // Binds to loopback port 0 so the kernel picks a free port, then reads that port back into
    // addr_; if socket or bind fails, addr_ keeps port 0.
    Peer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr_.sin_family = AF_INET;
        addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr_);
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr_), sizeof(addr_)) == 0) {
            (void)getsockname(fd_, reinterpret_cast<sockaddr *>(&addr_), &len);
        }
    }
    ~Peer() { (void)close(fd_); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    int fd() const { return fd_; }
    const sockaddr_in &addr() const { return addr_; }
    // Returns an empty vector when nothing arrives in time or recv fails, so callers tell silence
    // by size; 2048 bytes exceed any reply these tests expect.
    Bytes Receive(int timeoutMs) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) {
            return {};
        }
        Bytes b(2048);
        const ssize_t n = recv(fd_, b.data(), b.size(), 0);
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    }

private:
    int fd_ = -1;
    sockaddr_in addr_{};
};

// The probe socket closes on return, so the port is free again but not reserved against another
// taker.
u16 FreeLoopbackPort()
{
    Peer probe;
    return ntohs(probe.addr().sin_port);
}

TEST(SoftdbgSocketTest, ServerSocketIsBoundToLoopbackOnly)
{
    EXPECT_EQ(_SCK_CreateServerSocket(0), DF_ERR);
    EXPECT_EQ(_SCK_CreateServerSocket(65536), DF_ERR);
    const u16 port = FreeLoopbackPort();
    const i32 fd = _SCK_CreateServerSocket(port);
    ASSERT_GE(fd, 0);
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
    EXPECT_EQ(ntohl(bound.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(bound.sin_port), port);
    // A second server on the same port must fail to bind.
    EXPECT_EQ(_SCK_CreateServerSocket(port), DF_ERR) << "the port is taken";
    EXPECT_EQ(_SCK_CloseSocket(fd), DF_OK);
    // Closing -1 counts as success, while closing an already closed descriptor fails.
    EXPECT_EQ(_SCK_CloseSocket(-1), DF_OK);
    EXPECT_EQ(_SCK_CloseSocket(fd), DF_ERR) << "already closed";
}

TEST(SoftdbgSocketTest, RepliesEchoTheLatestSequenceAndGoOutWhole)
{
    _DBG_SetSendSeqNum(0);
    const i32 server = _SCK_CreateServerSocket(FreeLoopbackPort());
    ASSERT_GE(server, 0);
    Peer client;
    sockaddr_in serverAddr{};
    socklen_t len = sizeof(serverAddr);
    ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&serverAddr), &len), 0);

    const Bytes probe = Dgram(SCK_MSG_PROBE).Seq(77).Get();
    ASSERT_EQ(sendto(client.fd(), probe.data(), probe.size(), 0, reinterpret_cast<sockaddr *>(&serverAddr),
                     sizeof(serverAddr)),
              static_cast<ssize_t>(probe.size()));
    SCK_MSG_S msg{};
    msg.ulBufSize = SCK_MSG_MAX_LEN;
    sockaddr_in from{};
    // The receive stores the probe's sequence, 77, as the one replies echo, and fills from with
    // the client's address for the sends below.
    ASSERT_EQ(_SCK_RecieveMsg(server, &msg, &from), DF_OK);
    EXPECT_EQ(msg.uiMsgType, SCK_MSG_PROBE);
    EXPECT_EQ(from.sin_port, client.addr().sin_port);
    EXPECT_EQ(_DBG_GetSendSeqNum(), 77);

    struct SendCase {
        u32 type;
        u64 length;
        i32 expect;
        size_t size;
    };
    const std::string text(999, 'o');
    // Sizes match the encoder: 17 for a probe answer or a done reply, and 8 + 8 + 998 + 9 = 1023
    // for the longest output. 999 bytes and type 9 are refused, and nothing is sent for them.
    const SendCase cases[] = {
        {SCK_MSG_PROBE_ACK, 5, DF_OK, 17}, // the length of a probe answer is ignored
        {SCK_MSG_OUTPUT, 998, DF_OK, 1023},
        {SCK_MSG_OUTPUT, 999, DF_ERR, 0},
        {SCK_MSG_DONE, 0, DF_OK, 17},
        {9, 0, DF_ERR, 0},
    };
    for (const SendCase &c : cases) {
        SCOPED_TRACE(c.type);
        ASSERT_EQ(_SCK_SendMsg(c.type, server, text.data(), c.length, &from), c.expect);
        // A refused send gets 50 ms to show that nothing arrives; an accepted one gets up to 5 s.
        const Bytes got = client.Receive(c.expect == DF_OK ? 5000 : 50);
        ASSERT_EQ(got.size(), c.size);
        if (!got.empty()) {
            // The closing sequence TLV puts the echoed sequence in the last byte.
            EXPECT_EQ(got.back(), 77) << "sequence byte";
        }
    }
    // A null destination, a bad descriptor, null text with a length and a null message are all
    // refused.
    EXPECT_EQ(_SCK_SendMsg(SCK_MSG_DONE, server, nullptr, 0, nullptr), DF_ERR);
    EXPECT_EQ(_SCK_SendMsg(SCK_MSG_DONE, -1, nullptr, 0, &from), DF_ERR);
    EXPECT_EQ(_SCK_SendMsg(SCK_MSG_OUTPUT, server, nullptr, 3, &from), DF_ERR);
    EXPECT_EQ(_SCK_RecieveMsg(server, nullptr, &from), DF_ERR);
    EXPECT_EQ(_SCK_RecieveMsg(-1, &msg, &from), DF_ERR);

    // A bad datagram fails the receive but still names its sender.
    const Bytes bad = Dgram(SCK_MSG_DONE).Get();
    ASSERT_EQ(sendto(client.fd(), bad.data(), bad.size(), 0, reinterpret_cast<sockaddr *>(&serverAddr),
                     sizeof(serverAddr)),
              static_cast<ssize_t>(bad.size()));
    from = {};
    // Done is a reply type, so decoding refuses it, yet from must still name the client.
    EXPECT_EQ(_SCK_RecieveMsg(server, &msg, &from), DF_ERR);
    EXPECT_EQ(from.sin_port, client.addr().sin_port);
    EXPECT_EQ(_SCK_CloseSocket(server), DF_OK);
    _DBG_SetSendSeqNum(0);
}

} // namespace
