// Round trips of arbitration messages through the agent, against stunnel and against no relay at
// all, in one run on loopback:
//
//   agent    the bench is the kernel endpoint: it listens on 127.0.0.1:36060, takes the agent's
//            bridge link, tells it the node ids (op 13), waits for the certificate report (op 7),
//            has it open TLS quorum links to the echo server (op 5, answered by op 3) and sends
//            arbitration messages on them (op 1); each comes back as op 2 once echoed.
//   stunnel  Debian's stunnel in client mode carries the same messages, without a bridge header,
//            from plain TCP connections over mutual TLS to the same echo server.
//   floor    the bench itself talks mutual TLS to the echo server: what any relay adds to.
//
// Round trips run as closed loops, one message in flight per link, over 1, 16 and 64 links at
// once (64 quorum links and the bridge fill the agent's pool), with 64-byte and 1 KiB messages. In every round the paths take turns (agent, stunnel,
// floor) on each case, so a change of load on the machine hits all of them alike. A relay's
// processor time per message is its utime + stime from /proc over its own runs, divided by the
// messages those runs carried.
//
// Also measured: full TLS handshakes per second through either relay (the echo server keeps
// neither a session cache nor tickets, so nothing resumes), the resident memory of both relays
// with 64 links up, and, with 16 links up and no traffic, their processor time and memory. The
// handshakes need free slots in the agent's pool, so they run after the round trips, once the
// links beyond the first 16 are closed.
//
// The figures end with PASS/MISS lines against the agent's goals. The exit status is 0 whenever
// the figures could be taken, goals met or not.
//
// The bridge port is fixed, so scripts/bench-relay runs this in a network namespace of its own.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arb_agent_wire.h"
#include "bench_proc.h"
#include "bench_tls.h"

namespace {

using benchtls::EchoServer;
using benchtls::ListenLoopback;
using benchtls::Pki;
using benchtls::SslReadExact;
using benchtls::SslWriteAll;
// Child processes and what /proc says about them.
using benchproc::ChildProcess;
using benchproc::g_stop;
using benchproc::ProcessCpuSeconds;
using benchproc::SliceUntil;
using benchproc::StatusKiB;
using benchproc::ThreadSample;
using benchproc::ThreadsOf;
using benchproc::WaitForText;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr u16 kBridgePort = 36060;
constexpr u32 kLocalNid = 0;
constexpr u32 kNodesBmp = 0x1;
constexpr u32 kMaxLinks = 64;
// Links held while idle and while handshakes run.
constexpr u32 kIdleLinks = 16;
constexpr std::array<u32, 2> kSizes = {64, 1024};
constexpr std::array<u32, 3> kLinkCounts = {1, kIdleLinks, kMaxLinks};
// Handshakes under way at once through either relay: enough to keep both cores busy, far below
// the agent's pool of links and its table of handshake timers.
constexpr u32 kHandshakesAtOnce = 4;
// Beyond anything either side frames; a larger length is a broken peer.
constexpr u32 kMaxFrame = 128 * 1024;
// No blocking socket call of the bench waits longer than this.
constexpr auto kIoTimeout = 5s;
// How long replies still in flight when a run's time is up may take to come back.
constexpr auto kDrain = 2s;
constexpr double kIdleCpuGoalPercent = 0.2;
constexpr u64 kRssGoalKiB = 16 * 1024;

void OnSignal(int)
{
    g_stop.store(true);
}

Clock::time_point After(double seconds)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

u32 NsSince(Clock::time_point t0)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return static_cast<u32>(std::min<long long>(ns, 0xFFFFFFFFLL));
}

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
    bool quick = false;
    u32 rounds = 5;
    u32 messages = 3000;
    u32 idleSeconds = 60;
    // A run ends after its messages or after this long, whichever comes first, so that a slow
    // path cannot stretch the whole bench.
    double runCapSeconds = 4.0;
    double handshakeSeconds = 1.5;
    std::string agent = ARB_AGENT_BIN;
    std::string tools = ARB_TOOLS_DIR;
    bool keep = false;
    std::string smaps; // where to copy the agent's memory map with 64 links up; empty: nowhere
};

constexpr const char *kUsage =
    "usage: arb_relay_bench [--quick] [--rounds N] [--messages N] [--idle-seconds N]\n"
    "                       [--agent PATH] [--tools DIR] [--keep] [--smaps FILE]\n"
    "  --quick           2 short rounds and 5 idle seconds (about a minute in all)\n"
    "  --rounds N        rounds of every case and path (default 5)\n"
    "  --messages N      round trips per path, case and round, at most (default 3000)\n"
    "  --idle-seconds N  length of the idle measurement (default 60)\n"
    "  --agent PATH      the agent binary; --tools DIR the folder of arb_mgmt_sim\n"
    "  --keep            keep the temporary folder (certificates, configuration, records)\n"
    "  --smaps FILE      copy the agent's /proc/PID/smaps, taken with 64 links up, to FILE\n"
    "Port 127.0.0.1:36060 must be free: scripts/bench-relay runs this in a network namespace.\n";

bool ParseCount(const char *text, u32 min, u32 *out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > 1000000) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

