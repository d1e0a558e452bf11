/*
 * Implements the simulators' shared helpers: descriptor ownership, stop signals taken through a
 * signalfd, listening-socket setup, peer naming, flushed line output, hex and number parsing, a
 * bounded line reader, a compacting send queue, and the builders of arbitration data messages.
 * Message builders start from HeaderBytes, which copies a header struct byte for byte, then append
 * TLV items as raw type, length and payload bytes in host order. Fits decides which items go in so
 * that whatever is left over is either nothing or room for one filler item.
 */
#include "sim_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "byte_cursor.h"

namespace sim {

namespace {

void VPrint(FILE *stream, const char *fmt, va_list ap) DF_PRINTF_FMT(2, 0);

// A newline is added and the stream flushed after every message, so each call yields exactly one
// complete line.
void VPrint(FILE *stream, const char *fmt, va_list ap)
{
    std::vfprintf(stream, fmt, ap);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void Append(Bytes &out, const void *p, size_t n)
{
    const auto *b = static_cast<const u8 *>(p);
    // Copies n raw bytes, so multi-byte values land in host byte order.
    out.insert(out.end(), b, b + n);
}

void AppendU32(Bytes &out, u32 v)
{
    Append(out, &v, sizeof(v));
}

// An item is its type, its length, then len copies of fill as the payload.
void AppendItem(Bytes &out, u32 type, u32 len, u8 fill)
{
    AppendU32(out, type);
    AppendU32(out, len);
    out.insert(out.end(), len, fill);
}

// hdrLen is always ARB_DATA_HDR_LEN whatever fields hold, and dataLen comes from the caller;
// fields the builder does not set stay zero from value-initialisation.
Bytes HeaderBytes(const DataMsgFields &fields, u32 dataLen)
{
    ArbDataMsgHdr hdr{};
    hdr.ver = fields.ver;
    hdr.cmdType = fields.cmdType;
    hdr.op = fields.op;
    hdr.hdrLen = ARB_DATA_HDR_LEN;
    hdr.msgSn = fields.msgSn;
    hdr.result = fields.result;
    hdr.dataLen = dataLen;
    Bytes out;
    Append(out, &hdr, sizeof(hdr));
    return out;
}

// Item sizes including their 8-byte fixed part.
constexpr u32 kEsnItem = ARB_TLV_HDR_LEN + ARB_TLV_ARRAY_ESN_LEN;
constexpr u32 kCpsSnItem = ARB_TLV_HDR_LEN + ARB_TLV_CPS_SN_LEN;
constexpr u32 kVerListCount = 2;
// Fixed part, a 4-byte entry count, then kVerListCount entries.
constexpr u32 kVerListItem = ARB_TLV_HDR_LEN + 4 + kVerListCount * ARB_TLV_VER_LIST_ENTRY_LEN;

// Whether an item of size may go next: the rest must be empty or hold at least a filler item.
bool Fits(u32 remaining, u32 size)
{
    // With the 8-byte fixed part and 10 bytes remaining: a 5-byte item leaves 5, too few for a
    // filler, so false; a 2-byte item leaves 8, so true; a 10-byte item leaves 0, so true.
    return size <= remaining && (remaining - size == 0 || remaining - size >= ARB_TLV_HDR_LEN);
}

} // namespace

void UniqueFd::Reset(int fd)
{
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

int InstallStopSignals()
{
    // Taken through a descriptor rather than a handler: a sanitizer's runtime may hold a handler
    // back until the poll it should have interrupted returns, and with no time-out that is never.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocking must come first: an unblocked SIGTERM or SIGINT would run its default action
    // instead of queuing for the descriptor. If signalfd fails below, the signals stay blocked.
    if (sigprocmask(SIG_BLOCK, &stop, nullptr) != 0) {
        return -1;
    }
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

bool DrainStopSignals(int fd)
{
    bool got = false;
    signalfd_siginfo info[4];
    // The descriptor is non-blocking, so read ends the loop with -1 once nothing is pending; at
    // most 16 reads of up to four signals each are taken per call.
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = read(fd, info, sizeof(info));
        if (n <= 0) {
            break;
        }
        got = true;
    }
    return got;
}

UniqueFd Listen(const std::string &bindAddr, u16 port, u16 *boundPort, std::string *err)
{
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    // The address text is tried as IPv4 first, then as IPv6; ss was zeroed, so fields not set here
    // stay 0.
    if (inet_pton(AF_INET, bindAddr.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, bindAddr.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof(*v6);
    } else {
        *err = "not an IPv4 or IPv6 address: " + bindAddr;
        return UniqueFd();
    }
    UniqueFd fd(socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.Valid()) {
        *err = std::string("socket() failed: ") + std::strerror(errno);
        return UniqueFd();
    }
    const int one = 1;
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0) {
        *err = std::string("setsockopt(SO_REUSEADDR) failed: ") + std::strerror(errno);
        return UniqueFd();
    }
    if (bind(fd.Get(), reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        *err = "cannot listen on " + bindAddr + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return UniqueFd();
    }
    if (listen(fd.Get(), 64) != 0) {
        *err = std::string("listen() failed: ") + std::strerror(errno);
        return UniqueFd();
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof(bound);
    // Reads back the port actually bound, which matters when port 0 asked the kernel to pick one.
    if (getsockname(fd.Get(), reinterpret_cast<sockaddr *>(&bound), &boundLen) != 0) {
        *err = std::string("getsockname() failed: ") + std::strerror(errno);
        return UniqueFd();
    }
    *boundPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                             : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return fd;
}

std::string PeerName(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // "?" stands in when the socket has no peer or the call fails.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        return "?";
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        return std::string("[") + text + "]:" + std::to_string(ntohs(v6->sin6_port));
    }
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&ss);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
}

void Out(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    VPrint(stdout, fmt, ap);
    va_end(ap);
}

void Err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    VPrint(stderr, fmt, ap);
    va_end(ap);
}

std::string HexPrefix(const u8 *data, size_t len, size_t max)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // n is min(len, max); for 3 bytes with max 2 the result is four hex digits followed by "...".
    const size_t n = len < max ? len : max;
    out.reserve(n * 2 + 3);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    if (len > n) {
        out += "...";
    }
    return out;
}

bool ParseU64(std::string_view text, u64 max, u64 *out)
{
    int base = 10;
    // The prefix is taken only when digits follow it; "0x" alone stays decimal and is rejected at
    // the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Longer text cannot be a valid u64 anyway; the exact bound is the overflow check below.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    u64 value = 0;
    for (char c : text) {
        u64 digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<u64>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<u64>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<u64>(c - 'A' + 10);
        } else {
            return false;
        }
        // Rejects when value * base + digit would exceed max, tested without overflowing: with max
        // 255 in decimal, value 25 and digit 6 give (255 - 6) / 10 = 24, so 256 is refused, while
        // digit 5 gives 25 and 255 is accepted.
        if (value > (max - digit) / static_cast<u64>(base)) {
            return false;
        }
        value = value * static_cast<u64>(base) + digit;
    }
    *out = value;
    return true;
}

