// TLS links of the link kit against a plain blocking OpenSSL client, both against the same
// in-process echo server on 127.0.0.1, in one run:
//
//   handshakes   a full mutual-TLS handshake per cycle: the kit adds a client link, waits for
//                its UP event, deletes it and waits for DOWN; the plain client connects, runs
//                SSL_connect and closes. Neither side resumes sessions, so every cycle pays
//                for the whole handshake.
//   echo         closed-loop round trips of a 1 KiB body behind a 4-byte big-endian length,
//                over 1 link and over 16 links at once (one driving thread per link on both
//                sides, each waiting for its echo before sending again).
//
// Every figure is measured in four slices in the order kit, plain, plain, kit and merged, so
// that a load change on the (shared) machine while the run goes does not favour one side.
// The table gives kit/plain for each figure: above 1 means the kit does more per second, or
// takes longer, depending on the row. The CPU rows charge each side the processor time of the
// whole process during its slices (server included), which moves less than the rates when
// others load the machine.
//
// Options: --quick (about 10 s instead of about 45 s), --scale=F (stretches every slice),
// --only=handshakes|echo1|echo16 (one figure, for a profiler), --verbose (every kit record).
//
// Hand-rolled rather than Google Benchmark: the figures are closed-loop rates and latency
// percentiles of long-lived connections, which fit its iteration model badly.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bench_tls.h"
#include "boot/df_boot.h"
#include "config/df_config.h"
#include "lock/df_lock.h"
#include "log/df_log_internal.h"
#include "log/df_log_testing.h"
#include "mem/df_memory.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"
#include "tcp_link.h"
#include "tls_link.h"
#include "bench_tls.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr u32 kHdrLen = 4;
constexpr u32 kMsgLen = 1024;
constexpr u32 kParallel = 16;
// Room for the parallel links plus links the kit is still releasing from the handshake loop.
constexpr u32 kCapacity = 64;
constexpr u32 kBodyMax = 4096;
constexpr u32 kServerBodyMax = 64 * 1024;
constexpr auto kWait = std::chrono::seconds(10);

using benchtls::EchoServer;
using benchtls::Pki;
using benchtls::SslReadExact;
using benchtls::SslWriteAll;

// The kit accepts a revocation list that does not exist and then checks no revocation, as the
// plain client does not either.
std::string MissingCrl(const Pki &pki)
{
    return pki.caFile + ".no-such.crl";
}

// ---------------------------------------------------------------------------------------------
// Framing shared by every side.

std::vector<u8> Frame(u32 bodyLen, u8 seed)
{
    std::vector<u8> out(kHdrLen + bodyLen);
    out[0] = static_cast<u8>(bodyLen >> 24);
    out[1] = static_cast<u8>(bodyLen >> 16);
    out[2] = static_cast<u8>(bodyLen >> 8);
    out[3] = static_cast<u8>(bodyLen);
    for (u32 i = 0; i < bodyLen; ++i) {
        out[kHdrLen + i] = static_cast<u8>(seed + i * 7);
    }
    return out;
}

u32 BodyLenOf(const u8 *header)
{
    return (u32{header[0]} << 24) | (u32{header[1]} << 16) | (u32{header[2]} << 8) | u32{header[3]};
}

// ---------------------------------------------------------------------------------------------
// The kit's host: heap memory for every partition, a receive buffer and a waiter per link slot.

struct LinkSlot {
    std::mutex mu;
    std::condition_variable cv;
    u64 received = 0;
    i32 lastLen = 0;
    std::array<u8, kBodyMax> body{};
    std::atomic<u32> sendsPending{0};
    std::atomic<u32> sendFailures{0};
};

std::array<LinkSlot, kCapacity> g_slots;

struct KitEvents {
    std::mutex mu;
    std::condition_variable cv;
    u64 ups = 0;
    u64 downs = 0;
    u64 fails = 0;
    u32 lastUpId = 0;
};
KitEvents g_events;

std::atomic<u64> g_kitLogErrors{0};
std::atomic<bool> g_verbose{false};
std::mutex g_logMu;
std::vector<std::string> g_lastErrors;

LinkSlot *SlotOf(u32 linkId)
{
    const u32 index = (linkId - 1) & 0xFFFF;
    return index < kCapacity ? &g_slots[index] : nullptr;
}

void KitLog(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId, const char *format, ...)
    DF_PRINTF_FMT(6, 7);
