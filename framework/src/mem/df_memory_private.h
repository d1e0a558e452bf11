// Helpers shared by the memory module's units (front, algorithms); not for other modules.
#pragma once

#include <cstdint>
#include <type_traits>

#include "log/df_log.h"
#include "mem/df_memory.h"

namespace memdetail {

template <typename T>
constexpr u64 ParaWord(T v)
{
    if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
        return static_cast<u64>(reinterpret_cast<std::uintptr_t>(v));
    } else {
        return static_cast<u64>(v);
    }
}

// Reports a code whose parameters are laid out as 8-byte words, in the order given. Kept out of
// line and cold: reports sit on the failure branches of the allocation paths.
template <typename... T>
__attribute__((noinline, cold)) void Report(u32 level, const char *file, u32 line, const char *func, u32 errNo, T... args)
{
    if constexpr (sizeof...(T) == 0) {
        MEM_ReportError(level, file, line, func, errNo, 0, nullptr);
    } else {
        const u64 para[] = {ParaWord(args)...};
        MEM_ReportError(level, file, line, func, errNo, static_cast<u32>(sizeof(para)), para);
    }
}

} // namespace memdetail

#define MEM_REPORT(level, errNo, ...) \
    memdetail::Report((level), __FILE_NAME__, __LINE__, __func__, (errNo)__VA_OPT__(, ) __VA_ARGS__)
// A report whose parameters are len bytes of memory from addr.
#define MEM_REPORT_DUMP(level, errNo, addr, len) \
    MEM_ReportError((level), __FILE_NAME__, __LINE__, __func__, (errNo), (len), (addr))

// Header word of a chunk block and of a static block: 0x5D, partition, state, 0x5B from the
// lowest byte.
inline constexpr u32 MEM_BLK_MASK = 0xFF0000FFu;
inline constexpr u32 MEM_BLK_PATTERN = 0x5B00005Du;

constexpr u32 MEM_BlockWord(u32 ptNo, u32 state)
{
    return MEM_BLK_PATTERN | ((ptNo & 0xFFu) << 8) | ((state & 0xFFu) << 16);
}

// Holds the module mutex for a scope: the debugging layer's scans and listings, which walk what
// allocations and frees change. Failures are reported as for every holder.
class MEM_MutexGuard {
public:
    MEM_MutexGuard();
    ~MEM_MutexGuard();
    MEM_MutexGuard(const MEM_MutexGuard &) = delete;
    MEM_MutexGuard &operator=(const MEM_MutexGuard &) = delete;

private:
    bool locked_;
};

// A raw block of the debugging layer's block user, unlinked already by the layer, given back as
// a free of it would: to the calling task's cache, or to its partition (locked: the caller holds
// the module mutex, and it goes straight to the partition). A refusal is reported by the layer.
i32 MEM_FreeDetached(void *raw, void *user, bool locked);

// Whether the partition lies in an anonymous mapping the module made itself: pages of it that no
// block has been handed out of yet have never been written and read zero.
bool MEM_PtIsOwnMap(u32 ucPtNo);

// The "memstat" control command: one line per partition, then the totals.
i32 MEM_MemCtl(u64 ulSessionID, u32 argc, char **argv);
