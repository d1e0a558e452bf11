/*
 * Builds and parses softdbg datagrams, opens and closes the channel's loopback UDP socket, asks
 * the kernel which user owns a peer UDP socket, and computes CRC-32C. Encoding appends TLVs to an
 * SCK_MSG_S at ulMsgSize and writes the header over the first, empty TLV last. Decoding walks a
 * cursor over the received bytes and copies the command text out. The sequence byte a request
 * carries is handed to the softdbg module, so the next reply carries it back. The CRC uses the
 * SSE4.2 instruction when the CPU has it and the constexpr table otherwise.
 */
#include "softdbg/df_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "lvos_fd.h"
#include "log/df_log.h"
#include "softdbg/df_softdbg.h"

namespace {

constexpr u32 kCrc32cPoly = 0x82F63B78u;

// A bitwise reflected CRC of each byte value: eight right shifts, with the polynomial xored in
// whenever the bit shifted out is 1. It is evaluated at compile time.
constexpr std::array<u32, 256> MakeCrc32cTable()
{
    std::array<u32, 256> table{};
    for (u32 i = 0; i < 256; ++i) {
        u32 crc = i;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ kCrc32cPoly : crc >> 1;
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<u32, 256> kCrc32cTable = MakeCrc32cTable();
static_assert(kCrc32cTable[1] == 0xF26B8303u);
// Worked check: 128 has only bit 7 set, so seven shifts leave 1 with no xor. The eighth shift
// drops that 1 and xors the polynomial, which is then the result.
static_assert(kCrc32cTable[128] == 0x82F63B78u);

// The capacity a caller may claim, never more than the record really has.
u64 BufCap(const SCK_MSG_S *msg)
{
    // A ulBufSize above the array's size is clamped to it, and a ulBufSize of 0 gives a capacity
    // of 0.
    return msg->ulBufSize < sizeof(msg->acData) ? msg->ulBufSize : sizeof(msg->acData);
}

#if defined(__x86_64__)
// The SSE4.2 crc32 instruction computes the same reflected CRC-32C step as the table loop,
// without inversions, eight bytes at a time.
__attribute__((target("sse4.2"))) u32 Crc32cHw(u32 seed, const u8 *p, u32 length)
{
    u64 crc = seed;
    while (length >= 8) {
        u64 word;
        // memcpy reads the eight bytes whatever the alignment of p.
        std::memcpy(&word, p, sizeof(word));
        crc = __builtin_ia32_crc32di(crc, word);
        p += 8;
        length -= 8;
    }
    // The 64-bit step keeps the CRC in its low 32 bits, so narrowing loses nothing. The remaining
    // 0 to 7 bytes go one at a time.
    u32 crc32 = static_cast<u32>(crc);
    while (length-- != 0) {
        crc32 = __builtin_ia32_crc32qi(crc32, *p++);
    }
    return crc32;
}

bool HaveHwCrc()
{
    // A function-local static: the CPU is queried once, on the first call, and the language makes
    // that initialisation thread-safe.
    static const bool have = __builtin_cpu_supports("sse4.2") != 0;
    return have;
}
#endif

} // namespace

// Filled from the constexpr table, four entries per row macro and four rows per block of sixteen.
// Sixteen blocks give all 256 entries, so the two tables hold the same values.
const u32 g_uiCrc32cTab[256] = {
#define ARB_CRC_ROW(i) kCrc32cTable[i], kCrc32cTable[i + 1], kCrc32cTable[i + 2], kCrc32cTable[i + 3]
#define ARB_CRC_16(i) ARB_CRC_ROW(i), ARB_CRC_ROW(i + 4), ARB_CRC_ROW(i + 8), ARB_CRC_ROW(i + 12)
    ARB_CRC_16(0),   ARB_CRC_16(16),  ARB_CRC_16(32),  ARB_CRC_16(48),  ARB_CRC_16(64),  ARB_CRC_16(80),
    ARB_CRC_16(96),  ARB_CRC_16(112), ARB_CRC_16(128), ARB_CRC_16(144), ARB_CRC_16(160), ARB_CRC_16(176),
    ARB_CRC_16(192), ARB_CRC_16(208), ARB_CRC_16(224), ARB_CRC_16(240),
#undef ARB_CRC_16
#undef ARB_CRC_ROW
};

u32 __DF_Crc32cSw(u32 seed, const void *data, u32 length)
{
    // A null pointer or a zero length returns the seed unchanged, so an empty piece can sit in a
    // chain of calls.
    if (length == 0 || data == nullptr) {
        return seed;
    }
    const u8 *p = static_cast<const u8 *>(data);
    u32 crc = seed;
    for (u32 i = 0; i < length; ++i) {
        // The low byte of crc xor the data byte selects the entry, and the other 24 bits shift
        // down. For seed 0 and the single byte 0x80, the result is table[128], the polynomial.
        crc = kCrc32cTable[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    }
    return crc;
}

u32 DF_Crc32c(u32 seed, const void *data, u32 length)
{
    if (length == 0 || data == nullptr) {
        return seed;
    }
#if defined(__x86_64__)
    if (HaveHwCrc()) {
        return Crc32cHw(seed, static_cast<const u8 *>(data), length);
    }
#endif
    return __DF_Crc32cSw(seed, data, length);
}

i32 __SCK_CreateTLV(u32 type, const void *value, u32 length, SCK_MSG_S *msg)
{
    if (msg == nullptr) {
        return DF_ERR;
    }
    // Passing &msg->ulMsgSize lets each call append after the previous TLV and advance the size.
    return SCK_PutTLV(reinterpret_cast<u8 *>(msg->acData), BufCap(msg), &msg->ulMsgSize, type, value, length);
}

i32 __SCK_EncodeMsg(u32 msgtype, const void *text, u32 length, SCK_MSG_S *msg)
{
    if (msg == nullptr) {
        return DF_ERR;
    }
    switch (msgtype) {
    case SCK_MSG_PROBE_ACK:
    case SCK_MSG_DONE:
        // The empty TLV reserves the room of the header, which is written last.
        if (__SCK_CreateTLV(msgtype, nullptr, 0, msg) != DF_OK) {
            return DF_ERR;
        }
        break;
    // The header placeholder comes first, then the text under SCK_TLV_OUTPUT; a text too long to
    // fit fails the whole encode.
    case SCK_MSG_OUTPUT:
        if (__SCK_CreateTLV(msgtype, nullptr, 0, msg) != DF_OK ||
            __SCK_CreateTLV(SCK_TLV_OUTPUT, text, length, msg) != DF_OK) {
            return DF_ERR;
        }
        break;
    // The client's types (command, probe) and any unknown type are refused.
    default:
        return DF_ERR;
    }
    // Every reply ends with a one-byte sequence TLV taken from msg->ucSeqNum.
    const u8 seq = msg->ucSeqNum;
    if (__SCK_CreateTLV(SCK_TLV_SEQNUM, &seq, 1, msg) != DF_OK) {
        return DF_ERR;
    }
    // Written over the reserved first TLV with the final size, so its total length covers every
    // TLV appended above.
    SCK_PutHead(reinterpret_cast<u8 *>(msg->acData), msgtype, static_cast<u32>(msg->ulMsgSize));
    return DF_OK;
}

i32 __SCK_DecodeMsg(const void *datagram, u64 received, SCK_MSG_S *msg)
{
    if (datagram == nullptr || msg == nullptr) {
        DF_LOG(DF_LOG_WARN, "__SCK_DecodeMsg parameter is invalid");
        return DF_ERR;
    }
    SckTlvCursor cursor(datagram, received);
    if (!cursor.Valid()) {
        DF_LOG(DF_LOG_WARN, "receive a truncated message, received=%llu", static_cast<unsigned long long>(received));
        return DF_ERR;
    }
    const SCK_MSG_HEAD_S &head = cursor.Head();
    // The type is stored before it is checked, so a caller sees it even when the message is
    // refused.
    msg->uiMsgType = head.uiMsgType;
    if (head.uiMsgType != SCK_MSG_COMMAND && head.uiMsgType != SCK_MSG_PROBE) {
        DF_LOG(DF_LOG_WARN, "TLV is invalid, msgtype=%u", head.uiMsgType);
        return DF_ERR;
    }
    // A header that claims more than SCK_MSG_MAX_LEN bytes is refused, however many bytes arrived.
    if (head.uiTotalLength > SCK_MSG_MAX_LEN) {
        DF_LOG(DF_LOG_ERROR, "receive an invalid message, totallength=%u", head.uiTotalLength);
        return DF_ERR;
    }
    for (;;) {
        SCK_TLV_HEAD_S tlv{};
        const u8 *value = nullptr;
        const SckTlvCursor::Step step = cursor.Next(&tlv, &value);
        if (step == SckTlvCursor::STEP_END) {
            break;
        }
        if (step == SckTlvCursor::STEP_BAD) {
            DF_LOG(DF_LOG_WARN, "TLV is invalid");
            return DF_ERR;
        }
        switch (tlv.uiType) {
        case SCK_TLV_COMMAND: {
            if (head.uiMsgType != SCK_MSG_COMMAND) {
                DF_LOG(DF_LOG_WARN, "TLV is invalid");
                return DF_ERR;
            }
            // One byte is kept back so the text is always NUL-terminated for the word split.
            const u64 cap = BufCap(msg);
            const u64 room = cap != 0 ? cap - 1 : 0;
            const u64 copy = tlv.uiLength < room ? tlv.uiLength : room;
            // Example with ulBufSize 16: room is 15, so a 20-byte command keeps its first 15 bytes
            // and byte 15 stays zero. A later COMMAND TLV overwrites an earlier one, and a
            // capacity of 0 leaves ulMsgSize 0, which is refused below.
            std::memset(msg->acData, 0, cap);
            std::memcpy(msg->acData, value, copy);
            msg->ulMsgSize = copy;
            break;
        }
        case SCK_TLV_SEQNUM:
            // An empty sequence TLV has no byte to read.
            if (tlv.uiLength == 0) {
                DF_LOG(DF_LOG_WARN, "TLV is invalid");
                return DF_ERR;
            }
            // This takes effect at once: a sequence TLV placed before a bad TLV still changes the
            // channel's number. Only its first byte is used.
            _DBG_SetSendSeqNum(value[0]);
            break;
        default:
            DF_LOG(DF_LOG_WARN, "TLV type is invalid");
            return DF_ERR;
        }
    }
    // A command message must end with a non-empty text; a probe needs no TLV. The check relies on
    // the caller having zeroed ulMsgSize.
    if (head.uiMsgType == SCK_MSG_COMMAND && msg->ulMsgSize == 0) {
        DF_LOG(DF_LOG_WARN, "TLV is invalid, msgtype=%u, msgsize=%u", head.uiMsgType,
               static_cast<u32>(msg->ulMsgSize));
        return DF_ERR;
    }
    return DF_OK;
}

i32 _SCK_SendMsg(u32 msgtype, i32 socket, const void *text, u64 length, const struct sockaddr_in *dest)
{
    // length is checked against the maximum before it is narrowed to u32, so a large 64-bit length
    // cannot wrap into a small one.
    if ((text == nullptr && length != 0) || dest == nullptr || msgtype > SCK_MSG_TYPE_MAX || socket < 0 ||
        length > SCK_MSG_MAX_LEN) {
        return DF_ERR;
    }
    SCK_MSG_S msg{};
    msg.ulBufSize = SCK_MSG_MAX_LEN;
    msg.ucSeqNum = _DBG_GetSendSeqNum();
    // A probe acknowledgement carries no text, even when the caller passes some.
    const u32 textLen = msgtype == SCK_MSG_PROBE_ACK ? 0 : static_cast<u32>(length);
    if (__SCK_EncodeMsg(msgtype, text, textLen, &msg) != DF_OK) {
        return DF_ERR;
    }
    u64 sent = 0;
    // Repeats sendto until the whole encoded size has been sent; any error, EINTR included, ends
    // the call with no retry.
    while (sent < msg.ulMsgSize) {
        const ssize_t n = sendto(socket, msg.acData + sent, msg.ulMsgSize - sent, 0,
                                 reinterpret_cast<const struct sockaddr *>(dest), sizeof(*dest));
        if (n < 0) {
            return DF_ERR;
        }
        sent += static_cast<u64>(n);
    }
    return DF_OK;
}

i32 _SCK_RecieveMsg(i32 socket, SCK_MSG_S *msg, struct sockaddr_in *source)
{
    if (msg == nullptr || source == nullptr) {
        DF_LOG(DF_LOG_WARN, "_SCK_RecieveMsg parameter is invalid, pstRecvMsg = %p, pstDestAddr = %p.",
               static_cast<void *>(msg), static_cast<void *>(source));
        return DF_ERR;
    }
    if (socket < 0) {
        DF_LOG(DF_LOG_WARN, "socket fd is invalid, iSocketFd = %d!", socket);
        return DF_ERR;
    }
    // recvfrom cuts a longer datagram to this buffer and the kernel drops the excess, so the
    // decoder sees at most SCK_MSG_MAX_LEN bytes.
    u8 buf[SCK_MSG_MAX_LEN] = {};
    socklen_t addrLen = sizeof(*source);
    // source is filled before decoding, so it changes even when the datagram is then refused.
    const ssize_t got = recvfrom(socket, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(source), &addrLen);
    if (got < 0) {
        DF_LOG(DF_LOG_WARN, "recvfrom is failed, iRet = %d.", static_cast<i32>(got));
        return DF_ERR;
    }
    const i32 ret = __SCK_DecodeMsg(buf, static_cast<u64>(got), msg);
    if (ret != DF_OK) {
        DF_LOG(DF_LOG_WARN, "__SCK_DecodeMsg is failed, iRet = %d.", ret);
        return DF_ERR;
    }
    return DF_OK;
}

i32 _SCK_CreateServerSocket(u32 port)
{
    // A value above 65535 would lose its high bits and could bind port 0, an unknown port the
    // operator never asked for, while the answer says the channel is open.
    if (port == 0 || port > 0xFFFFu) {
        DF_LOG(DF_LOG_WARN, "_SCK_CreateServerSocket parameter is invalid.");
        return DF_ERR;
    }
    const i32 fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DF_LOG(DF_LOG_WARN, "socket is failed iSocketFd = %d, errno = %d.", fd, errno);
        return DF_ERR;
    }
    // Operators reach the channel from the node itself; it is never offered to the network.
    struct sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u16>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof(addr)) != 0) {
        DF_LOG(DF_LOG_WARN, "bind is failed.");
        (void)close(fd);
        return DF_ERR;
    }
    return fd;
}

