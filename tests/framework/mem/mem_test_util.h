// Shared pieces of the memory module's tests: a started module with small framework partitions,
// caller-supplied blocks from mmap, and helpers to read the reports.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "config/df_config.h"
#include "harness/log_capture.h"
#include "mem/df_memory.h"
#include "taskid/df_taskid.h"
#include "mem/df_memory_testing.h"

namespace memtest {

inline constexpr u32 kStaSize = 1u << 20;
inline constexpr u32 kDlmSize = 4u << 20;

// A block of memory a caller hands to DF_MemPtCreate; unmapped at the end of the test.
class Mapped {
public:
    explicit Mapped(size_t len) : len_(len)
    {
        void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = p == MAP_FAILED ? nullptr : static_cast<u8 *>(p);
    }
    ~Mapped()
    {
        if (base_ != nullptr) {
            (void)munmap(base_, len_);
        }
    }
    Mapped(const Mapped &) = delete;
    Mapped &operator=(const Mapped &) = delete;
    u8 *get() const { return base_; }
    size_t size() const { return len_; }

private:
    u8 *base_;
    size_t len_;
};

// The text a report of the code carries.
inline std::string Err(u32 code)
{
    char text[32];
    std::snprintf(text, sizeof(text), "ErrNo: %#x,", code);
    return text;
}

// Whether the process may read the byte at p, probed without faulting.
inline bool Readable(const void *p)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const bool ok = write(fds[1], p, 1) == 1;
    close(fds[0]);
    close(fds[1]);
    return ok;
}

// Blocks of size bytes taken from partition pt until it refuses one, at most limit of them.
inline std::vector<void *> FillWith(byte pt, u32 size, u32 limit = 100)
{
    std::vector<void *> live;
    for (u32 i = 0; i < limit; ++i) {
        void *p = DF_MemAlloc(pt, size);
        if (p == nullptr) {
            break;
        }
        live.push_back(p);
    }
    return live;
}

// Tests of an algorithm's own block layout (headers, slice strides, page use) work beneath the
// memory debugging layer, which the module installs at start and which moves every caller's
// area behind its header: they take it out again.
inline void WithoutDebugLayer()
{
    g_pMemMDbgFuncLib = nullptr;
}

// A started memory module with small framework partitions; the calling thread acts as the main
// task (a framework task) unless a test says otherwise.
class MemModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BOOT_ResetConfig();
        ASSERT_EQ(DF_SetUserStaMemSize(kStaSize), 0);
        ASSERT_EQ(DF_SetUserDlmMemSize(kDlmSize), 0);
        prevTid_ = _TSK_SetTaskID(DF_TID_MEM);
        const i32 ret = MEM_ModuleInit();
        (void)_TSK_SetTaskID(DF_TID_MAIN);
        ASSERT_EQ(ret, 0);
        (void)log_.Take();
    }
    void TearDown() override
    {
        _MEM_ResetForTest();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(prevTid_);
    }

    // A user partition over a fresh mapping of len bytes; its number, or 255 on failure.
    byte CreatePt(u32 eArith, Mapped &block)
    {
        byte pt = MEM_PT_INVALID;
        if (DF_MemPtCreate(eArith, 0, block.get(), static_cast<u32>(block.size()), &pt) != 0) {
            return MEM_PT_INVALID;
        }
        return pt;
    }

    arbtest::LogCapture log_;
    u32 prevTid_ = DF_TID_NONE;
};

} // namespace memtest