bool ParseU32(std::string_view text, u32 *out)
{
    u64 v = 0;
    if (!ParseU64(text, UINT32_MAX, &v)) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

std::vector<std::string> SplitWords(std::string_view line)
{
    std::vector<std::string> words;
    size_t i = 0;
    // Runs of blanks produce no empty words, so an all-blank line yields an empty vector.
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            ++i;
        }
        if (i > start) {
            words.emplace_back(line.substr(start, i - start));
        }
    }
    return words;
}

void LineReader::Feed(const char *data, size_t len, std::deque<std::string> *lines)
{
    for (size_t i = 0; i < len; ++i) {
        const char c = data[i];
        // A newline always ends the line, even one being dropped, which is then delivered cut at
        // kMaxLine; a CR just before the newline is removed.
        if (c == '\n') {
            if (!partial_.empty() && partial_.back() == '\r') {
                partial_.pop_back();
            }
            lines->push_back(std::move(partial_));
            partial_.clear();
            dropping_ = false;
            continue;
        }
        if (dropping_) {
            continue;
        }
        // Once kMaxLine bytes are held, every byte up to the next newline is discarded.
        if (partial_.size() >= kMaxLine) {
            dropping_ = true;
            continue;
        }
        partial_.push_back(c);
    }
}

bool LineReader::TakeRest(std::string *line)
{
    // An empty remainder reports false, so a stream that ended on a newline yields no extra empty
    // line.
    if (partial_.empty()) {
        return false;
    }
    *line = std::move(partial_);
    partial_.clear();
    dropping_ = false;
    return true;
}

