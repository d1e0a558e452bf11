// Two figures of the agent that no round trip shows, taken on loopback with the management
// simulator answering:
//
//   ready  the bench is the kernel endpoint: it takes a freshly started agent's bridge link,
//          tells it the node ids at once (op 13) and times how long the certificate report
//          (op 7) takes from there. Until op 7 no TLS quorum link can come up. Each run starts a
//          new agent; the figures are over all runs.
//   idle   the last agent opens TLS quorum links to an echo server (op 5, answered by op 3) and
//          then nothing moves: its processor time over the interval, per thread with how often
//          each woke. stunnel, when installed, holds as many links to the same echo server
//          meanwhile, for its own idle figure from the same interval.
//
// The figures end with PASS/MISS lines against the goals. The exit status is 0 whenever the
// figures could be taken, goals met or not. The bridge port is fixed, so scripts/bench-idle runs
// this in a network namespace of its own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "arb_agent_wire.h"
#include "bench_proc.h"
#include "bench_tls.h"

namespace {

using benchproc::ChildProcess;
using benchproc::Clock;
using benchproc::g_stop;
using benchproc::SliceUntil;
using benchproc::ThreadSample;
using namespace std::chrono_literals;

// The agent's bridge link is taken on this fixed port, so Listen fails while another process holds
// it; kUsage and the Listen failure text repeat the number and must change with it.
constexpr u16 kBridgePort = 36060;
// Sent as localNid in every op 13 and given to the management simulator with -n, so both see the
// same local id.
constexpr u32 kLocalNid = 0;
constexpr u32 kNodesBmp = 0x1;
// A bridge message whose dataLen exceeds this makes Pump report the link lost; the echo server is
// built with the same bound.
constexpr u32 kMaxFrame = 128 * 1024;
// Compared with the median of the op 13 to op 7 times; the PASS/MISS text in Report spells out 100
// ms and 0.2% literally, so changing either goal needs that text changed too.
constexpr double kReadyGoalMs = 100;
constexpr double kIdleGoalPercent = 0.2;

// Only sets g_stop: every waiting loop checks it between polls, the run unwinds through the
// destructors, and main then exits 130.
void OnSignal(int)
{
    g_stop.store(true);
}

double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
    u32 readyRuns = 5;
    u32 idleSeconds = 30;
    u32 links = 16;
    bool quick = false;
    bool stunnel = true;
    bool keep = false;
    std::string agent = ARB_AGENT_BIN;
    std::string tools = ARB_TOOLS_DIR;
};

constexpr const char *kUsage =
    "usage: arb_ready_bench [--quick] [--runs N] [--idle-seconds N] [--links N] [--no-stunnel]\n"
    "                       [--agent PATH] [--tools DIR] [--keep]\n"
    "  --quick           2 runs and 10 idle seconds\n"
    "  --runs N          freshly started agents timed from op 13 to op 7 (default 5)\n"
    "  --idle-seconds N  length of the idle measurement (default 30)\n"
    "  --links N         TLS quorum links up while idle (default 16)\n"
    "  --no-stunnel      no idle figure of stunnel\n"
    "  --agent PATH      the agent binary; --tools DIR the folder of arb_mgmt_sim\n"
    "  --keep            keep the temporary folder (certificates, configuration, records)\n"
    "Port 127.0.0.1:36060 must be free: scripts/bench-idle runs this in a network namespace.\n";

// Takes only a whole decimal number within [min, max]: "12x" and "" fail (end check), an
// out-of-range value fails by errno, and a value that parses but lies outside the bounds fails by
// the range check.
bool ParseCount(const char *text, u32 min, u32 max, u32 *out)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

