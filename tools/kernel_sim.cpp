// arb_kernel_sim: stands in for the kernel's arbitration endpoint. It listens where the agent
// connects its bridge link, prints every bridge message the agent sends, answers node-id
// requests, and sends what its line commands ask for. Tests and demos drive it through stdin
// or a script file and wait for its output lines.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "sim_common.h"
#include "tool_args.h"

namespace {

using sim::Bytes;
using sim::Out;
using Clock = std::chrono::steady_clock;

// Default listening port; -p 0 lets the kernel choose one, and the chosen port is reported in the
// LISTENING line.
constexpr u16 kDefaultPort = 36060;
constexpr u32 kDefaultLocalNid = 0;
// Default bitmap for op 13 answers, with bits 0 and 1 set; --nodes-bmp or the nids command replace
// it.
constexpr u32 kDefaultNodesBmp = 0x3;
// The agent forwards quorum messages of at most a 64 KiB header plus a 1 KiB area; anything
// much larger is a framing fault, and reading it would only grow the buffer.
constexpr u32 kMaxRecvPayload = 1u << 20;
// Upper limit on bytes waiting in tx_; Queue refuses, and PumpSends pauses, when a whole message
// would not fit.
constexpr size_t kSendQueueLimit = 4u << 20;
// Limit on the payload bytes that raw actually sends, independent of the dataLen its header
// announces.
constexpr u32 kMaxRawBytes = 1u << 20;
// Run stops polling stdin once this many lines are queued, and resumes once RunCommands has taken
// the queue below the limit; a script may queue more.
constexpr size_t kMaxQueuedCommands = 1024;
// A larger script is refused as a whole rather than cut off.
constexpr size_t kMaxScriptBytes = 1u << 20;
// Ids of new links beyond this count are not recorded, although lastLinkId_ still follows every
// link-up.
constexpr size_t kMaxKnownLinks = 4096;
// Bytes requested per recv(); ReadBridge makes at most 16 such reads per wake-up.
constexpr size_t kReadChunk = 64 * 1024;
// Number of payload bytes shown as hex in each RECV line.
constexpr size_t kHexPrefixBytes = 48;
// Send jobs of up to 16 messages print one SENT line per message; larger jobs print only the final
// OK line.
constexpr u32 kPerMessageLineMax = 16;
// Used by the wait commands when SECONDS is missing, unparsable or above 3600.
constexpr int kDefaultWaitSeconds = 30;
constexpr u32 kEchoLinkId = 0x00EC00ECu;
// Opcodes 0..16 are counted separately; every larger code shares slot 17.
constexpr u32 kMaxOpCode = 16;

constexpr const char *kUsage =
    "usage: arb_kernel_sim [-p PORT] [-b ADDR] [-s SCRIPT] [--local-nid N] [--nodes-bmp N]\n"
    "                      [--nids-on-connect] [--stdin-eof-exit] [-h]\n"
    "  Listens for the agent's bridge link (default 127.0.0.1:36060; -p 0 picks a free port; the\n"
    "  port is printed as \"LISTENING PORT n\"), prints every message it receives, answers node-id requests\n"
    "  (op 12) with op 13 carrying --local-nid (default 0) and --nodes-bmp (default 0x3).\n"
    "  Commands, one per line on stdin or in SCRIPT (run first):\n"
    "    connect IP PORT [LOCALIP [LOCALPORT]]   op 5: open a quorum link\n"
    "    disconnect LINKID [empty | LOCALIP LOCALPORT REMOTEIP REMOTEPORT]   op 6\n"
    "    disconnect-all                          op 9\n"
    "    send LINKID SIZE [COUNT]                op 1 with valid data messages of ~SIZE bytes\n"
    "    raw OPCODE [DATALEN [MAGIC [SENDBYTES]]]  any header; SENDBYTES payload bytes follow\n"
    "    echo [LINKID]                           op 3 towards the agent, which returns it\n"
    "    nids [LOCALNID [NODESBMP]]              op 13 now (values become the new answers)\n"
    "    drop                                    close the bridge connection\n"
    "    quiet on|off                            on: quorum messages (op 2) are counted, not printed\n"
    "    counts                                  \"COUNTS op1=n ...\": messages received per opcode\n"
    "    status | help | quit\n"
    "    wait-bridge [SECONDS] | wait-recv OPCODE [SECONDS] | sleep MS\n"
    "    wait-count OPCODE N [SECONDS]           until N messages of OPCODE have come in all\n"
    "  LINKID may be \"last\": the id of the latest link-up (op 3) received.\n";

struct OpName {
    u32 code;
    const char *name;
};
// The array size of 14 must equal the number of rows listed.
constexpr std::array<OpName, 14> kOpNames = {{
    {ARB_OP_DATA_TO_QUORUM, "DATA_TO_QUORUM"},
    {ARB_OP_DATA_FROM_QUORUM, "DATA_FROM_QUORUM"},
    {ARB_OP_LINK_UP, "LINK_UP"},
    {ARB_OP_LINK_DOWN, "LINK_DOWN"},
    {ARB_OP_LINK_CONNECT, "LINK_CONNECT"},
    {ARB_OP_LINK_DISCONNECT, "LINK_DISCONNECT"},
    {ARB_OP_CERT_LOADED, "CERT_LOADED"},
    {ARB_OP_CERT_INVALID, "CERT_INVALID"},
    {ARB_OP_LINK_DISCONNECT_ALL, "LINK_DISCONNECT_ALL"},
    {ARB_OP_LINK_CONNECT_FAIL, "LINK_CONNECT_FAIL"},
    {ARB_OP_LINK_TLS_FAIL, "LINK_TLS_FAIL"},
    {ARB_OP_NIDS_REQUEST, "NIDS_REQUEST"},
    {ARB_OP_NIDS, "NIDS"},
    {ARB_OP_KNOWN_ERROR, "KNOWN_ERROR"},
}};

// Linear search; any code not in the table, such as one sent with raw, prints as UNKNOWN.
const char *OpNameOf(u32 code)
{
    for (const OpName &row : kOpNames) {
        if (row.code == code) {
            return row.name;
        }
    }
    return "UNKNOWN";
}

struct Options {
    std::string bind = "127.0.0.1";
    u16 port = kDefaultPort;
    std::string script;
    u32 localNid = kDefaultLocalNid;
    u32 nodesBmp = kDefaultNodesBmp;
    bool nidsOnConnect = false;
    bool stdinEofExit = false;
};

// Positions in kOptions that toolargs passes back; the two lists must stay in the same order.
enum KernelSimOption : size_t { kOptPort, kOptBind, kOptScript, kOptLocalNid, kOptNodesBmp, kOptNidsOnConnect,
                                 kOptStdinEofExit };
// Entries with 0 as their letter exist only in the long "--" form.
constexpr toolargs::Option kOptions[] = {
    {"port", 'p', true},         {"bind", 'b', true},           {"script", 's', true},
    {"local-nid", 0, true},      {"nodes-bmp", 0, true},        {"nids-on-connect", 0, false},
    {"stdin-eof-exit", 0, false},
};

// A port of 0 is accepted and means "let the kernel pick"; anything above 65535, or text that does
// not parse, makes the command line bad.
bool ApplyOption(size_t index, const char *value, Options *opt)
{
    u32 v = 0;
    switch (index) {
    case kOptPort:
        if (!sim::ParseU32(value, &v) || v > 65535) {
            return false;
        }
        opt->port = static_cast<u16>(v);
        return true;
    case kOptBind:
        opt->bind = value;
        return true;
    case kOptScript:
        opt->script = value;
        return true;
    case kOptLocalNid:
        return sim::ParseU32(value, &opt->localNid);
    case kOptNodesBmp:
        return sim::ParseU32(value, &opt->nodesBmp);
    case kOptNidsOnConnect:
        opt->nidsOnConnect = true;
        return true;
    case kOptStdinEofExit:
        opt->stdinEofExit = true;
        return true;
    default:
        return false;
    }
}

// Copies up to max bytes and stops at a NUL; spaces, control characters and bytes outside
// printable ASCII become '?', so each address prints as one word.
std::string Printable(const char *text, size_t max)
{
    std::string out;
    // The max bound keeps the loop inside the field even when it holds no NUL.
    for (size_t i = 0; i < max && text[i] != '\0'; ++i) {
        const char c = text[i];
        out.push_back(c > 0x20 && c < 0x7F ? c : '?');
    }
    return out;
}

std::string AddrText(const TcpLinkAddr &a)
{
    const std::string addr = Printable(a.addr, sizeof(a.addr));
    if (a.family == TCP_LINK_FAMILY_INET6) {
        return "[" + addr + "]:" + std::to_string(a.port);
    }
    return addr + ":" + std::to_string(a.port);
}

// family from the text; text that is neither kind is carried as IPv4 so that the agent's own
// address check can be exercised.
bool FillAddr(const std::string &ip, u16 port, TcpLinkAddr *a)
{
    // Room for a terminating NUL must remain, so text as long as the field is rejected.
    if (ip.size() >= sizeof(a->addr)) {
        return false;
    }
    in6_addr scratch{};
    a->family = inet_pton(AF_INET6, ip.c_str(), &scratch) == 1 ? TCP_LINK_FAMILY_INET6 : TCP_LINK_FAMILY_INET;
    // The whole field is zeroed first, so unused bytes are always zero, which the echo comparison
    // in HandleMessage depends on.
    std::memset(a->addr, 0, sizeof(a->addr));
    std::memcpy(a->addr, ip.data(), ip.size());
    a->port = port;
    return true;
}

// 0 is a valid result here; connect uses it as the default local port.
bool ParsePort(const std::string &text, u16 *port)
{
    u32 v = 0;
    if (!sim::ParseU32(text, &v) || v > 65535) {
        return false;
    }
    *port = static_cast<u16>(v);
    return true;
}

// Every field other than the opcode and magic starts at zero; callers fill in the rest.
ArbBridgeMsgHdr NewHdr(u32 opCode)
{
    ArbBridgeMsgHdr hdr{};
    hdr.opCode = opCode;
    hdr.magic = ARB_BRIDGE_MSG_MAGIC;
    return hdr;
}

// One poll loop serves the stop-signal descriptor, the listener, the single bridge connection and
// stdin. Between polls, queued command lines run until one sets a wait, which holds back the rest
// of the queue.
class KernelSim {
public:
    explicit KernelSim(const Options &opt) : opt_(opt), localNid_(opt.localNid), nodesBmp_(opt.nodesBmp) {}
    int Run();

private:
    // What the command queue is waiting for; None lets the next command run.
    enum class Wait { None, Bridge, Recv, Sleep, SendDone };
    // Blocked means the command set wait_; RunCommands ignores the returned value and checks wait_
    // itself.
    enum class Step { Done, Blocked };

