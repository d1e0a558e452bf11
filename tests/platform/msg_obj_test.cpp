// Message objects: typed items, their encoded form, and the decoder's refusal of bad bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "msg_agent.h"

namespace {

// Expands to the caller's function name and line for the trailing location arguments of each *Sub
// call.
#define AT __func__, __LINE__

using Bytes = std::vector<u8>;

// Lets a unique_ptr destroy an object at scope end, also when an ASSERT leaves the test early;
// unique_ptr never calls it for a null object.
struct ObjDeleter {
    void operator()(MSGOBJ_S *obj) const { MSGOBJ_DestroySub(obj, AT); }
};
using ObjPtr = std::unique_ptr<MSGOBJ_S, ObjDeleter>;

// Asks for the encoded size first and encodes into exactly that many bytes; EXPECT is used because
// gtest ASSERTs need a function returning void.
Bytes Encode(MSGOBJ_S *obj)
{
    u32 size = 0;
    EXPECT_EQ(MSGOBJ_GetObjInfoSub(obj, &size, nullptr, nullptr, AT), MSG_OK);
    Bytes out(size);
    EXPECT_EQ(MSGOBJ_EncodeSub(obj, out.data(), size, AT), MSG_OK);
    return out;
}

// Decodes on behalf of pid 640; the last test shows this pid, not the one in the bytes, becomes
// the object's owner.
ObjPtr Decode(const Bytes &bytes)
{
    return ObjPtr(MSGOBJ_DecodeSub(bytes.data(), static_cast<u32>(bytes.size()), 640, AT));
}

// One item to store and check: value and width serve unsigned items, text serves strings, whose
// width is 0.
struct ItemRow {
    u32 record;
    u32 id;
    bool isString;
    u64 value;
    u32 width;
    const char *text;
};

// Covers widths 1, 2, 4 and 8 at their largest values, an empty string, item ids 0 and
// MSGOBJ_MAX_ITEM_ID, and items spread over three records.
constexpr ItemRow kItems[] = {
    {0, 0, false, 3, 4, nullptr},
    {0, 1, false, 0, 4, nullptr},
    {0, 3, true, 0, 0, "secret pass"},
    {0, 4, true, 0, 0, "key.pem"},
    {0, 11, true, 0, 0, ""},
    {0, 4095, false, 0x80008701u, 4, nullptr},
    {1, 7, false, 0xFF, 1, nullptr},
    {1, 8, false, 0xFFFF, 2, nullptr},
    {1, 88, false, 0xFFFFFFFFFFFFFFFFull, 8, nullptr},
    {2, MSGOBJ_MAX_ITEM_ID, true, 0, 0, "last id"},
};

TEST(MsgObjTest, ItemsOfBothTypesSurviveEncodeAndDecode)
{
    ObjPtr obj(MSGOBJ_CreateSub(3, 14, 640, AT));
    ASSERT_NE(obj, nullptr);
    // The last opcode is the full 64-bit maximum, so the opcode field is checked at its widest.
    const u64 opcodes[] = {20495, 20497, 0xFFFFFFFFFFFFFFFFull};
    for (u32 r = 0; r < 3; ++r) {
        ASSERT_EQ(MSGOBJ_SetRecordOpcodeSub(obj.get(), r, opcodes[r], AT), MSG_OK);
    }
    for (const ItemRow &row : kItems) {
        const u32 rc = row.isString ? MSGOBJ_SetItemStringSub(obj.get(), row.record, row.id, row.text, AT)
                                    : MSGOBJ_SetItemUnsignedSub(obj.get(), row.record, row.id, row.value, row.width,
                                                                MSGOBJ_ITEM_UNSIGNED, AT);
        ASSERT_EQ(rc, MSG_OK) << row.id;
    }
    ASSERT_EQ(MSGOBJ_GetLastErrorSub(obj.get(), AT), MSG_OK);

    const Bytes bytes = Encode(obj.get());
    ObjPtr back = Decode(bytes);
    ASSERT_NE(back, nullptr);
    u32 size = 0, records = 0, items = 0;
    ASSERT_EQ(MSGOBJ_GetObjInfoSub(back.get(), &size, &records, &items, AT), MSG_OK);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(records, 3u);
    EXPECT_EQ(items, std::size(kItems));
    for (u32 r = 0; r < 3; ++r) {
        u64 op = 0;
        ASSERT_EQ(MSGOBJ_GetRecordOpcodeSub(back.get(), r, &op, AT), MSG_OK);
        EXPECT_EQ(op, opcodes[r]);
    }
    for (const ItemRow &row : kItems) {
        SCOPED_TRACE(row.id);
        if (row.isString) {
            EXPECT_EQ(MSGOBJ_GetItemTypeSub(back.get(), row.record, row.id, AT), MSGOBJ_ITEM_STRING);
            char *s = nullptr;
            ASSERT_EQ(MSGOBJ_GetItemStringSub(back.get(), row.record, row.id, &s, AT), MSG_OK);
            ASSERT_NE(s, nullptr);
            EXPECT_STREQ(s, row.text);
        } else {
            EXPECT_EQ(MSGOBJ_GetItemTypeSub(back.get(), row.record, row.id, AT), MSGOBJ_ITEM_UNSIGNED);
            u64 v = 0;
            // An 8-byte output holds a value of any stored width, so narrow items come back
            // widened with no range error.
            ASSERT_EQ(MSGOBJ_GetItemUnsignedSub(back.get(), row.record, row.id, &v, 8, AT), MSG_OK);
            EXPECT_EQ(v, row.value);
        }
    }
    EXPECT_EQ(MSGOBJ_GetLastErrorSub(back.get(), AT), MSG_OK);
    // The encoding is canonical: decoding and encoding again gives the same bytes.
    EXPECT_EQ(Encode(back.get()), bytes);
}

// Each call on a fresh object with item 7 = 5 (4 bytes) and item 3 = "txt" in record 0.
struct CallRow {
    const char *name;
    // Returns the status code of the call under test; some rows first add an item of their own.
    std::function<u32(MSGOBJ_S *)> call;
    u32 expected;
};

TEST(MsgObjTest, CallsReportTheirFailureAndTheObjectKeepsIt)
{
    // One character past the string limit.
    const std::string tooLong(MSGOBJ_MAX_STRING_LEN + 1, 'x');
    const CallRow rows[] = {
        {"absent unsigned", [](MSGOBJ_S *o) { u32 v; return MSGOBJ_GetItemUnsignedSub(o, 0, 6, &v, 4, AT); }, MSG_ERR_NO_ITEM},
        {"absent string",
         [](MSGOBJ_S *o) {
             // Preset to non-null so the row checks that a failed lookup clears the output;
             // otherwise it returns a value other than the expected code.
             char *s = reinterpret_cast<char *>(1);
             const u32 rc = MSGOBJ_GetItemStringSub(o, 0, 11, &s, AT);
             return s == nullptr ? rc : 0xDEADu;
         },
         MSG_ERR_NO_ITEM},
        {"string read as unsigned", [](MSGOBJ_S *o) { u32 v; return MSGOBJ_GetItemUnsignedSub(o, 0, 3, &v, 4, AT); }, MSG_ERR_TYPE},
        {"unsigned read as string", [](MSGOBJ_S *o) { char *s; return MSGOBJ_GetItemStringSub(o, 0, 7, &s, AT); }, MSG_ERR_TYPE},
        {"record out of range", [](MSGOBJ_S *o) { u64 op; return MSGOBJ_GetRecordOpcodeSub(o, 1, &op, AT); }, MSG_ERR_NO_RECORD},
        {"value wider than output",
         [](MSGOBJ_S *o) {
             (void)MSGOBJ_SetItemUnsignedSub(o, 0, 9, 0x100, 2, MSGOBJ_ITEM_UNSIGNED, AT);
             // 0x100 is 256, stored in 2 bytes, which a 1-byte output cannot hold.
             u8 v;
             return MSGOBJ_GetItemUnsignedSub(o, 0, 9, &v, 1, AT);
         },
         MSG_ERR_RANGE},
        {"value wider than width", [](MSGOBJ_S *o) { return MSGOBJ_SetItemUnsignedSub(o, 0, 9, 0x10000, 2, MSGOBJ_ITEM_UNSIGNED, AT); }, MSG_ERR_RANGE},
        {"width 3", [](MSGOBJ_S *o) { return MSGOBJ_SetItemUnsignedSub(o, 0, 9, 1, 3, MSGOBJ_ITEM_UNSIGNED, AT); }, MSG_ERR_PARAM},
        {"wrong type tag", [](MSGOBJ_S *o) { return MSGOBJ_SetItemUnsignedSub(o, 0, 9, 1, 4, MSGOBJ_ITEM_STRING, AT); }, MSG_ERR_PARAM},
        {"item id too large", [](MSGOBJ_S *o) { return MSGOBJ_SetItemStringSub(o, 0, MSGOBJ_MAX_ITEM_ID + 1, "a", AT); }, MSG_ERR_PARAM},
        {"string too long", [&tooLong](MSGOBJ_S *o) { return MSGOBJ_SetItemStringSub(o, 0, 9, tooLong.c_str(), AT); }, MSG_ERR_RANGE},
        {"record full",
         [](MSGOBJ_S *o) {
             // The record already holds items 7 and 3, so adding MSGOBJ_MAX_ITEMS more must hit
             // the record limit before the loop ends; the loop stops at the first failing code.
             u32 rc = MSG_OK;
             for (u32 id = 100; id < 100 + MSGOBJ_MAX_ITEMS && rc == MSG_OK; ++id) {
                 rc = MSGOBJ_SetItemUnsignedSub(o, 0, id, id, 4, MSGOBJ_ITEM_UNSIGNED, AT);
             }
             return rc;
         },
         MSG_ERR_FULL},
        {"encode into a short buffer",
         [](MSGOBJ_S *o) {
             // Sixteen bytes is below the 24-byte object head alone, so the encoder reports too
             // little space.
             u8 buf[16];
             return MSGOBJ_EncodeSub(o, buf, sizeof(buf), AT);
         },
         MSG_ERR_SPACE},
    };
    for (const CallRow &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh object per row keeps one row's failure from reaching the next.
        ObjPtr obj(MSGOBJ_CreateSub(1, 14, 640, AT));
        ASSERT_NE(obj, nullptr);
        ASSERT_EQ(MSGOBJ_SetItemUnsignedSub(obj.get(), 0, 7, 5, 4, MSGOBJ_ITEM_UNSIGNED, AT), MSG_OK);
        ASSERT_EQ(MSGOBJ_SetItemStringSub(obj.get(), 0, 3, "txt", AT), MSG_OK);
        EXPECT_EQ(row.call(obj.get()), row.expected);
        EXPECT_EQ(MSGOBJ_GetLastErrorSub(obj.get(), AT), row.expected);
        // A later successful call does not hide the failure.
        u32 v = 0;
        EXPECT_EQ(MSGOBJ_GetItemUnsignedSub(obj.get(), 0, 7, &v, 4, AT), MSG_OK);
        EXPECT_EQ(v, 5u);
        // Still the failure after a successful read: the last error stays until something else
        // sets it.
        EXPECT_EQ(MSGOBJ_GetLastErrorSub(obj.get(), AT), row.expected);
    }
}

TEST(MsgObjTest, ReplacingAnItemKeepsOneCopyAndTypeQueriesLeaveNoError)
{
    ObjPtr obj(MSGOBJ_CreateSub(1, 14, 640, AT));
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(MSGOBJ_SetItemStringSub(obj.get(), 0, 4, "old", AT), MSG_OK);
    // Replacing item 4 with another type, then a string again, must leave a single item holding
    // the latest value.
    ASSERT_EQ(MSGOBJ_SetItemUnsignedSub(obj.get(), 0, 4, 9, 4, MSGOBJ_ITEM_UNSIGNED, AT), MSG_OK);
    ASSERT_EQ(MSGOBJ_SetItemStringSub(obj.get(), 0, 4, "new", AT), MSG_OK);
    u32 size = 0, records = 0, items = 0;
    ASSERT_EQ(MSGOBJ_GetObjInfoSub(obj.get(), &size, &records, &items, AT), MSG_OK);
    EXPECT_EQ(items, 1u);
    char *s = nullptr;
    ASSERT_EQ(MSGOBJ_GetItemStringSub(obj.get(), 0, 4, &s, AT), MSG_OK);
    EXPECT_STREQ(s, "new");
    // Queries for an absent id and for record 3 of a one-record object answer none and record no
    // error.
    EXPECT_EQ(MSGOBJ_GetItemTypeSub(obj.get(), 0, 5, AT), MSGOBJ_ITEM_NONE);
    EXPECT_EQ(MSGOBJ_GetItemTypeSub(obj.get(), 3, 4, AT), MSGOBJ_ITEM_NONE);
    EXPECT_EQ(MSGOBJ_GetLastErrorSub(obj.get(), AT), MSG_OK);
}

TEST(MsgObjTest, CreateRefusesRecordCountsOutOfRange)
{
    // Record counts must lie between 1 and MSGOBJ_MAX_RECORDS.
    EXPECT_EQ(MSGOBJ_CreateSub(0, 14, 640, AT), nullptr);
    EXPECT_EQ(MSGOBJ_CreateSub(MSGOBJ_MAX_RECORDS + 1, 14, 640, AT), nullptr);
    ObjPtr most(MSGOBJ_CreateSub(MSGOBJ_MAX_RECORDS, 14, 640, AT));
    EXPECT_NE(most, nullptr);
    // A null object still answers, with a failure code.
    EXPECT_NE(MSGOBJ_GetLastErrorSub(nullptr, AT), MSG_OK);
}

// The reference encoding: record 0 with opcode 20497, item 7 = 1 (4 bytes), item 3 = "ab".
//   0 object head (24) | 24 record head (16) | 40 item 7 head | 48 value (4)
//   52 item 3 head | 60 "ab" | 62 end
Bytes Reference()
{
    // Return codes are ignored here; the test checks the 62-byte size instead.
    ObjPtr obj(MSGOBJ_CreateSub(1, 14, 640, AT));
    (void)MSGOBJ_SetRecordOpcodeSub(obj.get(), 0, 20497, AT);
    (void)MSGOBJ_SetItemUnsignedSub(obj.get(), 0, 7, 1, 4, MSGOBJ_ITEM_UNSIGNED, AT);
    (void)MSGOBJ_SetItemStringSub(obj.get(), 0, 3, "ab", AT);
    return Encode(obj.get());
}

// Writes v little-endian into width bytes at off, low byte first: Put(b, 16, 62, 4) writes 62, 0,
// 0, 0.
void Put(Bytes &b, size_t off, u64 v, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        b[off + i] = static_cast<u8>(v >> (8 * i));
    }
}

