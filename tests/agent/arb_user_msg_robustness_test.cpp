// Randomized robustness of everything that decodes bytes from outside: the two framing
// callbacks and the validators, over exact-size heap copies so that a sanitizer build catches
// any read or write past them. The validators' answers are checked against an independent model
// of the rules. The generator is seeded, so a failure repeats.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "agent_test_util.h"
#include "arb_msg_model.h"
#include "arb_user_bridge_msg.h"

namespace {

using agenttest::AgentTest;
using Bytes = std::vector<u8>;

// A fixed seed: every failure message prints the round and the seed, so the same inputs come back
// on the next run.
constexpr u32 kSeed = 0x5EED1234;
constexpr int kRounds = 20000;

using arbmodel::Load32;
using arbmodel::ModelValid;

// Appends v in the host's byte order, the same layout the validators read through their structs.
void Put32(Bytes &out, u32 v)
{
    const auto *p = reinterpret_cast<const u8 *>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// All randomness flows through one Mersenne Twister, so the seed alone fixes the entire sequence
// of generated cases.
class Generator {
public:
    explicit Generator(u32 seed) : rng_(seed) {}

    // Returns a value in [0, n-1]. With n == 0, n - 1 wraps and any value may come back, so every
    // caller checks that its size is nonzero first.
    u32 Below(u32 n) { return std::uniform_int_distribution<u32>(0, n - 1)(rng_); }
    u32 Any() { return std::uniform_int_distribution<u32>()(rng_); }
    bool OneIn(u32 n) { return Below(n) == 0; }

    // A length near the valid one for the type, or something else entirely.
    u32 ItemLen(u32 type, u32 count, u32 ver, u32 op)
    {
        // The length the rules accept for each known type. For example, type 2 with count 3 needs
        // 52 under version 1 or 2 and 56 otherwise; type 4 with count 5 needs 24. Unknown types
        // get a random length below 40.
        u32 valid = 0;
        switch (type) {
        case 1:
            valid = 32;
            break;
        case 2:
            valid = op == 8 ? 264 : (ver == 1 || ver == 2) ? count * 16 + 4 : count * 16 + 8;
            break;
        case 3:
            valid = 8;
            break;
        case 4:
            valid = count * 4 + 4;
            break;
        default:
            valid = Below(40);
            break;
        }
        // Four of the eight outcomes keep the valid length; the others are one byte too long, one
        // byte too short, a tiny length, or a huge one.
        switch (Below(8)) {
        case 0:
            return valid + 1;
        case 1:
            return valid == 0 ? 0 : valid - 1;
        case 2:
            return Below(12);
        case 3:
            // Lengths near 0xFFFFFFFF exercise any length sum the decoder computes that could wrap
            // around.
            return OneIn(2) ? Any() : 0xFFFFFFFFu - Below(16);
        default:
            return valid;
        }
    }

    u32 Count(u32 type)
    {
        // Type 2 allows up to 16 entries and the other types 256. One draw in six is just over
        // that limit, one in six is any value, and the rest are in range.
        const u32 max = type == 2 ? 16 : 256;
        switch (Below(6)) {
        case 0:
            return max + 1;
        case 1:
            return Any();
        default:
            return Below(type == 2 ? max + 1 : 8);
        }
    }

    // A sequence of items, sometimes cut or followed by stray bytes.
    Bytes Area(u32 ver, u32 op)
    {
        Bytes area;
        const u32 items = Below(5);
        for (u32 i = 0; i < items; ++i) {
            static constexpr u32 kTypes[] = {0, 1, 2, 3, 4, 5, 99, 0xFFFFFFFFu};
            const u32 type = kTypes[Below(8)];
            const u32 count = Count(type);
            const u32 len = ItemLen(type, count, ver, op);
            Put32(area, type);
            Put32(area, len);
            // At most 300 bytes are written whatever the item claims, so a huge declared length
            // describes bytes that are not there instead of forcing a huge allocation.
            const u32 body = len <= 300 ? len : Below(300);
            Bytes value(body);
            for (u8 &b : value) {
                b = static_cast<u8>(Any());
            }
            // Types 2 and 4 carry their entry count in the first four value bytes, so the count
            // written there matches the one used to size the length.
            if ((type == 2 || type == 4) && body >= 4) {
                std::memcpy(value.data(), &count, 4);
            }
            area.insert(area.end(), value.begin(), value.end());
        }
        // Cuts the area at a random point, which can fall inside an item's header.
        if (OneIn(4) && !area.empty()) {
            area.resize(Below(static_cast<u32>(area.size())));
        }
        if (OneIn(4)) {
            const u32 extra = 1 + Below(9);
            for (u32 i = 0; i < extra; ++i) {
                area.push_back(static_cast<u8>(Any()));
            }
        }
        return area;
    }

    u32 Op()
    {
        // Ops 2 and 8 appear twice because the rules treat them specially: op 2 may carry dataLen
        // 0, and op 8 has its own fixed length. 0xFFFFFFFF stands for an out-of-range op.
        static constexpr u32 kOps[] = {0, 1, 2, 2, 4, 8, 8, 12, 13, 0xFFFFFFFFu};
        return kOps[Below(10)];
    }

private:
    std::mt19937 rng_;
};

class ArbMsgRobustnessTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(commModuleInit(), 0);
        // Thousands of rejections: only the outcome matters here, not the records.
        ASSERT_EQ(DF_SetLogLevel(0, DF_LOG_NOTICE), 0);
    }
};