    // A send command in progress: left counts down from count, and firstSn is kept for the range
    // printed when the job finishes.
    struct PendingSend {
        u32 linkId = 0;
        u32 size = 0;
        u32 left = 0;
        u32 count = 0;
        u32 firstSn = 0;
    };

    bool LoadScript();
    void AcceptAll();
    void AttachBridge(int fd);
    void CloseBridge(const char *reason);
    void ReadBridge();
    void WriteBridge();
    void HandleMessage(const ArbBridgeMsgHdr &hdr, const u8 *payload, u32 len);
    void ReadStdin();
    void RunCommands();
    Step Execute(const std::vector<std::string> &w);
    Step StartWait(Wait kind, int seconds, u32 op = 0);
    bool WaitSatisfied();
    void PumpSends();
    bool Queue(const ArbBridgeMsgHdr &hdr, const u8 *payload, u32 len);
    bool ResolveLink(const std::string &text, u32 *linkId);
    Step CmdConnect(const std::vector<std::string> &w);
    Step CmdDisconnect(const std::vector<std::string> &w);
    Step CmdSend(const std::vector<std::string> &w);
    Step CmdRaw(const std::vector<std::string> &w);
    Step CmdEcho(const std::vector<std::string> &w);
    Step CmdNids(const std::vector<std::string> &w);
    int PollTimeoutMs() const;

