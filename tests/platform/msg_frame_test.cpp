// The transport's datagram header, socket names, messages and the host's system functions.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "msg_agent.h"
#include "msg_internal.h"
#include "omm_agent.h"
#include "msg_agent_testing.h"
#include "omm_agent_testing.h"

namespace {

// Expands to the caller's function name and line, which fill the trailing location arguments of
// the library's *Sub calls.
#define AT __func__, __LINE__

using Bytes = std::vector<u8>;

// Builds a valid report header whose fields hold distinct non-zero values, so a field written at
// the wrong offset or width shows up; bodySize 4 matches the body length the tests pass to Frame.
MSG_INFO_S SampleInfo()
{
    MSG_INFO_S info{};
    info.srcNodeId = 0x0102;
    info.sendPid = 640;
    info.dstNodeId = 0x0304;
    info.dstPid = 270;
    info.bodySize = 4;
    info.msgType = MSG_TYPE_REPORT;
    info.opcode = 260;
    info.seqNo = 0xA1B2C3D4u;
    info.waitSec = 10;
    return info;
}

// Only the header is encoded and the body stays filler, so bodyLen can deliberately disagree with
// info.bodySize.
Bytes Frame(const MSG_INFO_S &info, size_t bodyLen)
{
    Bytes b(MSG_FRAME_HEAD_LEN + bodyLen, 0x5A);
    MsgEncodeFrameHead(&info, b.data());
    return b;
}

TEST(MsgFrameTest, HeaderFieldsLieAtTheirOffsetsAndComeBack)
{
    const MSG_INFO_S info = SampleInfo();
    const Bytes b = Frame(info, 4);
    // Fields are little-endian: srcNodeId 0x0102 lands as 0x02 then 0x01, and pid 640 is read back
    // from bytes 2 and 3.
    EXPECT_EQ(b[0], 0x02);
    EXPECT_EQ(b[1], 0x01);
    EXPECT_EQ(b[2] | b[3] << 8, 640);
    EXPECT_EQ(b[12], MSG_TYPE_REPORT);
    EXPECT_EQ(b[16] | b[17] << 8, 260);
    EXPECT_EQ(b[24], 10);
    MSG_INFO_S back{};
    ASSERT_EQ(MsgDecodeFrame(b.data(), b.size(), MSG_MAX_BODY_SIZE, &back), MSG_FRAME_OK);
    // Comparing the whole struct byte for byte fails if decoding drops or alters any field, the
    // reserved ones included.
    EXPECT_EQ(std::memcmp(&back, &info, sizeof(info)), 0);
}

// One table case: a fresh sample header is changed by edit, framed with bodyLen bytes after the
// header, and decoded against limit.
struct FrameRow {
    const char *name;
    size_t bodyLen;       // bytes after the header actually present
    size_t limit;         // receiver's body limit
    void (*edit)(MSG_INFO_S &);
    MsgFrameVerdict expected;
};

TEST(MsgFrameTest, ReceiverRefusesInconsistentDatagrams)
{
    // The wrap row announces 0xFFFFFFFF, also above the limit, yet expects the size mismatch, so
    // that check is reported first; the receiver-limit row keeps 300 under the library cap (at
    // least 2048, as the configuration test shows) and the library-limit row lifts the receiver's
    // limit to the u32 maximum, so each oversize verdict comes from one limit alone.
    const FrameRow rows[] = {
        {"valid", 4, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &) {}, MSG_FRAME_OK},
        {"empty body", 0, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &i) { i.bodySize = 0; }, MSG_FRAME_OK},
        {"body shorter than announced", 3, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &) {}, MSG_FRAME_SIZE_MISMATCH},
        {"body longer than announced", 5, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &) {}, MSG_FRAME_SIZE_MISMATCH},
        {"announced size wraps", 4, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &i) { i.bodySize = 0xFFFFFFFFu; }, MSG_FRAME_SIZE_MISMATCH},
        {"above the receiver's limit", 300, 256, [](MSG_INFO_S &i) { i.bodySize = 300; }, MSG_FRAME_OVERSIZED},
        {"above the library's limit", MSG_MAX_BODY_SIZE + 1, 0xFFFFFFFFu,
         [](MSG_INFO_S &i) { i.bodySize = MSG_MAX_BODY_SIZE + 1; }, MSG_FRAME_OVERSIZED},
        {"type 0", 4, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &i) { i.msgType = 0; }, MSG_FRAME_BAD_TYPE},
        {"type 4", 4, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &i) { i.msgType = 4; }, MSG_FRAME_BAD_TYPE},
        {"reserved word set", 4, MSG_MAX_BODY_SIZE, [](MSG_INFO_S &i) { i.reserved2 = 1; }, MSG_FRAME_BAD_RESERVED},
    };
    for (const FrameRow &row : rows) {
        SCOPED_TRACE(row.name);
        MSG_INFO_S info = SampleInfo();
        row.edit(info);
        const Bytes b = Frame(info, row.bodyLen);
        MSG_INFO_S out{};
        EXPECT_EQ(MsgDecodeFrame(b.data(), b.size(), row.limit, &out), row.expected);
    }
    const Bytes whole = Frame(SampleInfo(), 4);
    MSG_INFO_S out{};
    // Every prefix shorter than the header, zero bytes included, must be judged short.
    for (size_t len = 0; len < MSG_FRAME_HEAD_LEN; ++len) {
        EXPECT_EQ(MsgDecodeFrame(whole.data(), len, MSG_MAX_BODY_SIZE, &out), MSG_FRAME_SHORT) << len;
    }
    // A datagram cut by the receive buffer is reported longer than what was stored: refused
    // without a look at the missing bytes.
    EXPECT_EQ(MsgDecodeFrame(whole.data(), MSG_FRAME_MAX_LEN + 1, MSG_MAX_BODY_SIZE, &out), MSG_FRAME_OVERSIZED);
    // A null buffer with a non-zero length must give the short verdict.
    EXPECT_EQ(MsgDecodeFrame(nullptr, 40, MSG_MAX_BODY_SIZE, &out), MSG_FRAME_SHORT);
}

