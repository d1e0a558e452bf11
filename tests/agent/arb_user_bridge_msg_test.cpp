// Bridge and arbitration data formats: layouts, the two receive-framing callbacks, the
// all-ones placeholder and the validation of data messages from quorum servers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_util.h"
#include "arb_user_bridge.h"
#include "arb_user_bridge_msg.h"
#include "arb_user_quorum.h"

namespace {

using agenttest::AgentTest;
using Bytes = std::vector<u8>;

// Reads in host byte order through memcpy, so any offset works without alignment.
u32 Load32(const u8 *p)
{
    u32 v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// The 16-bit counterpart of Load32, used for the port and short header fields.
u16 Load16(const u8 *p)
{
    u16 v = 0;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Appends v in host byte order, the same order that Load32 reads back.
void Put32(Bytes &out, u32 v)
{
    const auto *p = reinterpret_cast<const u8 *>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

// The kit's side of a framing call: what allocDone was told.
struct AllocAnswer {
    // Each framing call must answer exactly once, so the tests check that this count is 1.
    int calls = 0;
    u8 *buf = nullptr;
    // On a refusal the tests expect a null buf and a len of -1.
    i32 len = 0;
};

// Stands in for the kit's allocDone. ctx must point at an AllocAnswer; each call overwrites the
// last answer and bumps the count.
void Capture(void *ctx, u8 *buf, i32 len)
{
    auto *answer = static_cast<AllocAnswer *>(ctx);
    ++answer->calls;
    answer->buf = buf;
    answer->len = len;
}

// Every field gets its own value so the layout test can find each one at its offset. The linkId
// passed to the framing calls differs from the one set here, which shows where the framing writes
// its own.
ArbBridgeMsgHdr BridgeHdr(u32 opCode, u32 magic, u32 dataLen)
{
    ArbBridgeMsgHdr hdr{};
    hdr.opCode = opCode;
    hdr.magic = magic;
    hdr.dataLen = dataLen;
    hdr.linkId = 0x00020005;
    hdr.linkInfo.role = TCP_LINK_ROLE_CLIENT;
    hdr.linkInfo.local.family = TCP_LINK_FAMILY_INET;
    std::strcpy(hdr.linkInfo.local.addr, "10.0.0.1");
    hdr.linkInfo.local.port = 1234;
    hdr.linkInfo.remote.family = TCP_LINK_FAMILY_INET6;
    std::strcpy(hdr.linkInfo.remote.addr, "fe80::1");
    hdr.linkInfo.remote.port = 30002;
    hdr.localNid = 3;
    hdr.nodesBmp = 0xF;
    return hdr;
}

// A header as the kit holds it: exactly its own length on the heap, so a read past it shows.
template <typename Hdr>
std::unique_ptr<u8[]> KitHeader(const Hdr &hdr)
{
    // The test keeps ownership. Framing only reads these bytes, except for the all-ones magic,
    // where it rewrites them in place.
    std::unique_ptr<u8[]> bytes(new u8[sizeof(Hdr)]);
    std::memcpy(bytes.get(), &hdr, sizeof(Hdr));
    return bytes;
}

// cmdType, reserved, msgSn and result get fixed values, so the layout test can find them. The
// validator's error records then carry known numbers: cmdType 7, msgSn 1234 and result 5.
ArbDataMsgHdr DataHdr(u16 ver, u32 op, u16 hdrLen, u32 dataLen)
{
    ArbDataMsgHdr hdr{};
    hdr.ver = ver;
    hdr.cmdType = 7;
    hdr.op = op;
    hdr.hdrLen = hdrLen;
    hdr.reserved = 0xBEEF;
    hdr.msgSn = 1234;
    hdr.result = 5;
    hdr.dataLen = dataLen;
    return hdr;
}

// Returns true when n is 0.
bool AllZero(const u8 *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Records left by setup are taken, so Logged and AnyError in each test see only that test's
// records.
class ArbBridgeMsgTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(commModuleInit(), 0);
        (void)log_.Take();
    }
};

// Layout the peers rely on: opCode, magic, dataLen and linkId as u32 at 0, 4, 8 and 12. Next come
// role at 16 (client reads 0) and the local family at 20 (inet reads 2). The local address sits at
// 24 and its port at 88, the remote family at 92 (inet6 reads 10), the remote address at 96 and
// its port at 160. localNid at 164 and nodesBmp at 168 bring the total to 172 bytes.
TEST_F(ArbBridgeMsgTest, BridgeHeaderFieldsSitWhereThePeersReadThem)
{
    const ArbBridgeMsgHdr hdr = BridgeHdr(5, ARB_BRIDGE_MSG_MAGIC, 77);
    u8 raw[ARB_BRIDGE_HDR_LEN];
    std::memcpy(raw, &hdr, sizeof(raw));
    EXPECT_EQ(Load32(raw + 0), 5u);
    EXPECT_EQ(Load32(raw + 4), 123456u);
    EXPECT_EQ(Load32(raw + 8), 77u);
    EXPECT_EQ(Load32(raw + 12), 0x00020005u);
    EXPECT_EQ(Load32(raw + 16), 0u);
    EXPECT_EQ(Load32(raw + 20), 2u);
    EXPECT_STREQ(reinterpret_cast<const char *>(raw + 24), "10.0.0.1");
    EXPECT_EQ(Load16(raw + 88), 1234u);
    EXPECT_EQ(Load32(raw + 92), 10u);
    EXPECT_STREQ(reinterpret_cast<const char *>(raw + 96), "fe80::1");
    EXPECT_EQ(Load16(raw + 160), 30002u);
    EXPECT_EQ(Load32(raw + 164), 3u);
    EXPECT_EQ(Load32(raw + 168), 0xFu);
}

// Layout: ver and cmdType as u16 at 0 and 2, op at 4, hdrLen and reserved as u16 at 8 and 10, then
// msgSn, result and dataLen as u32 at 12, 16 and 20, for 24 bytes in all.
TEST_F(ArbBridgeMsgTest, DataHeaderFieldsSitWhereThePeersReadThem)
{
    const ArbDataMsgHdr hdr = DataHdr(3, 9, 24, 1000);
    u8 raw[ARB_DATA_HDR_LEN];
    std::memcpy(raw, &hdr, sizeof(raw));
    EXPECT_EQ(Load16(raw + 0), 3u);
    EXPECT_EQ(Load16(raw + 2), 7u);
    EXPECT_EQ(Load32(raw + 4), 9u);
    EXPECT_EQ(Load16(raw + 8), 24u);
    EXPECT_EQ(Load16(raw + 10), 0xBEEFu);
    EXPECT_EQ(Load32(raw + 12), 1234u);
    EXPECT_EQ(Load32(raw + 16), 5u);
    EXPECT_EQ(Load32(raw + 20), 1000u);
}

// The kit frames by these tables: the header length it reads first, then the alloc, ready and
// link-event callbacks.
TEST_F(ArbBridgeMsgTest, ProtocolTablesNameTheirHeaderLengthsAndCallbacks)
{
    const TcpLinkIntf *bridge = getBridgeLinkIntf();
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(bridge->hdrLen, 172u);
    EXPECT_EQ(bridge->dataAlloc, &bridgeMsgDataAlloc);
    EXPECT_EQ(bridge->dataReady, &bridgeMsgDataReady);
    EXPECT_EQ(bridge->linkEvent, &bridgeMsgLinkEvent);
    const TcpLinkIntf *data = getDataLinkIntf();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->hdrLen, 24u);
    EXPECT_EQ(data->dataAlloc, &dataMsgDataAlloc);
    EXPECT_EQ(data->dataReady, &dataMsgDataReady);
    EXPECT_EQ(data->linkEvent, &dataMsgLinkEvent);
}

// allocDone gets a pointer to the payload area, and arbMsgBufFromBridgePayload steps back to the
// whole buffer. That buffer must begin with an exact copy of the header. freeRepMem takes the
// buffer start and must return 0.
TEST_F(ArbBridgeMsgTest, BridgeFramingPutsTheHeaderInFrontOfAZeroedPayload)
{
    for (u32 dataLen : {0u, 1u, 100u, 4096u, 65536u}) {
        SCOPED_TRACE(dataLen);
        const ArbBridgeMsgHdr hdr = BridgeHdr(1, ARB_BRIDGE_MSG_MAGIC, dataLen);
        auto kit = KitHeader(hdr);
        AllocAnswer answer;
        bridgeMsgDataAlloc(9, kit.get(), Capture, &answer);
        ASSERT_EQ(answer.calls, 1);
        ASSERT_NE(answer.buf, nullptr);
        // A dataLen of 0 is a complete message at once: a buffer and no body to read.
        EXPECT_EQ(answer.len, static_cast<i32>(dataLen));
        u8 *buf = arbMsgBufFromBridgePayload(answer.buf);
        EXPECT_EQ(std::memcmp(buf, &hdr, sizeof(hdr)), 0);
        EXPECT_TRUE(AllZero(answer.buf, dataLen));
        std::memset(answer.buf, 0x5A, dataLen); // the body the kit reads fits
        EXPECT_EQ(freeRepMem(buf), 0);
    }
    EXPECT_FALSE(AnyError());
}

// Magics one either side of the accepted value, and other values, are each refused with one
// callback carrying null and -1, plus an ERROR record naming the magic in decimal.
TEST_F(ArbBridgeMsgTest, BridgeFramingRefusesAnyOtherMagic)
{
    for (u32 magic : {0u, 1u, 123455u, 123457u, 0x40E20100u, 0xFFFFFFFEu, 0x7FFFFFFFu}) {
        SCOPED_TRACE(magic);
        auto kit = KitHeader(BridgeHdr(1, magic, 16));
        AllocAnswer answer;
        bridgeMsgDataAlloc(9, kit.get(), Capture, &answer);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.buf, nullptr);
        EXPECT_EQ(answer.len, -1);
        EXPECT_TRUE(Logged("ERROR", "Arb bridge message magic is invalid. magic: " + std::to_string(magic) + "."));
    }
}

// The header is rewritten to opCode 16, the real magic and dataLen 24, with the link id taken from
// the call. Framing asks for 24 body bytes whatever dataLen said, 999 here, and logs a WARN rather
// than an error.
TEST_F(ArbBridgeMsgTest, AllOnesMagicBecomesAPlaceholderThatConsumes24Bytes)
{
    auto kit = KitHeader(BridgeHdr(5, 0xFFFFFFFFu, 999));
    AllocAnswer answer;
    bridgeMsgDataAlloc(0x30007, kit.get(), Capture, &answer);
    ASSERT_EQ(answer.calls, 1);
    ASSERT_NE(answer.buf, nullptr);
    EXPECT_EQ(answer.len, 24);
    EXPECT_TRUE(Logged("WARN", "Arb user bridge get a known error message( magic 0xff--) "));
    EXPECT_FALSE(AnyError());
    u8 *buf = arbMsgBufFromBridgePayload(answer.buf);
    ArbBridgeMsgHdr placed{};
    std::memcpy(&placed, buf, sizeof(placed));
    EXPECT_EQ(placed.opCode, 16u);
    EXPECT_EQ(placed.magic, 123456u);
    EXPECT_EQ(placed.dataLen, 24u);
    EXPECT_EQ(placed.linkId, 0x30007u);
    EXPECT_STREQ(placed.linkInfo.local.addr, "10.0.0.1"); // the rest is carried as received
    // Rewritten in place, in the kit's own copy too.
    ArbBridgeMsgHdr inKit{};
    std::memcpy(&inKit, kit.get(), sizeof(inKit));
    EXPECT_EQ(std::memcmp(&inKit, &placed, sizeof(placed)), 0);
    EXPECT_EQ(freeRepMem(buf), 0);

    // Another magic returns false and leaves opCode alone. A null header returns false too.
    ArbBridgeMsgHdr other = BridgeHdr(5, 0, 0);
    EXPECT_FALSE(isKnowAbmalDateProc(1, &other));
    EXPECT_EQ(other.opCode, 5u);
    EXPECT_FALSE(isKnowAbmalDateProc(1, nullptr));
}

// The msgLen in each record is 172 plus dataLen: 6 MiB gives 6291456 + 172 = 6291628. Sums at or
// above 2^32 are recorded as 4294967295 rather than wrapping; 0xFFFFFF54 + 172 is exactly 2^32.
// Every case must still answer once, with null and -1.
TEST_F(ArbBridgeMsgTest, BridgePayloadBeyondWhatThePoolOrTheKitCanTakeIsRefused)
{
    struct Case {
        u32 dataLen;
        const char *record;
    };
    const Case cases[] = {
        {6u << 20, "Alloc arb msg data buffer failed. msgLen: 6291628."}, // past the whole pool
        {0x7FFFFFFFu - 172u, "Alloc arb msg data buffer failed. msgLen: 2147483647."},
        // Past these the sizes would wrap: 172 + dataLen in 32 bits, dataLen as the kit's i32.
        {0x7FFFFFFFu - 171u, "Alloc arb msg data buffer failed. msgLen: 2147483648."},
        {0x80000000u, "Alloc arb msg data buffer failed. msgLen: 2147483820."},
        {0xFFFFFF54u, "Alloc arb msg data buffer failed. msgLen: 4294967295."},
        {0xFFFFFFFFu, "Alloc arb msg data buffer failed. msgLen: 4294967295."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dataLen);
        auto kit = KitHeader(BridgeHdr(1, ARB_BRIDGE_MSG_MAGIC, c.dataLen));
        AllocAnswer answer;
        bridgeMsgDataAlloc(9, kit.get(), Capture, &answer);
        EXPECT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.buf, nullptr);
        EXPECT_EQ(answer.len, -1);
        EXPECT_TRUE(Logged("ERROR", c.record));
    }
}