    Options opt_;
    u32 localNid_;
    u32 nodesBmp_;
    sim::UniqueFd listener_;
    sim::UniqueFd bridge_;
    // Becomes readable when a stop signal arrives; Run checks it before any other descriptor.
    sim::UniqueFd signals_;
    // Cleared after end of file or a read error; stdin is not polled after that.
    bool stdinOpen_ = true;
    // Holds a partial line between reads of stdin.
    sim::LineReader stdinLines_;
    // Script lines come first, then stdin lines in arrival order.
    std::deque<std::string> commands_;
    // Received bridge bytes that do not yet make up a complete message.
    Bytes rx_;
    sim::SendQueue tx_{kSendQueueLimit};
    std::optional<PendingSend> pending_;
    Wait wait_ = Wait::None;
    // The deadline of the current wait, or the end of a sleep.
    Clock::time_point waitUntil_{};
    u32 waitOp_ = 0;
    // Count of waitOp_ messages that must be exceeded before a Recv wait ends.
    u64 waitBase_ = 0;
    std::array<u64, kMaxOpCode + 2> recvCount_{}; // last slot: any code above kMaxOpCode
    // The next message sequence number; it starts at 1 and continues across send commands and
    // bridge reconnects.
    u32 msgSn_ = 1;
    std::optional<u32> lastLinkId_;
    // Addresses from the last link-up per id; disconnect LINKID copies them into its header.
    std::map<u32, TcpLinkInfo> links_;
    // Header of the echo still waiting for its return; cleared when the echo comes back or the
    // bridge closes.
    std::optional<ArbBridgeMsgHdr> echoSent_;
    bool quit_ = false;
    // Long runs relay far more quorum messages than anyone reads; "counts" still tells them.
    bool quietData_ = false;
};

int KernelSim::Run()
{
    // Without the stop-signal descriptor the simulator exits before it starts listening.
    signals_.Reset(sim::InstallStopSignals());
    if (!signals_.Valid()) {
        sim::Err("arb_kernel_sim: cannot take the stop signals: %s", std::strerror(errno));
        return sim::kExitRuntime;
    }
    std::string err;
    u16 bound = 0;
    // bound receives the port actually bound, which differs from opt_.port when that is 0.
    listener_ = sim::Listen(opt_.bind, opt_.port, &bound, &err);
    if (!listener_.Valid()) {
        sim::Err("arb_kernel_sim: %s", err.c_str());
        return sim::kExitRuntime;
    }
    // The script is only queued here; its commands start running in the first loop pass, after the
    // LISTENING and READY lines.
    if (!LoadScript()) {
        return sim::kExitRuntime;
    }
    // Tests read the port from this line, which matters when -p 0 was given.
    Out("LISTENING PORT %u", static_cast<unsigned>(bound));
    Out("READY %s:%u", opt_.bind.c_str(), static_cast<unsigned>(bound));

    while (!quit_) {
        // Commands run before each poll, so those that do not wait finish right away, and waits
        // are re-checked after every event.
        RunCommands();
        if (quit_) {
            break;
        }
        // With --stdin-eof-exit the simulator leaves only when stdin is closed, no commands are
        // queued and no wait is pending, so a final wait still completes.
        if (!stdinOpen_ && opt_.stdinEofExit && commands_.empty() && wait_ == Wait::None) {
            break;
        }
        // Fixed slots: an fd of -1 makes poll skip a slot while the indices used below stay the
        // same.
        pollfd fds[4] = {};
        fds[0] = {signals_.Get(), POLLIN, 0};
        fds[1] = {listener_.Get(), POLLIN, 0};
        fds[2] = {-1, 0, 0};
        fds[3] = {-1, 0, 0};
        if (bridge_.Valid()) {
            // POLLOUT is requested only while bytes are queued; otherwise poll would return at
            // once on every pass.
            fds[2] = {bridge_.Get(), static_cast<short>(POLLIN | (tx_.Empty() ? 0 : POLLOUT)), 0};
        }
        if (stdinOpen_ && commands_.size() < kMaxQueuedCommands) {
            fds[3] = {STDIN_FILENO, POLLIN, 0};
        }
        // The timeout comes from the current wait, so a deadline or the end of a sleep wakes the
        // loop even without I/O.
        const int n = poll(fds, 4, PollTimeoutMs());
        if (n < 0 && errno != EINTR) {
            sim::Err("arb_kernel_sim: poll() failed: %s", std::strerror(errno));
            return sim::kExitRuntime;
        }
        // A time-out or an EINTR goes back to RunCommands, where the expired wait is handled.
        if (n <= 0) {
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0 && sim::DrainStopSignals(signals_.Get())) {
            Out("SIGNAL stopping");
            break;
        }
        if (fds[2].fd >= 0 && fds[2].revents != 0) {
            // The bridge is checked again before reading, because WriteBridge closes it on a send
            // error.
            if ((fds[2].revents & POLLOUT) != 0) {
                WriteBridge();
            }
            if (bridge_.Valid() && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ReadBridge();
            }
        }
        // Accepting after the bridge events means a replacement connection cannot be mixed up with
        // fds[2], which still refers to the old descriptor.
        if ((fds[1].revents & POLLIN) != 0) {
            AcceptAll();
        }
        // stdin is read last; the lines it adds run at the top of the next pass.
        if (fds[3].fd >= 0 && fds[3].revents != 0) {
            ReadStdin();
        }
    }
    Out("BYE");
    return sim::kExitOk;
}

bool KernelSim::LoadScript()
{
    if (opt_.script.empty()) {
        return true;
    }
    std::ifstream in(opt_.script, std::ios::binary);
    if (!in) {
        sim::Err("arb_kernel_sim: cannot open script %s", opt_.script.c_str());
        return false;
    }
    // Up to one byte more than the limit is read, so a file that is too large shows a count above
    // the limit: a file of 1048577 bytes gives got = 1048577.
    std::string text(kMaxScriptBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got > kMaxScriptBytes) {
        sim::Err("arb_kernel_sim: script %s is larger than %zu bytes", opt_.script.c_str(), kMaxScriptBytes);
        return false;
    }
    sim::LineReader reader;
    reader.Feed(text.data(), got, &commands_);
    std::string rest;
    // A final line without a newline is still queued.
    if (reader.TakeRest(&rest)) {
        commands_.push_back(rest);
    }
    return true;
}

int KernelSim::PollTimeoutMs() const
{
    // -1 makes poll wait without a time limit: with no wait, or for SendDone, which only socket
    // writes can end.
    if (wait_ == Wait::None || wait_ == Wait::SendDone) {
        return -1;
    }
    // A past deadline gives 0, so poll returns at once; the value is capped at 60000 ms, and for
    // example 1500 ms left gives 1501.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil_ - Clock::now()).count();
    // One extra millisecond so that the deadline has passed when poll returns.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
}

void KernelSim::AcceptAll()
{
    // At most 16 connections per wake-up; each one replaces the previous bridge, so only the last
    // one stays attached.
    for (int i = 0; i < 16; ++i) {
        const int fd = accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        AttachBridge(fd);
    }
}

void KernelSim::AttachBridge(int fd)
{
    // A new connection always wins; the old one is closed along with everything belonging to it.
    if (bridge_.Valid()) {
        CloseBridge("replaced by a new connection");
    }
    const int one = 1;
    // Small messages go out without Nagle delay; a failure here is ignored.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    bridge_.Reset(fd);
    Out("BRIDGE UP peer=%s", sim::PeerName(fd).c_str());
    // --nids-on-connect sends op 13 with the current values without waiting for a request.
    if (opt_.nidsOnConnect) {
        std::vector<std::string> nids = {"nids"};
        (void)CmdNids(nids);
    }
}

// Clears all state tied to the connection: both buffers, the known links, a pending echo and an
// unfinished send. lastLinkId_, the counts and msgSn_ are kept.
void KernelSim::CloseBridge(const char *reason)
{
    bridge_.Reset();
    rx_.clear();
    tx_.Clear();
    links_.clear();
    echoSent_.reset();
    if (pending_) {
        // count - left is the number of messages already queued before the bridge went down.
        Out("ERR send aborted after %u of %u messages: bridge down", pending_->count - pending_->left,
            pending_->count);
        pending_.reset();
    }
    Out("BRIDGE DOWN reason=%s", reason);
}

void KernelSim::ReadBridge()
{
    // Bounded per wake-up so that stdin and the listener are served between large bursts.
    for (int round = 0; round < 16 && bridge_.Valid(); ++round) {
        // rx_ grows by one chunk, recv() writes into the tail, and rx_ is then cut back to the
        // bytes actually received.
        const size_t old = rx_.size();
        rx_.resize(old + kReadChunk);
        const ssize_t n = recv(bridge_.Get(), rx_.data() + old, kReadChunk, 0);
        rx_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
        // A return of 0 means the peer closed the connection in an orderly way.
        if (n == 0) {
            CloseBridge("closed by peer");
            return;
        }
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;
            }
            CloseBridge(std::strerror(errno));
            return;
        }
        size_t pos = 0;
        // Parses as many complete messages as the buffer holds, starting at pos; the magic and the
        // length limit are checked before waiting for any payload.
        while (bridge_.Valid() && rx_.size() - pos >= ARB_BRIDGE_HDR_LEN) {
            const ArbBridgeMsgHdr hdr = sim::LoadBridgeHdr(rx_.data() + pos, rx_.size() - pos);
            if (hdr.magic != ARB_BRIDGE_MSG_MAGIC) {
                // Printed before closing, so a test sees which header was refused.
                Out("BAD MAGIC magic=%u opCode=%u", hdr.magic, hdr.opCode);
                CloseBridge("bad magic");
                return;
            }
            if (hdr.dataLen > kMaxRecvPayload) {
                Out("BAD LENGTH opCode=%u dataLen=%u limit=%u", hdr.opCode, hdr.dataLen, kMaxRecvPayload);
                CloseBridge("oversized message");
                return;
            }
            // An incomplete payload stays in rx_; for example, a header announcing 200 bytes with
            // only 100 received waits for the next read.
            if (rx_.size() - pos - ARB_BRIDGE_HDR_LEN < hdr.dataLen) {
                break;
            }
            HandleMessage(hdr, rx_.data() + pos + ARB_BRIDGE_HDR_LEN, hdr.dataLen);
            pos += ARB_BRIDGE_HDR_LEN + hdr.dataLen;
        }
        // HandleMessage can close the bridge while answering, when the write fails, which empties
        // rx_; erasing pos bytes would then be out of range.
        if (!bridge_.Valid()) {
            return;
        }
        // Only the bytes of handled messages are removed; a partial message moves to the front of
        // rx_.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
}