TEST(MsgFrameTest, RandomDatagramsAreJudgedWithoutReadingPastThem)
{
    // A fixed seed keeps the 2000 inputs the same on every run, so a failure can be reproduced.
    std::mt19937 rng(36);
    for (int round = 0; round < 2000; ++round) {
        // Each input in its own allocation of exactly its size, so the sanitizer sees any overrun.
        const size_t len = rng() % 80;
        // A zero length still gets a one-byte allocation; the decoder is told len 0, so it must
        // read nothing.
        std::unique_ptr<u8[]> buf(new u8[len == 0 ? 1 : len]);
        for (size_t i = 0; i < len; ++i) {
            // Roughly a quarter of the bytes are forced to zero, so zero-valued fields such as the
            // reserved word occur often enough for some inputs to pass the early checks.
            buf[i] = static_cast<u8>(rng() % 4 == 0 ? 0 : rng());
        }
        MSG_INFO_S out{};
        const MsgFrameVerdict v = MsgDecodeFrame(buf.get(), len, MSG_MAX_BODY_SIZE, &out);
        if (v == MSG_FRAME_OK) {
            // An accepted datagram must announce exactly the bytes it has: header plus announced
            // body equals len.
            EXPECT_EQ(out.bodySize + MSG_FRAME_HEAD_LEN, len);
        }
    }
}

struct NameRow {
    const char *name;
    bool ok;
    u32 node;
    u32 pid;
    bool isPrivate;
};