// The body asked for is hdrLen + dataLen - 24: header 32 with 10 bytes asks for 18, and header
// 65535 with 1024 asks for 66535. hdrLen 0 with dataLen 24 sums to exactly the header and asks for
// nothing. A dataLen above 1024, or a sum below 24, is refused. The record prints dataLen for
// lengths that are too long and the sum for ones that are too short, such as 23 + 0 giving 23.
TEST_F(ArbBridgeMsgTest, DataFramingAcceptsOrRefusesByTheHeadersLengths)
{
    struct Case {
        u16 hdrLen;
        u32 dataLen;
        i32 len; // body length asked of the kit, -1 refused
        const char *record;
    };
    const Case cases[] = {
        {24, 0, 0, nullptr},
        {24, 1, 1, nullptr},
        {24, 1024, 1024, nullptr},
        {32, 10, 18, nullptr},
        {65535, 1024, 66535, nullptr},
        {0, 24, 0, nullptr},
        {24, 1025, -1, "Invalid Msg MsgLen: 1025 opCode: 3."},
        {24, 0xFFFFFFFFu, -1, "Invalid Msg MsgLen: 4294967295 opCode: 3."},
        // Shorter than its own header: no body to ask for.
        {0, 10, -1, "Invalid Msg MsgLen: 10 opCode: 3."},
        {23, 0, -1, "Invalid Msg MsgLen: 23 opCode: 3."},
        {0, 0, -1, "Invalid Msg MsgLen: 0 opCode: 3."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.hdrLen) + "/" + std::to_string(c.dataLen));
        (void)log_.Take();
        auto kit = KitHeader(DataHdr(1, 3, c.hdrLen, c.dataLen));
        AllocAnswer answer;
        dataMsgDataAlloc(0x10002, kit.get(), Capture, &answer);
        ASSERT_EQ(answer.calls, 1);
        EXPECT_EQ(answer.len, c.len);
        const std::string recs = log_.Take();
        // A refusal must still come back through allocDone once, with a null buffer.
        if (c.len < 0) {
            EXPECT_EQ(answer.buf, nullptr);
            EXPECT_NE(recs.find(Rec("ERROR", c.record)), std::string::npos) << recs;
            continue;
        }
        ASSERT_NE(answer.buf, nullptr);
        EXPECT_EQ(recs.find("[ERROR]"), std::string::npos) << recs;
        std::memset(answer.buf, 0x5A, static_cast<size_t>(c.len)); // the body the kit reads fits
        // arbMsgBufFromDataBody steps back from the body to the buffer start, which is what
        // freeRepMem takes.
        EXPECT_EQ(freeRepMem(arbMsgBufFromDataBody(answer.buf)), 0);
    }
}