void KernelSim::WriteBridge()
{
    // Sends until the queue is empty or the socket is full; a partial send consumes only the bytes
    // that went out.
    while (bridge_.Valid() && !tx_.Empty()) {
        // With MSG_NOSIGNAL a peer that has gone away yields EPIPE instead of SIGPIPE, so the
        // bridge closes with that reason.
        const ssize_t n = send(bridge_.Get(), tx_.Front(), tx_.Size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                return;
            }
            CloseBridge(std::strerror(errno));
            return;
        }
        tx_.Consume(static_cast<size_t>(n));
    }
    // The room just freed lets a pending send job queue more messages.
    PumpSends();
}

void KernelSim::HandleMessage(const ArbBridgeMsgHdr &hdr, const u8 *payload, u32 len)
{
    // Counted before quiet mode filters anything, so counts and waits see every message; codes
    // above 16 land in slot 17.
    ++recvCount_[std::min(hdr.opCode, kMaxOpCode + 1)];
    // Quiet mode suppresses only the RECV line of quorum data; counting and the handling below are
    // unaffected.
    if (quietData_ && hdr.opCode == ARB_OP_DATA_FROM_QUORUM) {
        return;
    }
    std::string line;
    char head[160];
    std::snprintf(head, sizeof(head), "RECV %s(%u) linkId=%u dataLen=%u role=%d ", OpNameOf(hdr.opCode), hdr.opCode,
                  hdr.linkId, hdr.dataLen, hdr.linkInfo.role);
    line = head;
    line += "local=" + AddrText(hdr.linkInfo.local) + " remote=" + AddrText(hdr.linkInfo.remote);
    std::snprintf(head, sizeof(head), " localNid=%u nodesBmp=0x%x", hdr.localNid, hdr.nodesBmp);
    line += head;
    // The data header is decoded only when the payload is long enough to hold one.
    if (hdr.opCode == ARB_OP_DATA_FROM_QUORUM && len >= ARB_DATA_HDR_LEN) {
        line += " data{" + sim::DescribeDataHdr(sim::LoadDataHdr(payload, len)) + "}";
    }
    if (len > 0) {
        line += " hex=" + sim::HexPrefix(payload, len, kHexPrefixBytes);
    }
    Out("%s", line.c_str());

    switch (hdr.opCode) {
    // Each request is answered with the current values, the same way the nids command without
    // arguments would answer.
    case ARB_OP_NIDS_REQUEST: {
        std::vector<std::string> nids = {"nids"};
        (void)CmdNids(nids);
        break;
    }
    case ARB_OP_LINK_UP:
        // The returned echo is recognised only when its header matches the sent header byte for
        // byte and it has no payload; anything else is handled as a real link-up.
        if (echoSent_ && std::memcmp(&*echoSent_, &hdr, sizeof(hdr)) == 0 && len == 0) {
            echoSent_.reset();
            Out("ECHO OK");
            break;
        }
        // The latest id is remembered even when the table is full and the link is not recorded.
        lastLinkId_ = hdr.linkId;
        // A link that is already known still gets its addresses updated when the table is full.
        if (links_.size() < kMaxKnownLinks || links_.count(hdr.linkId) != 0) {
            links_[hdr.linkId] = hdr.linkInfo;
        }
        break;
    case ARB_OP_LINK_DOWN:
        links_.erase(hdr.linkId);
        break;
    default:
        break;
    }
}

