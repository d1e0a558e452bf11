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

// Per descriptor: its pending registrations and how the readiness set knows it.
struct SockFdSlot {
    SockHandle *read;  // pending read registration, or null
    SockHandle *write; // pending write registration, or null
    // Bumped each time the descriptor enters the readiness set: a report carries the value it was
    // armed with, so a report for a descriptor that was removed and registered again meanwhile
    // (perhaps another socket with the same number) is dropped instead of run.
    u32 generation;
    bool added; // the descriptor is in the readiness set (armed or not)
};

struct SockHandleMst {
    // The readiness set: every registration is one-shot, so a report disarms the descriptor
    // until its next registration re-arms it.
    i32 epollFd;
    SockFdSlot *slots; // SOCK_HANDLE_MAX_FD entries, indexed by descriptor
    SockHandleList writeList;
    SockHandleList readList;
    SockHandleList unusedList;
    SockHandleList readyList;
    void *(*allocHandle)(u32 size);
    void (*freeHandle)(void *handle);
    u32 logModuleId;
    TcpLinkLogFn log;
    u32 allocated; // handles ever obtained from allocHandle
    // Written only when the master stops, to end the worker's current wait at once: a
    // registration from another thread takes effect in that wait without it.
    i32 wakeFd;
    // Guards the lists, the slots and every change of the readiness set; innermost.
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
// Descriptors the registry can watch: below this number.
inline constexpr i32 SOCK_HANDLE_MAX_FD = 65536;

// One-shot registration for readability (writability): the handle, or null when fd already has
// such a registration, is not below SOCK_HANDLE_MAX_FD, cannot be watched or no handle could be
// had.
SockHandle *sockHandleAddRead(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context);
SockHandle *sockHandleAddWrite(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context);
// A read registration that is ready at once: for a descriptor whose bytes were already taken off
// the socket (and wait in the caller's buffers), where no report would ever come. Null when fd
// already has a read registration or no handle could be had.
SockHandle *sockHandleAddReady(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context);
// Fills buffer with a copy of the next ready handle and recycles the handle. Waits with a 1-second
// time-out; returns null when running stops being 1 (or on bad arguments). A descriptor closed
// while registered leaves the readiness set without a report: after every time-out or failed wait
// the registrations whose descriptor is no longer open become ready, once.
SockHandle *sockHandleFetch(SockHandleMst *master, SockHandle *buffer, const std::atomic<i32> *running);
// 0 after calling the copy's handler, -1 when it has none.
i32 sockHandleExec(const SockHandle *handle);
// Gives every handle back through the host, closes the wake descriptor and hands the record to
// release.
void sockHandleMstDestroy(SockHandleMst *master, void (*release)(SockHandleMst *master));
// Interrupts the worker's current wait.
void sockHandleWake(SockHandleMst *master);
// Whether fd has a pending registration for writing (write) or reading: tells a registration that
// was dropped as a duplicate from one that failed.
bool sockHandleWatched(SockHandleMst *master, i32 fd, bool write);
static_assert(std::is_trivially_copyable_v<SockHandle>);
