/*
 * Holds the functions a host registers, such as sleep, allocation, free, thread creation, logging,
 * time and node id, in atomic per-slot pointers, and routes the library's allocation, thread
 * creation, node-id and log calls through them. Each registration overload accepts only the slot
 * number that matches its function type and returns -1 otherwise. When a slot is empty, allocation
 * falls back to the C heap, logging and thread creation do nothing, and the node id is 0. Every
 * allocated block carries a header naming its free function, so it is released by the allocator
 * that produced it, even if the registrations change later.
 */
#include "omm_agent.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg_internal.h"
#include "omm_agent_testing.h"

namespace {

using RawFunc = void (*)(void);

// One raw pointer per slot; the slot number fixes the type it is cast back to. The node-id slot
// accepts three return types, each kept in its own pointer so that a reader racing with a new
// registration never calls a function through the wrong type.
std::atomic<RawFunc> s_slots[OMM_SYS_SLOT_NUM];
std::atomic<OmmNidFunc16> s_nid16{nullptr};
std::atomic<OmmNidFunc32> s_nid32{nullptr};
std::atomic<OmmNidFuncI32> s_nidI32{nullptr};

constexpr u32 kBlockMagic = 0x4D424C4Bu;

// Put in front of every block the library allocates, so the block goes back to the allocator it
// came from.
struct OmmBlockHead {
    u32 magic;
    u32 size;
    OmmFreeFunc freeFn; // null: the C heap
};
static_assert(sizeof(OmmBlockHead) == 16);
static_assert(std::is_trivially_copyable_v<OmmBlockHead>);

// Stores function only when slot lies between lo and hi inclusive, and returns -1 otherwise. The
// release store pairs with the acquire load in Load.
template <typename F>
i32 Store(u32 slot, F function, u32 lo, u32 hi)
{
    if (slot < lo || slot > hi) {
        return -1;
    }
    s_slots[slot].store(reinterpret_cast<RawFunc>(function), std::memory_order_release);
    return 0;
}

// The caller must choose an F that matches the type registered for that slot, because the raw
// pointer carries no type.
template <typename F>
F Load(u32 slot)
{
    return reinterpret_cast<F>(s_slots[slot].load(std::memory_order_acquire));
}

// Each registration sets one node-id pointer and clears the other two. Registering the 32-bit form
// after the 16-bit one therefore replaces it.
i32 StoreNid(u32 slot, OmmNidFunc16 f16, OmmNidFunc32 f32, OmmNidFuncI32 fi32)
{
    if (slot != OMM_SYS_LOCAL_NID) {
        return -1;
    }
    s_nid16.store(f16, std::memory_order_release);
    s_nid32.store(f32, std::memory_order_release);
    s_nidI32.store(fi32, std::memory_order_release);
    return 0;
}

} // namespace

i32 OMM_AgentRegSysInfo(u32 slot, OmmSleepFunc function)
{
    return Store(slot, function, OMM_SYS_SLEEP, OMM_SYS_SLEEP);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmAllocFunc function)
{
    return Store(slot, function, OMM_SYS_ALLOC, OMM_SYS_ALLOC);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmFreeFunc function)
{
    return Store(slot, function, OMM_SYS_FREE, OMM_SYS_FREE);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmCreateThreadFunc function)
{
    return Store(slot, function, OMM_SYS_CREATE_THREAD, OMM_SYS_CREATE_THREAD);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmLogFunc function)
{
    return Store(slot, function, OMM_SYS_LOG, OMM_SYS_LOG);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmTimeFunc function)
{
    // Unlike the other slots, this one accepts any slot from OMM_SYS_LOCAL_TIME through
    // OMM_SYS_TIME.
    return Store(slot, function, OMM_SYS_LOCAL_TIME, OMM_SYS_TIME);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmNidFunc16 function)
{
    return StoreNid(slot, function, nullptr, nullptr);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmNidFunc32 function)
{
    return StoreNid(slot, nullptr, function, nullptr);
}