// Keeps the object head's total length in step with the buffer, so that a case tests the one
// fault it names.
void FixTotal(Bytes &b)
{
    // Offset 16 holds the total length; after b.resize(50) it becomes 50.
    Put(b, 16, b.size(), 4);
}

struct MalformedRow {
    const char *name;
    std::function<void(Bytes &)> mutate;
};

TEST(MsgObjTest, DecoderRefusesMalformedEncodings)
{
    // The untouched reference must decode, so each row's refusal comes from its own mutation.
    const Bytes ref = Reference();
    ASSERT_EQ(ref.size(), 62u);
    ASSERT_NE(Decode(ref), nullptr);
    // Offsets follow the reference: the object head has magic from 0, version at 4, record count
    // at 6, owner pid at 12, total at 16 and reserved at 20; the record head has item count at 32,
    // reserved at 34 and item byte length at 36; each item head is a 4-byte id, then type, width
    // and a 2-byte length, so item 3 has its id at 52, width at 57, length at 58 and text at 60.
    const MalformedRow rows[] = {
        {"empty", [](Bytes &b) { b.clear(); }},
        {"cut inside the object head", [](Bytes &b) { b.resize(20); }},
        {"cut inside an item", [](Bytes &b) { b.resize(50); FixTotal(b); }},
        {"cut without fixing the total", [](Bytes &b) { b.resize(61); }},
        {"one trailing byte", [](Bytes &b) { b.push_back(0); FixTotal(b); }},
        {"total says more than there is", [](Bytes &b) { Put(b, 16, 63, 4); }},
        {"bad magic", [](Bytes &b) { b[0] ^= 1; }},
        {"bad version", [](Bytes &b) { Put(b, 4, 2, 2); }},
        {"no record", [](Bytes &b) { Put(b, 6, 0, 2); }},
        {"too many records", [](Bytes &b) { Put(b, 6, MSGOBJ_MAX_RECORDS + 1, 2); }},
        {"more records than bytes", [](Bytes &b) { Put(b, 6, 2, 2); }},
        {"object reserved set", [](Bytes &b) { Put(b, 20, 1, 4); }},
        {"record reserved set", [](Bytes &b) { Put(b, 34, 1, 2); }},
        {"too many items", [](Bytes &b) { Put(b, 32, MSGOBJ_MAX_ITEMS + 1, 2); }},
        {"item count above the items", [](Bytes &b) { Put(b, 32, 3, 2); }},
        {"item count below the items", [](Bytes &b) { Put(b, 32, 1, 2); }},
        {"item bytes past the end", [](Bytes &b) { Put(b, 36, 0xFFFFFFF0u, 4); }},
        {"duplicate item id", [](Bytes &b) { Put(b, 52, 7, 4); }},
        {"item id above the limit", [](Bytes &b) { Put(b, 40, MSGOBJ_MAX_ITEM_ID + 1, 4); }},
        {"unknown item type", [](Bytes &b) { b[44] = 9; }},
        {"unsigned width 3", [](Bytes &b) { b[45] = 3; }},
        {"unsigned length not its width", [](Bytes &b) { b[45] = 2; }},
        {"string with a width", [](Bytes &b) { b[57] = 1; }},
        {"string length past the record", [](Bytes &b) { Put(b, 58, 3, 2); }},
        {"NUL inside a string", [](Bytes &b) { b[60] = 0; }},
        {"string above the length limit",
         [](Bytes &b) {
             // One past the limit: the text becomes len bytes, ab followed by x, and the item
             // length, the record's item bytes (size minus the 40 bytes of heads) and the total
             // are all updated so only the limit is broken.
             const size_t len = MSGOBJ_MAX_STRING_LEN + 1;
             b.resize(60 + len, 'x');
             Put(b, 58, len, 2);
             Put(b, 36, b.size() - 40, 4);
             FixTotal(b);
         }},
    };
    for (const MalformedRow &row : rows) {
        SCOPED_TRACE(row.name);
        Bytes b = ref;
        row.mutate(b);
        EXPECT_EQ(Decode(b), nullptr);
    }
    // A null input is refused whatever length is given.
    EXPECT_EQ(MSGOBJ_DecodeSub(nullptr, 10, 640, AT), nullptr);
}