TEST(MsgFrameTest, SocketNamesAreParsedStrictly)
{
    // Valid names are n<node>_p<pid>.sock, optionally with _s<number>_<number> before the suffix,
    // which marks them private; node and pid run to 65535, so 65536 fails and the eleven-digit
    // node must fail rather than wrap, as must missing digits, a sign, a wrong letter, a
    // half-present _s part, a missing or extended suffix and the empty string.
    const NameRow rows[] = {
        {"n0_p640.sock", true, 0, 640, false},
        {"n65535_p270.sock", true, 65535, 270, false},
        {"n1_p640_s7_1234.sock", true, 1, 640, true},
        {"n65536_p640.sock", false, 0, 0, false},
        {"n1_p65536.sock", false, 0, 0, false},
        {"n1_p640.sockx", false, 0, 0, false},
        {"n1_p640", false, 0, 0, false},
        {"n_p640.sock", false, 0, 0, false},
        {"x1_p640.sock", false, 0, 0, false},
        {"n1_p640_s7.sock", false, 0, 0, false},
        {"n1_p640_s_1.sock", false, 0, 0, false},
        {"n-1_p640.sock", false, 0, 0, false},
        {"n99999999999_p640.sock", false, 0, 0, false},
        {"", false, 0, 0, false},
    };
    for (const NameRow &row : rows) {
        SCOPED_TRACE(row.name);
        // Outputs start at all-ones, so a parser that reports success without writing them fails
        // the comparison.
        u32 node = 0xFFFFFFFFu, pid = 0xFFFFFFFFu;
        bool isPrivate = false;
        ASSERT_EQ(MsgParseSockName(row.name, &node, &pid, &isPrivate), row.ok);
        if (row.ok) {
            EXPECT_EQ(node, row.node);
            EXPECT_EQ(pid, row.pid);
            EXPECT_EQ(isPrivate, row.isPrivate);
        }
    }
}

TEST(MsgFrameTest, MessagesCarryTheirSizeAndRefuseForeignPointers)
{
    // Refused are size zero, one above the body limit, and pid 0x10000, one past 16 bits.
    EXPECT_EQ(MSG_AllocMsgSub(0, 640, AT), nullptr);
    EXPECT_EQ(MSG_AllocMsgSub(MSG_MAX_BODY_SIZE + 1, 640, AT), nullptr);
    EXPECT_EQ(MSG_AllocMsgSub(16, 0x10000, AT), nullptr);
    void *msg = MSG_AllocMsgSub(MSG_MAX_BODY_SIZE, 640, AT);
    ASSERT_NE(msg, nullptr);
    // Filling the whole maximum body and then reading the info checks that body writes leave the
    // message's info readable.
    std::memset(msg, 0xAB, MSG_MAX_BODY_SIZE);
    MSG_INFO_S info{};
    EXPECT_EQ(MSG_GetMsgInfoSub(msg, &info, AT), MSG_OK);
    EXPECT_EQ(MSG_FreeMsg(msg), MSG_OK);
    // The pointer lands 200 bytes into a zeroed, 8-byte-aligned local array, so the bytes in front
    // of it are readable zeros that no allocation call produced.
    alignas(8) u8 foreign[256] = {};
    // Free and info lookup refuse the foreign pointer with different codes, bad message and bad
    // parameter.
    EXPECT_EQ(MSG_FreeMsg(foreign + 200), MSG_ERR_BAD_MSG);
    EXPECT_EQ(MSG_GetMsgInfoSub(foreign + 200, &info, AT), MSG_ERR_PARAM);
    EXPECT_EQ(MSG_FreeMsg(nullptr), MSG_ERR_BAD_MSG);
}