i32 OMM_AgentRegSysInfo(u32 slot, OmmNidFuncI32 function)
{
    return StoreNid(slot, nullptr, nullptr, function);
}

void OMM_AgentResetForTest(void)
{
    for (auto &slot : s_slots) {
        slot.store(nullptr, std::memory_order_release);
    }
    (void)StoreNid(OMM_SYS_LOCAL_NID, nullptr, nullptr, nullptr);
}

void *OmmLibAlloc(size_t size)
{
    // Refuses zero, and refuses sizes whose total with the header would exceed 0x7FFFFFFF, so the
    // u32 cast passed to the host allocator cannot truncate.
    if (size == 0 || size > 0x7FFFFFFFu - sizeof(OmmBlockHead)) {
        return nullptr;
    }
    const auto hostAlloc = Load<OmmAllocFunc>(OMM_SYS_ALLOC);
    const auto hostFree = Load<OmmFreeFunc>(OMM_SYS_FREE);
    const size_t total = size + sizeof(OmmBlockHead);
    void *raw = nullptr;
    OmmFreeFunc freeFn = nullptr;
    // The host allocator is used only when a matching free is also registered. Otherwise malloc is
    // used and freeFn stays null.
    if (hostAlloc != nullptr && hostFree != nullptr) {
        raw = hostAlloc(static_cast<u32>(total));
        freeFn = hostFree;
    } else {
        raw = std::malloc(total);
    }
    if (raw == nullptr) {
        return nullptr;
    }
    // The caller gets the address just past the 16-byte header. A request of 100 bytes therefore
    // asks the allocator for 116.
    OmmBlockHead head{kBlockMagic, static_cast<u32>(size), freeFn};
    std::memcpy(raw, &head, sizeof(head));
    return static_cast<u8 *>(raw) + sizeof(OmmBlockHead);
}

void OmmLibFree(void *p)
{
    if (p == nullptr) {
        return;
    }
    u8 *raw = static_cast<u8 *>(p) - sizeof(OmmBlockHead);
    OmmBlockHead head;
    std::memcpy(&head, raw, sizeof(head));
    // A pointer whose header does not carry the block magic is logged and not released.
    if (head.magic != kBlockMagic) {
        OmmLibLog(OMM_LOG_ERROR, __func__, __LINE__, "Refused to free a block the library did not allocate (%p).", p);
        return;
    }
    // The magic is cleared before the block is returned, so the header no longer matches the block
    // magic.
    head.magic = 0;
    std::memcpy(raw, &head, sizeof(head));
    if (head.freeFn != nullptr) {
        head.freeFn(raw);
    } else {
        std::free(raw);
    }
}

bool OmmLibCreateHostThread(OmmThreadEntry entry, void *argument)
{
    const auto create = Load<OmmCreateThreadFunc>(OMM_SYS_CREATE_THREAD);
    if (create == nullptr) {
        return false;
    }
    u32 taskId = 0;
    // The task id returned by the host is discarded. Success means only that the host function
    // returned 0.
    return create(entry, argument, &taskId) == 0;
}

u32 OmmLibLocalNid(void)
{
    // The node-id forms are tried in the order 16-bit, then 32-bit, then signed 32-bit. The signed
    // result is converted to u32.
    if (const auto f = s_nid16.load(std::memory_order_acquire)) {
        return f();
    }
    if (const auto f = s_nid32.load(std::memory_order_acquire)) {
        return f();
    }
    if (const auto f = s_nidI32.load(std::memory_order_acquire)) {
        return static_cast<u32>(f());
    }
    return 0;
}

void OmmLibLog(u32 type, const char *function, u32 line, const char *format, ...)
{
    const auto log = Load<OmmLogFunc>(OMM_SYS_LOG);
    if (log == nullptr) {
        return;
    }
    // The host's log function is variadic, so the text is formatted here and passed as one "%s".
    char text[512];
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log(0, type, function, line, 0, "%s", text);
}