i32 _SCK_CloseSocket(i32 socket)
{
    if (socket < 0) {
        return DF_OK;
    }
    if (close(socket) != 0) {
        DF_LOG(DF_LOG_WARN, "close sockfd[%d] failed!", socket);
        return DF_ERR;
    }
    return DF_OK;
}

namespace {

// kDiagWaitMs bounds how long one sender check can wait; kDiagSeq must come back in the answer's
// sequence field.
constexpr int kDiagWaitMs = 500;
constexpr u32 kDiagSeq = 0x5DB6;


// The netlink header followed directly by the inet_diag request, with no padding between them, as
// the assertion checks.
struct DiagRequest {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
};
static_assert(sizeof(DiagRequest) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)));

} // namespace

i32 _SCK_GetUdpSenderUid(const struct sockaddr_in *local, const struct sockaddr_in *peer, u32 *uid)
{
    if (local == nullptr || peer == nullptr || uid == nullptr || peer->sin_family != AF_INET) {
        return DF_ERR;
    }
    const LvosFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (nl.get() < 0) {
        return DF_ERR;
    }
    DiagRequest msg{};
    msg.nlh.nlmsg_len = sizeof(msg);
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // NLM_F_REQUEST without NLM_F_DUMP asks for one exact socket, so the kernel answers with a
    // single message or an error.
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.nlh.nlmsg_seq = kDiagSeq;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_UDP;
    // Every state bit is set, so the socket matches whatever state it is in.
    msg.req.idiag_states = ~0u;
    // The kernel finds the socket a datagram from src to dst would reach: a datagram from our
    // socket to the sender's address reaches the sender's socket (and only it, if it is connected
    // to us).
    msg.req.id.idiag_src[0] = local->sin_addr.s_addr;
    msg.req.id.idiag_sport = local->sin_port;
    msg.req.id.idiag_dst[0] = peer->sin_addr.s_addr;
    msg.req.id.idiag_dport = peer->sin_port;
    // With both cookie words set to INET_DIAG_NOCOOKIE, the socket is found by addresses and ports
    // alone.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.get(), &msg, sizeof(msg), 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(sizeof(msg))) {
        return DF_ERR;
    }
    pollfd p{nl.get(), POLLIN, 0};
    // No answer within kDiagWaitMs, or a failed poll, leaves the owner unknown.
    if (poll(&p, 1, kDiagWaitMs) != 1) {
        return DF_ERR;
    }
    alignas(nlmsghdr) char buf[8192];
    const ssize_t got = recv(nl.get(), buf, sizeof(buf), 0);
    if (got <= 0) {
        return DF_ERR;
    }
    // One request, one answer: only the first message counts. buf is aligned for the header.
    const auto *h = static_cast<const nlmsghdr *>(static_cast<const void *>(buf));
    // The first header must fit in the bytes read and must not claim more than were read before
    // any field after it is used.
    if (static_cast<size_t>(got) < sizeof(nlmsghdr) || h->nlmsg_len > static_cast<size_t>(got)) {
        return DF_ERR;
    }
    if (h->nlmsg_seq != kDiagSeq || h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return DF_ERR; // NLMSG_ERROR: no such socket, or no diagnostics for UDP
    }
    const auto *d = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
    // The answer names the socket by its own address: it must be the sender's port.
    if (d->idiag_family != AF_INET || d->id.idiag_sport != peer->sin_port) {
        return DF_ERR;
    }
    *uid = d->idiag_uid;
    return DF_OK;
}
