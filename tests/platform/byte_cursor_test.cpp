// The byte cursor: reads stop at the end of the bytes and fail for good once one would pass it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "byte_cursor.h"

namespace {

// Seven distinct bytes make every read width up to 7 give a recognisable value, while 8 bytes from
// offset 1 always overruns.
constexpr std::array<std::uint8_t, 7> kBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};

TEST(ByteCursorTest, LittleEndianReadsOfEveryWidthAssembleTheBytesInOrder)
{
    struct Case {
        std::size_t width;
        std::uint64_t expected;
    };
    // Little-endian means the first byte is the lowest: width 2 over 01 02 gives 0x0201.
    constexpr Case kCases[] = {{1, 0x01}, {2, 0x0201}, {4, 0x04030201}, {7, 0x07060504030201}};
    for (const Case &c : kCases) {
        ByteCursor cur(kBytes.data(), kBytes.size());
        std::uint64_t value = 0;
        ASSERT_TRUE(cur.ReadLe(c.width, &value)) << c.width;
        EXPECT_EQ(value, c.expected) << c.width;
        EXPECT_EQ(cur.Position(), c.width);
    }
    ByteCursor cur(kBytes.data(), kBytes.size());
    std::uint16_t a = 0;
    std::uint32_t b = 0;
    // The typed reads continue from the position, so a takes bytes 1–2 and b takes bytes 3–6,
    // giving 0x06050403.
    ASSERT_TRUE(cur.ReadLe(&a) && cur.ReadLe(&b));
    EXPECT_EQ(a, 0x0201u);
    EXPECT_EQ(b, 0x06050403u);
}

TEST(ByteCursorTest, HostOrderReadCopiesTheBytesFromAnUnalignedPlace)
{
    ByteCursor cur(kBytes.data(), kBytes.size());
    ASSERT_TRUE(cur.Skip(1));
    std::uint32_t value = 0;
    ASSERT_TRUE(cur.Read(&value));
    std::uint32_t expected = 0;
    // The expected value is built with memcpy, so the test holds on either host byte order.
    std::memcpy(&expected, kBytes.data() + 1, sizeof(expected));
    EXPECT_EQ(value, expected);
    // One byte skipped plus four read leaves 7 − 5 = 2.
    EXPECT_EQ(cur.Remaining(), 2u);
}

// Every way of passing the end reads nothing, leaves the destination as it was and fails every
// later read, even one that would fit.
TEST(ByteCursorTest, AnOverrunFailsTheCursorForGood)
{
    struct Case {
        const char *name;
        bool (*overrun)(ByteCursor &);
    };
    // Widths 0 and 9 fail even though bytes remain, as does any read of 8 bytes when only 6 are
    // left.
    const Case kCases[] = {
        {"Read", [](ByteCursor &c) { std::uint64_t v = 0xAA; return !c.Read(&v) && v == 0xAA; }},
        {"ReadLe", [](ByteCursor &c) { std::uint64_t v = 0xAA; return !c.ReadLe(8, &v) && v == 0xAA; }},
        {"ReadLe width 0", [](ByteCursor &c) { std::uint64_t v = 0xAA; return !c.ReadLe(0, &v) && v == 0xAA; }},
        {"ReadLe width 9", [](ByteCursor &c) { std::uint64_t v = 0xAA; return !c.ReadLe(9, &v) && v == 0xAA; }},
        {"Take", [](ByteCursor &c) { return c.Take(8) == nullptr; }},
        {"Skip", [](ByteCursor &c) { return !c.Skip(8); }},
        {"Sub", [](ByteCursor &c) { return !c.Sub(8).Ok(); }},
    };
    for (const Case &c : kCases) {
        ByteCursor cur(kBytes.data(), kBytes.size());
        // Skipping a byte first shows the position stays at 1 after the failure, neither reset nor
        // advanced.
        ASSERT_TRUE(cur.Skip(1));
        EXPECT_TRUE(c.overrun(cur)) << c.name;
        EXPECT_FALSE(cur.Ok()) << c.name;
        EXPECT_EQ(cur.Position(), 1u) << c.name;
        std::uint8_t byte = 0;
        EXPECT_FALSE(cur.Read(&byte)) << c.name;
        // Even Take(0), which needs no bytes, returns null once the cursor has failed.
        EXPECT_EQ(cur.Take(0), nullptr) << c.name;
    }
}

TEST(ByteCursorTest, SubCursorCannotReadPastItsOwnBytes)
{
    ByteCursor cur(kBytes.data(), kBytes.size());
    // Sub hands out the next three bytes and advances the parent past them.
    ByteCursor sub = cur.Sub(3);
    ASSERT_TRUE(sub.Ok());
    EXPECT_EQ(cur.Position(), 3u);
    std::uint32_t four = 0;
    EXPECT_FALSE(sub.Read(&four));
    EXPECT_TRUE(cur.Ok()) << "the parent is not failed by its sub-cursor";
    std::uint32_t next = 0;
    ASSERT_TRUE(cur.ReadLe(&next));
    // The parent resumes at the fourth byte, so its next four bytes give 0x07060504.
    EXPECT_EQ(next, 0x07060504u);
}

TEST(ByteCursorTest, NullDataIsEmptyWhateverTheLength)
{
    // A null pointer with a nonzero length counts as zero bytes, yet Skip(0) still succeeds.
    ByteCursor cur(nullptr, 100);
    EXPECT_EQ(cur.Remaining(), 0u);
    EXPECT_TRUE(cur.Skip(0));
    std::uint8_t byte = 0;
    EXPECT_FALSE(cur.Read(&byte));
}

} // namespace