void KitLog(u32 logModuleId, u32 level, const char *function, u32 line, u32 logId, const char *format, ...)
{
    (void)logModuleId;
    (void)line;
    (void)logId;
    const bool error = level >= TCP_LINK_LOG_ERROR;
    if (error) {
        g_kitLogErrors.fetch_add(1);
    }
    // Formatting every record would load the kit's hot path with the host's cost.
    if (!error && !g_verbose.load()) {
        return;
    }
    char text[512];
    va_list ap;
    va_start(ap, format);
    (void)std::vsnprintf(text, sizeof(text), format, ap);
    va_end(ap);
    if (g_verbose.load()) {
        std::fprintf(stderr, "kit[%u] %s: %s\n", level, function, text);
    }
    if (error) {
        std::lock_guard<std::mutex> lock(g_logMu);
        if (g_lastErrors.size() >= 8) {
            g_lastErrors.erase(g_lastErrors.begin());
        }
        g_lastErrors.push_back(std::string(function) + ": " + text);
    }
}

void *HeapBlock(u32 size)
{
    return std::aligned_alloc(64, (size_t{size} + 63) / 64 * 64);
}

void HeapFree(void *p)
{
    std::free(p);
}

i32 NoPartition(u32 size, u32 count)
{
    (void)size;
    (void)count;
    return 0;
}

void NoPartitionDestroy() {}

i32 PassPeer(u32 opcode, peerCheckInfo *info)
{
    (void)opcode;
    (void)info;
    return 0;
}

void DataAlloc(u32 linkId, u8 *header, TcpLinkAllocDoneFn allocDone, void *allocCtx)
{
    LinkSlot *slot = SlotOf(linkId);
    const u32 len = BodyLenOf(header);
    if (slot == nullptr || len > kBodyMax) {
        allocDone(allocCtx, nullptr, -1);
        return;
    }
    allocDone(allocCtx, slot->body.data(), static_cast<i32>(len));
}

void DataReady(u32 linkId, u8 *body, i32 len)
{
    (void)body;
    LinkSlot *slot = SlotOf(linkId);
    if (slot == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(slot->mu);
    ++slot->received;
    slot->lastLen = len;
    slot->cv.notify_all();
}

void LinkEvent(u32 linkId, const TcpLinkEvent *event)
{
    std::lock_guard<std::mutex> lock(g_events.mu);
    switch (event->event) {
    case TCP_LINK_EVENT_UP:
        ++g_events.ups;
        g_events.lastUpId = linkId;
        break;
    case TCP_LINK_EVENT_DOWN:
        ++g_events.downs;
        break;
    default:
        ++g_events.fails;
        break;
    }
    g_events.cv.notify_all();
}

void SendDone(u32 linkId, void *sendContext, i32 result)
{
    (void)linkId;
    auto *slot = static_cast<LinkSlot *>(sendContext);
    if (result != 0) {
        slot->sendFailures.fetch_add(1);
    }
    slot->sendsPending.fetch_sub(1);
}

const TcpLinkIntf kLinkIntf{kHdrLen, DataAlloc, DataReady, LinkEvent};

i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

// The kit's threads are framework tasks, so the modules beneath the task registry start first,
// the way the boot starts them; the log stays a ring in memory.
bool FrameworkUp(const std::string &dir)
{
    BOOT_ResetConfig();
    _LOG_ModuleReset();
    if (DF_SetLogFilePath(dir.c_str()) != 0 || DF_SetLogFileName("bench.log") != 0 || DF_SetLogWriteSyslog(0) != 0 ||
        _BOOT_InitOptTable() != 0 || _LOG_ModuleInitPhase1() != 0) {
        return false;
    }
    const bool ok = StartUnder(DF_TID_LOCK, LCK_ModuleInit) == 0 && StartUnder(DF_TID_MEM, MEM_ModuleInit) == 0 &&
                    StartUnder(DF_TID_TASK, _TSK_ModuleInit) == 0;
    g_tProcessKickOFF.store(DF_FLAG_DONE);
    // The main thread stands in for the main task, which is who creates the master.
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    return ok;
}

bool KitUp(const Pki &pki)
{
    const TcpLinkMasterIntf intf{640,         KitLog,      HeapBlock,          HeapFree,
                                 NoPartition, NoPartitionDestroy, HeapBlock, HeapFree,
                                 NoPartition, NoPartitionDestroy, PassPeer};
    if (tcpLinkMasterCreate(kCapacity, &intf) != 0 || tcpLinkMasterRun() != 0) {
        return false;
    }
    TcpTlsCertInfo info{};
    const auto put = [](char (&field)[TCP_TLS_TEXT_LEN], const std::string &text) {
        (void)std::snprintf(field, sizeof(field), "%s", text.c_str());
    };
    put(info.caFile, pki.caFile);
    put(info.certFile, pki.clientCert);
    put(info.keyFile, pki.clientKey);
    put(info.cipherList, "default");
    put(info.crlFile, MissingCrl(pki));
    return tlsCertEventHandle(EVENT_TLS_CERT_INIT, &info) == 0;
}

TcpLinkAddr Loopback(u16 port)
{
    TcpLinkAddr addr{};
    addr.family = TCP_LINK_FAMILY_INET;
    (void)std::snprintf(addr.addr, sizeof(addr.addr), "%s", "127.0.0.1");
    addr.port = port;
    return addr;
}

// One link at a time, so the latest UP is this link's. The id, or 0.
u32 KitConnect(u16 port)
{
    const TcpLinkAddr remote = Loopback(port);
    std::unique_lock<std::mutex> lock(g_events.mu);
    const u64 ups = g_events.ups;
    const u64 fails = g_events.fails;
    lock.unlock();
    if (tcpTlsLinkAddViaIp(&remote, nullptr, &kLinkIntf) != 0) {
        return 0;
    }
    lock.lock();
    if (!g_events.cv.wait_for(lock, kWait, [&] { return g_events.ups > ups || g_events.fails > fails; }) ||
        g_events.ups == ups) {
        return 0;
    }
    return g_events.lastUpId;
}

bool KitDelete(const std::vector<u32> &ids)
{
    std::unique_lock<std::mutex> lock(g_events.mu);
    const u64 downs = g_events.downs;
    lock.unlock();
    for (u32 id : ids) {
        tcpLinkDelViaId(id);
    }
    lock.lock();
    return g_events.cv.wait_for(lock, kWait, [&] { return g_events.downs >= downs + ids.size(); });
}

// ---------------------------------------------------------------------------------------------
// The plain client: blocking sockets, SSL_connect / SSL_write / SSL_read, the same certificates.

SSL_CTX *PlainCtx(const Pki &pki)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx, pki.caFile.c_str(), nullptr) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, pki.clientCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, pki.clientKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    (void)SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