// 0 parsed, 1 help shown, -1 bad arguments.
int ParseOptions(int argc, char **argv, Options *opt)
{
    // A first pass applies --quick before anything else, so an explicit --runs or --idle-seconds
    // wins wherever it stands: "--runs 7 --quick" gives 7 runs and 10 idle seconds.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            opt->quick = true;
            opt->readyRuns = 2;
            opt->idleSeconds = 10;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last falls through to the final else and makes
        // the arguments bad.
        const bool hasValue = i + 1 < argc;
        bool ok = true;
        if (arg == "--quick") {
            continue;
        }
        // Help ends parsing at once, so arguments after it are not checked; a bad argument before
        // it still returns -1 first.
        if (arg == "-h" || arg == "--help") {
            return 1;
        }
        if (arg == "--keep") {
            opt->keep = true;
        } else if (arg == "--no-stunnel") {
            opt->stunnel = false;
        } else if (arg == "--runs" && hasValue) {
            ok = ParseCount(argv[++i], 1, 1000, &opt->readyRuns);
        } else if (arg == "--idle-seconds" && hasValue) {
            ok = ParseCount(argv[++i], 1, 86400, &opt->idleSeconds);
        } else if (arg == "--links" && hasValue) {
            // The agent's pool holds 65 links, one of them the bridge.
            ok = ParseCount(argv[++i], 0, 64, &opt->links);
        } else if (arg == "--agent" && hasValue) {
            // The path is not checked here; a wrong one shows up when MeasureReady cannot start
            // the agent.
            opt->agent = argv[++i];
        } else if (arg == "--tools" && hasValue) {
            opt->tools = argv[++i];
        } else {
            ok = false;
        }
        if (!ok) {
            return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Sockets

bool SendAll(int fd, const void *data, size_t len)
{
    // Loops until every byte is written, since send may take only part; EINTR retries, and a zero
    // return counts as failure so the loop cannot spin. MSG_NOSIGNAL turns a closed peer into an
    // error instead of SIGPIPE.
    const auto *buf = static_cast<const u8 *>(data);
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

// A blocking TCP connection to 127.0.0.1:port without Nagle's delay; -1 on failure.
int ConnectLoopback(u16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    const int on = 1;
    // The 5 s receive timeout bounds every blocking recv on this socket, such as the MSG_WAITALL
    // echo read in Stunnel::Start, which then returns short and fails.
    const timeval tv{5, 0};
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr *>(&sa), sizeof(sa)) != 0) {
        // The socket is closed on any failed step, so callers only ever hold a connected fd or -1.
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

u64 FrameLen(const u8 *hdr)
{
    // memcpy reads the header from a byte buffer that need not be aligned; the frame's length is
    // header plus payload, summed as u64.
    ArbDataMsgHdr h{};
    std::memcpy(&h, hdr, sizeof(h));
    return u64{h.hdrLen} + h.dataLen;
}

TcpLinkAddr LoopbackAddr(u16 port)
{
    // The address is written with snprintf so it always fits and ends with a terminator; Connect
    // uses port 0 for the local end.
    TcpLinkAddr addr{};
    addr.family = TCP_LINK_FAMILY_INET;
    std::snprintf(addr.addr, sizeof(addr.addr), "%s", "127.0.0.1");
    addr.port = port;
    return addr;
}

ArbBridgeMsgHdr BridgeHdr(u32 opCode)
{
    // Zero-initialised, so dataLen is 0 and every message built from this is a bare header sent as
    // sizeof(hdr) bytes.
    ArbBridgeMsgHdr hdr{};
    hdr.opCode = opCode;
    hdr.magic = ARB_BRIDGE_MSG_MAGIC;
    return hdr;
}

// ---------------------------------------------------------------------------------------------
// The kernel's side of the bridge link: one agent at a time.

class KernelEnd {
public:
    using Handler = std::function<void(const ArbBridgeMsgHdr &hdr)>;

    ~KernelEnd()
    {
        // The agent's link goes before the listening socket.
        Drop();
        if (listenFd_ >= 0) {
            close(listenFd_);
        }
    }

    bool Listen()
    {
        u16 bound = 0;
        listenFd_ = benchtls::ListenLoopback(kBridgePort, &bound);
        return listenFd_ >= 0;
    }

    // Takes the agent's bridge link; then, as the kernel does, tells it the node ids at once.
    // *nidsSent is when op 13 left.
    bool Accept(Clock::time_point deadline, const ChildProcess &agent, Clock::time_point *nidsSent)
    {
        // Gives up on the deadline, on a stop signal or as soon as the agent exits, so a crashed
        // agent fails at once rather than after the whole wait. Any poll result but 1 (timeout,
        // EINTR) just tries again.
        while (Clock::now() < deadline && !g_stop.load() && !agent.Exited()) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, SliceUntil(deadline)) != 1) {
                continue;
            }
            fd_ = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            const int on = 1;
            // An fd_ left open by a failed setsockopt is closed by the next Drop or the
            // destructor.
            if (fd_ < 0 || setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
                return false;
            }
            *nidsSent = Clock::now();
            return SendNids();
        }
        return false;
    }

    // The agent's link is gone with it.
    void Drop()
    {
        // Drop must come before the next Accept: it also clears buffered bytes and the op 7 flag,
        // so nothing of the previous agent is counted for the next one.
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
        rx_.clear();
        certLoaded_ = false;
    }

    bool Connect(u16 port)
    {
        ArbBridgeMsgHdr hdr = BridgeHdr(ARB_OP_LINK_CONNECT);
        hdr.linkInfo.role = TCP_LINK_ROLE_CLIENT;
        hdr.linkInfo.local = LoopbackAddr(0);
        hdr.linkInfo.remote = LoopbackAddr(port);
        return SendAll(fd_, &hdr, sizeof(hdr));
    }

    // Waits up to timeoutMs for bytes, then hands every complete message to handler; node-id
    // requests and the certificate report are taken care of here. False once the link is gone.
    bool Pump(int timeoutMs, const Handler &handler)
    {
        pollfd p{fd_, POLLIN, 0};
        // Nothing ready, or poll interrupted, is not a failure: the caller simply loops again;
        // only a real poll error ends the link.
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            return true;
        }
        constexpr size_t kChunk = 64 * 1024;
        const size_t old = rx_.size();
        // Grows rx_ for one read of at most 64 KiB and then shrinks it to what arrived, so earlier
        // unparsed bytes stay in front.
        rx_.resize(old + kChunk);
        const ssize_t n = recv(fd_, rx_.data() + old, kChunk, MSG_DONTWAIT);
        rx_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0) {
            // A zero read means the agent closed the link; a negative one is tolerated only for
            // EINTR or EAGAIN.
            return n < 0 && (errno == EINTR || errno == EAGAIN);
        }
        size_t pos = 0;
        // Parses every complete message in the buffer. A payload is skipped over, never looked at;
        // handlers see only the header.
        while (rx_.size() - pos >= ARB_BRIDGE_HDR_LEN) {
            ArbBridgeMsgHdr hdr{};
            std::memcpy(&hdr, rx_.data() + pos, sizeof(hdr));
            if (hdr.magic != ARB_BRIDGE_MSG_MAGIC || hdr.dataLen > kMaxFrame) {
                return false;
            }
            // A message not yet wholly received stays in rx_ for the next call, e.g. with one and
            // a half messages buffered the first is handled and the half is kept.
            if (rx_.size() - pos - ARB_BRIDGE_HDR_LEN < hdr.dataLen) {
                break;
            }
            pos += ARB_BRIDGE_HDR_LEN + hdr.dataLen;
            // Node-id requests are answered at any stage and op 7 only sets the flag, so handlers
            // never see either.
            if (hdr.opCode == ARB_OP_NIDS_REQUEST) {
                if (!SendNids()) {
                    return false;
                }
            } else if (hdr.opCode == ARB_OP_CERT_LOADED) {
                certLoaded_ = true;
            } else {
                handler(hdr);
            }
        }
        // Drops exactly the bytes of the handled messages.
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(pos));
        return true;
    }

    bool WaitCertLoaded(Clock::time_point deadline)
    {
        const Handler ignore = [](const ArbBridgeMsgHdr &) {};
        // Returns true at once if op 7 already came in an earlier read; every other message is
        // ignored meanwhile.
        while (!certLoaded_ && Clock::now() < deadline && !g_stop.load()) {
            if (!Pump(SliceUntil(deadline), ignore)) {
                return false;
            }
        }
        return certLoaded_;
    }

    // Has the agent open n quorum links to port, all requested at once.
    bool OpenLinks(u16 port, u32 n, Clock::time_point deadline)
    {
        // Sends every request before reading any answer, so the links come up concurrently; with n
        // = 0 the result is true at once.
        for (u32 i = 0; i < n; ++i) {
            if (!Connect(port)) {
                return false;
            }
        }
        u32 up = 0;
        bool failed = false;
        const Handler collect = [&](const ArbBridgeMsgHdr &hdr) {
            up += hdr.opCode == ARB_OP_LINK_UP ? 1 : 0;
            // One connect or TLS failure ends the wait with false, even if other links came up.
            failed = failed || hdr.opCode == ARB_OP_LINK_CONNECT_FAIL || hdr.opCode == ARB_OP_LINK_TLS_FAIL;
        };
        while (up < n && !failed && Clock::now() < deadline && !g_stop.load()) {
            if (!Pump(SliceUntil(deadline), collect)) {
                return false;
            }
        }
        return up == n;
    }

    // Waits out the interval while answering whatever the agent asks; what else arrives counts.
    u64 Idle(Clock::time_point until)
    {
        // Answers node-id requests while waiting and counts every other message; a lost link ends
        // the wait early and adds 1, so the count cannot read as a quiet interval.
        u64 unexpected = 0;
        const Handler count = [&](const ArbBridgeMsgHdr &) { ++unexpected; };
        while (Clock::now() < until && !g_stop.load()) {
            if (!Pump(SliceUntil(until), count)) {
                return unexpected + 1;
            }
        }
        return unexpected;
    }