TEST(MsgFrameTest, ConfigurationIsCheckedAndKept)
{
    const MSG_CFG_S cfg{5005, 1, {128, 128, 128, 128}};
    const u32 tooSmall = 100, tooLarge = MSG_MAX_BODY_SIZE + 1, size = 2048;
    EXPECT_EQ(Msg_RegisterCfgFunc(nullptr, &size), MSG_ERR_PARAM);
    EXPECT_EQ(Msg_RegisterCfgFunc(&cfg, nullptr), MSG_ERR_PARAM);
    // Null pointers, 100 and one above the body limit are refused; 2048 lies between and is kept.
    EXPECT_EQ(Msg_RegisterCfgFunc(&cfg, &tooSmall), MSG_ERR_PARAM);
    EXPECT_EQ(Msg_RegisterCfgFunc(&cfg, &tooLarge), MSG_ERR_PARAM);
    ASSERT_EQ(Msg_RegisterCfgFunc(&cfg, &size), MSG_OK);
    MSG_CFG_S kept{};
    u32 keptSize = 0;
    ASSERT_EQ(MSG_GetCfgForTest(&kept, &keptSize), MSG_OK);
    EXPECT_EQ(kept.moduleId, 5005);
    EXPECT_EQ(kept.version, 1u);
    EXPECT_EQ(kept.queueDepth[3], 128u);
    EXPECT_EQ(keptSize, 2048u);
    EXPECT_EQ(MSG_ClientExit(), MSG_OK);
    // After the client exits, the kept configuration is gone.
    EXPECT_EQ(MSG_GetCfgForTest(&kept, &keptSize), MSG_ERR_NOT_INIT);
}

// Host functions with the signatures the agent lends.
void HostSleep(u32) {}
std::atomic<u32> s_hostAllocs{0};
std::atomic<u32> s_hostFrees{0};
void *HostAlloc(u32 size)
{
    ++s_hostAllocs;
    return std::malloc(size);
}
void HostFree(void *p)
{
    ++s_hostFrees;
    std::free(p);
}
// Never starts a thread and reports failure with -1.
i32 HostThread(OmmThreadEntry, void *, u32 *)
{
    return -1;
}
void HostLog(u32, u32, const char *, u32, u32, const char *, ...) {}
u64 HostTime(u64 *out)
{
    if (out != nullptr) {
        *out = 1;
    }
    return 1;
}
// Returns 7 while the 32-bit function returns 9, so a test can see which lent function produced
// the node id.
u16 HostNid16(void)
{
    return 7;
}
u32 HostNid32(void)
{
    return 9;
}

class OmmAgentTest : public ::testing::Test {
protected:
    // Clears every registration after each test, so functions lent by one test never reach the
    // next.
    void TearDown() override { OMM_AgentResetForTest(); }
};

TEST_F(OmmAgentTest, EachSlotTakesOnlyItsOwnFunctionType)
{
    struct SlotRow {
        const char *name;
        i32 (*reg)(u32 slot);
        u32 ownSlots; // bit mask of the slots that take this type
    };
    // The time function fits two slots, local time and time; every other type fits exactly one.
    const SlotRow rows[] = {
        {"sleep", [](u32 s) { return OMM_AgentRegSysInfo(s, HostSleep); }, 1u << OMM_SYS_SLEEP},
        {"alloc", [](u32 s) { return OMM_AgentRegSysInfo(s, HostAlloc); }, 1u << OMM_SYS_ALLOC},
        {"free", [](u32 s) { return OMM_AgentRegSysInfo(s, HostFree); }, 1u << OMM_SYS_FREE},
        {"thread", [](u32 s) { return OMM_AgentRegSysInfo(s, HostThread); }, 1u << OMM_SYS_CREATE_THREAD},
        {"log", [](u32 s) { return OMM_AgentRegSysInfo(s, HostLog); }, 1u << OMM_SYS_LOG},
        {"time", [](u32 s) { return OMM_AgentRegSysInfo(s, HostTime); }, (1u << OMM_SYS_LOCAL_TIME) | (1u << OMM_SYS_TIME)},
        {"nid", [](u32 s) { return OMM_AgentRegSysInfo(s, HostNid16); }, 1u << OMM_SYS_LOCAL_NID},
    };
    for (const SlotRow &row : rows) {
        // The loop also tries slot OMM_SYS_SLOT_NUM itself, one past the last index, for each
        // function type.
        for (u32 slot = 0; slot <= OMM_SYS_SLOT_NUM; ++slot) {
            SCOPED_TRACE(std::string(row.name) + " in slot " + std::to_string(slot));
            // Expects 0 where ownSlots has the slot's bit set and -1 everywhere else.
            EXPECT_EQ(row.reg(slot), (row.ownSlots >> slot & 1u) != 0 ? 0 : -1);
        }
    }
    // The agent's registration order adds up to 0.
    OMM_AgentResetForTest();
    // Each call returns 0 or -1, so a zero sum means all eight registrations succeeded; slot 7
    // here takes the 32-bit node function.
    const i32 sum = OMM_AgentRegSysInfo(0, HostSleep) + OMM_AgentRegSysInfo(5, HostTime) +
                    OMM_AgentRegSysInfo(6, HostTime) + OMM_AgentRegSysInfo(7, HostNid32) +
                    OMM_AgentRegSysInfo(1, HostAlloc) + OMM_AgentRegSysInfo(2, HostFree) +
                    OMM_AgentRegSysInfo(3, HostThread) + OMM_AgentRegSysInfo(4, HostLog);
    EXPECT_EQ(sum, 0);
}

