// The control channel's request checks, word split and command table, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/df_config.h"
#include "ctl_fuzz_body.h"
#include "ctl/df_ctl_server.h"
#include "ctlcmd/df_ctlcmd.h"
#include "ctlcmd/df_ctlcmd_private.h"
#include "ctlcmd/df_ctlcmd_testing.h"
#include "ctlcmd/df_ctlwire.h"

namespace {

// A datagram with the given header fields and body; its received size is the bytes' size unless
// a test says otherwise.
std::vector<u8> Datagram(u32 type, u32 uiLen, const std::string &body)
{
    // The vector's size comes from the body, not from uiLen, so a header can claim a length that
    // differs from the bytes present; several cases rely on this.
    std::vector<u8> d(CTL_MSG_HEAD_LEN + body.size());
    const CTL_MSG_HEAD_S head{CTL_MSG_MAGIC, type, uiLen};
    std::memcpy(d.data(), &head, sizeof(head));
    std::memcpy(d.data() + CTL_MSG_HEAD_LEN, body.data(), body.size());
    return d;
}

// A request body: the time-out, then the word area as given (NULs included).
std::string Body(const std::string &area)
{
    // Four NUL bytes give a time-out of zero, filling the u32 that the server skips before the
    // word area.
    return std::string(4, '\0') + area;
}

std::vector<u8> Request(const std::string &area)
{
    const std::string body = Body(area);
    return Datagram(CTL_MSG_REQUEST, static_cast<u32>(body.size()), body);
}

TEST(CtlRequestCheck, SizesTypesAndLengthsAsOneTable)
{
    struct Case {
        const char *name;
        std::vector<u8> bytes;
        u64 realLen; // 0: the bytes' size
        i32 result;
    };
    // words8192 makes a request of exactly CTL_MSG_MAX_LEN bytes once the header and time-out are
    // added. words8193 is one byte over.
    const std::string words8192(CTL_MSG_MAX_LEN - CTL_MSG_HEAD_LEN - 4, 'w');
    const std::string words8193(CTL_MSG_MAX_LEN - CTL_MSG_HEAD_LEN - 4 + 1, 'w');
    // Used with uiLen 8192, this body gives a datagram of the header plus 8192 bytes, which is
    // more than the limit.
    const std::string body8192(8192, 'w');
    const Case cases[] = {
        {"uiLen 3 (below the time-out field)", Datagram(CTL_MSG_REQUEST, 3, "abc"), 0, -1},
        {"uiLen 4: time-out only", Request(""), 0, 0},
        {"8192 bytes received", Request(words8192), 0, 0},
        {"8193 bytes received (larger than the receive limit)", Request(words8193), 0, -1},
        {"uiLen 8192 needs 8208 bytes: too large to receive", Datagram(CTL_MSG_REQUEST, 8192, body8192), 0, -1},
        {"received size cut to 8192 but really larger", Request(words8192), CTL_MSG_MAX_LEN + 100, -1},
        {"uiLen claims more than arrived", Datagram(CTL_MSG_REQUEST, 100, Body("show")), 0, -1},
        {"uiLen claims less than arrived", Datagram(CTL_MSG_REQUEST, 4, Body("show")), 0, -1},
        {"uiLen that wraps when 16 is added", Datagram(CTL_MSG_REQUEST, 0xFFFFFFF0u, Body("show")), 0, -1},
        {"shorter than the header", std::vector<u8>(10, 0), 0, -1},
        {"empty datagram", {}, 0, -1},
        {"type 4 passes the check (processing refuses it)", Datagram(CTL_MSG_ERR, 8, Body("show")), 0, 0},
        {"type 5", Datagram(5, 8, Body("show")), 0, -1},
        {"type 0xFFFFFFFF", Datagram(0xFFFFFFFFu, 8, Body("show")), 0, -1},
        {"magic is not checked on requests", [] {
             std::vector<u8> d = Request(std::string("show\0", 5));
             // The header's first eight bytes are overwritten with 'x', and the case still expects
             // the check to pass.
             std::memset(d.data(), 'x', 8);
             return d;
         }(),
         0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A realLen of 0 means the received size is the bytes' own size. A nonzero realLen reports
        // a size larger than what was stored, as the receive path does for an over-long datagram.
        const u64 real = c.realLen != 0 ? c.realLen : c.bytes.size();
        std::vector<u8> buf = c.bytes;
        // Each case is padded to the receive buffer's shape, CTL_MSG_MAX_LEN + 2 bytes filled with
        // zeros, so the check reads the same bytes it would on the server.
        buf.resize(CTL_MSG_MAX_LEN + 2, 0);
        EXPECT_EQ(__CTL_CheckRecvMsg(buf.data(), real), c.result);
    }
    // A null buffer is refused with -1 even when the size looks valid.
    EXPECT_EQ(__CTL_CheckRecvMsg(nullptr, 20), -1);
}

TEST(CtlWordSplit, WordsAreTheNulTerminatedStringsOfTheArea)
{
    struct Case {
        const char *name;
        std::string area;
        std::vector<std::string> words;
    };
    // A word is a NUL-terminated string inside the area. Trailing blanks are trimmed only from the
    // last word, and bytes after the last NUL never count.
    const Case cases[] = {
        {"one word", std::string("show\0", 5), {"show"}},
        {"two words", std::string("show\0-a\0", 8), {"show", "-a"}},
        {"no NUL: no word", "show", {}},
        {"bytes after the last NUL form no word", std::string("show\0abc", 8), {"show"}},
        {"empty words count", std::string("\0\0", 2), {"", ""}},
        {"empty word between two", std::string("a\0\0b\0", 5), {"a", "", "b"}},
        {"blanks before the last NUL go", std::string("show  \0", 7), {"show"}},
        {"blanks of the last word only", std::string("a \0b  \0", 7), {"a ", "b"}},
        {"blanks after the last NUL never make a word", std::string("show\0abc  ", 10), {"show"}},
        {"only a NUL", std::string("\0", 1), {""}},
        {"empty area", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> area(c.area.begin(), c.area.end());
        area.push_back('\0'); // the receive buffer's guard byte
        const u32 len = static_cast<u32>(c.area.size());
        const u32 argc = __CTL_CountWords(area.data(), len);
        ASSERT_EQ(argc, c.words.size());
        // The argc + 1 slots leave a trailing null entry after the words.
        std::vector<char *> argv(argc + 1, nullptr);
        ASSERT_EQ(__CTL_OptOpen(area.data(), len, argv.data(), argc), argc);
        for (u32 i = 0; i < argc; ++i) {
            EXPECT_EQ(std::string(argv[i]), c.words[i]) << i;
            EXPECT_GE(argv[i], area.data());
            EXPECT_LT(argv[i], area.data() + len);
        }
    }
}

TEST(CtlWordSplit, AFullRequestOfEmptyWordsStaysInsideTheArea)
{
    // CTL_REQ_WORDS_MAX NUL bytes plus the guard byte are the most empty words one request can
    // carry.
    std::vector<char> area(CTL_REQ_WORDS_MAX + 1, '\0');
    const u32 argc = __CTL_CountWords(area.data(), CTL_REQ_WORDS_MAX);
    EXPECT_EQ(argc, CTL_REQ_WORDS_MAX);
    std::vector<char *> argv(argc + 1, nullptr);
    EXPECT_EQ(__CTL_OptOpen(area.data(), CTL_REQ_WORDS_MAX, argv.data(), argc), argc);
    // The last empty word starts on the area's last byte, so its NUL is the area's last byte as
    // well.
    EXPECT_EQ(argv[argc - 1], area.data() + CTL_REQ_WORDS_MAX - 1);
}

TEST(CtlWire, RequestsTheClientBuildsPassTheServersCheck)
{
    const char *words[] = {"show", "", "a b"};
    u8 buf[CTL_MSG_MAX_LEN + 2] = {};
    const size_t size = CTL_PutRequest(buf, CTL_MSG_MAX_LEN, 7, words, 3);
    // The expected size is the header, the 4-byte time-out, and then 5, 1 and 4 bytes for "show",
    // "" and "a b" with their NULs.
    ASSERT_EQ(size, CTL_MSG_HEAD_LEN + 4u + 5u + 1u + 4u);
    EXPECT_EQ(__CTL_CheckRecvMsg(buf, size), 0);
    u32 timeout = 0;
    std::memcpy(&timeout, buf + CTL_MSG_HEAD_LEN, 4);
    EXPECT_EQ(timeout, 7u);
    // Offset 20 skips the header and the time-out, which puts it at the first word.
    EXPECT_EQ(__CTL_CountWords(reinterpret_cast<char *>(buf) + 20, static_cast<u32>(size - 20)), 3u);
    // Words that do not fit one request are refused, not cut.
    const std::string big(CTL_REQ_WORDS_MAX, 'x');
    const char *tooBig[] = {big.c_str()};
    // One word of CTL_REQ_WORDS_MAX characters needs one more byte for its NUL, so nothing is
    // encoded and 0 is returned. One character fewer fills the message to exactly CTL_MSG_MAX_LEN.
    EXPECT_EQ(CTL_PutRequest(buf, CTL_MSG_MAX_LEN, 0, tooBig, 1), 0u);
    const std::string fits(CTL_REQ_WORDS_MAX - 1, 'x');
    const char *justFits[] = {fits.c_str()};
    EXPECT_EQ(CTL_PutRequest(buf, CTL_MSG_MAX_LEN, 0, justFits, 1), size_t{CTL_MSG_MAX_LEN});
}

TEST(CtlWire, RepliesAClientAccepts)
{
    struct Case {
        const char *name;
        std::vector<u8> bytes;
        bool ok;
        u32 type;
    };
    const u32 code = 120;
    // The return code's bytes in host order, used as the body of a CTL_MSG_RET reply.
    const std::string codeBytes(reinterpret_cast<const char *>(&code), 4);
    std::vector<u8> badMagic = Datagram(CTL_MSG_RET, 4, codeBytes);
    // The reply reader checks the magic and must refuse this datagram, unlike the request check.
    badMagic[0] = 'X';
    const Case cases[] = {
        {"return code", Datagram(CTL_MSG_RET, 4, codeBytes), true, CTL_MSG_RET},
        {"return code of 3 bytes", Datagram(CTL_MSG_RET, 3, codeBytes.substr(0, 3)), false, 0},
        {"text with its NUL", Datagram(CTL_MSG_PRINT, 3, std::string("hi\0", 3)), true, CTL_MSG_PRINT},
        {"error text with its NUL", Datagram(CTL_MSG_ERR, 3, std::string("hi\0", 3)), true, CTL_MSG_ERR},
        {"text without its NUL", Datagram(CTL_MSG_PRINT, 2, "hi"), false, 0},
        {"empty text", Datagram(CTL_MSG_PRINT, 0, ""), false, 0},
        {"length that lies", Datagram(CTL_MSG_PRINT, 9, std::string("hi\0", 3)), false, 0},
        {"wrong magic", badMagic, false, 0},
        {"a request is no reply", Request(std::string("show\0", 5)), false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CTL_REPLY_S r{};
        // ASSERT stops at the first case whose acceptance is wrong, before r is read.
        ASSERT_EQ(CTL_ReadReply(c.bytes.data(), c.bytes.size(), &r), c.ok);
        if (c.ok) {
            EXPECT_EQ(r.uiType, c.type);
        }
    }
}

TEST(CtlFuzzRegression, InputsAtTheEdgesStayInsideTheirBytes)
{
    // CTL_REQ_WORDS_MAX empty words fill the area exactly. Adding one more NUL pushes the request
    // one byte past the limit.
    const std::string maxWords(CTL_REQ_WORDS_MAX, '\0');
    const std::vector<std::vector<u8>> inputs = {
        {},
        std::vector<u8>(CTL_MSG_HEAD_LEN, 0),
        Request(""),
        Request(std::string("show\0", 5)),
        Request("no terminator"),
        Request(maxWords),
        Request(maxWords + std::string(1, '\0')),
        Datagram(CTL_MSG_REQUEST, 0xFFFFFFF0u, Body("show")),
        Datagram(CTL_MSG_PRINT, 3, std::string("hi\0", 3)),
        std::vector<u8>(CTL_MSG_MAX_LEN * 2, 0xFF),
    };
    for (const std::vector<u8> &in : inputs) {
        // A copy of exactly its size, so the sanitizers see any read past it.
        const std::unique_ptr<u8[]> exact(new u8[in.size()]);
        // The copy is skipped for the empty input, which has nothing to copy.
        if (!in.empty()) {
            std::memcpy(exact.get(), in.data(), in.size());
        }
        ctlfuzz::RunOne(exact.get(), in.size());
    }
}

i32 NoOp(u64, u32, char **)
{
    return 0;
}

i32 OtherOp(u64, u32, char **)
{
    return 1;
}

class CtlCmdTable : public ::testing::Test {
protected:
    // The command table is shared, so it is reset both before and after each test to keep
    // registrations from carrying into the next test.
    void SetUp() override { _CTL_ResetCmdTableForTest(); }
    void TearDown() override { _CTL_ResetCmdTableForTest(); }
};

TEST_F(CtlCmdTable, RegistrationRefusalsAsOneTable)
{
    const std::string name127(127, 'n');
    const std::string name128(128, 'n');
    struct Case {
        const char *what;
        u32 tid;
        const char *name;
        DF_CTL_HANDLER_PF handler;
        i32 result;
    };
    // The cases run in order against one table, so "second show" meets the entry that "first show"
    // made. Names compare case-sensitively, and the empty name is accepted.
    const Case cases[] = {
        {"127 characters", 11, name127.c_str(), NoOp, 0},
        {"128 characters", 11, name128.c_str(), NoOp, -1},
        {"first show", 11, "show", NoOp, 0},
        {"second show, another handler", 5, "show", OtherOp, -1},
        {"names differ in case", 11, "Show", NoOp, 0},
        {"null name", 11, nullptr, NoOp, -1},
        {"null handler", 11, "x", nullptr, -1},
        {"task id equal to the limit", DF_GetMaxTaskNum(), "atlimit", NoOp, 0},
        {"task id above the limit", DF_GetMaxTaskNum() + 1, "above", NoOp, -1},
        {"empty name", 11, "", NoOp, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DF_RegCtlCallBack(c.tid, c.name, c.handler), c.result);
    }
    // Five registrations succeed: the 127-character name, "show", "Show", "atlimit" and the empty
    // name.
    EXPECT_EQ(_CTL_GetCmdCount(), 5u);
    const CTL_CMD_ENTRY_S *show = _CTL_FindCmd("show");
    ASSERT_NE(show, nullptr);
    // The refused second "show" must leave the first handler and its task id in place.
    EXPECT_EQ(show->pfnHandler, NoOp);
    EXPECT_EQ(show->uiTid, 11u);
    EXPECT_EQ(_CTL_FindCmd("sho"), nullptr);
    EXPECT_EQ(_CTL_FindCmd(nullptr), nullptr);
    // Entry 0 holds the first accepted registration. Index 5 equals the count and gives null.
    EXPECT_EQ(std::string(_CTL_GetCmd(0)->szName), name127);
    EXPECT_EQ(_CTL_GetCmd(5), nullptr);
}

TEST_F(CtlCmdTable, The129thCommandIsRefused)
{
    for (u32 i = 0; i < CTL_CMD_MAX; ++i) {
        // All CTL_CMD_MAX slots are filled under task id 0, with distinct names.
        ASSERT_EQ(DF_RegCtlCallBack(0, ("cmd" + std::to_string(i)).c_str(), NoOp), 0) << i;
    }
    EXPECT_EQ(DF_RegCtlCallBack(0, "one-too-many", NoOp), -1);
    EXPECT_EQ(_CTL_GetCmdCount(), CTL_CMD_MAX);
    // The refused name must leave no entry, and the last accepted one must still be found.
    EXPECT_EQ(_CTL_FindCmd("one-too-many"), nullptr);
    EXPECT_NE(_CTL_FindCmd("cmd127"), nullptr);
}

TEST_F(CtlCmdTable, OutputCallsWithoutAServerSendNothingAndDoNotFail)
{
    // With the output operations cleared, all three print calls must return without sending
    // anything. The test passes if they return.
    _CTL_SetOutputOps(nullptr);
    DF_CtlPrintMsg(1ull << 39, "text %d", 1);
    DF_CtlPrintErr(1ull << 39, "text %s", "x");
    DF_CtlPrintRet(1ull << 39, 0);
}

} // namespace