// A quorum message is wrapped in a bridge message. The bridge dataLen of 64 is the 24-byte data
// header plus its 40 body bytes, and the link id comes from the call. The data header is copied to
// offset 172, and the 40-byte body at 196 starts zeroed.
TEST_F(ArbBridgeMsgTest, DataFramingBuildsACompleteBridgeMessageAroundTheDataHeader)
{
    const ArbDataMsgHdr hdr = DataHdr(2, 4, 24, 40);
    auto kit = KitHeader(hdr);
    AllocAnswer answer;
    dataMsgDataAlloc(0x10002, kit.get(), Capture, &answer);
    ASSERT_NE(answer.buf, nullptr);
    ASSERT_EQ(answer.len, 40);
    u8 *buf = arbMsgBufFromDataBody(answer.buf);
    ArbBridgeMsgHdr bridge{};
    std::memcpy(&bridge, buf, sizeof(bridge));
    EXPECT_EQ(bridge.opCode, 2u);
    EXPECT_EQ(bridge.magic, 123456u);
    EXPECT_EQ(bridge.dataLen, 64u);
    EXPECT_EQ(bridge.linkId, 0x10002u);
    EXPECT_TRUE(AllZero(buf + 16, ARB_BRIDGE_HDR_LEN - 16)); // link information and node ids
    EXPECT_EQ(std::memcmp(buf + 172, &hdr, sizeof(hdr)), 0);
    EXPECT_TRUE(AllZero(buf + 196, 40));
    EXPECT_EQ(freeRepMem(buf), 0);
}