void KernelSim::ReadStdin()
{
    // stdin stays blocking (its mode is shared with whoever started us); poll reported it
    // readable, so one read returns at once.
    char buf[4096];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof(buf));
    if (n > 0) {
        stdinLines_.Feed(buf, static_cast<size_t>(n), &commands_);
        return;
    }
    // A transient error leaves stdin open; the next poll tries again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    // End of file or any other error: a final partial line is still queued, and stdin is not
    // polled again.
    std::string rest;
    if (stdinLines_.TakeRest(&rest)) {
        commands_.push_back(rest);
    }
    stdinOpen_ = false;
    Out("STDIN EOF%s", opt_.stdinEofExit ? " exiting after queued commands" : "");
}

void KernelSim::RunCommands()
{
    while (!quit_) {
        // A wait that is still open stops the queue here; once it is met or has timed out it is
        // cleared, and the next command runs in the same pass.
        if (wait_ != Wait::None) {
            if (!WaitSatisfied()) {
                return;
            }
            wait_ = Wait::None;
        }
        if (commands_.empty()) {
            return;
        }
        // The line is taken off the queue before it runs, so a blocking command is not run a
        // second time.
        const std::string line = std::move(commands_.front());
        commands_.pop_front();
        const std::vector<std::string> words = sim::SplitWords(line);
        // Lines with no words, and comment lines that start with '#', are skipped.
        if (words.empty() || words[0][0] == '#') {
            continue;
        }
        (void)Execute(words);
    }
}

// Returns true when the wait is over, whether met or timed out. Bridge and message waits print OK
// or ERR; a sleep or a send-done ends without a line.
bool KernelSim::WaitSatisfied()
{
    bool met = false;
    const char *what = "";
    switch (wait_) {
    case Wait::None:
        return true;
    case Wait::Bridge:
        met = bridge_.Valid();
        what = "bridge";
        break;
    case Wait::Recv:
        // Met when the count has grown past the base taken at StartWait, or past N-1 for
        // wait-count.
        met = recvCount_[std::min(waitOp_, kMaxOpCode + 1)] > waitBase_;
        what = "message";
        break;
    case Wait::Sleep:
        return Clock::now() >= waitUntil_;
    case Wait::SendDone:
        // No deadline applies: the wait ends when the job finishes or CloseBridge drops it.
        return !pending_.has_value();
    }
    if (met) {
        Out("OK wait %s", what);
        return true;
    }
    // A time-out still releases the queue, so the commands after it run following the ERR line.
    if (Clock::now() >= waitUntil_) {
        Out("ERR timeout waiting for %s", what);
        return true;
    }
    return false;
}

