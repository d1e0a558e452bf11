// Pieces shared by the two peer simulators: descriptors, the signal self-pipe, listening sockets,
// a bounded line reader, a bounded byte queue, flushed line output, and the builder of
// arbitration data messages whose items pass the agent's validation.
//
// The simulators are single-threaded poll() loops; nothing here blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "arb_agent_wire.h"

namespace sim {

using Bytes = std::vector<u8>;

// Exit codes of both tools.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntime = 1; // could not listen, could not load TLS material
inline constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------------------------
// Descriptors

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

private:
    int fd_ = -1;
};

// SIGTERM and SIGINT are blocked in the calling thread (and the threads it starts afterwards) and
// arrive on the returned descriptor, which the loop polls; SIGPIPE is ignored so that a peer that
// went away shows up as a write error. Returns the descriptor, or -1. Call before any thread starts.
int InstallStopSignals();
// Takes what arrived; true when a stop signal had.
bool DrainStopSignals(int fd);

// A non-blocking listening TCP socket on bindAddr (IPv4 or IPv6 text) and port (0 = any free
// port) with SO_REUSEADDR. On failure returns an invalid descriptor and fills err.
UniqueFd Listen(const std::string &bindAddr, u16 port, u16 *boundPort, std::string *err);

// "addr:port" of the peer or the local side of a connected socket ("[addr]:port" for IPv6).
std::string PeerName(int fd);

// ---------------------------------------------------------------------------------------------
// Output

// printf to stdout as one line, flushed at once so that a reader of a pipe or file sees it.
void Out(const char *fmt, ...) DF_PRINTF_FMT(1, 2);
// The same to stderr.
void Err(const char *fmt, ...) DF_PRINTF_FMT(1, 2);

// Up to max bytes as lowercase hex, "..." appended when cut.
std::string HexPrefix(const u8 *data, size_t len, size_t max);

// ---------------------------------------------------------------------------------------------
// Parsing

// Decimal or 0x-hex, whole string, within [0, max].
bool ParseU64(std::string_view text, u64 max, u64 *out);
bool ParseU32(std::string_view text, u32 *out);
// Splits on blanks and tabs.
std::vector<std::string> SplitWords(std::string_view line);

// Collects complete lines from a stream of bytes. A line longer than the bound is cut at the
// bound and the rest of it dropped, so a writer without newlines cannot grow the buffer.
class LineReader {
public:
    static constexpr size_t kMaxLine = 4096;
    // Appends bytes; complete lines (without the newline, CR stripped) go to lines.
    void Feed(const char *data, size_t len, std::deque<std::string> *lines);
    // The unterminated rest at end of input, if any.
    bool TakeRest(std::string *line);

private:
    std::string partial_;
    bool dropping_ = false;
};

// ---------------------------------------------------------------------------------------------
// Outgoing bytes

// A FIFO of bytes to write with an upper bound; producers check Room() before queuing.
class SendQueue {
public:
    explicit SendQueue(size_t limit) : limit_(limit) {}
    size_t Size() const { return data_.size() - head_; }
    bool Empty() const { return Size() == 0; }
    size_t Room() const { return Size() >= limit_ ? 0 : limit_ - Size(); }
    void Push(const u8 *p, size_t n) { data_.insert(data_.end(), p, p + n); }
    void Push(const Bytes &b) { Push(b.data(), b.size()); }
    const u8 *Front() const { return data_.data() + head_; }
    void Consume(size_t n);
    void Clear()
    {
        data_.clear();
        head_ = 0;
    }

private:
    size_t limit_;
    Bytes data_;
    size_t head_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Arbitration data messages

// Largest total (header + TLV area) of a data message whose area the agent accepts.
inline constexpr u32 kDataMsgMaxTotal = ARB_DATA_HDR_LEN + ARB_DATA_MAX_LEN;
// Smallest area that can hold one item.
inline constexpr u32 kDataMsgMinTotal = ARB_DATA_HDR_LEN + ARB_TLV_HDR_LEN;
// An item type the agent does not know; it accepts such items up to its length limit.
inline constexpr u32 kFillerTlvType = 100;

struct DataMsgFields {
    u16 ver = 3;
    u16 cmdType = 0;
    u32 op = 1;
    u32 msgSn = 0;
    u32 result = 0;
};

// A message of about totalLen bytes (clamped to what the agent accepts) whose items fill its
// area exactly and each pass the agent's checks. op 2 carries no items and is always 24 bytes.
Bytes BuildValidDataMsg(const DataMsgFields &fields, u32 totalLen);
// A message that frames correctly (hdrLen 24, area within the limit, every byte present) but
// fails validation: its array-serial item is one byte short of the required length.
Bytes BuildInvalidDataMsg(const DataMsgFields &fields);

// The header at the front of data's len bytes; all zero when they do not hold one.
ArbDataMsgHdr LoadDataHdr(const u8 *data, size_t len);
ArbBridgeMsgHdr LoadBridgeHdr(const u8 *data, size_t len);
// "ver=.. cmdType=.. op=.. hdrLen=.. msgSn=.. result=.. dataLen=.."
std::string DescribeDataHdr(const ArbDataMsgHdr &hdr);

} // namespace sim