TEST_F(ArbMsgRobustnessTest, ValidatorsAgreeWithTheRulesAndStayInsideTheirBytes)
{
    Generator gen(kSeed);
    u32 valid = 0;
    for (int round = 0; round < kRounds; ++round) {
        const u32 ver = gen.Below(5);
        const u32 op = gen.Op();
        const Bytes area = gen.Area(ver, op);
        const u32 size = static_cast<u32>(area.size());
        // The copy is exactly as large as the area, so a read even one byte past the claimed
        // length leaves the allocation; a size of 0 still yields a distinct zero-length block.
        std::unique_ptr<u8[]> copy(new u8[size]);
        if (size > 0) {
            std::memcpy(copy.get(), area.data(), size);
        }
        // Usually the header's dataLen is the area; sometimes it claims less than is there.
        const u32 msgLen = gen.OneIn(5) && size > 0 ? gen.Below(size) : size;
        // 24 is the normal data header length; one header in eight gets a random length below 64
        // instead.
        const u16 hdrLen = gen.OneIn(8) ? static_cast<u16>(gen.Below(64)) : 24;
        ArbDataMsgHdr hdr{};
        hdr.ver = static_cast<u16>(ver);
        hdr.op = op;
        hdr.hdrLen = hdrLen;
        // Half of the op 2 messages claim no data at all, a case the rules allow for that op.
        hdr.dataLen = op == 2 && gen.OneIn(2) ? 0 : msgLen;
        // The model and the validator judge exactly the same dataLen bytes.
        const bool expected = ModelValid(ver, op, hdrLen, hdr.dataLen, copy.get(), hdr.dataLen);
        const i32 got = isArbDataMsgValid(&hdr, reinterpret_cast<const ArbTlvItem *>(copy.get()), hdr.dataLen);
        ASSERT_EQ(got == 0, expected) << "round " << round << " seed " << kSeed;
        valid += expected ? 1 : 0;

        // The same bytes as a received body of `size`, whatever the header claims.
        hdr.dataLen = gen.OneIn(3) ? gen.Any() % (size + 16) : hdr.dataLen;
        const bool fits = hdr.dataLen <= size;
        const i32 inBuf = isArbDataMsgValidInBuf(&hdr, copy.get(), size);
        // For ops up to 12 other than 2, a claim longer than the received buffer must be refused
        // outright. In every other case, the buffer check must agree with the model over the
        // claimed length.
        if (op <= 12 && op != 2 && !fits) {
            ASSERT_EQ(inBuf, -1) << "round " << round;
        } else {
            ASSERT_EQ(inBuf == 0, ModelValid(ver, op, hdrLen, hdr.dataLen, copy.get(), hdr.dataLen)) << "round "
                                                                                                       << round;
        }
    }
    // The generator must reach both outcomes often enough to mean something.
    EXPECT_GT(valid, static_cast<u32>(kRounds / 20));
    // Valid inputs must make up between 5% and 95% of the rounds (1000 to 19000 of 20000), or the
    // test proves little about either answer.
    EXPECT_LT(valid, static_cast<u32>(kRounds - kRounds / 20));
}

// The allocation callback's sink: it stores the handed pointer and length in the pair passed as
// ctx, so the test can inspect them after the call.
void Capture(void *ctx, u8 *buf, i32 len)
{
    auto *answer = static_cast<std::pair<u8 *, i32> *>(ctx);
    *answer = {buf, len};
}