void SendQueue::Consume(size_t n)
{
    // n is clamped to what is queued, so over-consuming just empties the queue.
    head_ += n < Size() ? n : Size();
    // Compact only once the consumed front outweighs the rest, so each byte moves O(1) times.
    if (head_ == data_.size()) {
        // When everything has been consumed, the storage is reset and no bytes need moving.
        Clear();
    } else if (head_ > 65536 && head_ * 2 > data_.size()) {
        data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
}

Bytes BuildValidDataMsg(const DataMsgFields &fields, u32 totalLen)
{
    // This op is a bare header with dataLen 0; totalLen is ignored.
    if (fields.op == ARB_DATA_OP_NO_ITEMS) {
        return HeaderBytes(fields, 0);
    }
    if (totalLen < kDataMsgMinTotal) {
        totalLen = kDataMsgMinTotal;
    }
    if (totalLen > kDataMsgMaxTotal) {
        totalLen = kDataMsgMaxTotal;
    }
    // Computed after clamping, so it is at least one item's fixed part and at most
    // ARB_DATA_MAX_LEN.
    const u32 dataLen = totalLen - ARB_DATA_HDR_LEN;
    Bytes out = HeaderBytes(fields, dataLen);
    u32 remaining = dataLen;
    // Items go in the order array serial, CPS serial, version list, each only when Fits allows it;
    // a small area may hold none of them and only the filler.
    if (Fits(remaining, kEsnItem)) {
        AppendItem(out, ARB_TLV_ARRAY_ESN, ARB_TLV_ARRAY_ESN_LEN, 0xE5);
        remaining -= kEsnItem;
    }
    if (Fits(remaining, kCpsSnItem)) {
        AppendU32(out, ARB_TLV_CPS_SN);
        AppendU32(out, ARB_TLV_CPS_SN_LEN);
        // Derived from the message number: msgSn 5 gives 0x1005, written as 8 bytes in host order.
        const u64 sn = 0x1000 + fields.msgSn;
        Append(out, &sn, sizeof(sn));
        remaining -= kCpsSnItem;
    }
    if (Fits(remaining, kVerListItem)) {
        AppendU32(out, ARB_TLV_VER_LIST);
        AppendU32(out, 4 + kVerListCount * ARB_TLV_VER_LIST_ENTRY_LEN);
        // Writes the entry count followed by the values 1 and fields.ver.
        AppendU32(out, kVerListCount);
        AppendU32(out, 1);
        AppendU32(out, fields.ver);
        remaining -= kVerListItem;
    }
    // Fits() kept the rest at 0 or at least one item's fixed part.
    if (remaining > 0) {
        // The filler's payload is the remainder minus its fixed part, filled with 0xA5, so the
        // items total exactly dataLen.
        AppendItem(out, kFillerTlvType, remaining - ARB_TLV_HDR_LEN, 0xA5);
    }
    return out;
}

Bytes BuildInvalidDataMsg(const DataMsgFields &fields)
{
    DataMsgFields f = fields;
    if (f.op > ARB_DATA_OP_MAX || f.op == ARB_DATA_OP_NO_ITEMS) {
        f.op = 1; // keep the item check reachable: op 2 and unknown ops never look at items
    }
    constexpr u32 kShortEsn = ARB_TLV_ARRAY_ESN_LEN - 1;
    // dataLen covers exactly the one short item, so the framing is consistent and only the item's
    // length is wrong.
    Bytes out = HeaderBytes(f, ARB_TLV_HDR_LEN + kShortEsn);
    AppendItem(out, ARB_TLV_ARRAY_ESN, kShortEsn, 0xE5);
    return out;
}

ArbDataMsgHdr LoadDataHdr(const u8 *data, size_t len)
{
    ArbDataMsgHdr hdr{};
    ByteCursor cursor(data, len);
    // When the read fails, hdr is reset so the caller gets an all-zero header rather than partial
    // data.
    if (!cursor.Read(&hdr)) {
        hdr = ArbDataMsgHdr{};
    }
    return hdr;
}

ArbBridgeMsgHdr LoadBridgeHdr(const u8 *data, size_t len)
{
    ArbBridgeMsgHdr hdr{};
    ByteCursor cursor(data, len);
    if (!cursor.Read(&hdr)) {
        hdr = ArbBridgeMsgHdr{};
    }
    return hdr;
}

std::string DescribeDataHdr(const ArbDataMsgHdr &hdr)
{
    char text[200];
    // snprintf truncates to the 200-byte buffer rather than overrunning it.
    std::snprintf(text, sizeof(text), "ver=%u cmdType=%u op=%u hdrLen=%u msgSn=%u result=%u dataLen=%u",
                  static_cast<unsigned>(hdr.ver), static_cast<unsigned>(hdr.cmdType), hdr.op,
                  static_cast<unsigned>(hdr.hdrLen), hdr.msgSn, hdr.result, hdr.dataLen);
    return text;
}

} // namespace sim
