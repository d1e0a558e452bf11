// Reliable delivery over one Q.922 link on UDP loopback against a plain UDP echo, in the same run.
//
// Both engines run in this one thread over two UDP sockets on 127.0.0.1 (no loss), driven by the
// real clock: every pass sends what the engines queued, reads what arrived and, every 50 ms, runs
// the fast timers. Figures:
//   BM_Q922RoundTrip/N    one message of N bytes from A to B and the same size back (RTT)
//   BM_Q922Stream/N       messages of N bytes from A to B, up to a few in flight (msgs/s)
//   BM_UdpEcho/N          the same N bytes as plain datagrams of at most 1472 bytes, echoed back
//   BM_UdpStream/N        the same N bytes as plain datagrams, one way
// A delivered message is copied out once (as a receiving task would read it) and freed.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "framework/q922/q922_loop.h"
#include "q922_fuzz_env.h"

namespace {

using q922test::Loop;

u32 RealTicks()
{
    using namespace std::chrono;
    return static_cast<u32>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() / 10);
}

class Driver {
public:
    bool Up()
    {
        if (!loop_.StartUdp(0)) {
            return false;
        }
        // Frame traffic is not traced; link events are, once.
        loop_.now = RealTicks();
        if (!loop_.Send(loop_.A(), 8, 0)) {
            return false;
        }
        return Until([&] { return loop_.B().got.size() == 1; });
    }

    void Down() { loop_.Stop(); }

    // Passes until done() holds; false after 10 s.
    template <typename F> bool Until(F done)
    {
        const u32 start = RealTicks();
        while (!done()) {
            loop_.now = RealTicks();
            loop_.Pump();
            if (static_cast<u32>(loop_.now - lastFast_) >= q922test::kStepTicks) {
                lastFast_ = loop_.now;
                _LC_ProcFastTimer(&loop_.A().core);
                _LC_ProcFastTimer(&loop_.B().core);
            }
            if (static_cast<u32>(loop_.now - start) > 1000) {
                return false;
            }
        }
        return true;
    }

    Loop loop_;
    u32 lastFast_ = 0;
};

Driver *g_driver = nullptr;

bool Ready()
{
    static bool started = [] {
        q922fuzz::StartFramework();
        return true;
    }();
    if (g_driver == nullptr && started) {
        g_driver = new Driver();
        if (!g_driver->Up()) {
            return false;
        }
    }
    return g_driver != nullptr;
}

void BM_Q922RoundTrip(benchmark::State &state)
{
    if (!Ready()) {
        state.SkipWithError("no link");
        return;
    }
    Loop &l = g_driver->loop_;
    const u32 len = static_cast<u32>(state.range(0));
    u32 seq = 1;
    for (auto _ : state) {
        l.A().got.clear();
        l.B().got.clear();
        if (!l.Send(l.A(), len, seq) || !g_driver->Until([&] { return !l.B().got.empty(); }) ||
            !l.Send(l.B(), len, seq) || !g_driver->Until([&] { return !l.A().got.empty(); })) {
            state.SkipWithError("round trip failed");
            return;
        }
        ++seq;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * len * 2);
}

void BM_Q922Stream(benchmark::State &state)
{
    if (!Ready()) {
        state.SkipWithError("no link");
        return;
    }
    Loop &l = g_driver->loop_;
    const u32 len = static_cast<u32>(state.range(0));
    const u32 inFlight = len > 4096 ? 4 : 64;
    constexpr u32 kBatch = 256;
    for (auto _ : state) {
        l.B().got.clear();
        u32 sent = 0;
        const bool ok = g_driver->Until([&] {
            while (sent < kBatch && sent - l.B().got.size() < inFlight) {
                if (!l.Send(l.A(), len, sent)) {
                    return false;
                }
                ++sent;
            }
            return sent == kBatch && l.Idle();
        });
        if (!ok) {
            state.SkipWithError("stream stalled");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * kBatch * len);
}

struct UdpPair {
    int a = -1;
    int b = -1;
    sockaddr_in aAddr{};
    sockaddr_in bAddr{};

    bool Open()
    {
        for (auto [fd, addr] : {std::pair{&a, &aAddr}, std::pair{&b, &bAddr}}) {
            *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            addr->sin_family = AF_INET;
            addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof(*addr);
            const int big = 4 << 20;
            if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr *>(addr), sizeof(*addr)) != 0 ||
                getsockname(*fd, reinterpret_cast<sockaddr *>(addr), &len) != 0) {
                return false;
            }
            (void)setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
        }
        return true;
    }

    ~UdpPair()
    {
        if (a >= 0) {
            (void)close(a);
        }
        if (b >= 0) {
            (void)close(b);
        }
    }
};

// Sends len bytes from one socket in datagrams of at most one frame, then reads them at the other.
bool Pass(int from, int to, const sockaddr_in &dest, std::vector<u8> &buf, u32 len)
{
    u32 out = 0;
    while (out < len) {
        const u32 n = len - out < LC_MAX_FRAME ? len - out : LC_MAX_FRAME;
        if (sendto(from, buf.data() + out, n, 0, reinterpret_cast<const sockaddr *>(&dest), sizeof(dest)) < 0) {
            return false;
        }
        out += n;
    }
    u32 in = 0;
    while (in < len) {
        const ssize_t got = recv(to, buf.data(), buf.size(), 0);
        if (got <= 0) {
            return false;
        }
        in += static_cast<u32>(got);
    }
    return true;
}

void BM_UdpEcho(benchmark::State &state)
{
    UdpPair p;
    if (!p.Open()) {
        state.SkipWithError("no sockets");
        return;
    }
    const u32 len = static_cast<u32>(state.range(0));
    std::vector<u8> buf(len + LC_MAX_FRAME);
    for (auto _ : state) {
        if (!Pass(p.a, p.b, p.bAddr, buf, len) || !Pass(p.b, p.a, p.aAddr, buf, len)) {
            state.SkipWithError("echo failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * len * 2);
}

void BM_UdpStream(benchmark::State &state)
{
    UdpPair p;
    if (!p.Open()) {
        state.SkipWithError("no sockets");
        return;
    }
    const u32 len = static_cast<u32>(state.range(0));
    std::vector<u8> buf(len + LC_MAX_FRAME);
    for (auto _ : state) {
        if (!Pass(p.a, p.b, p.bAddr, buf, len)) {
            state.SkipWithError("stream failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<i64>(state.iterations()) * len);
}

BENCHMARK(BM_Q922RoundTrip)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_UdpEcho)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_Q922Stream)->Arg(64)->Arg(65536)->UseRealTime();
BENCHMARK(BM_UdpStream)->Arg(64)->Arg(65536)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