private:
    bool SendNids()
    {
        // Op 13 as sent both on accept and for every node-id request the agent makes.
        ArbBridgeMsgHdr hdr = BridgeHdr(ARB_OP_NIDS);
        hdr.localNid = kLocalNid;
        hdr.nodesBmp = kNodesBmp;
        return SendAll(fd_, &hdr, sizeof(hdr));
    }

    int listenFd_ = -1;
    int fd_ = -1;
    std::vector<u8> rx_;
    bool certLoaded_ = false;
};

// ---------------------------------------------------------------------------------------------
// stunnel in client mode holding plain TCP connections, each carried over mutual TLS to the echo
// server.

class Stunnel {
public:
    ~Stunnel() { Stop(); }

    static std::string Find()
    {
        // The first executable candidate wins; an empty string means none, which MeasureIdle
        // reports as a note.
        for (const char *candidate : {"/usr/bin/stunnel", "/usr/bin/stunnel4", "/usr/local/bin/stunnel"}) {
            if (access(candidate, X_OK) == 0) {
                return candidate;
            }
        }
        return "";
    }

    bool Start(const std::string &binary, const std::string &dir, const benchtls::Pki &pki, u16 echoPort, u32 links)
    {
        // Listening on port 0 and closing finds a free loopback port that stunnel is then told to
        // accept on.
        const int probe = benchtls::ListenLoopback(0, &port_);
        if (probe < 0) {
            return false;
        }
        close(probe);
        const std::string config = dir + "/stunnel.conf";
        std::ofstream out(config);
        // Records only for warnings, no pid file, segments out at once on both sides.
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
        // The stream is checked after close, so a failed write of the configuration also fails the
        // start.
        if (!out || !process_.Start({binary, config}, {}, dir + "/stunnel.log", false)) {
            return false;
        }
        const Clock::time_point deadline = Clock::now() + 10s;
        bool listening = false;
        // Retries every 20 ms for up to 10 s until stunnel accepts, stopping early if it exits or
        // a stop is signalled.
        while (!listening && Clock::now() < deadline && !g_stop.load() && !process_.Exited()) {
            const int fd = ConnectLoopback(port_);
            listening = fd >= 0;
            if (listening) {
                close(fd);
            } else {
                (void)poll(nullptr, 0, 20);
            }
        }
        // stunnel accepts before its own TLS link is up: one echo per connection proves the way.
        ArbDataMsgHdr hdr{};
        hdr.ver = 3;
        hdr.op = 1;
        // dataLen stays 0, so by FrameLen the frame is this header alone, and one full header is
        // awaited back.
        hdr.hdrLen = ARB_DATA_HDR_LEN;
        // Skipped entirely when stunnel never listened, which then returns false.
        for (u32 i = 0; listening && i < links; ++i) {
            const int fd = ConnectLoopback(port_);
            if (fd < 0) {
                return false;
            }
            // Stored before the echo, so a connection whose echo fails is still closed by Stop.
            fds_.push_back(fd);
            ArbDataMsgHdr back{};
            // Each connection stays open afterwards, held through the idle interval for stunnel's
            // figure.
            if (!SendAll(fd, &hdr, sizeof(hdr)) || recv(fd, &back, sizeof(back), MSG_WAITALL) != sizeof(back)) {
                return false;
            }
        }
        return listening;
    }

