// Allocate + free pairs of the partition front against the system allocator, in the same run.
//
// The memory debugging layer is always on, so every pair also builds and checks a block header,
// links and unlinks the block in its task's list and walks the allocating call stack.
// Goal: a pair, slice (16 to 1000 bytes) or chunk (4 KiB, 64 KiB), costs at most 4x the system
// allocator's pair. The summary after the figures prints each ratio (of the median runs with
// --benchmark_repetitions) and whether it meets the goal. Both sides are measured in wall time
// per pair; with 2 threads that is the pair's share of the wall time, so a perfectly scaling
// allocator halves it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sched.h>
#include <sys/mman.h>
#include <vector>

#include "config/df_config.h"
#include "mem/df_memory.h"
#include "taskid/df_taskid.h"

namespace {

constexpr u32 kUserPtSize = 64u << 20;
byte g_benchPt = MEM_PT_INVALID;

bool StartMemory()
{
    (void)DF_SetUserStaMemSize(1u << 20);
    (void)DF_SetUserDlmMemSize(4u << 20);
    const u32 prev = _TSK_SetTaskID(DF_TID_MEM);
    const bool ok = MEM_ModuleInit() == 0;
    (void)_TSK_SetTaskID(prev);
    if (!ok) {
        return false;
    }
    void *block = mmap(nullptr, kUserPtSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block != MAP_FAILED && DF_MemPtCreate(MEM_ARITH_DLM, 0, block, kUserPtSize, &g_benchPt) == 0;
}

// Each benchmark thread is an application task, as the agent's threads are.
void BM_DfPair(benchmark::State &state)
{
    (void)_TSK_SetTaskID(33 + static_cast<u32>(state.thread_index()));
    const u32 size = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        void *p = DF_MemAlloc(g_benchPt, size);
        benchmark::DoNotOptimize(p);
        if (DF_MemFree(p) != 0) {
            state.SkipWithError("free failed");
            break;
        }
    }
}

// A relay's pattern: one task allocates each block and hands it over, another frees it (the
// blocks of every relayed message end so). Run with 2 threads: thread 0 allocates, thread 1 frees;
// a single-producer ring between them, long enough that on a busy machine each side runs a
// stretch of its own; a side that must wait yields. Both threads run the same count of
// iterations.
template <typename Alloc, typename Free>
void HandOff(benchmark::State &state, Alloc alloc, Free release)
{
    constexpr u32 kRing = 4096;
    static std::atomic<void *> ring[kRing];
    static std::atomic<u64> head{0}; // next slot the allocating thread fills
    static std::atomic<u64> tail{0}; // next slot the freeing thread empties
    const bool producer = state.thread_index() == 0;
    (void)_TSK_SetTaskID(33 + static_cast<u32>(state.thread_index()));
    const u32 size = static_cast<u32>(state.range(0));
    u64 mine = 0;
    if (producer) {
        mine = head.load(std::memory_order_relaxed);
    } else {
        mine = tail.load(std::memory_order_relaxed);
    }
    for (auto _ : state) {
        if (producer) {
            void *p = alloc(size);
            while (mine - tail.load(std::memory_order_acquire) >= kRing) {
                (void)sched_yield();
            }
            ring[mine % kRing].store(p, std::memory_order_relaxed);
            head.store(++mine, std::memory_order_release);
        } else {
            while (head.load(std::memory_order_acquire) == mine) {
                (void)sched_yield();
            }
            void *p = ring[mine % kRing].load(std::memory_order_relaxed);
            tail.store(++mine, std::memory_order_release);
            if (!release(p)) {
                state.SkipWithError("free failed");
                break;
            }
        }
    }
}

void BM_DfHandOff(benchmark::State &state)
{
    HandOff(
        state, [](u32 size) { return DF_MemAlloc(g_benchPt, size); },
        [](void *p) { return DF_MemFree(p) == 0; });
}

void BM_GlibcHandOff(benchmark::State &state)
{
    HandOff(
        state, [](u32 size) { return std::malloc(size); },
        [](void *p) {
            std::free(p);
            return true;
        });
}

void BM_GlibcPair(benchmark::State &state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void *p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}

constexpr long kSizes[] = {16, 64, 256, 1000, 4096, 65536};

void Register()
{
    for (int threads : {1, 2}) {
        for (long size : kSizes) {
            benchmark::RegisterBenchmark("DfPair", BM_DfPair)->Arg(size)->Threads(threads)->UseRealTime();
            benchmark::RegisterBenchmark("GlibcPair", BM_GlibcPair)->Arg(size)->Threads(threads)->UseRealTime();
        }
    }
    // Not in the goal's summary: the figures show what a free by another task costs.
    for (long size : {256L, 4096L}) {
        benchmark::RegisterBenchmark("DfHandOff", BM_DfHandOff)->Arg(size)->Threads(2)->UseRealTime();
        benchmark::RegisterBenchmark("GlibcHandOff", BM_GlibcHandOff)->Arg(size)->Threads(2)->UseRealTime();
    }
}

// Keeps the per-pair times so the ratios can be printed once every run is done.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                times_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    bool PrintSummary() const
    {
        bool allMet = true;
        std::printf("\n%-8s %-8s %12s %12s %8s %6s  %s\n", "size", "threads", "df ns/pair", "glibc ns", "ratio",
                    "goal", "met");
        for (int threads : {1, 2}) {
            for (long size : kSizes) {
                char dfName[96];
                char glName[96];
                std::snprintf(dfName, sizeof(dfName), "DfPair/%ld/real_time/threads:%d", size, threads);
                std::snprintf(glName, sizeof(glName), "GlibcPair/%ld/real_time/threads:%d", size, threads);
                const auto df = times_.find(dfName);
                const auto gl = times_.find(glName);
                if (df == times_.end() || gl == times_.end() || Median(gl->second) <= 0) {
                    continue;
                }
                const double goal = 4.0;
                const double dfTime = Median(df->second);
                const double glTime = Median(gl->second);
                const double ratio = dfTime / glTime;
                const bool met = ratio <= goal;
                allMet = allMet && met;
                std::printf("%-8ld %-8d %12.1f %12.1f %8.2f %6.1f  %s\n", size, threads, dfTime, glTime, ratio, goal,
                            met ? "yes" : "NO");
            }
        }
        return allMet;
    }

private:
    // With repetitions (--benchmark_repetitions) the median run counts: on a shared machine
    // other load only adds, and one lucky or unlucky run does not decide.
    static double Median(std::vector<double> v)
    {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n == 0 ? 0.0 : (n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
    }

    std::map<std::string, std::vector<double>> times_;
};

} // namespace

int main(int argc, char **argv)
{
    if (!StartMemory()) {
        std::fprintf(stderr, "memory module did not start\n");
        return 1;
    }
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintSummary();
    benchmark::Shutdown();
    return 0;
}