KernelSim::Step KernelSim::StartWait(Wait kind, int seconds, u32 op)
{
    wait_ = kind;
    waitUntil_ = Clock::now() + std::chrono::seconds(seconds);
    waitOp_ = op;
    // For example, with 3 op-2 messages counted before "wait-recv 2", the base is 3 and a fourth
    // message ends the wait.
    waitBase_ = recvCount_[std::min(op, kMaxOpCode + 1)];
    return Step::Blocked;
}

bool KernelSim::Queue(const ArbBridgeMsgHdr &hdr, const u8 *payload, u32 len)
{
    if (!bridge_.Valid()) {
        Out("ERR no bridge link");
        return false;
    }
    // Either the whole message fits or nothing is queued, so the stream never carries half a
    // message from here.
    if (tx_.Room() < ARB_BRIDGE_HDR_LEN + static_cast<size_t>(len)) {
        Out("ERR send queue full");
        return false;
    }
    // The header goes out as the struct's bytes in host layout.
    tx_.Push(reinterpret_cast<const u8 *>(&hdr), sizeof(hdr));
    if (len > 0) {
        tx_.Push(payload, len);
    }
    // Writes right away; whatever the socket cannot take yet goes out when POLLOUT is reported.
    WriteBridge();
    return true;
}

bool KernelSim::ResolveLink(const std::string &text, u32 *linkId)
{
    if (text == "last") {
        if (!lastLinkId_) {
            Out("ERR no link-up received yet");
            return false;
        }
        *linkId = *lastLinkId_;
        return true;
    }
    if (!sim::ParseU32(text, linkId)) {
        Out("ERR bad link id: %s", text.c_str());
        return false;
    }
    return true;
}

KernelSim::Step KernelSim::Execute(const std::vector<std::string> &w)
{
    const std::string &cmd = w[0];
    u32 v = 0;
    // Returns argument idx as seconds, or 30 when it is missing, does not parse, or exceeds 3600.
    auto seconds = [&](size_t idx) {
        u32 s = kDefaultWaitSeconds;
        if (w.size() > idx && (!sim::ParseU32(w[idx], &s) || s > 3600)) {
            s = kDefaultWaitSeconds;
        }
        return static_cast<int>(s);
    };
    if (cmd == "connect") {
        return CmdConnect(w);
    }
    if (cmd == "disconnect") {
        return CmdDisconnect(w);
    }
    if (cmd == "disconnect-all") {
        ArbBridgeMsgHdr hdr = NewHdr(ARB_OP_LINK_DISCONNECT_ALL);
        if (Queue(hdr, nullptr, 0)) {
            Out("SENT LINK_DISCONNECT_ALL(9)");
        }
        return Step::Done;
    }
    if (cmd == "send") {
        return CmdSend(w);
    }
    if (cmd == "raw") {
        return CmdRaw(w);
    }
    if (cmd == "echo") {
        return CmdEcho(w);
    }
    if (cmd == "nids") {
        return CmdNids(w);
    }
    if (cmd == "drop") {
        if (bridge_.Valid()) {
            CloseBridge("dropped by command");
        } else {
            Out("ERR no bridge link");
        }
        return Step::Done;
    }
    if (cmd == "status") {
        Out("STATUS bridge=%s links=%zu queued=%zu localNid=%u nodesBmp=0x%x", bridge_.Valid() ? "up" : "down",
            links_.size(), tx_.Size(), localNid_, nodesBmp_);
        return Step::Done;
    }
    if (cmd == "quiet") {
        if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) {
            Out("ERR usage: quiet on|off");
            return Step::Done;
        }
        quietData_ = w[1] == "on";
        Out("OK quiet %s", w[1].c_str());
        return Step::Done;
    }
    if (cmd == "counts") {
        std::string line = "COUNTS";
        // Starts at opcode 1, so slot 0 is never printed; the last slot prints as "other".
        for (size_t op = 1; op < recvCount_.size(); ++op) {
            line += (op <= kMaxOpCode ? " op" + std::to_string(op) : std::string(" other")) + "=" +
                    std::to_string(recvCount_[op]);
        }
        Out("%s", line.c_str());
        return Step::Done;
    }
    if (cmd == "wait-bridge") {
        return StartWait(Wait::Bridge, seconds(1));
    }
    if (cmd == "wait-recv") {
        if (w.size() < 2 || !sim::ParseU32(w[1], &v)) {
            Out("ERR usage: wait-recv OPCODE [SECONDS]");
            return Step::Done;
        }
        return StartWait(Wait::Recv, seconds(2), v);
    }
    if (cmd == "wait-count") {
        // An absolute count cannot miss a message that arrived before the wait began.
        u32 n = 0;
        // With n-1 as the base, the wait ends once the total reaches n. For example, "wait-count 2
        // 5" ends at the fifth op-2 message even if all five arrived earlier.
        if (w.size() < 3 || !sim::ParseU32(w[1], &v) || !sim::ParseU32(w[2], &n) || n == 0) {
            Out("ERR usage: wait-count OPCODE N [SECONDS]");
            return Step::Done;
        }
        const Step step = StartWait(Wait::Recv, seconds(3), v);
        waitBase_ = n - 1;
        return step;
    }
    if (cmd == "sleep") {
        // At most one hour, given in milliseconds.
        if (w.size() < 2 || !sim::ParseU32(w[1], &v) || v > 3600000) {
            Out("ERR usage: sleep MS");
            return Step::Done;
        }
        // A sleep sets its wait directly and prints nothing when it ends.
        wait_ = Wait::Sleep;
        waitUntil_ = Clock::now() + std::chrono::milliseconds(v);
        return Step::Blocked;
    }
    if (cmd == "help") {
        std::fputs(kUsage, stdout);
        std::fflush(stdout);
        return Step::Done;
    }
    if (cmd == "quit" || cmd == "exit") {
        // Ends RunCommands at once and makes Run leave its loop before the next poll.
        quit_ = true;
        return Step::Done;
    }
    Out("ERR unknown command: %s", cmd.c_str());
    return Step::Done;
}