    void Stop()
    {
        for (int fd : fds_) {
            close(fd);
        }
        fds_.clear();
        process_.Stop();
    }

    // Bench takes Pid() > 0 to mean stunnel is up and has an idle figure.
    pid_t Pid() const { return process_.Pid(); }

private:
    ChildProcess process_;
    u16 port_ = 0;
    std::vector<int> fds_;
};

// ---------------------------------------------------------------------------------------------
// The whole run

class Bench {
public:
    explicit Bench(const Options &opt) : opt_(opt) {}
    ~Bench() { TearDown(); }

    int Run()
    {
        // The steps run in order and stop at the first failure. Report indexes readyMs_, which is
        // never empty here: readyRuns is at least 1 and a stop makes MeasureReady fail.
        const bool ok = SetUp() && MeasureReady() && MeasureIdle();
        if (!ok) {
            std::fprintf(stderr, "arb_ready_bench: %s\n", failure_.c_str());
            if (!dir_.empty()) {
                // After a failure the folder is kept for inspection even without --keep.
                keep_ = true;
                std::fprintf(stderr, "  outputs and the agent's records are kept in %s\n", dir_.c_str());
            }
            return 1;
        }
        Report();
        return 0;
    }

private:
    // Records why for Run to print and returns false, so steps can write return Fail(...).
    bool Fail(const std::string &why)
    {
        failure_ = why;
        return false;
    }

