// Records per second of DF_LogText into the log ring, against the system-log path, in one run.
//
// Ring side: the log in file mode with LogTask draining the ring to a file on local disk every
// 50 ms; the ring is large enough (64 MiB) that the drain keeps up, and records refused because
// the ring was full are counted ("dropped") rather than hidden.
//
// System-log side: /dev/log does not exist on the build machines, so syslog(3) itself cannot be
// measured. Its stand-in does what syslog(3) does per call: format the "<pri>Mmm dd hh:mm:ss
// ident[pid]: " header and an equivalent record text, then send the datagram on a connected
// AF_UNIX socket, here the benchmark's own socket with a thread that drains it like a system
// logger would.
//
// Both sides report items per second; the ring side also "accepted" (records kept per second,
// drops excluded). The summary prints accepted ring records/s against stand-in records/s per
// thread count (a ratio above 1 means the ring is faster). The stand-in's send blocks while the
// sink's queue is full, as syslog(3) does while the system logger lags.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "lock/df_lock.h"
#include "log/df_log_internal.h"
#include "log/df_log_testing.h"
#include "logfile/df_logfile.h"
#include "mem/df_memory.h"
#include "task/df_task_internal.h"
#include "taskid/df_taskid.h"

namespace {

constexpr u32 kRingBytes = 64u << 20;
constexpr u32 kDrainIntervalMs = 50;
constexpr const char *kPayload = "link 17 state CONNECTED -> CLOSING, peer 192.0.2.10:30002";

std::string g_logDir;
int g_sendFd = -1;
int g_recvFd = -1;
std::string g_sockPath;
std::atomic<bool> g_stopSink{false};
std::thread g_sink;

i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

bool StartLog()
{
    char tmpl[] = "/var/tmp/arb_log_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return false;
    }
    g_logDir = tmpl;
    (void)_TSK_SetTaskID(DF_TID_MAIN);
    if (_BOOT_InitOptTable() != 0 || DF_SetLogFilePath(g_logDir.c_str()) != 0 ||
        DF_SetLogFileName("bench.log") != 0 || DF_SetLogWriteSyslog(0) != 0 || DF_SetLogBuffLen(kRingBytes) != 0 ||
        DF_SetLogWTFileInterval(kDrainIntervalMs) != 0 || DF_SetModuleName("ARB_AGENT") != 0 ||
        DF_SetUserStaMemSize(1u << 20) != 0 || DF_SetUserDlmMemSize(4u << 20) != 0) {
        return false;
    }
    _BOOT_SetProcessName("arb_log_bench");
    const bool ok = StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase1) == 0 &&
                    StartUnder(DF_TID_LOCK, LCK_ModuleInit) == 0 && StartUnder(DF_TID_MEM, MEM_ModuleInit) == 0 &&
                    StartUnder(DF_TID_TASK, _TSK_ModuleInit) == 0 && StartUnder(DF_TID_LOG, _LOG_ModuleInitPhase2) == 0;
    g_tProcessKickOFF.store(DF_FLAG_DONE);
    return ok;
}