KernelSim::Step KernelSim::CmdConnect(const std::vector<std::string> &w)
{
    u16 port = 0;
    u16 localPort = 0;
    // Three to five words; a local port can be given only together with LOCALIP, and otherwise it
    // stays 0.
    if (w.size() < 3 || w.size() > 5 || !ParsePort(w[2], &port) || (w.size() == 5 && !ParsePort(w[4], &localPort))) {
        Out("ERR usage: connect IP PORT [LOCALIP [LOCALPORT]]");
        return Step::Done;
    }
    ArbBridgeMsgHdr hdr = NewHdr(ARB_OP_LINK_CONNECT);
    hdr.linkInfo.role = TCP_LINK_ROLE_CLIENT;
    if (!FillAddr(w[1], port, &hdr.linkInfo.remote)) {
        Out("ERR address too long");
        return Step::Done;
    }
    // The link leaves from the loopback of the remote's family unless told otherwise.
    std::string local = hdr.linkInfo.remote.family == TCP_LINK_FAMILY_INET6 ? "::1" : "127.0.0.1";
    if (w.size() >= 4) {
        local = w[3];
    }
    if (!FillAddr(local, localPort, &hdr.linkInfo.local)) {
        Out("ERR address too long");
        return Step::Done;
    }
    if (Queue(hdr, nullptr, 0)) {
        Out("SENT LINK_CONNECT(5) local=%s remote=%s", AddrText(hdr.linkInfo.local).c_str(),
            AddrText(hdr.linkInfo.remote).c_str());
    }
    return Step::Done;
}

KernelSim::Step KernelSim::CmdDisconnect(const std::vector<std::string> &w)
{
    u32 linkId = 0;
    // Two words use the known addresses, three require "empty", and six give explicit addresses.
    if (w.size() != 2 && w.size() != 3 && w.size() != 6) {
        Out("ERR usage: disconnect LINKID [empty | LOCALIP LOCALPORT REMOTEIP REMOTEPORT]");
        return Step::Done;
    }
    if (!ResolveLink(w[1], &linkId)) {
        return Step::Done;
    }
    ArbBridgeMsgHdr hdr = NewHdr(ARB_OP_LINK_DISCONNECT);
    hdr.linkId = linkId;
    if (w.size() == 6) {
        u16 localPort = 0;
        u16 remotePort = 0;
        if (!ParsePort(w[3], &localPort) || !ParsePort(w[5], &remotePort) ||
            !FillAddr(w[2], localPort, &hdr.linkInfo.local) || !FillAddr(w[4], remotePort, &hdr.linkInfo.remote)) {
            Out("ERR bad address or port");
            return Step::Done;
        }
    } else if (w.size() == 3) {
        // With "empty" the address fields stay zero.
        if (w[2] != "empty") {
            Out("ERR usage: disconnect LINKID [empty | LOCALIP LOCALPORT REMOTEIP REMOTEPORT]");
            return Step::Done;
        }
    } else if (auto it = links_.find(linkId); it != links_.end()) {
        // As a real kernel would: the addresses the link-up report gave for this id.
        hdr.linkInfo = it->second;
    }
    if (Queue(hdr, nullptr, 0)) {
        Out("SENT LINK_DISCONNECT(6) linkId=%u local=%s remote=%s", linkId, AddrText(hdr.linkInfo.local).c_str(),
            AddrText(hdr.linkInfo.remote).c_str());
    }
    return Step::Done;
}

KernelSim::Step KernelSim::CmdSend(const std::vector<std::string> &w)
{
    // COUNT defaults to 1 and may not be 0.
    PendingSend job;
    job.count = 1;
    if (w.size() < 3 || w.size() > 4 || !sim::ParseU32(w[2], &job.size) ||
        (w.size() == 4 && (!sim::ParseU32(w[3], &job.count) || job.count == 0))) {
        Out("ERR usage: send LINKID SIZE [COUNT]");
        return Step::Done;
    }
    if (!ResolveLink(w[1], &job.linkId)) {
        return Step::Done;
    }
    // Checked here because PumpSends would otherwise leave the job waiting silently without a
    // bridge.
    if (!bridge_.Valid()) {
        Out("ERR no bridge link");
        return Step::Done;
    }
    job.left = job.count;
    job.firstSn = msgSn_;
    pending_ = job;
    // As many messages as fit are queued at once; if all of them fit, the command finishes without
    // blocking.
    PumpSends();
    if (!pending_) {
        return Step::Done;
    }
    // Later commands wait until every message of this one is queued, so they keep their order.
    wait_ = Wait::SendDone;
    return Step::Blocked;
}