TEST_F(ArbBridgeMsgTest, FullPoolRefusesQuorumMessagesAndDropsKernelMessagesKeepingTheBridge)
{
    // The shared pool is filled with 1 KiB blocks and then 64-byte ones until allocation fails.
    // The count limits mean a pool that never fills fails the ASSERT instead of looping.
    std::vector<void *> taken;
    for (void *p = allocRepMem(ARB_MEM_ID_SHARED, 1024); p != nullptr && taken.size() < 10000;
         p = allocRepMem(ARB_MEM_ID_SHARED, 1024)) {
        taken.push_back(p);
    }
    ASSERT_LT(taken.size(), 10000u);
    // Whatever crumbs remain are smaller than a full message.
    for (void *p = allocRepMem(ARB_MEM_ID_SHARED, 64); p != nullptr && taken.size() < 20000;
         p = allocRepMem(ARB_MEM_ID_SHARED, 64)) {
        taken.push_back(p);
    }
    (void)log_.Take();
    // A 1024-byte quorum message needs 172 + 24 + 1024 = 1220 bytes, which no longer fit, so it is
    // refused.
    auto kit = KitHeader(DataHdr(1, 3, 24, 1024));
    AllocAnswer answer;
    dataMsgDataAlloc(1, kit.get(), Capture, &answer);
    EXPECT_EQ(answer.buf, nullptr);
    EXPECT_EQ(answer.len, -1);
    EXPECT_TRUE(Logged("ERROR", "Alloc arb msg data buffer failed. MsgLen: 1220."));
    // A kernel message is read and dropped instead: a kernel that floods the agent must not take
    // its bridge link (and with it every quorum link) down.
    auto bridgeKit = KitHeader(BridgeHdr(1, ARB_BRIDGE_MSG_MAGIC, 1024));
    AllocAnswer sunk;
    bridgeMsgDataAlloc(1, bridgeKit.get(), Capture, &sunk);
    EXPECT_EQ(sunk.calls, 1);
    EXPECT_NE(sunk.buf, nullptr);
    EXPECT_EQ(sunk.len, 1024);
    EXPECT_TRUE(Logged("ERROR", "Alloc arb msg data buffer failed. msgLen: 1196."));
    EXPECT_TRUE(Logged("ERROR", "Arb bridge message dropped, pool 0 is full. opCode: 1, msgLen: 1196."));
    // One body at a time; and one larger than any message the kernel sends is refused as before.
    const struct {
        u32 dataLen;
        bool sinkTaken;
    } refused[] = {{16, true}, {65 * 1024 + 1, false}};
    // While the sink is held, a 16-byte body is refused. Once the sink has been handed back, a
    // body larger than 65 KiB is refused as well.
    for (const auto &c : refused) {
        SCOPED_TRACE(c.dataLen);
        if (!c.sinkTaken) {
            // Passing the sunk body to bridgeMsgDataReady frees the sink for the next body.
            bridgeMsgDataReady(1, sunk.buf, sunk.len);
        }
        auto other = KitHeader(BridgeHdr(1, ARB_BRIDGE_MSG_MAGIC, c.dataLen));
        AllocAnswer no;
        bridgeMsgDataAlloc(1, other.get(), Capture, &no);
        EXPECT_EQ(no.buf, nullptr);
        EXPECT_EQ(no.len, -1);
    }
    // Given back, the sink takes the next body that finds no room.
    AllocAnswer again;
    // The same sink buffer comes back. It is then returned with a length of -1 before the pool
    // blocks are freed.
    bridgeMsgDataAlloc(1, bridgeKit.get(), Capture, &again);
    EXPECT_EQ(again.buf, sunk.buf);
    bridgeMsgDataReady(1, again.buf, -1);
    // Every block is given back, so later tests start with the pool as they expect.
    for (void *p : taken) {
        (void)freeRepMem(p);
    }
}

