/*
 * Runs one fuzz input down three independent paths: as a datagram the server received, through
 * __CTL_CheckRecvMsg, __CTL_CountWords and __CTL_OptOpen; as a reply, through CTL_ReadReply; and
 * as NUL-separated words, encoded by CTL_PutRequest and checked again by the server side. Each
 * path states its invariants through Check, which traps. The two static buffers are the only state
 * that outlives a call, and each path resets its buffer before use. RunOne calls the paths in a
 * fixed order, and no path depends on another's result.
 */
#include "ctl_fuzz_body.h"

#include <cstring>
#include <string>
#include <vector>

#include "ctl/df_ctl_server.h"
#include "ctlcmd/df_ctlwire.h"

namespace ctlfuzz {

namespace {

void Check(bool ok)
{
    if (!ok) {
        // Trapping ends the process at once, so libFuzzer records the input as a crash. The unit
        // test that replays these inputs fails the same way.
        __builtin_trap();
    }
}

// As the server receives it: at most one byte more than a request may hold is stored, the real
// size is what the datagram had, and two NUL bytes follow what was stored.
void CheckAndSplit(const std::uint8_t *data, std::size_t size)
{
    // Two bytes past the limit: one for the extra stored byte and one for a trailing NUL, matching
    // the server's receive buffer.
    static std::uint8_t buf[CTL_MSG_MAX_LEN + 2];
    static char *argv[CTL_REQ_WORDS_MAX + 1];
    // An input of CTL_MSG_MAX_LEN + 100 bytes stores CTL_MSG_MAX_LEN + 1 of them, but size stays
    // at the real length, so the check can see that the datagram was too long.
    const std::size_t stored = size < CTL_MSG_MAX_LEN + 1 ? size : CTL_MSG_MAX_LEN + 1;
    std::memset(buf, 0, sizeof(buf));
    if (stored != 0) {
        std::memcpy(buf, data, stored);
    }
    // The extra stored byte is cleared, so a word area that fills the message still ends in a NUL.
    buf[CTL_MSG_MAX_LEN] = 0;
    if (__CTL_CheckRecvMsg(buf, size) != DF_OK) {
        return;
    }
    CTL_MSG_HEAD_S head{};
    std::memcpy(&head, buf, sizeof(head));
    // Once the check passes, the header's length plus the header must equal the received size
    // exactly, and that size must be within the limit.
    Check(size == head.uiLen + CTL_MSG_HEAD_LEN && size <= CTL_MSG_MAX_LEN);
    Check(head.uiLen >= CTL_MSG_LEN_MIN && head.uiType <= CTL_MSG_TYPE_MAX);
    // The word area starts after the header and the four-byte time-out field, and len counts only
    // the area.
    char *area = reinterpret_cast<char *>(buf + CTL_MSG_HEAD_LEN + sizeof(u32));
    const u32 len = head.uiLen - static_cast<u32>(sizeof(u32));
    Check(len <= CTL_REQ_WORDS_MAX);
    // The word count is taken first, and OptOpen fills exactly that many argv slots, which is the
    // order the server uses.
    const u32 argc = __CTL_CountWords(area, len);
    Check(argc <= len);
    if (argc == 0) {
        return;
    }
    Check(__CTL_OptOpen(area, len, argv, argc) == argc);
    for (u32 i = 0; i < argc; ++i) {
        // Each word must start inside the area, its own NUL must also lie inside it, and words
        // must come in increasing address order.
        Check(argv[i] >= area && argv[i] < area + len);
        Check(argv[i] + std::strlen(argv[i]) < area + len);
        Check(i == 0 || argv[i] > argv[i - 1]);
    }
}

void ReadAsReply(const std::uint8_t *data, std::size_t size)
{
    CTL_REPLY_S r{};
    if (!CTL_ReadReply(data, size, &r)) {
        return;
    }
    // An accepted reply must carry one of the three reply types, and its text, if any, must start
    // right after the header and end before the input does.
    Check(r.uiType == CTL_MSG_RET || r.uiType == CTL_MSG_PRINT || r.uiType == CTL_MSG_ERR);
    if (r.text != nullptr) {
        const char *begin = reinterpret_cast<const char *>(data);
        Check(r.text == begin + CTL_MSG_HEAD_LEN);
        Check(r.text + std::strlen(r.text) < begin + size);
    }
}

// The bytes cut at each NUL into words, encoded as the client does and checked as the server does.
void RoundTrip(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::string> words;
    std::string word;
    // Splitting stops after 64 words, and the bytes after the last NUL still form a final word, so
    // an input with no NUL gives one word.
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(static_cast<char>(data[i]));
        }
    }
    words.push_back(word);
    std::vector<const char *> ptrs;
    for (const std::string &w : words) {
        ptrs.push_back(w.c_str());
    }
    static std::uint8_t buf[CTL_MSG_MAX_LEN + 2];
    // A 0 return means the words did not fit into one request; that is not a failure here.
    const std::size_t n = CTL_PutRequest(buf, CTL_MSG_MAX_LEN, 0, ptrs.data(), ptrs.size());
    if (n == 0) {
        return;
    }
    buf[CTL_MSG_MAX_LEN] = 0;
    buf[CTL_MSG_MAX_LEN + 1] = 0;
    // Whatever the client encodes must pass the server's check, and the server must count back
    // exactly the words that went in.
    Check(__CTL_CheckRecvMsg(buf, n) == DF_OK);
    char *area = reinterpret_cast<char *>(buf + CTL_MSG_HEAD_LEN + sizeof(u32));
    const u32 len = static_cast<u32>(n - CTL_MSG_HEAD_LEN - sizeof(u32));
    Check(__CTL_CountWords(area, len) == words.size());
}

} // namespace

void RunOne(const std::uint8_t *data, std::size_t size)
{
    CheckAndSplit(data, size);
    ReadAsReply(data, size);
    RoundTrip(data, size);
}

} // namespace ctlfuzz