// Queues as many of the pending messages as the send queue has room for.
void KernelSim::PumpSends()
{
    while (pending_ && bridge_.Valid()) {
        PendingSend &job = *pending_;
        sim::DataMsgFields fields;
        fields.op = ARB_OP_DATA_TO_QUORUM;
        fields.msgSn = msgSn_;
        // The message is built before the room check; when it does not fit, the same msgSn_ is
        // used again on the next try, because msgSn_ advances only after a push.
        const Bytes msg = sim::BuildValidDataMsg(fields, job.size);
        if (tx_.Room() < ARB_BRIDGE_HDR_LEN + msg.size()) {
            return; // resumed from WriteBridge once the socket drains
        }
        ArbBridgeMsgHdr hdr = NewHdr(ARB_OP_DATA_TO_QUORUM);
        hdr.linkId = job.linkId;
        hdr.dataLen = static_cast<u32>(msg.size());
        tx_.Push(reinterpret_cast<const u8 *>(&hdr), sizeof(hdr));
        tx_.Push(msg);
        ++msgSn_;
        --job.left;
        if (job.count <= kPerMessageLineMax) {
            Out("SENT DATA_TO_QUORUM(1) linkId=%u dataLen=%u msgSn=%u", job.linkId, hdr.dataLen, fields.msgSn);
        }
        if (job.left == 0) {
            // For example, "send last 100 5" starting at msgSn_ 1 reports msgSn=1..5.
            Out("OK send linkId=%u count=%u msgSn=%u..%u", job.linkId, job.count, job.firstSn, msgSn_ - 1);
            pending_.reset();
        }
    }
}

KernelSim::Step KernelSim::CmdRaw(const std::vector<std::string> &w)
{
    u32 opCode = 0;
    u32 dataLen = 0;
    u32 magic = ARB_BRIDGE_MSG_MAGIC;
    if (w.size() < 2 || w.size() > 5 || !sim::ParseU32(w[1], &opCode) ||
        (w.size() >= 3 && !sim::ParseU32(w[2], &dataLen)) || (w.size() >= 4 && !sim::ParseU32(w[3], &magic))) {
        Out("ERR usage: raw OPCODE [DATALEN [MAGIC [SENDBYTES]]]");
        return Step::Done;
    }
    // A header may announce more than is sent (a huge dataLen the agent must refuse), so the
    // bytes that follow are bounded on their own.
    u32 sendBytes = std::min(dataLen, kMaxRawBytes);
    if (w.size() == 5 && (!sim::ParseU32(w[4], &sendBytes) || sendBytes > kMaxRawBytes)) {
        Out("ERR SENDBYTES must be at most %u", kMaxRawBytes);
        return Step::Done;
    }
    ArbBridgeMsgHdr hdr = NewHdr(opCode);
    // The magic can be overridden, so the agent's handling of a wrong magic can be tested.
    hdr.magic = magic;
    hdr.dataLen = dataLen;
    // The payload is filled with one constant byte value.
    const Bytes payload(sendBytes, 0x5A);
    if (Queue(hdr, payload.data(), sendBytes)) {
        Out("SENT %s(%u) magic=%u dataLen=%u bytes=%u", OpNameOf(opCode), opCode, magic, dataLen, sendBytes);
    }
    return Step::Done;
}

KernelSim::Step KernelSim::CmdEcho(const std::vector<std::string> &w)
{
    // This id is used when no LINKID is given.
    u32 linkId = kEchoLinkId;
    if (w.size() > 2 || (w.size() == 2 && !sim::ParseU32(w[1], &linkId))) {
        Out("ERR usage: echo [LINKID]");
        return Step::Done;
    }
    // Every field set, so that a field the agent changed on the way back shows in the comparison.
    ArbBridgeMsgHdr hdr = NewHdr(ARB_OP_LINK_UP);
    hdr.linkId = linkId;
    hdr.linkInfo.role = TCP_LINK_ROLE_SERVER;
    (void)FillAddr("127.0.0.1", 1111, &hdr.linkInfo.local);
    (void)FillAddr("::1", 2222, &hdr.linkInfo.remote);
    hdr.localNid = 7;
    hdr.nodesBmp = 0xA5;
    if (Queue(hdr, nullptr, 0)) {
        // The echo is remembered only when the header was actually queued.
        echoSent_ = hdr;
        Out("SENT LINK_UP(3) echo linkId=%u", linkId);
    }
    return Step::Done;
}

KernelSim::Step KernelSim::CmdNids(const std::vector<std::string> &w)
{
    u32 nid = localNid_;
    u32 bmp = nodesBmp_;
    if (w.size() > 3 || (w.size() >= 2 && !sim::ParseU32(w[1], &nid)) ||
        (w.size() == 3 && !sim::ParseU32(w[2], &bmp))) {
        Out("ERR usage: nids [LOCALNID [NODESBMP]]");
        return Step::Done;
    }
    // The new values are kept for later requests and reconnects, even if queueing below fails.
    localNid_ = nid;
    nodesBmp_ = bmp;
    ArbBridgeMsgHdr hdr = NewHdr(ARB_OP_NIDS);
    hdr.localNid = nid;
    hdr.nodesBmp = bmp;
    if (Queue(hdr, nullptr, 0)) {
        Out("SENT NIDS(13) localNid=%u nodesBmp=0x%x", nid, bmp);
    }
    return Step::Done;
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    const toolargs::Result parsed = toolargs::Parse(
        argc, argv, kOptions, [&opt](size_t index, const char *value) { return ApplyOption(index, value, &opt); });
    // Help goes to stdout with exit status 0; a bad command line puts the usage text on stderr.
    if (parsed != toolargs::Result::kOk) {
        const bool help = parsed == toolargs::Result::kHelp;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? sim::kExitOk : sim::kExitUsage;
    }
    KernelSim simulator(opt);
    return simulator.Run();
}