// ---------------------------------------------------------------------------------------------
// Validation

Bytes Tlv(u32 type, u32 tlvLen, u32 valueBytes)
{
    // Writes an item header claiming tlvLen, followed by valueBytes bytes of 0x11. A valueBytes
    // below tlvLen makes an item whose value runs past the area.
    Bytes out;
    Put32(out, type);
    Put32(out, tlvLen);
    out.resize(out.size() + valueBytes, 0x11);
    return out;
}

Bytes Tlv(u32 type, u32 tlvLen)
{
    // A well-formed item whose value is exactly tlvLen bytes long.
    return Tlv(type, tlvLen, tlvLen);
}

// A ReqList or VerList item: the count, then zeroes up to tlvLen.
Bytes List(u32 type, u32 count, u32 tlvLen)
{
    // The count fills the first four value bytes. A tlvLen below 4 keeps only part of the count,
    // and a tlvLen of 0 keeps none of it.
    Bytes out;
    Put32(out, type);
    Put32(out, tlvLen);
    Bytes value(tlvLen, 0);
    if (tlvLen > 0) {
        std::memcpy(value.data(), &count, std::min<size_t>(4, tlvLen));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// ver, op and hdrLen build the header. The area becomes the items, and its size becomes dataLen.
struct ValidateCase {
    const char *name;
    u16 ver;
    u32 op;
    u16 hdrLen;
    Bytes area;
    i32 result;
    std::vector<std::string> records; // ERROR records expected, in order; none when empty
};

// Runs the validator over an exact-size heap copy of the area, so any read past it shows.
i32 Validate(const ValidateCase &c)
{
    // The header's dataLen and the length handed to the validator are both the area size, so they
    // always agree. An empty area still gets a zero-size heap block.
    const u32 msgLen = static_cast<u32>(c.area.size());
    const ArbDataMsgHdr hdr = DataHdr(c.ver, c.op, c.hdrLen, msgLen);
    std::unique_ptr<u8[]> area(new u8[c.area.size()]);
    if (!c.area.empty()) {
        std::memcpy(area.get(), c.area.data(), c.area.size());
    }
    return isArbDataMsgValid(&hdr, reinterpret_cast<const ArbTlvItem *>(area.get()), msgLen);
}

// Builds the record for an item whose header or value runs past the area. dataLen is the area
// size. tlvLen and tlvType belong to the offending item, and both are 0 when fewer than 8 bytes
// remained to read them.
std::string PastEnd(u16 ver, u32 op, u32 dataLen, u32 tlvLen, u32 tlvType)
{
    return "Invalid msg ver: " + std::to_string(ver) + ", cmdType: 7, op: " + std::to_string(op) +
           ", hdrLen: 24, msgSn: 1234, result: 5, dataLen: " + std::to_string(dataLen) +
           ", tlvLen: " + std::to_string(tlvLen) + ", tlvType: " + std::to_string(tlvType);
}

// Builds the second record for a rejected item; its msgLen is the whole area's size. For example,
// a 32-byte item followed by a 7-byte one gives 40 + 15 = 55.
std::string BadItem(u32 type, u32 len, u32 msgLen)
{
    return "Invalid Tlv msg: type(" + std::to_string(type) + "), len(" + std::to_string(len) + ") msgLen(" +
           std::to_string(msgLen) + "), msgSn(1234).";
}

class ArbDataMsgValidateTest : public ArbBridgeMsgTest {};

TEST_F(ArbDataMsgValidateTest, TableOfGoodAndMalformedMessages)
{
    // 128 items that are just 8-byte headers, 1024 bytes in all, check that a long walk over many
    // items passes.
    Bytes manyItems;
    for (int i = 0; i < 128; ++i) {
        const Bytes item = Tlv(99, 0);
        manyItems.insert(manyItems.end(), item.begin(), item.end());
    }
    // These cases follow the same rules as arbmodel::ModelValid: an operation above 12 fails, op 2
    // needs hdrLen 24 and no data, and every other operation needs items that exactly fill the
    // area.
    const ValidateCase cases[] = {
        // The operation without items.
        {"op 2 bare header", 1, 2, 24, {}, 0, {}},
        {"op 2 with data", 1, 2, 24, Tlv(99, 0), -1, {}},
        {"op 2 longer header", 1, 2, 28, {}, -1, {}},
        // Operations.
        {"op 13", 1, 13, 24, Tlv(1, 32), -1, {"Invalid opCode."}},
        {"op all ones", 1, 0xFFFFFFFFu, 24, Tlv(1, 32), -1, {"Invalid opCode."}},
        {"op 0 is an operation", 1, 0, 24, Tlv(1, 32), 0, {}},
        {"op 12 is an operation", 1, 12, 24, Tlv(1, 32), 0, {}},
        // Every other operation needs items that fill the area exactly.
        {"no items", 1, 1, 24, {}, -1, {PastEnd(1, 1, 0, 0, 0)}},
        {"remainder of 4 bytes", 1, 1, 24, Cat({Tlv(1, 32), Bytes(4, 0)}), -1, {PastEnd(1, 1, 44, 0, 0)}},
        {"remainder of 7 bytes", 1, 1, 24, Cat({Tlv(1, 32), Bytes(7, 0)}), -1, {PastEnd(1, 1, 47, 0, 0)}},
        {"value past the end", 1, 1, 24, Tlv(1, 32, 20), -1, {PastEnd(1, 1, 28, 32, 1)}},
        {"header cut short", 1, 1, 24, Bytes(5, 1), -1, {PastEnd(1, 1, 5, 0, 0)}},
        {"length all ones", 1, 1, 24, Tlv(99, 0xFFFFFFFFu, 0), -1, {PastEnd(1, 1, 8, 0xFFFFFFFFu, 99)}},
        // In 32-bit sums this length would wrap the running total back inside the area.
        {"length wrapping the total", 1, 1, 24, Cat({Tlv(99, 0), Tlv(99, 0xFFFFFFF8u, 0)}), -1,
         {PastEnd(1, 1, 16, 0xFFFFFFF8u, 99)}},
        {"second item past the end", 1, 1, 24, Cat({Tlv(3, 8), Tlv(99, 10, 4)}), -1, {PastEnd(1, 1, 28, 10, 99)}},
        {"zero-length unknown item", 1, 1, 24, Tlv(99, 0), 0, {}},
        {"128 zero-length items", 1, 1, 24, manyItems, 0, {}},
        {"three good items", 3, 4, 24, Cat({Tlv(1, 32), Tlv(3, 8), List(4, 2, 12)}), 0, {}},
        // ArrayEsn.
        {"esn 32", 1, 1, 24, Tlv(1, 32), 0, {}},
        {"esn 31", 1, 1, 24, Tlv(1, 31), -1, {"Invalid Tlv ArrayEsn:len(31) realSpaceLen(32).", BadItem(1, 31, 39)}},
        {"esn 0", 1, 1, 24, Tlv(1, 0), -1, {"Invalid Tlv ArrayEsn:len(0) realSpaceLen(32).", BadItem(1, 0, 8)}},
        {"esn 33", 1, 1, 24, Tlv(1, 33), -1, {"Invalid Tlv ArrayEsn:len(33) realSpaceLen(32).", BadItem(1, 33, 41)}},
        // CpsSn.
        {"cps 8", 1, 1, 24, Tlv(3, 8), 0, {}},
        {"cps 9", 1, 1, 24, Tlv(3, 9), -1, {"Invalid Tlv CpsSn:len(9) realSpaceLen(8).", BadItem(3, 9, 17)}},
        {"bad item after a good one", 1, 1, 24, Cat({Tlv(1, 32), Tlv(3, 7)}), -1,
         {"Invalid Tlv CpsSn:len(7) realSpaceLen(8).", BadItem(3, 7, 55)}},
        // ReqList: the count decides the length, by the sender's version; op 8 always 264.
        {"reqlist ver 1 count 2", 1, 1, 24, List(2, 2, 36), 0, {}},
        {"reqlist ver 2 count 2", 2, 1, 24, List(2, 2, 36), 0, {}},
        {"reqlist ver 3 count 2", 3, 1, 24, List(2, 2, 40), 0, {}},
        {"reqlist ver 0 count 2", 0, 1, 24, List(2, 2, 40), 0, {}},
        {"reqlist ver 3 short", 3, 1, 24, List(2, 2, 36), -1,
         {"Invalid Tlv ReqList:count(2) len(36) realSpaceLen(40).", BadItem(2, 36, 44)}},
        {"reqlist ver 1 long", 1, 1, 24, List(2, 2, 40), -1,
         {"Invalid Tlv ReqList:count(2) len(40) realSpaceLen(36).", BadItem(2, 40, 48)}},
        {"reqlist count 16", 3, 1, 24, List(2, 16, 264), 0, {}},
        {"reqlist count 0", 3, 1, 24, List(2, 0, 8), 0, {}},
        {"reqlist count 17", 3, 1, 24, List(2, 17, 280), -1, {"Invalid count(17).", BadItem(2, 280, 288)}},
        {"reqlist op 8 any count", 1, 8, 24, List(2, 2, 264), 0, {}},
        {"reqlist op 8 by count", 1, 8, 24, List(2, 2, 36), -1,
         {"Invalid Tlv ReqList:count(2) len(36) realSpaceLen(264).", BadItem(2, 36, 44)}},
        {"reqlist op 8 count 17", 3, 8, 24, List(2, 17, 264), -1, {"Invalid count(17).", BadItem(2, 264, 272)}},
        // A value too short for its count fails on its length; the count is never read.
        {"reqlist empty value", 3, 1, 24, List(2, 0, 0), -1,
         {"Invalid Tlv ReqList:count(0) len(0) realSpaceLen(8).", BadItem(2, 0, 8)}},
        {"reqlist 3-byte value", 1, 1, 24, Tlv(2, 3), -1,
         {"Invalid Tlv ReqList:count(0) len(3) realSpaceLen(4).", BadItem(2, 3, 11)}},
        // VerList.
        {"verlist count 3", 1, 1, 24, List(4, 3, 16), 0, {}},
        {"verlist count 0", 1, 1, 24, List(4, 0, 4), 0, {}},
        {"verlist count 256", 1, 1, 24, List(4, 256, 1028), 0, {}},
        {"verlist count 257", 1, 1, 24, List(4, 257, 1032), -1, {"Invalid count(257).", BadItem(4, 1032, 1040)}},
        {"verlist short", 1, 1, 24, List(4, 3, 12), -1,
         {"Invalid Tlv VerList:count(3) len(12) realSpaceLen(16).", BadItem(4, 12, 20)}},
        {"verlist empty value", 1, 1, 24, List(4, 0, 0), -1,
         {"Invalid Tlv VerList:count(0) len(0) realSpaceLen(4).", BadItem(4, 0, 8)}},
        // Unknown types, 0 included.
        {"type 0", 1, 1, 24, Tlv(0, 5), 0, {}},
        {"type 5", 1, 1, 24, Tlv(5, 100), 0, {}},
        {"unknown at the limit", 1, 1, 24, Tlv(77, 51200), 0, {}},
        {"unknown past the limit", 1, 1, 24, Tlv(77, 51201), -1,
         {"Unknow Tlv :len(51201) limit(51200).", BadItem(77, 51201, 51209)}},
    };
    // Records must appear in the listed order, because each search starts where the previous
    // record was found. A case that lists no records must log no ERROR at all.
    for (const ValidateCase &c : cases) {
        SCOPED_TRACE(c.name);
        (void)log_.Take();
        EXPECT_EQ(Validate(c), c.result);
        const std::string recs = log_.Take();
        size_t from = 0;
        for (const std::string &record : c.records) {
            const size_t at = recs.find(Rec("ERROR", record), from);
            EXPECT_NE(at, std::string::npos) << record << "\n" << recs;
            from = at == std::string::npos ? from : at;
        }
        if (c.records.empty()) {
            EXPECT_EQ(recs.find("[ERROR]"), std::string::npos) << recs;
        }
    }
}

// A null header fails first. A null item pointer then fails for an operation that carries items.
TEST_F(ArbDataMsgValidateTest, MissingHeaderOrItemsAreReported)
{
    EXPECT_EQ(isArbDataMsgValid(nullptr, nullptr, 0), -1);
    EXPECT_TRUE(Logged("ERROR", "hdr is NULL."));
    const ArbDataMsgHdr withItems = DataHdr(1, 1, 24, 8);
    EXPECT_EQ(isArbDataMsgValid(&withItems, nullptr, 8), -1);
    EXPECT_TRUE(Logged("ERROR", "Msg is NULL."));
    // The operation without items never looks at them.
    (void)log_.Take();
    const ArbDataMsgHdr bare = DataHdr(1, 2, 24, 0);
    EXPECT_EQ(isArbDataMsgValid(&bare, nullptr, 0), 0);
    EXPECT_EQ(isTlvItemValid(1, nullptr, 1), -1);
    EXPECT_EQ(log_.Take().find("[ERROR]"), std::string::npos);
}

TEST_F(ArbDataMsgValidateTest, ReqListRuleDependsOnTheMessagesVersionAndOperation)
{
    struct Case {
        u32 ver;
        u32 op;
        u32 count;
        u32 tlvLen;
        i32 result;
    };
    // Versions 1 and 2 need count * 16 + 4 bytes, and any other version needs count * 16 + 8, so
    // count 2 gives 36 or 40. Op 8 needs 264 whatever the count, so 260 fails. 0x10001 is neither
    // 1 nor 2, so count 1 needs 24.
    const Case cases[] = {
        {1, 1, 2, 36, 0}, {2, 1, 2, 36, 0}, {3, 1, 2, 40, 0},  {3, 1, 2, 36, -1},
        {1, 8, 2, 264, 0}, {3, 8, 0, 264, 0}, {1, 8, 16, 260, -1}, {0x10001, 1, 1, 24, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.ver) + "/" + std::to_string(c.op) + "/" + std::to_string(c.tlvLen));
        const Bytes item = List(ARB_TLV_REQ_LIST, c.count, c.tlvLen);
        // Each item is checked from an exact-size heap copy, so a read past its end shows.
        std::unique_ptr<u8[]> copy(new u8[item.size()]);
        if (!item.empty()) {
            std::memcpy(copy.get(), item.data(), item.size());
        }
        EXPECT_EQ(isTlvItemValid(c.ver, reinterpret_cast<const ArbTlvItem *>(copy.get()), c.op), c.result);
    }
}

TEST_F(ArbDataMsgValidateTest, AreaLongerThanTheReceivedBodyFailsWithoutBeingRead)
{
    // hdrLen 0 with dataLen 24: framing reads no body, yet the header claims 24 bytes of items.
    const ArbDataMsgHdr hdr = DataHdr(1, 1, 0, 24);
    // A zero-size new gives a distinct, non-null pointer with no readable bytes.
    std::unique_ptr<u8[]> empty(new u8[0]);
    EXPECT_EQ(isArbDataMsgValidInBuf(&hdr, empty.get(), 0), -1);
    EXPECT_TRUE(Logged("ERROR", "Invalid msg:msgLen(24), received(0)."));

    const Bytes area = Cat({Tlv(1, 32), Bytes(4, 0xEE)}); // items, then 4 bytes of a longer header
    std::unique_ptr<u8[]> body(new u8[area.size()]);
    std::memcpy(body.get(), area.data(), area.size()); // never empty
    const ArbDataMsgHdr longer = DataHdr(1, 1, 28, 40);
    // 44 bytes are received, which equals 28 - 24 + 40. The check passes, so the trailing 4 bytes
    // are not read as an item.
    EXPECT_EQ(isArbDataMsgValidInBuf(&longer, body.get(), static_cast<u32>(area.size())), 0);

    (void)log_.Take();
    // Op 2 whose header claims 4 data bytes, with none received, fails without any ERROR record.
    const ArbDataMsgHdr bare = DataHdr(1, 2, 24, 4);
    EXPECT_EQ(isArbDataMsgValidInBuf(&bare, empty.get(), 0), -1);
    EXPECT_EQ(log_.Take().find("[ERROR]"), std::string::npos);
    // A null header is reported here too, before the received length is looked at.
    EXPECT_EQ(isArbDataMsgValidInBuf(nullptr, nullptr, 0), -1);
    EXPECT_TRUE(Logged("ERROR", "hdr is NULL."));
}

} // namespace