// 0 parsed, 1 help shown, -1 bad arguments.
int ParseOptions(int argc, char **argv, Options *opt)
{
    // --quick sets defaults that the other options override, wherever they stand.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opt->quick = true;
            opt->rounds = 2;
            opt->messages = 300;
            opt->idleSeconds = 5;
            opt->runCapSeconds = 1.0;
            opt->handshakeSeconds = 0.5;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--quick") {
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            return 1;
        }
        if (arg == "--keep") {
            opt->keep = true;
        } else if (arg == "--rounds" && hasValue) {
            if (!ParseCount(argv[++i], 1, &opt->rounds)) {
                return -1;
            }
        } else if (arg == "--messages" && hasValue) {
            if (!ParseCount(argv[++i], 1, &opt->messages)) {
                return -1;
            }
        } else if (arg == "--idle-seconds" && hasValue) {
            if (!ParseCount(argv[++i], 1, &opt->idleSeconds)) {
                return -1;
            }
        } else if (arg == "--agent" && hasValue) {
            opt->agent = argv[++i];
        } else if (arg == "--tools" && hasValue) {
            opt->tools = argv[++i];
        } else if (arg == "--smaps" && hasValue) {
            opt->smaps = argv[++i];
        } else {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Arbitration data messages

void PutU32(std::vector<u8> &out, u32 v)
{
    const auto *p = reinterpret_cast<const u8 *>(&v);
    out.insert(out.end(), p, p + sizeof(v));
}

void PutItem(std::vector<u8> &out, u32 type, u32 len, u8 fill)
{
    PutU32(out, type);
    PutU32(out, len);
    out.insert(out.end(), len, fill);
}

// A message of total bytes (header included) that the agent accepts when a quorum server echoes
// it: ver 3, op 1, and items that fill the area exactly, built as the kernel simulator builds
// them (array ESN, CPS serial number, a version list, and an item of an unknown type for the rest).
std::vector<u8> DataMessage(u32 total)
{
    total = std::clamp(total, ARB_DATA_HDR_LEN + ARB_TLV_HDR_LEN, ARB_DATA_HDR_LEN + ARB_DATA_MAX_LEN);
    ArbDataMsgHdr hdr{};
    hdr.ver = 3;
    hdr.op = 1;
    hdr.hdrLen = ARB_DATA_HDR_LEN;
    hdr.dataLen = total - ARB_DATA_HDR_LEN;
    std::vector<u8> out(sizeof(hdr));
    std::memcpy(out.data(), &hdr, sizeof(hdr));
    u32 left = hdr.dataLen;
    // An item goes in only when what stays after it is empty or can hold the last item.
    const auto fits = [&left](u32 size) { return size <= left && (left == size || left - size >= ARB_TLV_HDR_LEN); };
    constexpr u32 kEsnItem = ARB_TLV_HDR_LEN + ARB_TLV_ARRAY_ESN_LEN;
    constexpr u32 kCpsSnItem = ARB_TLV_HDR_LEN + ARB_TLV_CPS_SN_LEN;
    constexpr u32 kVersions = 2;
    constexpr u32 kVerListItem = ARB_TLV_HDR_LEN + 4 + kVersions * ARB_TLV_VER_LIST_ENTRY_LEN;
    constexpr u32 kUnknownType = 100;
    if (fits(kEsnItem)) {
        PutItem(out, ARB_TLV_ARRAY_ESN, ARB_TLV_ARRAY_ESN_LEN, 0xE5);
        left -= kEsnItem;
    }
    if (fits(kCpsSnItem)) {
        PutItem(out, ARB_TLV_CPS_SN, ARB_TLV_CPS_SN_LEN, 0x5C);
        left -= kCpsSnItem;
    }
    if (fits(kVerListItem)) {
        PutU32(out, ARB_TLV_VER_LIST);
        PutU32(out, 4 + kVersions * ARB_TLV_VER_LIST_ENTRY_LEN);
        PutU32(out, kVersions);
        PutU32(out, 1);
        PutU32(out, 3);
        left -= kVerListItem;
    }
    if (left > 0) {
        PutItem(out, kUnknownType, left - ARB_TLV_HDR_LEN, 0xA5);
    }
    return out;
}

// Every message sent carries its own serial number, so that a reply to an earlier one cannot pass.
void SetMsgSn(u8 *message, u32 msgSn)
{
    std::memcpy(message + offsetof(ArbDataMsgHdr, msgSn), &msgSn, sizeof(msgSn));
}

// The length of the message whose header starts at hdr: hdrLen + dataLen.
u64 FrameLen(const u8 *hdr)
{
    ArbDataMsgHdr h{};
    std::memcpy(&h, hdr, sizeof(h));
    return u64{h.hdrLen} + h.dataLen;
}

// ---------------------------------------------------------------------------------------------
// Sockets

bool SetIoTimeouts(int fd)
{
    const timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count(), 0};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) == 0;
}