TEST(MsgObjTest, RandomAndMutatedBytesNeverDecodeIntoSomethingElse)
{
    std::mt19937 rng(20497);
    const Bytes ref = Reference();
    constexpr int kRounds = 3000;
    int decoded = 0;
    for (int round = 0; round < kRounds; ++round) {
        Bytes b;
        // Even rounds are 0 to 199 random bytes; odd rounds change 1 to 4 bytes of the reference
        // and, one time in three, resize it below 70 bytes, padding with zeros when it grows.
        if (round % 2 == 0) {
            b.resize(rng() % 200);
            for (u8 &x : b) {
                x = static_cast<u8>(rng());
            }
            if (b.size() >= 24 && round % 4 == 0) {
                // Give the random bytes a plausible head so the decoder goes deeper.
                std::memcpy(b.data(), ref.data(), 8);
                FixTotal(b);
            }
        } else {
            b = ref;
            const int flips = 1 + static_cast<int>(rng() % 4);
            for (int f = 0; f < flips; ++f) {
                b[rng() % b.size()] = static_cast<u8>(rng());
            }
            if (rng() % 3 == 0) {
                b.resize(rng() % (b.size() + 8));
            }
        }
        ObjPtr obj = Decode(b);
        if (obj != nullptr) {
            ++decoded;
            // The decoded object belongs to the decoder's process id, whatever the bytes said.
            Bytes expected = b;
            // Decoding sets the owner pid at offset 12 to 640, so the re-encoding must equal the
            // input once that field is replaced; any other difference means an input that is not
            // canonical was accepted.
            Put(expected, 12, 640, 4);
            EXPECT_EQ(Encode(obj.get()), expected) << "round " << round;
        }
    }
    // Reports how many inputs decoded; the count does not decide the result.
    SUCCEED() << decoded << " of " << kRounds << " inputs decoded";
}

} // namespace