    bool SetUp()
    {
        char tmpl[] = "/tmp/arb_ready_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return Fail(std::string("mkdtemp: ") + std::strerror(errno));
        }
        dir_ = tmpl;
        const std::string conf = dir_ + "/qsd/conf";
        std::error_code ec;
        std::filesystem::create_directories(conf, ec);
        std::filesystem::create_directories(dir_ + "/pki", ec);
        if (ec || mkdir((dir_ + "/msg").c_str(), 0700) != 0) {
            return Fail("cannot lay out " + dir_);
        }
        if (!benchtls::BuildPki(dir_ + "/pki", "ready-bench", &pki_)) {
            return Fail("cannot make the certificates");
        }
        const auto copy = std::filesystem::copy_options::overwrite_existing;
        // The agent finds its certificate, key and CA under these names in its conf folder; the
        // simulator is given the same names with -k, -c and -a.
        if (!std::filesystem::copy_file(pki_.clientCert, conf + "/agent.crt", copy, ec) ||
            !std::filesystem::copy_file(pki_.clientKey, conf + "/agent.key", copy, ec) ||
            !std::filesystem::copy_file(pki_.caFile, conf + "/ca.crt", copy, ec)) {
            return Fail("cannot install the agent's certificate in " + conf);
        }
        if (!echo_.Start(pki_)) {
            return Fail("the echo server did not start");
        }
        if (!kernel_.Listen()) {
            return Fail("cannot listen on 127.0.0.1:36060 (taken? scripts/bench-idle runs the bench in a network "
                        "namespace of its own)");
        }
        // Shared by the simulator and every agent, so all of them use the same qsd root and
        // message folder.
        env_ = {"ARB_QSD_ROOT=" + dir_ + "/qsd", "ARB_MSG_RUNTIME_DIR=" + dir_ + "/msg"};
        // The simulator counts as started only once "ready" shows in its output within 10 s.
        if (!mgmt_.Start({opt_.tools + "/arb_mgmt_sim", "-d", dir_ + "/msg", "-n", std::to_string(kLocalNid), "-k",
                          "agent.key", "-c", "agent.crt", "-a", "ca.crt"},
                         env_, dir_ + "/mgmt.out", true) ||
            !benchproc::WaitForText(dir_ + "/mgmt.out", "ready", mgmt_, Clock::now() + 10s)) {
            return Fail("the management simulator did not start (" + opt_.tools + "/arb_mgmt_sim)");
        }
        return true;
    }

    // A fresh agent per run, each with a log folder of its own; the last one stays up.
    bool MeasureReady()
    {
        // Each agent after the first replaces the one before: the bridge link is dropped, then the
        // process stopped. The last agent stays up for MeasureIdle.
        for (u32 run = 0; run < opt_.readyRuns && !g_stop.load(); ++run) {
            if (run > 0) {
                kernel_.Drop();
                agent_.Stop();
            }
            const std::string log = dir_ + "/log" + std::to_string(run);
            std::error_code ec;
            std::filesystem::create_directories(log, ec);
            const Clock::time_point started = Clock::now();
            if (!agent_.Start({opt_.agent, "--logsyslog", "0", "--logpath", log, "--logfile", "agent.log"}, env_,
                              dir_ + "/agent" + std::to_string(run) + ".out", false)) {
                return Fail("cannot start " + opt_.agent);
            }
            Clock::time_point nids{};
            if (!kernel_.Accept(Clock::now() + 30s, agent_, &nids)) {
                return Fail("the agent did not open its bridge link");
            }
            // From process start to the moment op 13 was sent; printed for each run but not part
            // of any goal.
            toBridgeMs_.push_back(std::chrono::duration<double, std::milli>(nids - started).count());
            if (!kernel_.WaitCertLoaded(Clock::now() + 60s)) {
                return Fail("the agent did not report its certificate loaded (op 7)");
            }
            // Taken when Pump sees op 7, so it includes the time until the bytes are read here.
            readyMs_.push_back(MsSince(nids));
        }
        return !g_stop.load();
    }

    bool MeasureIdle()
    {
        if (!kernel_.OpenLinks(echo_.Port(), opt_.links, Clock::now() + 30s)) {
            return Fail("the agent did not open " + std::to_string(opt_.links) + " quorum links");
        }
        // Stunnel is optional: not finding it or a failed start only leaves a note, and the
        // agent's figures are still taken.
        if (opt_.stunnel) {
            const std::string binary = Stunnel::Find();
            if (binary.empty()) {
                stunnelNote_ = "stunnel is not installed: no idle figure of it";
            } else if (!stunnel_.Start(binary, dir_, pki_, echo_.Port(), opt_.links)) {
                stunnelNote_ = "stunnel did not carry a message (its output: " + dir_ + "/stunnel.log)";
                stunnel_.Stop();
            }
        }
        // What the set-up stirred (hand-shake timers, records) settles first.
        (void)kernel_.Idle(Clock::now() + 2s);
        const std::map<pid_t, ThreadSample> before = benchproc::ThreadsOf(agent_.Pid());
        const double agent0 = benchproc::ProcessCpuSeconds(agent_.Pid());
        // RunMs gives 0 when stunnel is not running, so stunnel0 is 0 then.
        const double stunnel0 = RunMs(stunnel_.Pid());
        const Clock::time_point start = Clock::now();
        unexpected_ = kernel_.Idle(Clock::now() + std::chrono::seconds(opt_.idleSeconds));
        idleSeconds_ = SecondsSince(start);
        // Process CPU seconds over the interval in % of one core: 0.06 s over 30 s gives 0.2%.
        agentIdle_ = (benchproc::ProcessCpuSeconds(agent_.Pid()) - agent0) / idleSeconds_ * 100;
        if (stunnel_.Pid() > 0) {
            stunnelIdle_ = (RunMs(stunnel_.Pid()) - stunnel0) / (idleSeconds_ * 1000) * 100;
        }
        const std::map<pid_t, ThreadSample> after = benchproc::ThreadsOf(agent_.Pid());
        // Only threads present in both samples count; one started or ended during the interval is
        // left out of the rows and of threadsCpuMs_.
        for (const auto &[tid, end] : after) {
            const auto was = before.find(tid);
            if (was == before.end()) {
                continue;
            }
            const double cpuMs = static_cast<double>(end.runNs - was->second.runNs) / 1e6;
            threads_.push_back({tid, end.name, end.waitsIn, cpuMs,
                                static_cast<double>(end.switches - was->second.switches) / idleSeconds_});
            threadsCpuMs_ += cpuMs;
        }
        // Most wakes first; equal wake rates fall back to more CPU first.
        std::sort(threads_.begin(), threads_.end(), [](const ThreadRow &a, const ThreadRow &b) {
            return a.wakesPerSecond != b.wakesPerSecond ? a.wakesPerSecond > b.wakesPerSecond : a.cpuMs > b.cpuMs;
        });
        return !g_stop.load();
    }

    void Report()
    {
        std::printf("\narb_ready_bench: time to ready and idle cost of the agent%s\n\n", opt_.quick ? " (quick)" : "");
        std::vector<double> ready = readyMs_;
        std::sort(ready.begin(), ready.end());
        // For an even count this is the lower middle: 2 runs give the faster one, 5 runs the
        // third.
        const double median = ready[(ready.size() - 1) / 2];
        std::printf("ready: %zu fresh agents, op 13 sent as the bridge link was taken\n", ready.size());
        std::printf("  %-34s", "start -> bridge link taken (ms)");
        // Both rows print in run order; only the median and the worst use the sorted copy.
        for (double ms : toBridgeMs_) {
            std::printf(" %8.1f", ms);
        }
        std::printf("\n  %-34s", "op 13 -> op 7 (ms)");
        for (double ms : readyMs_) {
            std::printf(" %8.1f", ms);
        }
        std::printf("\n  median %.1f ms, worst %.1f ms\n", median, ready.back());

        std::printf("\nidle for %.0f s, the bridge and %u TLS quorum links up, no traffic\n", idleSeconds_, opt_.links);
        std::printf("  %-16s %18s\n", "", "CPU % of one core");
        std::printf("  %-16s %18.3f   (%.3f by clock ticks of the process)\n", "agent", AgentIdle(), agentIdle_);
        if (stunnel_.Pid() > 0) {
            std::printf("  %-16s %18.3f\n", "stunnel", stunnelIdle_);
        } else if (!stunnelNote_.empty()) {
            std::printf("  note: %s\n", stunnelNote_.c_str());
        }
        std::printf("\nthe agent's threads while idle, most wakes first\n");
        std::printf("  %-8s %-16s %-24s %10s %10s %12s\n", "thread", "name", "waits in", "CPU ms", "wakes/s",
                    "us per wake");
        for (const ThreadRow &t : threads_) {
            // A thread below both 0.05 wakes per second and 0.05 ms of CPU is not printed.
            if (t.wakesPerSecond < 0.05 && t.cpuMs < 0.05) {
                continue;
            }
            // Microseconds per wake are CPU time divided by all switches in the interval: 3 ms
            // over 30 s at 2 wakes/s give 3000 / 60 = 50.
            std::printf("  %-8d %-16s %-24s %10.2f %10.1f %12.1f\n", static_cast<int>(t.tid), t.name.c_str(),
                        t.waitsIn.c_str(), t.cpuMs, t.wakesPerSecond,
                        t.wakesPerSecond > 0 ? t.cpuMs * 1000 / (t.wakesPerSecond * idleSeconds_) : 0.0);
        }
        if (unexpected_ != 0) {
            std::printf("note: %llu unexpected bridge messages while idle\n",
                        static_cast<unsigned long long>(unexpected_));
        }

        std::printf("\ngoals:\n");
        std::printf("%s  %-34s  median %.1f ms (worst %.1f ms)\n", median <= kReadyGoalMs ? "PASS" : "MISS",
                    "op 7 within 100 ms of op 13", median, ready.back());
        std::printf("%s  %-34s  %.3f%%", AgentIdle() <= kIdleGoalPercent ? "PASS" : "MISS",
                    "idle CPU <= 0.2% of one core", AgentIdle());
        if (stunnel_.Pid() > 0) {
            std::printf(" (stunnel %.3f%%)", stunnelIdle_);
        }
        std::printf("\n");
        std::fflush(stdout);
    }

    // Time on a processor of the process's live threads, in milliseconds.
    static double RunMs(pid_t pid)
    {
        double ms = 0;
        for (const auto &[tid, t] : benchproc::ThreadsOf(pid)) {
            ms += static_cast<double>(t.runNs) / 1e6;
        }
        return pid > 0 ? ms : 0;
    }

    // The agent's threads' time on a processor over the interval (nanoseconds each), in % of one
    // core; the process's clock ticks (10 ms each) are too coarse for figures this small.
    double AgentIdle() const { return idleSeconds_ > 0 ? threadsCpuMs_ / (idleSeconds_ * 1000) * 100 : 0; }

    void TearDown()
    {
        // Connections close before the processes behind them stop: stunnel's, then the bridge
        // link, then the agent, simulator and echo server.
        stunnel_.Stop();
        kernel_.Drop();
        agent_.Stop();
        mgmt_.Stop();
        echo_.Stop();
        // The folder goes unless --keep was given or a failure kept it; clearing dir_ afterwards
        // makes a second TearDown leave the folder alone.
        if (!dir_.empty() && !opt_.keep && !keep_) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        } else if (!dir_.empty()) {
            std::printf("temporary folder kept: %s\n", dir_.c_str());
        }
        dir_.clear();
    }

    struct ThreadRow {
        pid_t tid;
        std::string name;
        std::string waitsIn;
        double cpuMs;
        double wakesPerSecond;
    };

    Options opt_;
    std::string dir_;
    bool keep_ = false;
    std::string failure_;
    std::vector<std::string> env_;
    benchtls::Pki pki_;
    // The echo server gets the data header's length, the size bound and FrameLen, plus a 5000 ms
    // duration.
    benchtls::EchoServer echo_{ARB_DATA_HDR_LEN, kMaxFrame, FrameLen, 5000ms};
    KernelEnd kernel_;
    ChildProcess mgmt_;
    ChildProcess agent_;
    Stunnel stunnel_;
    std::string stunnelNote_;
    std::vector<double> toBridgeMs_;
    std::vector<double> readyMs_;
    std::vector<ThreadRow> threads_;
    double idleSeconds_ = 0;
    double agentIdle_ = 0;
    double threadsCpuMs_ = 0;
    double stunnelIdle_ = 0;
    u64 unexpected_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    const int parsed = ParseOptions(argc, argv, &opt);
    if (parsed != 0) {
        // Help goes to stdout and exits 0; bad arguments go to stderr and exit 2.
        std::fputs(kUsage, parsed > 0 ? stdout : stderr);
        return parsed > 0 ? 0 : 2;
    }
    struct sigaction sa {};
    // sa_flags stay 0, so blocking calls such as poll return on the signal and the loops see
    // g_stop.
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A write to a peer that is gone then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    int rc = 1;
    {
        Bench bench(opt);
        rc = bench.Run();
    }
    std::fflush(nullptr);
    // An interrupted run exits 130 whatever Run returned.
    return g_stop.load() ? 130 : rc;
}