TEST_F(OmmAgentTest, LocalNodeComesFromTheHostWhenLent)
{
    MSG_INFO_S info{};
    // With no node function lent, the source node stays 0 and the wait takes the library default.
    MSG_InitMsgInfo(&info);
    EXPECT_EQ(info.srcNodeId, 0);
    EXPECT_EQ(info.waitSec, MSG_DEFAULT_WAIT_SEC);
    ASSERT_EQ(OMM_AgentRegSysInfo(OMM_SYS_LOCAL_NID, HostNid16), 0);
    MSG_InitMsgInfo(&info);
    // Once a node function is lent, source and destination both become the local node.
    EXPECT_EQ(info.srcNodeId, 7);
    EXPECT_EQ(info.dstNodeId, 7);
    // Registering the slot again replaces the 16-bit function, so 9 is used.
    ASSERT_EQ(OMM_AgentRegSysInfo(OMM_SYS_LOCAL_NID, HostNid32), 0);
    MSG_InitMsgInfo(&info);
    EXPECT_EQ(info.srcNodeId, 9);
    EXPECT_EQ(info.msgType, 0);
}

TEST_F(OmmAgentTest, BlocksReturnToTheAllocatorTheyCameFrom)
{
    // Made before the host lent its allocator: must go back to the C heap afterwards.
    void *early = MSG_AllocMsgSub(32, 640, AT);
    ASSERT_NE(early, nullptr);
    // Reset after the early block, so only calls made once the host allocator is lent are counted.
    s_hostAllocs = 0;
    s_hostFrees = 0;
    ASSERT_EQ(OMM_AgentRegSysInfo(OMM_SYS_ALLOC, HostAlloc), 0);
    // One of the pair alone is not used.
    MSGOBJ_S *heapObj = MSGOBJ_CreateSub(1, 14, 640, AT);
    // With only the allocator lent, the object still comes from the C heap.
    EXPECT_EQ(s_hostAllocs.load(), 0u);
    ASSERT_EQ(OMM_AgentRegSysInfo(OMM_SYS_FREE, HostFree), 0);

    MSGOBJ_S *obj = MSGOBJ_CreateSub(1, 14, 640, AT);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(MSGOBJ_SetItemStringSub(obj, 0, 4, "key.pem", AT), MSG_OK);
    void *late = MSG_AllocMsgSub(32, 640, AT);
    ASSERT_NE(late, nullptr);
    // The object, its string item and the late message together must cause exactly three host
    // allocations.
    EXPECT_EQ(s_hostAllocs.load(), 3u);
    MSGOBJ_DestroySub(obj, AT);
    MSGOBJ_DestroySub(heapObj, AT);
    EXPECT_EQ(MSG_FreeMsg(late), MSG_OK);
    EXPECT_EQ(MSG_FreeMsg(early), MSG_OK);
    // Three host frees match the three host allocations, so the early block and heapObj went back
    // to the C heap.
    EXPECT_EQ(s_hostFrees.load(), 3u);
}

} // namespace
