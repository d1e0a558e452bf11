// The descriptor registry of the link kit: one-shot registrations ("socket handles") that ask
// the receive worker for a single call of a handler when a descriptor becomes readable or
// writable. A handler that wants to hear about its descriptor again registers it again.
//
// Handles come from the host's allocator, are recycled through the unused list and are never
// given back while the registry exists, so the registry's memory is bounded by the partition the
// host created for it.
#pragma once

#include <atomic>
#include <pthread.h>
#include <sys/select.h>

#include "tcp_link.h"

struct SockHandle;
struct SockHandleMst;

// Runs on a copy of the handle, so the handle itself may already carry a new registration.
using SockHandleFn = i32 (*)(const SockHandle *handle);

inline constexpr u32 SOCK_HANDLE_UNUSED = 0;
inline constexpr u32 SOCK_HANDLE_READ = 1;
inline constexpr u32 SOCK_HANDLE_WRITE = 2;
inline constexpr u32 SOCK_HANDLE_READY = 4;

struct SockHandle {
    u32 kind; // SOCK_HANDLE_*
    SockHandle *next;
    SockHandle *prev;
    i32 fd; // -1 once the descriptor was removed
    void *context;
    SockHandleFn handler;
    SockHandleMst *owner;
};

struct SockHandleList {
    SockHandle *head;
    SockHandle *tail;
    i32 count;
};

struct SockHandleMst {
    fd_set readSet;
    fd_set writeSet;
    fd_set exceptSet; // always empty
    SockHandleList writeList;
    SockHandleList readList;
    SockHandleList unusedList;
    SockHandleList readyList;
    void *(*allocHandle)(u32 size);
    void (*freeHandle)(void *handle);
    u32 logModuleId;
    TcpLinkLogFn log;
    u32 allocated; // handles ever obtained from allocHandle
    // Written to wake the receive worker out of select at once when a registration arrives from
    // another thread or the master stops; -1 leaves only the 1-second time-out.
    i32 wakeFd;
    // The highest descriptor ever registered: select looks at no more than it needs to. It never
    // shrinks (descriptors are reused from the lowest free number, so it stays small).
    i32 maxFd;
    // Guards the lists and the sets; innermost.
    pthread_spinlock_t lock;
};

struct SockHandleMstParam {
    void *(*allocHandle)(u32 size);
    void (*freeHandle)(void *handle);
    u32 logModuleId;
    TcpLinkLogFn log;
};

// Builds the registry in the record the storage provider hands out: the record, or null (no
// message without the two callbacks, since there may be no logger either).
SockHandleMst *sockHandleMstCreate(const SockHandleMstParam *param, SockHandleMst *(*storage)(void));
// Removes every registration of fd; -1 is ignored.
void deleteFdFromList(i32 fd, SockHandleMst *master);
// One-shot registration for readability (writability): the handle, or null when fd already has
// such a registration, is outside the 1024-bit sets, or no handle could be had.
SockHandle *sockHandleAddRead(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context);
SockHandle *sockHandleAddWrite(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context);
// Fills buffer with a copy of the next ready handle and recycles the handle. Waits in select with
// a 1-second time-out; returns null when running stops being 1 (or on bad arguments). When select
// fails, only the registrations whose descriptor is no longer open become ready.
SockHandle *sockHandleFetch(SockHandleMst *master, SockHandle *buffer, const std::atomic<i32> *running);
// 0 after calling the copy's handler, -1 when it has none.
i32 sockHandleExec(const SockHandle *handle);
// Gives every handle back through the host, closes the wake descriptor and hands the record to
// release.
void sockHandleMstDestroy(SockHandleMst *master, void (*release)(SockHandleMst *master));
// Interrupts the worker's current select.
void sockHandleWake(SockHandleMst *master);
// Whether fd has a pending registration for writing (write) or reading: tells a registration that
// was dropped as a duplicate from one that failed.
bool sockHandleWatched(SockHandleMst *master, i32 fd, bool write);
// Marks the calling thread as the one that waits in select, whose own registrations need no wake.
void sockHandleSetWaiterThread(void);

static_assert(FD_SETSIZE == 1024);
static_assert(std::is_trivially_copyable_v<SockHandle>);