bool StartSink()
{
    g_sockPath = g_logDir + "/log.sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (g_sockPath.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, g_sockPath.c_str(), g_sockPath.size() + 1);
    g_recvFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    g_sendFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_recvFd < 0 || g_sendFd < 0 || bind(g_recvFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 ||
        connect(g_sendFd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        return false;
    }
    timeval tv{0, 100000};
    (void)setsockopt(g_recvFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    g_sink = std::thread([] {
        char buf[4096];
        while (!g_stopSink.load(std::memory_order_relaxed)) {
            (void)recv(g_recvFd, buf, sizeof(buf), 0);
        }
    });
    return true;
}

void StopSink()
{
    g_stopSink.store(true);
    if (g_sink.joinable()) {
        g_sink.join();
    }
    close(g_sendFd);
    close(g_recvFd);
}

// Each benchmark thread is an application task, as the agent's threads are.
void BM_RingRecord(benchmark::State &state)
{
    (void)_TSK_SetTaskID(33 + static_cast<u32>(state.thread_index()));
    const u32 droppedBefore = __atomic_load_n(&_LOG_GetCB()->uiBuffFullCnt, __ATOMIC_RELAXED);
    u32 n = 0;
    for (auto _ : state) {
        DF_LogText(DF_LOG_INFO, "bench.cpp", 42, "BM_RingRecord", "record %u: %s", n++, kPayload);
    }
    state.SetItemsProcessed(state.iterations());
    // Records refused because the drain fell behind cost almost nothing; they are taken out of
    // "accepted" (summed over the threads, per second) so that only records kept count.
    double kept = static_cast<double>(state.iterations());
    if (state.thread_index() == 0) {
        const u32 dropped = __atomic_load_n(&_LOG_GetCB()->uiBuffFullCnt, __ATOMIC_RELAXED) - droppedBefore;
        state.counters["dropped"] = static_cast<double>(dropped);
        kept -= static_cast<double>(dropped);
    }
    state.counters["accepted"] = benchmark::Counter(kept, benchmark::Counter::kIsRate);
}

// What syslog(3) does per call, with the same record text the ring side formats.
void BM_SyslogStandIn(benchmark::State &state)
{
    const u32 tid = 33 + static_cast<u32>(state.thread_index());
    const int pid = static_cast<int>(getpid());
    char msg[1024];
    u32 n = 0;
    for (auto _ : state) {
        timespec ts{};
        (void)clock_gettime(CLOCK_REALTIME, &ts);
        tm local{};
        (void)localtime_r(&ts.tv_sec, &local);
        char stamp[32];
        (void)strftime(stamp, sizeof(stamp), "%h %e %T", &local);
        timespec mono{};
        (void)clock_gettime(CLOCK_MONOTONIC, &mono);
        const unsigned long long monoMs = static_cast<unsigned long long>(mono.tv_sec) * 1000ull +
                                          static_cast<unsigned long long>(mono.tv_nsec) / 1000000ull;
        const int len = std::snprintf(
            msg, sizeof(msg),
            "<%d>%s arb_log_bench[%d]: [%04d-%02d-%02d %02d:%02d:%02d,%03ld][%llu][0][INFO][record %u: %s]"
            "[ARB_AGENT][bench.cpp:BM_RingRecord,42][arb_log_bench,%d,%u]\n",
            8 + 6, stamp, pid, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
            local.tm_sec, ts.tv_nsec / 1000000, monoMs, n++, kPayload, pid, tid);
        if (send(g_sendFd, msg, static_cast<size_t>(len), MSG_NOSIGNAL) != len) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                const auto accepted = r.counters.find("accepted");
                const auto items = r.counters.find("items_per_second");
                if (accepted != r.counters.end()) {
                    rates_[r.benchmark_name()] = accepted->second.value;
                } else if (items != r.counters.end()) {
                    rates_[r.benchmark_name()] = items->second.value;
                }
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void PrintSummary() const
    {
        std::printf("\n%-8s %16s %16s %8s\n", "threads", "ring rec/s", "syslog rec/s", "ratio");
        for (int threads : {1, 2}) {
            char ring[64];
            char sys[64];
            std::snprintf(ring, sizeof(ring), "RingRecord/real_time/threads:%d", threads);
            std::snprintf(sys, sizeof(sys), "SyslogStandIn/real_time/threads:%d", threads);
            const auto a = rates_.find(ring);
            const auto b = rates_.find(sys);
            if (a == rates_.end() || b == rates_.end() || b->second <= 0) {
                continue;
            }
            std::printf("%-8d %16.0f %16.0f %8.2f\n", threads, a->second, b->second, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv)
{
    if (!StartLog() || !StartSink()) {
        std::fprintf(stderr, "log or datagram sink did not start\n");
        return 1;
    }
    for (int threads : {1, 2}) {
        benchmark::RegisterBenchmark("RingRecord", BM_RingRecord)->Threads(threads)->UseRealTime();
        benchmark::RegisterBenchmark("SyslogStandIn", BM_SyslogStandIn)->Threads(threads)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    StopSink();
    // LogTask runs for the life of the process; the folder goes with the process's end.
    std::error_code ec;
    std::filesystem::remove_all(g_logDir, ec);
    return 0;
}