TEST_F(ArbMsgRobustnessTest, FramingNeverHandsOutLessRoomThanTheBodyItAsksFor)
{
    Generator gen(kSeed + 1);
    u32 accepted = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Bridge headers: random bytes with a magic and a length that are often meaningful.
        std::unique_ptr<u8[]> bridge(new u8[ARB_BRIDGE_HDR_LEN]);
        for (u32 i = 0; i < ARB_BRIDGE_HDR_LEN; ++i) {
            bridge[i] = static_cast<u8>(gen.Any());
        }
        // The magic is the real one a third of the time, all ones a sixth of the time, and
        // otherwise random.
        const u32 magic = gen.OneIn(3) ? ARB_BRIDGE_MSG_MAGIC : gen.OneIn(2) ? 0xFFFFFFFFu : gen.Any();
        const u32 dataLen = gen.OneIn(2) ? gen.Below(3000) : gen.Any();
        // The magic lives at offset 4 and the data length at offset 8 of the bridge header.
        std::memcpy(bridge.get() + 4, &magic, 4);
        std::memcpy(bridge.get() + 8, &dataLen, 4);
        std::pair<u8 *, i32> answer{nullptr, 0};
        bridgeMsgDataAlloc(gen.Any(), bridge.get(), Capture, &answer);
        // On acceptance, the buffer must begin with the header's magic and the handed length. The
        // memset then writes over all of that length, so a buffer with less room shows up as an
        // overrun.
        if (answer.first != nullptr) {
            ASSERT_GE(answer.second, 0);
            // Maps the handed payload pointer back to the start of its allocation, which is what
            // freeRepMem expects.
            u8 *buf = arbMsgBufFromBridgePayload(answer.first);
            ASSERT_EQ(Load32(buf + 4), ARB_BRIDGE_MSG_MAGIC);
            ASSERT_EQ(Load32(buf + 8), static_cast<u32>(answer.second));
            std::memset(answer.first, 0xC3, static_cast<size_t>(answer.second));
            ASSERT_EQ(freeRepMem(buf), 0);
            ++accepted;
        } else {
            // A refusal hands out a null pointer together with -1.
            ASSERT_EQ(answer.second, -1);
        }

        // Data headers.
        std::unique_ptr<u8[]> data(new u8[ARB_DATA_HDR_LEN]);
        for (u32 i = 0; i < ARB_DATA_HDR_LEN; ++i) {
            data[i] = static_cast<u8>(gen.Any());
        }
        const u16 hdrLen = gen.OneIn(2) ? 24 : static_cast<u16>(gen.Any());
        const u32 msgLen = gen.OneIn(2) ? gen.Below(1100) : gen.Any();
        // The header length lives at offset 8 and the message length at offset 20 of the data
        // header.
        std::memcpy(data.get() + 8, &hdrLen, 2);
        std::memcpy(data.get() + 20, &msgLen, 4);
        answer = {nullptr, 0};
        dataMsgDataAlloc(gen.Any(), data.get(), Capture, &answer);
        if (answer.first != nullptr) {
            ASSERT_LE(msgLen, ARB_DATA_MAX_LEN);
            // The handed body is what follows the fixed 24-byte header. For example, hdrLen 30 and
            // msgLen 100 give a body of 106.
            ASSERT_EQ(static_cast<u32>(answer.second) + 24, u32{hdrLen} + msgLen);
            u8 *buf = arbMsgBufFromDataBody(answer.first);
            // The bridge header in front carries hdrLen + msgLen, and the 24 data-header bytes are
            // copied right after it.
            ASSERT_EQ(Load32(buf + 8), u32{hdrLen} + msgLen);
            ASSERT_EQ(std::memcmp(buf + ARB_BRIDGE_HDR_LEN, data.get(), ARB_DATA_HDR_LEN), 0);
            std::memset(answer.first, 0xC3, static_cast<size_t>(answer.second));
            ASSERT_EQ(freeRepMem(buf), 0);
            ++accepted;
        } else {
            ASSERT_EQ(answer.second, -1);
        }
    }
    // Across the 40000 framing attempts, more than 5000 must be accepted, so the acceptance checks
    // above actually run.
    EXPECT_GT(accepted, static_cast<u32>(kRounds / 4));
}

} // namespace