sockaddr_in Loopback(u16 port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

// A blocking TCP connection to 127.0.0.1:port without Nagle's delay; -1 on failure.
int ConnectLoopback(u16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = Loopback(port);
    const int on = 1;
    if (fd < 0 || !SetIoTimeouts(fd) || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const u8 *buf, size_t len)
{
    while (len > 0) {
        const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Figures

// What one run saw.
struct RunResult {
    u64 messages = 0;
    u64 errors = 0;
    bool capped = false;
    double seconds = 0;
    std::vector<u32> latNs;
};

// The merged runs of one path and case, with the relay's processor time over them.
class Stats {
public:
    void Add(RunResult &&run, double relayCpuSeconds)
    {
        messages_ += run.messages;
        errors_ += run.errors;
        capped_ += run.capped ? 1 : 0;
        seconds_ += run.seconds;
        relayCpu_ += relayCpuSeconds;
        latNs_.insert(latNs_.end(), run.latNs.begin(), run.latNs.end());
        sorted_ = false;
    }

    u64 Count() const { return messages_; }
    u64 Errors() const { return errors_; }
    u32 CappedRuns() const { return capped_; }
    double Rate() const { return seconds_ > 0 ? static_cast<double>(messages_) / seconds_ : 0; }
    // Microseconds of the relay's processor time per message.
    double CpuPerOpUs() const { return messages_ > 0 ? relayCpu_ * 1e6 / static_cast<double>(messages_) : 0; }

    // Nearest rank, in microseconds.
    double PercentileUs(double q) const
    {
        if (latNs_.empty()) {
            return 0;
        }
        if (!sorted_) {
            std::sort(latNs_.begin(), latNs_.end());
            sorted_ = true;
        }
        const auto rank = static_cast<size_t>(std::ceil(q * static_cast<double>(latNs_.size())));
        return latNs_[std::clamp<size_t>(rank, 1, latNs_.size()) - 1] / 1000.0;
    }

private:
    u64 messages_ = 0;
    u64 errors_ = 0;
    u32 capped_ = 0;
    double seconds_ = 0;
    double relayCpu_ = 0;
    // Sorted on the first look at a percentile.
    mutable std::vector<u32> latNs_;
    mutable bool sorted_ = true;
};

// The bookkeeping of one closed-loop run: which link waits since when, how many messages may
// still go out, and until when. The last replies of a run come back while the bench sends
// nothing more, as they do to a kernel that has said what it had to say: a relay that holds a
// small write back until the previous one is acknowledged shows it there.
class ClosedLoop {
public:
    ClosedLoop(u32 links, u32 messages, double capSeconds, u32 firstSn)
        : budget_(messages), sn_(firstSn), sentAt_(links), waiting_(links, false), start_(Clock::now()),
          end_(After(capSeconds))
    {
    }

    bool MaySend() const { return issued_ < budget_ && Clock::now() < end_ && !g_stop.load(); }
    bool Waiting() const { return inFlight_ > 0; }
    bool Expects(u32 link) const { return waiting_[link]; }
    Clock::time_point DrainDeadline() const { return end_ + kDrain; }

    // The serial number of the message that goes out on link now.
    u32 Issue(u32 link)
    {
        sentAt_[link] = Clock::now();
        waiting_[link] = true;
        ++issued_;
        ++inFlight_;
        return ++sn_;
    }

    void Answered(u32 link, bool intact)
    {
        if (intact) {
            result_.latNs.push_back(NsSince(sentAt_[link]));
            ++result_.messages;
        } else {
            ++result_.errors;
        }
        waiting_[link] = false;
        --inFlight_;
    }

    void Fail() { ++result_.errors; }
    u32 LastSn() const { return sn_; }

    RunResult Finish()
    {
        result_.seconds = SecondsSince(start_);
        // Replies that never came are failures; a run that ran out of time is only noted.
        result_.errors += inFlight_;
        result_.capped = issued_ < budget_;
        return std::move(result_);
    }

private:
    u32 budget_;
    u32 issued_ = 0;
    u32 inFlight_ = 0;
    u32 sn_;
    std::vector<Clock::time_point> sentAt_;
    std::vector<bool> waiting_;
    Clock::time_point start_;
    Clock::time_point end_;
    RunResult result_;
};

// One way from the bench to the echo server and back.
class RelayPath {
public:
    virtual ~RelayPath() = default;
    virtual const char *Name() const = 0;
    // The relay process whose processor time is charged to the path; 0 for none.
    virtual pid_t RelayPid() const = 0;
    // A closed loop of messages of size bytes over the first links links.
    virtual RunResult Echo(u32 size, u32 links, u32 messages, double capSeconds) = 0;
};

// One run, charged with the processor time its relay spent meanwhile.
void MeasureInto(RelayPath &path, u32 size, u32 links, u32 messages, double capSeconds, Stats *into)
{
    const pid_t relay = path.RelayPid();
    const double cpu0 = ProcessCpuSeconds(relay);
    RunResult run = path.Echo(size, links, messages, capSeconds);
    into->Add(std::move(run), ProcessCpuSeconds(relay) - cpu0);
}

// ---------------------------------------------------------------------------------------------
// The kernel's side of the bridge link

struct QuorumLink {
    u32 id = 0;
    TcpLinkInfo info{};
};

ArbBridgeMsgHdr BridgeHdr(u32 opCode)
{
    ArbBridgeMsgHdr hdr{};
    hdr.opCode = opCode;
    hdr.magic = ARB_BRIDGE_MSG_MAGIC;
    return hdr;
}

TcpLinkAddr LoopbackAddr(u16 port)
{
    TcpLinkAddr addr{};
    addr.family = TCP_LINK_FAMILY_INET;
    std::snprintf(addr.addr, sizeof(addr.addr), "%s", "127.0.0.1");
    addr.port = port;
    return addr;
}

class KernelSide {
public:
    using Handler = std::function<void(const ArbBridgeMsgHdr &hdr, const u8 *body)>;

    ~KernelSide()
    {
        for (int fd : {fd_, listenFd_}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool Listen()
    {
        u16 bound = 0;
        listenFd_ = ListenLoopback(kBridgePort, &bound);
        return listenFd_ >= 0;
    }

    // Takes the agent's bridge link and tells it the node ids at once, as the kernel does.
    bool Accept(Clock::time_point deadline, const ChildProcess &agent)
    {
        while (Clock::now() < deadline && !g_stop.load() && !agent.Exited()) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, SliceUntil(deadline)) != 1) {
                continue;
            }
            fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            const int on = 1;
            if (fd_ < 0 || setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 || !SetIoTimeouts(fd_)) {
                return false;
            }
            return SendNids();
        }
        return false;
    }

    bool Send(const ArbBridgeMsgHdr &hdr)
    {
        return SendAll(fd_, reinterpret_cast<const u8 *>(&hdr), sizeof(hdr));
    }

    // A whole bridge message, header included.
    bool SendMessage(const std::vector<u8> &message) { return SendAll(fd_, message.data(), message.size()); }

    bool Connect(u16 port)
    {
        ArbBridgeMsgHdr hdr = BridgeHdr(ARB_OP_LINK_CONNECT);
        hdr.linkInfo.role = TCP_LINK_ROLE_CLIENT;
        hdr.linkInfo.local = LoopbackAddr(0);
        hdr.linkInfo.remote = LoopbackAddr(port);
        return Send(hdr);
    }

    // As the kernel does: with the addresses the link-up report gave.
    bool Disconnect(const QuorumLink &link)
    {
        ArbBridgeMsgHdr hdr = BridgeHdr(ARB_OP_LINK_DISCONNECT);
        hdr.linkId = link.id;
        hdr.linkInfo = link.info;
        return Send(hdr);
    }

    // Waits up to timeoutMs for bytes, then hands every complete message to handler; node-id
    // requests and certificate reports are taken care of here. False once the link is gone.
    bool Pump(int timeoutMs, const Handler &handler)
    {
        pollfd p{fd_, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            return true;
        }
        constexpr size_t kChunk = 64 * 1024;
        const size_t old = rx_.size();
        rx_.resize(old + kChunk);
        const ssize_t n = recv(fd_, rx_.data() + old, kChunk, 0);
        rx_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0) {
            return n < 0 && (errno == EINTR || errno == EAGAIN);
        }
        size_t pos = 0;
        while (rx_.size() - pos >= ARB_BRIDGE_HDR_LEN) {
            ArbBridgeMsgHdr hdr{};
            std::memcpy(&hdr, rx_.data() + pos, sizeof(hdr));
            if (hdr.magic != ARB_BRIDGE_MSG_MAGIC || hdr.dataLen > kMaxFrame) {
                return false;
            }
            if (rx_.size() - pos - ARB_BRIDGE_HDR_LEN < hdr.dataLen) {
                break;
            }
            const u8 *body = rx_.data() + pos + ARB_BRIDGE_HDR_LEN;
            pos += ARB_BRIDGE_HDR_LEN + hdr.dataLen;
            if (hdr.opCode == ARB_OP_NIDS_REQUEST) {
                if (!SendNids()) {
                    return false;
                }
            } else if (hdr.opCode == ARB_OP_CERT_LOADED) {
                ++certLoaded_;
            } else {
                handler(hdr, body);
            }
        }
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(pos));
        return true;
    }

    bool WaitCertLoaded(Clock::time_point deadline)
    {
        const Handler ignore = [](const ArbBridgeMsgHdr &, const u8 *) {};
        while (certLoaded_ == 0 && Clock::now() < deadline && !g_stop.load()) {
            if (!Pump(SliceUntil(deadline), ignore)) {
                return false;
            }
        }
        return certLoaded_ != 0;
    }

    // Has the agent open n quorum links to port, all requested at once.
    bool OpenLinks(u16 port, u32 n, Clock::time_point deadline, std::vector<QuorumLink> *out)
    {
        for (u32 i = 0; i < n; ++i) {
            if (!Connect(port)) {
                return false;
            }
        }
        bool failed = false;
        const Handler collect = [&](const ArbBridgeMsgHdr &hdr, const u8 *) {
            if (hdr.opCode == ARB_OP_LINK_UP) {
                out->push_back({hdr.linkId, hdr.linkInfo});
            } else {
                failed = true;
            }
        };
        while (out->size() < n && !failed && Clock::now() < deadline && !g_stop.load()) {
            if (!Pump(SliceUntil(deadline), collect)) {
                return false;
            }
        }
        return out->size() == n;
    }

private:
    bool SendNids()
    {
        ArbBridgeMsgHdr hdr = BridgeHdr(ARB_OP_NIDS);
        hdr.localNid = kLocalNid;
        hdr.nodesBmp = kNodesBmp;
        return Send(hdr);
    }

    int listenFd_ = -1;
    int fd_ = -1;
    std::vector<u8> rx_;
    u32 certLoaded_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The agent's path: op 1 down the bridge, op 2 back up it.

class AgentPath final : public RelayPath {
public:
    AgentPath(KernelSide &kernel, const ChildProcess &agent) : kernel_(kernel), agent_(agent) {}

    bool OpenLinks(u16 echoPort)
    {
        return kernel_.OpenLinks(echoPort, kMaxLinks, Clock::now() + 30s, &links_);
    }

    const char *Name() const override { return "agent"; }
    pid_t RelayPid() const override { return agent_.Pid(); }

    RunResult Echo(u32 size, u32 links, u32 messages, double capSeconds) override
    {
        ClosedLoop loop(links, messages, capSeconds, sn_);
        // Per link one whole bridge message, of which only the serial number changes.
        std::vector<std::vector<u8>> frames(links);
        const std::vector<u8> body = DataMessage(size);
        for (u32 i = 0; i < links; ++i) {
            ArbBridgeMsgHdr hdr = BridgeHdr(ARB_OP_DATA_TO_QUORUM);
            hdr.linkId = links_[i].id;
            hdr.dataLen = static_cast<u32>(body.size());
            frames[i].resize(sizeof(hdr));
            std::memcpy(frames[i].data(), &hdr, sizeof(hdr));
            frames[i].insert(frames[i].end(), body.begin(), body.end());
        }
        bool broken = false;
        const auto sendOn = [&](u32 i) {
            SetMsgSn(frames[i].data() + ARB_BRIDGE_HDR_LEN, loop.Issue(i));
            broken = broken || !kernel_.SendMessage(frames[i]);
        };
        const KernelSide::Handler onMessage = [&](const ArbBridgeMsgHdr &hdr, const u8 *reply) {
            const u32 i = SlotOf(hdr.linkId, links);
            if (hdr.opCode != ARB_OP_DATA_FROM_QUORUM || i == links || !loop.Expects(i)) {
                loop.Fail();
                return;
            }
            loop.Answered(i, hdr.dataLen == body.size() &&
                                 std::memcmp(reply, frames[i].data() + ARB_BRIDGE_HDR_LEN, body.size()) == 0);
            if (loop.MaySend()) {
                sendOn(i);
            }
        };
        for (u32 i = 0; i < links && loop.MaySend(); ++i) {
            sendOn(i);
        }
        const Clock::time_point drain = loop.DrainDeadline();
        while (!broken && loop.Waiting() && Clock::now() < drain) {
            broken = !kernel_.Pump(SliceUntil(drain), onMessage);
        }
        sn_ = loop.LastSn();
        return loop.Finish();
    }

    // Full handshakes: op 5, op 3 back, op 6 at once, op 4 back; a few links under way at once.
    RunResult Handshakes(u16 echoPort, double seconds)
    {
        RunResult r;
        const auto start = Clock::now();
        const Clock::time_point end = After(seconds);
        const Clock::time_point giveUp = end + kIoTimeout;
        u32 opening = 0;
        u32 closing = 0;
        bool broken = false;
        const KernelSide::Handler onMessage = [&](const ArbBridgeMsgHdr &hdr, const u8 *) {
            switch (hdr.opCode) {
            case ARB_OP_LINK_UP:
                if (opening == 0) {
                    ++r.errors;
                    break;
                }
                --opening;
                ++r.messages;
                ++closing;
                broken = broken || !kernel_.Disconnect({hdr.linkId, hdr.linkInfo});
                break;
            case ARB_OP_LINK_DOWN:
                // One of the measured links going down is as wrong as a down never asked for.
                if (SlotOf(hdr.linkId, kMaxLinks) != kMaxLinks || closing == 0) {
                    ++r.errors;
                } else {
                    --closing;
                }
                break;
            case ARB_OP_LINK_CONNECT_FAIL:
            case ARB_OP_LINK_TLS_FAIL:
                opening -= opening > 0 ? 1 : 0;
                ++r.errors;
                break;
            default:
                ++r.errors;
                break;
            }
        };
        while (!broken && Clock::now() < giveUp) {
            const bool open = Clock::now() < end && !g_stop.load();
            if (!open && opening + closing == 0) {
                break;
            }
            while (open && opening + closing < kHandshakesAtOnce && !broken) {
                broken = !kernel_.Connect(echoPort);
                ++opening;
            }
            broken = broken || !kernel_.Pump(SliceUntil(open ? end : giveUp), onMessage);
        }
        r.errors += opening + closing + (broken ? 1 : 0);
        r.seconds = SecondsSince(start);
        return r;
    }

    // Closes the links beyond the first keep and waits for each of them to go down.
    bool KeepLinks(u32 keep, Clock::time_point deadline)
    {
        u32 closing = 0;
        for (size_t i = keep; i < links_.size(); ++i) {
            if (!kernel_.Disconnect(links_[i])) {
                return false;
            }
            ++closing;
        }
        const std::vector<QuorumLink> closed(links_.begin() + std::min<size_t>(keep, links_.size()), links_.end());
        links_.resize(std::min<size_t>(keep, links_.size()));
        bool wrong = false;
        const KernelSide::Handler onMessage = [&](const ArbBridgeMsgHdr &hdr, const u8 *) {
            const bool ours = std::any_of(closed.begin(), closed.end(),
                                          [&](const QuorumLink &l) { return l.id == hdr.linkId; });
            if (hdr.opCode == ARB_OP_LINK_DOWN && ours && closing > 0) {
                --closing;
            } else {
                wrong = true;
            }
        };
        while (closing > 0 && !wrong && Clock::now() < deadline && !g_stop.load()) {
            if (!kernel_.Pump(SliceUntil(deadline), onMessage)) {
                return false;
            }
        }
        return closing == 0 && !wrong;
    }

    // Waits out the interval while answering whatever the agent asks; what else arrives counts.
    u64 Idle(Clock::time_point until)
    {
        u64 unexpected = 0;
        const KernelSide::Handler count = [&](const ArbBridgeMsgHdr &, const u8 *) { ++unexpected; };
        while (Clock::now() < until && !g_stop.load()) {
            if (!kernel_.Pump(SliceUntil(until), count)) {
                return unexpected + 1;
            }
        }
        return unexpected;
    }

private:
    // The index of the measured link with this id among the first count, or count.
    u32 SlotOf(u32 linkId, u32 count) const
    {
        for (u32 i = 0; i < count && i < links_.size(); ++i) {
            if (links_[i].id == linkId) {
                return i;
            }
        }
        return count;
    }

    KernelSide &kernel_;
    const ChildProcess &agent_;
    std::vector<QuorumLink> links_;
    u32 sn_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Paths over byte streams: plain TCP to stunnel, or TLS straight to the echo server.

class Stream {
public:
    virtual ~Stream() = default;
    virtual int Fd() const = 0;
    virtual bool WriteAll(const u8 *buf, size_t len) = 0;
    // Bytes read into buf (at least one, waiting if need be), or 0 once closed or failed.
    virtual size_t ReadSome(u8 *buf, size_t len) = 0;
    // Bytes already taken off the socket and held by the stream itself.
    virtual bool Buffered() const { return false; }
};

class PlainStream final : public Stream {
public:
    explicit PlainStream(int fd) : fd_(fd) {}
    ~PlainStream() override { close(fd_); }
    int Fd() const override { return fd_; }
    bool WriteAll(const u8 *buf, size_t len) override { return SendAll(fd_, buf, len); }
    size_t ReadSome(u8 *buf, size_t len) override
    {
        for (;;) {
            const ssize_t n = recv(fd_, buf, len, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

private:
    int fd_;
};

class TlsStream final : public Stream {
public:
    // A connected and handshaken stream, or null.
    static std::unique_ptr<TlsStream> Connect(SSL_CTX *ctx, u16 port)
    {
        const int fd = ConnectLoopback(port);
        if (fd < 0) {
            return nullptr;
        }
        auto stream = std::unique_ptr<TlsStream>(new TlsStream(fd, SSL_new(ctx)));
        if (stream->ssl_ == nullptr || SSL_set_fd(stream->ssl_, fd) != 1 || SSL_connect(stream->ssl_) != 1) {
            ERR_clear_error();
            return nullptr;
        }
        return stream;
    }
    ~TlsStream() override
    {
        SSL_free(ssl_);
        close(fd_);
    }
    int Fd() const override { return fd_; }
    bool WriteAll(const u8 *buf, size_t len) override { return SslWriteAll(ssl_, buf, len); }
    size_t ReadSome(u8 *buf, size_t len) override
    {
        size_t got = 0;
        return SSL_read_ex(ssl_, buf, len, &got) == 1 ? got : 0;
    }
    bool Buffered() const override { return SSL_pending(ssl_) > 0; }

private:
    TlsStream(int fd, SSL *ssl) : fd_(fd), ssl_(ssl) {}
    int fd_;
    SSL *ssl_;
};

// Sends message on stream and reads its echo into reply; false when anything differs.
bool EchoOnce(Stream &stream, const std::vector<u8> &message, std::vector<u8> *reply)
{
    reply->resize(message.size());
    size_t got = 0;
    if (!stream.WriteAll(message.data(), message.size())) {
        return false;
    }
    while (got < reply->size()) {
        const size_t n = stream.ReadSome(reply->data() + got, reply->size() - got);
        if (n == 0) {
            return false;
        }
        got += n;
    }
    return *reply == message;
}

class StreamPath : public RelayPath {
public:
    RunResult Echo(u32 size, u32 links, u32 messages, double capSeconds) override
    {
        ClosedLoop loop(links, messages, capSeconds, sn_);
        std::vector<std::vector<u8>> frames(links, DataMessage(size));
        std::vector<std::vector<u8>> replies(links, std::vector<u8>(frames[0].size()));
        std::vector<size_t> got(links, 0);
        std::vector<pollfd> fds(links);
        // A broken stream is left out for the rest of the run.
        const auto drop = [&](u32 i) {
            fds[i].fd = -1;
            loop.Answered(i, false);
        };
        const auto sendOn = [&](u32 i) {
            SetMsgSn(frames[i].data(), loop.Issue(i));
            if (!streams_[i]->WriteAll(frames[i].data(), frames[i].size())) {
                drop(i);
            }
        };
        for (u32 i = 0; i < links; ++i) {
            fds[i] = {streams_[i]->Fd(), POLLIN, 0};
            if (loop.MaySend()) {
                sendOn(i);
            }
        }
        const Clock::time_point drain = loop.DrainDeadline();
        while (loop.Waiting() && Clock::now() < drain) {
            if (poll(fds.data(), links, SliceUntil(drain)) <= 0) {
                continue;
            }
            for (u32 i = 0; i < links; ++i) {
                if (fds[i].revents == 0) {
                    continue;
                }
                Stream &s = *streams_[i];
                bool closed = false;
                do {
                    const size_t n = s.ReadSome(replies[i].data() + got[i], replies[i].size() - got[i]);
                    closed = n == 0;
                    got[i] += n;
                } while (!closed && got[i] < replies[i].size() && s.Buffered());
                if (closed || !loop.Expects(i)) {
                    // Nothing may arrive on a link that waits for nothing.
                    drop(i);
                    continue;
                }
                if (got[i] < replies[i].size()) {
                    continue;
                }
                got[i] = 0;
                loop.Answered(i, replies[i] == frames[i]);
                if (loop.MaySend()) {
                    sendOn(i);
                }
            }
        }
        sn_ = loop.LastSn();
        return loop.Finish();
    }

protected:
    std::vector<std::unique_ptr<Stream>> streams_;

private:
    u32 sn_ = 0;
};

// stunnel in client mode: plain TCP in, mutual TLS out to the echo server.
class StunnelPath final : public StreamPath {
public:
    // The stunnel binary of the host, or empty.
    static std::string Find()
    {
        for (const char *candidate : {"/usr/bin/stunnel", "/usr/bin/stunnel4", "/usr/local/bin/stunnel"}) {
            if (access(candidate, X_OK) == 0) {
                return candidate;
            }
        }
        return "";
    }

    bool Start(const std::string &binary, const std::string &dir, const Pki &pki, u16 echoPort)
    {
        // A port that was free a moment ago; nothing else in this namespace takes it meanwhile.
        const int probe = ListenLoopback(0, &port_);
        if (probe < 0) {
            return false;
        }
        close(probe);
        const std::string config = dir + "/stunnel.conf";
        std::ofstream out(config);
        // Tuned as one would for production: records only for warnings (its default would
        // write several per connection), no pid file, segments out at once on both sides.
        out << "foreground = yes\n"
            << "pid =\n"
            << "syslog = no\n"
            << "debug = warning\n"
            << "[quorum]\n"
            << "client = yes\n"
            << "accept = 127.0.0.1:" << port_ << "\n"
            << "connect = 127.0.0.1:" << echoPort << "\n"
            << "cert = " << pki.clientCert << "\n"
            << "key = " << pki.clientKey << "\n"
            << "CAfile = " << pki.caFile << "\n"
            << "verifyChain = yes\n"
            << "socket = l:TCP_NODELAY=1\n"
            << "socket = r:TCP_NODELAY=1\n";
        out.close();
        if (!out || !process_.Start({binary, config}, {}, dir + "/stunnel.log", false)) {
            return false;
        }
        // Up once its accepting socket answers; the probe is a connection of its own.
        const Clock::time_point deadline = Clock::now() + 10s;
        while (Clock::now() < deadline && !g_stop.load() && !process_.Exited()) {
            const int fd = ConnectLoopback(port_);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            (void)poll(nullptr, 0, 20);
        }
        return false;
    }

    bool OpenLinks()
    {
        const std::vector<u8> probe = DataMessage(kSizes[0]);
        std::vector<u8> reply;
        for (u32 i = 0; i < kMaxLinks; ++i) {
            const int fd = ConnectLoopback(port_);
            if (fd < 0) {
                return false;
            }
            streams_.push_back(std::make_unique<PlainStream>(fd));
            // stunnel accepts before its own TLS link is up: one echo proves the whole way.
            if (!EchoOnce(*streams_.back(), probe, &reply)) {
                return false;
            }
        }
        return true;
    }

    void Stop()
    {
        streams_.clear();
        process_.Stop();
    }

    const char *Name() const override { return "stunnel"; }
    pid_t RelayPid() const override { return process_.Pid(); }

    // Full handshakes: a new connection, one echo so that its TLS link is surely up, and close;
    // a few connections under way at once.
    void KeepLinks(u32 keep)
    {
        if (streams_.size() > keep) {
            streams_.resize(keep);
        }
    }

    RunResult Handshakes(double seconds)
    {
        std::vector<RunResult> perThread(kHandshakesAtOnce);
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        const Clock::time_point end = After(seconds);
        for (RunResult &mine : perThread) {
            threads.emplace_back([this, &mine, end] {
                const std::vector<u8> message = DataMessage(kSizes[0]);
                std::vector<u8> reply;
                while (Clock::now() < end && !g_stop.load()) {
                    const int fd = ConnectLoopback(port_);
                    if (fd < 0) {
                        ++mine.errors;
                        continue;
                    }
                    PlainStream stream(fd);
                    ++(EchoOnce(stream, message, &reply) ? mine.messages : mine.errors);
                }
            });
        }
        RunResult r;
        for (size_t i = 0; i < threads.size(); ++i) {
            threads[i].join();
            r.messages += perThread[i].messages;
            r.errors += perThread[i].errors;
        }
        r.seconds = SecondsSince(start);
        return r;
    }

private:
    ChildProcess process_;
    u16 port_ = 0;
};

// No relay: the bench's own TLS connections to the echo server.
class FloorPath final : public StreamPath {
public:
    ~FloorPath() override
    {
        streams_.clear();
        SSL_CTX_free(ctx_);
    }

    bool OpenLinks(const Pki &pki, u16 echoPort)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (ctx_ == nullptr || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
            SSL_CTX_load_verify_locations(ctx_, pki.caFile.c_str(), nullptr) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx_, pki.clientCert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, pki.clientKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_) != 1) {
            return false;
        }
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        for (u32 i = 0; i < kMaxLinks; ++i) {
            std::unique_ptr<TlsStream> stream = TlsStream::Connect(ctx_, echoPort);
            if (stream == nullptr) {
                return false;
            }
            streams_.push_back(std::move(stream));
        }
        return true;
    }

    const char *Name() const override { return "floor"; }
    pid_t RelayPid() const override { return 0; }

private:
    SSL_CTX *ctx_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The whole run

struct IdleFigures {
    double cpuPercent = 0;
    u64 rssKiB = 0;
    u64 hwmKiB = 0;
};

double Ratio(double a, double b)
{
    return b > 0 ? a / b : 0;
}

std::string CaseName(u32 size, u32 links)
{
    return (size >= 1024 ? std::to_string(size / 1024) + " KiB" : std::to_string(size) + " B") + ", " +
           std::to_string(links) + (links == 1 ? " link" : " links");
}

class Bench {
public:
    explicit Bench(const Options &opt) : opt_(opt) {}

    ~Bench() { TearDown(); }

    int Run()
    {
        if (!SetUp()) {
            std::fprintf(stderr, "arb_relay_bench: %s\n", failure_.c_str());
            if (!dir_.empty()) {
                keep_ = true;
                std::fprintf(stderr, "  outputs and the agent's records are kept in %s\n", dir_.c_str());
            }
            return 1;
        }
        Measure();
        if (!failure_.empty()) {
            std::fprintf(stderr, "arb_relay_bench: %s\n", failure_.c_str());
            return 1;
        }
        Report();
        return ran_ ? 0 : 1;
    }

private:
    bool Fail(const std::string &why)
    {
        failure_ = why;
        return false;
    }

    bool SetUp()
    {
        char tmpl[] = "/tmp/arb_relay_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return Fail(std::string("mkdtemp: ") + std::strerror(errno));
        }
        dir_ = tmpl;
        const std::string conf = dir_ + "/qsd/conf";
        std::error_code ec;
        std::filesystem::create_directories(conf, ec);
        std::filesystem::create_directories(dir_ + "/pki", ec);
        std::filesystem::create_directories(dir_ + "/log", ec);
        if (ec || mkdir((dir_ + "/msg").c_str(), 0700) != 0) {
            return Fail("cannot lay out " + dir_);
        }
        if (!benchtls::BuildPki(dir_ + "/pki", "relay-bench", &pki_)) {
            return Fail("cannot make the certificates");
        }
        // The management simulator names these files; the agent reads them from conf/.
        const auto copy = std::filesystem::copy_options::overwrite_existing;
        if (!std::filesystem::copy_file(pki_.clientCert, conf + "/agent.crt", copy, ec) ||
            !std::filesystem::copy_file(pki_.clientKey, conf + "/agent.key", copy, ec) ||
            !std::filesystem::copy_file(pki_.caFile, conf + "/ca.crt", copy, ec)) {
            return Fail("cannot install the agent's certificate in " + conf);
        }
        if (!echo_.Start(pki_)) {
            return Fail("the echo server did not start");
        }
        if (!kernel_.Listen()) {
            return Fail("cannot listen on 127.0.0.1:36060 (taken? scripts/bench-relay runs the bench in a network "
                        "namespace of its own)");
        }
        const std::vector<std::string> env = {"ARB_QSD_ROOT=" + dir_ + "/qsd", "ARB_MSG_RUNTIME_DIR=" + dir_ + "/msg"};
        if (!mgmt_.Start({opt_.tools + "/arb_mgmt_sim", "-d", dir_ + "/msg", "-n", std::to_string(kLocalNid), "-k",
                          "agent.key", "-c", "agent.crt", "-a", "ca.crt"},
                         env, dir_ + "/mgmt.out", true) ||
            !WaitForText(dir_ + "/mgmt.out", "ready", mgmt_, Clock::now() + 10s)) {
            return Fail("the management simulator did not start (" + opt_.tools + "/arb_mgmt_sim)");
        }
        if (!agent_.Start({opt_.agent, "--logsyslog", "0", "--logpath", dir_ + "/log", "--logfile", "agent.log"}, env,
                          dir_ + "/agent.out", false)) {
            return Fail("cannot start " + opt_.agent);
        }
        // While the agent fetches its certificate (its first attempt comes before the kernel's
        // op 13 registers it, the second right after), the other two paths get ready.
        const std::string stunnel = StunnelPath::Find();
        if (stunnel.empty()) {
            return Fail("stunnel is not installed (apt-get install stunnel4)");
        }
        if (!stunnel_.Start(stunnel, dir_, pki_, echo_.Port()) || !stunnel_.OpenLinks()) {
            return Fail("stunnel did not carry a message (its output: " + dir_ + "/stunnel.log)");
        }
        if (!floor_.OpenLinks(pki_, echo_.Port())) {
            return Fail("the bench's own TLS connections to the echo server failed");
        }
        if (!kernel_.Accept(Clock::now() + 30s, agent_)) {
            return Fail("the agent did not open its bridge link");
        }
        if (!kernel_.WaitCertLoaded(Clock::now() + 60s)) {
            return Fail("the agent did not report its certificate loaded (op 7)");
        }
        if (!agentPath_.OpenLinks(echo_.Port())) {
            return Fail("the agent did not open 64 quorum links");
        }
        // First-use costs of every path stay out of the figures.
        for (RelayPath *path : paths_) {
            for (u32 size : kSizes) {
                if (path->Echo(size, kMaxLinks, 200, 2.0).errors != 0) {
                    return Fail(std::string("the warm-up through ") + path->Name() + " failed");
                }
            }
        }
        return true;
    }

    void Measure()
    {
        threadsAtStart_ = ThreadsOf(agent_.Pid());
        const EchoServer::Counts hs0 = echo_.Snapshot();
        for (u32 round = 0; round < opt_.rounds && !g_stop.load(); ++round) {
            for (size_t c = 0; c < kCases; ++c) {
                for (size_t p = 0; p < paths_.size(); ++p) {
                    MeasureInto(*paths_[p], CaseSize(c), CaseLinks(c), opt_.messages, opt_.runCapSeconds,
                                &echoStats_[p][c]);
                }
            }
        }
        rss64_ = {StatusKiB(agent_.Pid(), "VmRSS"), StatusKiB(stunnel_.RelayPid(), "VmRSS")};
        if (!opt_.smaps.empty()) {
            std::ifstream in("/proc/" + std::to_string(agent_.Pid()) + "/smaps");
            std::ofstream out(opt_.smaps);
            out << in.rdbuf();
        }
        if (!agentPath_.KeepLinks(kIdleLinks, Clock::now() + 30s)) {
            failure_ = "the agent did not close the links beyond the first 16";
            return;
        }
        stunnel_.KeepLinks(kIdleLinks);
        for (u32 round = 0; round < opt_.rounds && !g_stop.load(); ++round) {
            double cpu0 = ProcessCpuSeconds(agent_.Pid());
            RunResult a = agentPath_.Handshakes(echo_.Port(), opt_.handshakeSeconds);
            handshakes_[0].Add(std::move(a), ProcessCpuSeconds(agent_.Pid()) - cpu0);
            cpu0 = ProcessCpuSeconds(stunnel_.RelayPid());
            RunResult s = stunnel_.Handshakes(opt_.handshakeSeconds);
            handshakes_[1].Add(std::move(s), ProcessCpuSeconds(stunnel_.RelayPid()) - cpu0);
        }
        const EchoServer::Counts hs1 = echo_.Snapshot();
        resumed_ = hs1.resumed - hs0.resumed;
        fullHandshakes_ = hs1.full - hs0.full;
        failedHandshakes_ = hs1.failed - hs0.failed;
        suites_ = hs1.suites;
        threadsBeforeIdle_ = ThreadsOf(agent_.Pid());

        // Idle: both relays hold their links at the same time, nothing moves.
        const double seconds = opt_.idleSeconds;
        const double agent0 = ProcessCpuSeconds(agent_.Pid());
        const double stunnel0 = ProcessCpuSeconds(stunnel_.RelayPid());
        const auto start = Clock::now();
        idleUnexpected_ = agentPath_.Idle(After(seconds));
        const double wall = SecondsSince(start);
        idle_[0] = {Ratio(ProcessCpuSeconds(agent_.Pid()) - agent0, wall) * 100, StatusKiB(agent_.Pid(), "VmRSS"),
                    StatusKiB(agent_.Pid(), "VmHWM")};
        idle_[1] = {Ratio(ProcessCpuSeconds(stunnel_.RelayPid()) - stunnel0, wall) * 100,
                    StatusKiB(stunnel_.RelayPid(), "VmRSS"), StatusKiB(stunnel_.RelayPid(), "VmHWM")};
        idleSeconds_ = wall;
        threadsAtEnd_ = ThreadsOf(agent_.Pid());
        ran_ = !g_stop.load();
        for (auto &row : echoStats_) {
            for (Stats &s : row) {
                ran_ = ran_ && s.Count() > 0;
            }
        }
    }

    void Report()
    {
        std::printf("\narb_relay_bench: arbitration messages through the agent, through stunnel, and with no relay "
                    "(floor)%s\n",
                    opt_.quick ? " (quick)" : "");
        std::string suites;
        for (const std::string &s : suites_) {
            suites += (suites.empty() ? "" : ", ") + s;
        }
        std::printf("one in-process echo server on 127.0.0.1, mutual TLS, RSA 2048; negotiated: %s\n",
                    suites.c_str());
        std::printf("%u rounds; per round, case and path up to %u messages or %.1f s; paths in turn: agent, stunnel, "
                    "floor\n\n",
                    opt_.rounds, opt_.messages, opt_.runCapSeconds);

        std::printf("%-16s %-14s %9s %9s %10s %12s %10s\n", "round trips", "path", "p50 us", "p99 us", "msg/s",
                    "relay CPU", "messages");
        std::printf("%-16s %-14s %9s %9s %10s %12s %10s\n", "", "", "", "", "", "us/msg", "");
        for (size_t c = 0; c < kCases; ++c) {
            for (size_t p = 0; p < paths_.size(); ++p) {
                const Stats &s = echoStats_[p][c];
                char cpu[32] = "-";
                if (paths_[p]->RelayPid() != 0) {
                    std::snprintf(cpu, sizeof(cpu), "%.1f", s.CpuPerOpUs());
                }
                std::printf("%-16s %-14s %9.1f %9.1f %10.0f %12s %10llu\n",
                            p == 0 ? CaseName(CaseSize(c), CaseLinks(c)).c_str() : "", paths_[p]->Name(),
                            s.PercentileUs(0.50), s.PercentileUs(0.99), s.Rate(), cpu,
                            static_cast<unsigned long long>(s.Count()));
            }
            for (size_t p = 1; p < paths_.size(); ++p) {
                const Stats &a = echoStats_[0][c];
                const Stats &b = echoStats_[p][c];
                char cpu[32] = "-";
                if (paths_[p]->RelayPid() != 0) {
                    std::snprintf(cpu, sizeof(cpu), "%.2fx", Ratio(a.CpuPerOpUs(), b.CpuPerOpUs()));
                }
                std::printf("%-16s %-14s %8.2fx %8.2fx %9.2fx %12s\n", "",
                            (std::string("agent/") + paths_[p]->Name()).c_str(),
                            Ratio(a.PercentileUs(0.50), b.PercentileUs(0.50)),
                            Ratio(a.PercentileUs(0.99), b.PercentileUs(0.99)), Ratio(a.Rate(), b.Rate()), cpu);
            }
        }

        std::printf("\nfull TLS handshakes, %u under way at once (the echo server saw %llu full, %llu resumed, %llu "
                    "failed)\n",
                    kHandshakesAtOnce, static_cast<unsigned long long>(fullHandshakes_),
                    static_cast<unsigned long long>(resumed_), static_cast<unsigned long long>(failedHandshakes_));
        std::printf("%-16s %14s %22s %12s\n", "", "handshakes/s", "relay CPU ms/handshake", "handshakes");
        const char *names[] = {"agent", "stunnel"};
        for (size_t i = 0; i < handshakes_.size(); ++i) {
            std::printf("%-16s %14.0f %22.2f %12llu\n", names[i], handshakes_[i].Rate(),
                        handshakes_[i].CpuPerOpUs() / 1000, static_cast<unsigned long long>(handshakes_[i].Count()));
        }
        std::printf("%-16s %13.2fx %21.2fx\n", "agent/stunnel", Ratio(handshakes_[0].Rate(), handshakes_[1].Rate()),
                    Ratio(handshakes_[0].CpuPerOpUs(), handshakes_[1].CpuPerOpUs()));

        std::printf("\nresident memory with %u links up: agent %.1f MiB, stunnel %.1f MiB\n", kMaxLinks,
                    rss64_[0] / 1024.0, rss64_[1] / 1024.0);
        std::printf("\nidle for %.0f s, %u links up and no traffic\n", idleSeconds_, kIdleLinks);
        std::printf("%-16s %18s %10s %10s\n", "", "CPU % of one core", "VmRSS MiB", "VmHWM MiB");
        for (size_t i = 0; i < idle_.size(); ++i) {
            std::printf("%-16s %18.3f %10.1f %10.1f\n", names[i], idle_[i].cpuPercent, idle_[i].rssKiB / 1024.0,
                        idle_[i].hwmKiB / 1024.0);
        }

        ReportAgentThreads();
        ReportErrors();
        ReportGoals();
    }

    // Processor time per thread of the agent while measured and while idle, busiest first.
    void ReportAgentThreads() const
    {
        const auto spent = [](const std::map<pid_t, ThreadSample> &from, pid_t tid, double now) {
            const auto at = from.find(tid);
            return now - (at != from.end() ? at->second.seconds : 0);
        };
        struct Row {
            pid_t tid;
            double measured;
            double idle;
        };
        std::vector<Row> rows;
        double total = 0;
        for (const auto &[tid, t] : threadsBeforeIdle_) {
            const auto end = threadsAtEnd_.find(tid);
            const double idle = end != threadsAtEnd_.end() ? end->second.seconds - t.seconds : 0;
            rows.push_back({tid, spent(threadsAtStart_, tid, t.seconds), idle});
            total += rows.back().measured;
        }
        std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
            return a.measured != b.measured ? a.measured > b.measured : a.idle > b.idle;
        });
        std::printf("\nthe agent's threads: processor time during the rounds and while idle\n");
        std::printf("  %-8s %-22s %11s %7s %12s\n", "thread", "waits in", "rounds s", "share", "idle ms");
        for (const Row &r : rows) {
            if (r.measured < 0.005 && r.idle < 0.001) {
                continue;
            }
            const ThreadSample &t = threadsAtEnd_.count(r.tid) != 0 ? threadsAtEnd_.at(r.tid) : threadsBeforeIdle_.at(r.tid);
            std::printf("  %-8d %-22s %11.2f %6.1f%% %12.0f\n", static_cast<int>(r.tid), t.waitsIn.c_str(), r.measured,
                        Ratio(r.measured, total) * 100, r.idle * 1000);
        }
    }

    void ReportErrors()
    {
        for (size_t p = 0; p < paths_.size(); ++p) {
            for (size_t c = 0; c < kCases; ++c) {
                const Stats &s = echoStats_[p][c];
                if (s.Errors() != 0 || s.CappedRuns() != 0) {
                    std::printf("note: %s, %s: %llu lost or wrong replies, %u runs stopped by the time limit\n",
                                paths_[p]->Name(), CaseName(CaseSize(c), CaseLinks(c)).c_str(),
                                static_cast<unsigned long long>(s.Errors()), s.CappedRuns());
                }
            }
        }
        const char *names[] = {"agent", "stunnel"};
        for (size_t i = 0; i < handshakes_.size(); ++i) {
            if (handshakes_[i].Errors() != 0) {
                std::printf("note: %s handshakes: %llu failed or unanswered\n", names[i],
                            static_cast<unsigned long long>(handshakes_[i].Errors()));
            }
        }
        if (idleUnexpected_ != 0) {
            std::printf("note: %llu unexpected bridge messages while idle\n",
                        static_cast<unsigned long long>(idleUnexpected_));
        }
    }

    // One line per goal: PASS only when every case meets it.
    void Goal(const char *what, const std::function<double(size_t)> &ratio, bool higherIsBetter)
    {
        std::string detail;
        bool pass = true;
        for (size_t c = 0; c < kCases; ++c) {
            const double r = ratio(c);
            pass = pass && (higherIsBetter ? r >= 1.0 : r > 0 && r <= 1.0);
            char text[64];
            std::snprintf(text, sizeof(text), "  %s %.2f", CaseName(CaseSize(c), CaseLinks(c)).c_str(), r);
            detail += text;
        }
        std::printf("%s  %-34s%s\n", pass ? "PASS" : "MISS", what, detail.c_str());
    }

    void ReportGoals()
    {
        std::printf("\ngoals (agent against stunnel, ratios of this run):\n");
        const auto &a = echoStats_[0];
        const auto &s = echoStats_[1];
        Goal("RTT p50 <= 1.0x stunnel", [&](size_t c) { return Ratio(a[c].PercentileUs(0.50), s[c].PercentileUs(0.50)); },
             false);
        Goal("RTT p99 <= 1.0x stunnel", [&](size_t c) { return Ratio(a[c].PercentileUs(0.99), s[c].PercentileUs(0.99)); },
             false);
        Goal("msg/s >= stunnel", [&](size_t c) { return Ratio(a[c].Rate(), s[c].Rate()); }, true);
        Goal("CPU per message <= stunnel", [&](size_t c) { return Ratio(a[c].CpuPerOpUs(), s[c].CpuPerOpUs()); },
             false);
        const double hs = Ratio(handshakes_[0].Rate(), handshakes_[1].Rate());
        std::printf("%s  %-34s  %.2f\n", hs >= 1.0 ? "PASS" : "MISS", "handshakes/s >= stunnel", hs);
        std::printf("%s  %-34s  %.3f%%\n", idle_[0].cpuPercent < kIdleCpuGoalPercent ? "PASS" : "MISS",
                    "idle CPU < 0.2% of one core", idle_[0].cpuPercent);
        std::printf("%s  %-34s  %.1f MiB\n", rss64_[0] <= kRssGoalKiB && rss64_[0] > 0 ? "PASS" : "MISS",
                    "agent RSS <= 16 MiB, 64 links up", rss64_[0] / 1024.0);
        std::fflush(stdout);
    }

    void TearDown()
    {
        stunnel_.Stop();
        agent_.Stop();
        mgmt_.Stop();
        echo_.Stop();
        if (!dir_.empty() && !opt_.keep && !keep_) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        } else if (!dir_.empty()) {
            std::printf("temporary folder kept: %s\n", dir_.c_str());
        }
        dir_.clear();
    }

    static constexpr size_t kCases = kSizes.size() * kLinkCounts.size();
    static u32 CaseSize(size_t c) { return kSizes[c / kLinkCounts.size()]; }
    static u32 CaseLinks(size_t c) { return kLinkCounts[c % kLinkCounts.size()]; }

    Options opt_;
    std::string dir_;
    bool keep_ = false;
    std::string failure_;
    Pki pki_;
    EchoServer echo_{ARB_DATA_HDR_LEN, kMaxFrame, FrameLen, kIoTimeout};
    KernelSide kernel_;
    ChildProcess mgmt_;
    ChildProcess agent_;
    AgentPath agentPath_{kernel_, agent_};
    StunnelPath stunnel_;
    FloorPath floor_;
    std::array<RelayPath *, 3> paths_{&agentPath_, &stunnel_, &floor_};

    std::array<std::array<Stats, kCases>, 3> echoStats_;
    std::array<Stats, 2> handshakes_;
    std::array<IdleFigures, 2> idle_;
    std::array<u64, 2> rss64_{};
    std::map<pid_t, ThreadSample> threadsAtStart_;
    std::map<pid_t, ThreadSample> threadsBeforeIdle_;
    std::map<pid_t, ThreadSample> threadsAtEnd_;
    std::set<std::string> suites_;
    u64 fullHandshakes_ = 0;
    u64 resumed_ = 0;
    u64 failedHandshakes_ = 0;
    u64 idleUnexpected_ = 0;
    double idleSeconds_ = 0;
    bool ran_ = false;
};

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed != 0) {
        std::fputs(kUsage, parsed > 0 ? stdout : stderr);
        return parsed > 0 ? 0 : 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int rc = 1;
    {
        Bench bench(opt);
        rc = bench.Run();
    }
    std::fflush(nullptr);
    return g_stop.load() ? 130 : rc;
}
