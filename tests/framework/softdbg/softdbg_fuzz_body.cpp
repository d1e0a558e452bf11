/*
 * Runs one fuzz input through the softdbg codec in three independent ways and traps on any broken
 * rule. First it decodes the bytes as a request and splits the command into words. Then it walks
 * the same bytes as a reply's TLVs. Last it encodes them as output text and walks the result back.
 * RunOne saves the global send sequence number first and restores it last, so each round leaves
 * that state as it found it.
 */
#include "softdbg_fuzz_body.h"

#include <cstring>

#include "softdbg/df_socket.h"
#include "softdbg/df_softdbg.h"

namespace softdbgfuzz {

namespace {

// __builtin_trap stops the process at once, so the fuzzer records a crash and a unit test dies at
// the failing rule.
void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

void DecodeAndSplit(const std::uint8_t *data, std::size_t size)
{
    SCK_MSG_S msg{};
    msg.ulBufSize = SCK_MSG_MAX_LEN;
    if (__SCK_DecodeMsg(data, size, &msg) != DF_OK) {
        return;
    }
    Check(msg.uiMsgType == SCK_MSG_COMMAND || msg.uiMsgType == SCK_MSG_PROBE);
    if (msg.uiMsgType == SCK_MSG_PROBE) {
        return;
    }
    // A decoded command is nonempty, shorter than the buffer and NUL-terminated right after its
    // text.
    Check(msg.ulMsgSize > 0 && msg.ulMsgSize < SCK_MSG_MAX_LEN);
    Check(msg.acData[msg.ulMsgSize] == '\0');
    // One slot beyond DBG_ARGV_MAX stays zeroed; every slot from argc on must still be null, and
    // every word must start inside the text.
    char *argv[DBG_ARGV_MAX + 1] = {};
    const u32 argc = __DBG_OptOpen(msg.acData, msg.ulMsgSize, argv);
    Check(argc <= DBG_ARGV_MAX);
    for (u32 i = 0; i < DBG_ARGV_MAX + 1; ++i) {
        if (i >= argc) {
            Check(argv[i] == nullptr);
            continue;
        }
        Check(argv[i] >= msg.acData && argv[i] < msg.acData + msg.ulMsgSize);
        Check(std::strlen(argv[i]) < SCK_MSG_MAX_LEN);
    }
}

// What a client does with a reply: walk its TLVs.
void WalkReply(const std::uint8_t *data, std::size_t size)
{
    SckTlvCursor cursor(data, size);
    // The step count bounds the loop even if Next kept returning TLVs.
    for (u32 steps = 0; steps < SCK_MSG_MAX_LEN; ++steps) {
        SCK_TLV_HEAD_S tlv{};
        const u8 *value = nullptr;
        if (cursor.Next(&tlv, &value) != SckTlvCursor::STEP_TLV) {
            return;
        }
        Check(value >= data && value + tlv.uiLength <= data + size);
    }
}

// Encodes the input as output text and reads it back.
void RoundTrip(const std::uint8_t *data, std::size_t size)
{
    SCK_MSG_S msg{};
    msg.ulBufSize = SCK_MSG_MAX_LEN;
    msg.ucSeqNum = size > 0 ? data[0] : 0;
    // Capping at twice the buffer size still lets inputs longer than SCK_OUTPUT_TEXT_MAX reach the
    // encoder, which must fail for them and succeed for all others.
    const u32 len = static_cast<u32>(size < 2 * SCK_MSG_MAX_LEN ? size : 2 * SCK_MSG_MAX_LEN);
    const i32 ret = __SCK_EncodeMsg(SCK_MSG_OUTPUT, data, len, &msg);
    Check((ret == DF_OK) == (len <= SCK_OUTPUT_TEXT_MAX));
    if (ret != DF_OK) {
        return;
    }
    // Output text gains a fixed 25 bytes: a 10-byte input encodes to 35.
    Check(msg.ulMsgSize == 25u + len);
    SckTlvCursor cursor(msg.acData, msg.ulMsgSize);
    Check(cursor.Valid() && cursor.Head().uiMsgType == SCK_MSG_OUTPUT && cursor.Head().uiTotalLength == msg.ulMsgSize);
    SCK_TLV_HEAD_S tlv{};
    const u8 *value = nullptr;
    // The reply must hold the output TLV with the input bytes, then the sequence-number TLV
    // carrying data[0], then nothing more.
    Check(cursor.Next(&tlv, &value) == SckTlvCursor::STEP_TLV && tlv.uiType == SCK_TLV_OUTPUT && tlv.uiLength == len);
    Check(len == 0 || std::memcmp(value, data, len) == 0);
    Check(cursor.Next(&tlv, &value) == SckTlvCursor::STEP_TLV && tlv.uiType == SCK_TLV_SEQNUM && value[0] == msg.ucSeqNum);
    Check(cursor.Next(&tlv, &value) == SckTlvCursor::STEP_END);
}

} // namespace

void RunOne(const std::uint8_t *data, std::size_t size)
{
    const u8 savedSeq = _DBG_GetSendSeqNum();
    DecodeAndSplit(data, size);
    WalkReply(data, size);
    RoundTrip(data, size);
    _DBG_SetSendSeqNum(savedSeq);
}

} // namespace softdbgfuzz