struct PlainConn {
    int fd = -1;
    SSL *ssl = nullptr;
};

void PlainClose(PlainConn *conn)
{
    SSL_free(conn->ssl);
    if (conn->fd >= 0) {
        close(conn->fd);
    }
    *conn = PlainConn{};
}

bool PlainConnect(SSL_CTX *ctx, u16 port, PlainConn *conn)
{
    conn->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (conn->fd < 0 || connect(conn->fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
        PlainClose(conn);
        return false;
    }
    conn->ssl = SSL_new(ctx);
    if (conn->ssl == nullptr || SSL_set_fd(conn->ssl, conn->fd) != 1 || SSL_connect(conn->ssl) != 1) {
        ERR_clear_error();
        PlainClose(conn);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Measurement.

struct Result {
    u64 ops = 0;
    u64 errors = 0;
    double seconds = 0;
    // Processor time of the whole process (both clients, the kit's workers and the server).
    double cpuSeconds = 0;
    std::vector<u32> latNs;

    void Merge(Result &&other)
    {
        ops += other.ops;
        errors += other.errors;
        seconds += other.seconds;
        cpuSeconds += other.cpuSeconds;
        latNs.insert(latNs.end(), other.latNs.begin(), other.latNs.end());
    }
    double Rate() const { return seconds > 0 ? static_cast<double>(ops) / seconds : 0; }
    // In microseconds per operation.
    double CpuPerOp() const { return ops > 0 ? cpuSeconds * 1e6 / static_cast<double>(ops) : 0; }
    // In microseconds.
    double Quantile(double q)
    {
        if (latNs.empty()) {
            return 0;
        }
        std::sort(latNs.begin(), latNs.end());
        const auto index = std::min(latNs.size() - 1, static_cast<size_t>(q * static_cast<double>(latNs.size())));
        return latNs[index] / 1000.0;
    }
};

u32 NsSince(Clock::time_point t0)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return static_cast<u32>(std::min<long long>(ns, 0xFFFFFFFFLL));
}

Clock::time_point After(Clock::time_point t0, double seconds)
{
    return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double SecondsSince(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Cycles of connect, handshake, close. Latency: until the handshake is done (the kit: UP).
Result KitHandshakes(u16 port, double seconds)
{
    Result r;
    const auto start = Clock::now();
    const Clock::time_point end = After(start, seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        const u32 id = KitConnect(port);
        if (id == 0) {
            ++r.errors;
            continue;
        }
        r.latNs.push_back(NsSince(t0));
        if (!KitDelete({id})) {
            ++r.errors;
            break;
        }
        ++r.ops;
    }
    r.seconds = SecondsSince(start);
    return r;
}

Result PlainHandshakes(SSL_CTX *ctx, u16 port, double seconds)
{
    Result r;
    const auto start = Clock::now();
    const Clock::time_point end = After(start, seconds);
    while (Clock::now() < end) {
        const auto t0 = Clock::now();
        PlainConn conn;
        if (!PlainConnect(ctx, port, &conn)) {
            ++r.errors;
            continue;
        }
        r.latNs.push_back(NsSince(t0));
        PlainClose(&conn);
        ++r.ops;
    }
    r.seconds = SecondsSince(start);
    return r;
}

// Runs one driver per link until the deadline and merges what they saw; seconds is the wall
// time of the whole slice.
Result RunDrivers(u32 links, double seconds, const std::function<Result(u32 index, Clock::time_point end)> &drive)
{
    std::vector<Result> parts(links);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const Clock::time_point end = After(start, seconds);
    for (u32 i = 0; i < links; ++i) {
        threads.emplace_back([&, i] { parts[i] = drive(i, end); });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    Result r;
    for (Result &p : parts) {
        r.Merge(std::move(p));
    }
    r.seconds = SecondsSince(start);
    return r;
}

Result KitEcho(const std::vector<u32> &ids, double seconds)
{
    return RunDrivers(static_cast<u32>(ids.size()), seconds, [&](u32 index, Clock::time_point end) {
        Result r;
        const u32 id = ids[index];
        LinkSlot *slot = SlotOf(id);
        const std::vector<u8> msg = Frame(kMsgLen, static_cast<u8>(index));
        const TcpLinkSndEntry entry{msg.data(), static_cast<u32>(msg.size()), SendDone, slot};
        while (Clock::now() < end) {
            std::unique_lock<std::mutex> lock(slot->mu);
            const u64 before = slot->received;
            lock.unlock();
            slot->sendsPending.fetch_add(1);
            const auto t0 = Clock::now();
            tcpLinkSndBuf(id, &entry);
            lock.lock();
            if (!slot->cv.wait_for(lock, kWait, [&] { return slot->received > before; })) {
                ++r.errors;
                break;
            }
            const u32 ns = NsSince(t0);
            if (slot->lastLen != static_cast<i32>(kMsgLen) ||
                std::memcmp(slot->body.data(), msg.data() + kHdrLen, kMsgLen) != 0) {
                ++r.errors;
                continue;
            }
            r.latNs.push_back(ns);
            ++r.ops;
        }
        // The message buffer is the driver's: it stays until the kit has reported every send.
        const auto drainEnd = Clock::now() + kWait;
        while (slot->sendsPending.load() != 0 && Clock::now() < drainEnd) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        r.errors += slot->sendFailures.exchange(0);
        return r;
    });
}

Result PlainEcho(std::vector<PlainConn> &conns, double seconds)
{
    return RunDrivers(static_cast<u32>(conns.size()), seconds, [&](u32 index, Clock::time_point end) {
        Result r;
        SSL *ssl = conns[index].ssl;
        const std::vector<u8> msg = Frame(kMsgLen, static_cast<u8>(index));
        std::vector<u8> in(msg.size());
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            if (!SslWriteAll(ssl, msg.data(), msg.size()) || !SslReadExact(ssl, in.data(), in.size())) {
                ++r.errors;
                break;
            }
            const u32 ns = NsSince(t0);
            if (in != msg) {
                ++r.errors;
                continue;
            }
            r.latNs.push_back(ns);
            ++r.ops;
        }
        return r;
    });
}

// Links of one echo slice, opened before and closed after the measured time.
Result KitEchoSlice(u16 port, u32 links, double seconds)
{
    std::vector<u32> ids;
    for (u32 i = 0; i < links; ++i) {
        const u32 id = KitConnect(port);
        if (id == 0 || SlotOf(id) == nullptr) {
            Result failed;
            failed.errors = 1;
            (void)KitDelete(ids);
            return failed;
        }
        ids.push_back(id);
    }
    Result r = KitEcho(ids, seconds);
    if (!KitDelete(ids)) {
        ++r.errors;
    }
    return r;
}

Result PlainEchoSlice(SSL_CTX *ctx, u16 port, u32 links, double seconds, int *version)
{
    std::vector<PlainConn> conns(links);
    Result r;
    bool ok = true;
    for (PlainConn &c : conns) {
        ok = ok && PlainConnect(ctx, port, &c);
    }
    if (ok) {
        *version = SSL_version(conns[0].ssl);
        r = PlainEcho(conns, seconds);
    } else {
        r.errors = 1;
    }
    for (PlainConn &c : conns) {
        PlainClose(&c);
    }
    return r;
}

double ProcessCpuSeconds()
{
    rusage ru{};
    (void)getrusage(RUSAGE_SELF, &ru);
    const auto sec = [](const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Runs one slice and charges it the process's processor time: on a shared machine the rates
// follow the load of others, the processor time per operation much less so.
Result Timed(const std::function<Result(double)> &slice, double seconds)
{
    const double cpu0 = ProcessCpuSeconds();
    Result r = slice(seconds);
    r.cpuSeconds = ProcessCpuSeconds() - cpu0;
    return r;
}

// kit, plain, plain, kit: each side gets half its time in each half of the figure's slot.
void Abba(double seconds, const std::function<Result(double)> &kit, const std::function<Result(double)> &plain,
          Result *kitOut, Result *plainOut)
{
    const double half = seconds / 2;
    kitOut->Merge(Timed(kit, half));
    plainOut->Merge(Timed(plain, half));
    plainOut->Merge(Timed(plain, half));
    kitOut->Merge(Timed(kit, half));
}

void Row(const char *name, double kit, double plain, int decimals)
{
    std::printf("%-30s %12.*f %12.*f %10.2f\n", name, decimals, kit, decimals, plain, plain > 0 ? kit / plain : 0.0);
}

void PrintErrors(const char *name, const Result &kit, const Result &plain)
{
    if (kit.errors != 0 || plain.errors != 0) {
        std::printf("  %s: errors kit %llu, plain %llu\n", name, static_cast<unsigned long long>(kit.errors),
                    static_cast<unsigned long long>(plain.errors));
    }
}

const char *VersionName(int version)
{
    return version == TLS1_3_VERSION ? "TLS 1.3" : version == TLS1_2_VERSION ? "TLS 1.2" : "?";
}

} // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    double scale = 1.0;
    // One figure alone, for a profiler: "handshakes", "echo1" or "echo16".
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--verbose") {
            g_verbose.store(true);
        } else if (arg.rfind("--only=", 0) == 0) {
            only = arg.substr(7);
        } else if (arg.rfind("--scale=", 0) == 0) {
            scale = std::atof(arg.c_str() + 8);
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--scale=F] [--only=handshakes|echo1|echo16] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    // Seconds per side and figure; the full run stays under a minute.
    const double handshakeSeconds = (quick ? 1.0 : 8.0) * scale;
    const double echoSeconds = (quick ? 1.0 : 6.0) * scale;

    char tmpl[] = "/var/tmp/arb_tls_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    // The kit's configuration tree (where it would convert revocation lists) goes with the run.
    if (mkdir((dir + "/conf").c_str(), 0700) != 0 || tcpTlsSetConfRoot(dir.c_str()) != 0) {
        std::perror("conf");
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);

    Pki pki;
    EchoServer server(kHdrLen, kHdrLen + kServerBodyMax, [](const u8 *h) { return u64{kHdrLen} + BodyLenOf(h); }, kWait);
    SSL_CTX *plainCtx = nullptr;
    if (!benchtls::BuildPki(dir, "bench", &pki) || !FrameworkUp(dir) || !server.Start(pki) || !KitUp(pki) ||
        (plainCtx = PlainCtx(pki)) == nullptr) {
        std::fprintf(stderr, "set-up failed\n");
        for (const std::string &e : g_lastErrors) {
            std::fprintf(stderr, "  kit: %s\n", e.c_str());
        }
        std::fflush(nullptr);
        _exit(1);
    }
    const u16 port = server.Port();

    // Warm-up: first-use costs of both sides stay out of the figures.
    (void)KitHandshakes(port, 0.2);
    (void)PlainHandshakes(plainCtx, port, 0.2);

    const auto wanted = [&](const char *name) { return only.empty() || only == name; };
    Result kitHs;
    Result plainHs;
    const EchoServer::Counts c0 = server.Snapshot();
    if (wanted("handshakes")) {
        Abba(
            handshakeSeconds, [&](double s) { return KitHandshakes(port, s); },
            [&](double s) { return PlainHandshakes(plainCtx, port, s); }, &kitHs, &plainHs);
    }
    const EchoServer::Counts c1 = server.Snapshot();

    int plainVersion = 0;
    Result kitE1;
    Result plainE1;
    if (wanted("echo1")) {
        Abba(
            echoSeconds, [&](double s) { return KitEchoSlice(port, 1, s); },
            [&](double s) { return PlainEchoSlice(plainCtx, port, 1, s, &plainVersion); }, &kitE1, &plainE1);
    }
    Result kitE16;
    Result plainE16;
    if (wanted("echo16")) {
        Abba(
            echoSeconds, [&](double s) { return KitEchoSlice(port, kParallel, s); },
            [&](double s) { return PlainEchoSlice(plainCtx, port, kParallel, s, &plainVersion); }, &kitE16, &plainE16);
    }

    std::printf("TLS links: kit vs plain blocking OpenSSL client, same echo server on 127.0.0.1%s\n",
                quick ? " (quick)" : "");
    std::printf("mutual TLS, RSA 2048, full handshakes; %u-byte bodies behind a %u-byte length\n", kMsgLen, kHdrLen);
    std::printf("%-30s %12s %12s %10s\n", "figure", "kit", "plain", "kit/plain");
    Row("handshakes/s", kitHs.Rate(), plainHs.Rate(), 0);
    Row("handshake p50 (ms)", kitHs.Quantile(0.50) / 1000, plainHs.Quantile(0.50) / 1000, 2);
    Row("handshake p99 (ms)", kitHs.Quantile(0.99) / 1000, plainHs.Quantile(0.99) / 1000, 2);
    Row("handshake CPU (us, process)", kitHs.CpuPerOp(), plainHs.CpuPerOp(), 0);
    Row("echo 1 link: round trips/s", kitE1.Rate(), plainE1.Rate(), 0);
    Row("echo 1 link: p50 RTT (us)", kitE1.Quantile(0.50), plainE1.Quantile(0.50), 1);
    Row("echo 1 link: p99 RTT (us)", kitE1.Quantile(0.99), plainE1.Quantile(0.99), 1);
    Row("echo 1 link: CPU/trip (us)", kitE1.CpuPerOp(), plainE1.CpuPerOp(), 1);
    Row("echo 16 links: round trips/s", kitE16.Rate(), plainE16.Rate(), 0);
    Row("echo 16 links: p50 RTT (us)", kitE16.Quantile(0.50), plainE16.Quantile(0.50), 1);
    Row("echo 16 links: p99 RTT (us)", kitE16.Quantile(0.99), plainE16.Quantile(0.99), 1);
    Row("echo 16 links: CPU/trip (us)", kitE16.CpuPerOp(), plainE16.CpuPerOp(), 1);
    std::printf("handshakes counted: kit %llu, plain %llu; server saw TLS 1.3 %llu, TLS 1.2 %llu, failed %llu, "
                "resumed %llu; plain client negotiated %s\n",
                static_cast<unsigned long long>(kitHs.ops), static_cast<unsigned long long>(plainHs.ops),
                static_cast<unsigned long long>(c1.tls13 - c0.tls13),
                static_cast<unsigned long long>(c1.tls12 - c0.tls12),
                static_cast<unsigned long long>(c1.failed - c0.failed),
                static_cast<unsigned long long>(c1.resumed - c0.resumed), VersionName(plainVersion));
    PrintErrors("handshakes", kitHs, plainHs);
    PrintErrors("echo 1 link", kitE1, plainE1);
    PrintErrors("echo 16 links", kitE16, plainE16);
    const u64 kitErrors = g_kitLogErrors.load();
    if (kitErrors != 0) {
        std::printf("kit error records: %llu, the last:\n", static_cast<unsigned long long>(kitErrors));
        std::lock_guard<std::mutex> lock(g_logMu);
        for (const std::string &e : g_lastErrors) {
            std::printf("  %s\n", e.c_str());
        }
    }
    const bool clean = kitHs.errors + plainHs.errors + kitE1.errors + plainE1.errors + kitE16.errors +
                           plainE16.errors ==
                       0;

    tcpTlsLinkDelAll();
    server.Stop();
    tcpLinkMasterDestroy();
    SSL_CTX_free(plainCtx);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // The kit's timer and executor threads and the framework's tasks live to the process's end;
    // static destructors must not run under them.
    std::fflush(nullptr);
    _exit(clean ? 0 : 1);
}
