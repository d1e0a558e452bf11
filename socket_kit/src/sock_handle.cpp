#include "sock_handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "lvos.h"
#include "tcp_link_lock.h"
#include "tcp_link_log.h"

namespace {

constexpr u32 kLogIdSock = TCP_LINK_LOGID_BASE + 0x70;
constexpr i32 kMaxFd = SOCK_HANDLE_MAX_FD;
constexpr int kWaitMs = 1000;
constexpr u32 kFailedWaitPauseMs = 10;
// Reports taken per wait; more simply wait for the next one.
constexpr int kEventsPerWait = 64;
// The wake descriptor's reports carry this instead of a descriptor and generation.
constexpr u64 kWakeTag = ~u64{0};

// What a report means for each kind of registration: a socket in error or hung up is as ready
// for either as a readable or writable one, so the handler runs and finds out.
constexpr u32 kReadReady = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr u32 kWriteReady = EPOLLOUT | EPOLLHUP | EPOLLERR;

TcpLinkLogIntf LogOf(const SockHandleMst *master)
{
    return TcpLinkLogIntf{master->logModuleId, master->log};
}

void ListAppend(SockHandleList *list, SockHandle *h)
{
    h->next = nullptr;
    h->prev = list->tail;
    if (list->tail != nullptr) {
        list->tail->next = h;
    } else {
        list->head = h;
    }
    list->tail = h;
    ++list->count;
}

void ListRemove(SockHandleList *list, SockHandle *h)
{
    if (h->prev != nullptr) {
        h->prev->next = h->next;
    } else {
        list->head = h->next;
    }
    if (h->next != nullptr) {
        h->next->prev = h->prev;
    } else {
        list->tail = h->prev;
    }
    h->next = nullptr;
    h->prev = nullptr;
    --list->count;
}

void Recycle(SockHandleMst *master, SockHandleList *list, SockHandle *h)
{
    ListRemove(list, h);
    h->fd = -1;
    h->kind = SOCK_HANDLE_UNUSED;
    ListAppend(&master->unusedList, h);
}

// Moves every handle of fd from the ready list to the unused list; under the registry lock.
void RecycleReady(SockHandleMst *master, i32 fd)
{
    SockHandle *h = master->readyList.head;
    while (h != nullptr) {
        SockHandle *next = h->next;
        if (h->fd == fd) {
            Recycle(master, &master->readyList, h);
        }
        h = next;
    }
}

u32 InterestOf(const SockFdSlot &slot)
{
    return (slot.read != nullptr ? u32{EPOLLIN | EPOLLRDHUP} : 0u) | (slot.write != nullptr ? u32{EPOLLOUT} : 0u);
}

// Arms fd for what its slot still waits for; under the registry lock. False when the readiness
// set refuses the descriptor.
bool Arm(SockHandleMst *master, i32 fd)
{
    SockFdSlot &slot = master->slots[fd];
    epoll_event ev{};
    ev.events = InterestOf(slot) | EPOLLONESHOT;
    if (slot.added) {
        ev.data.u64 = (u64{slot.generation} << 32) | static_cast<u32>(fd);
        if (epoll_ctl(master->epollFd, EPOLL_CTL_MOD, fd, &ev) == 0) {
            return true;
        }
        if (errno != ENOENT) {
            return false;
        }
        // The descriptor was closed (and maybe reopened) without being removed: the set forgot
        // it, so it is added afresh.
        slot.added = false;
    }
    ++slot.generation;
    ev.data.u64 = (u64{slot.generation} << 32) | static_cast<u32>(fd);
    if (epoll_ctl(master->epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        return false;
    }
    slot.added = true;
    return true;
}

// Moves the pending registration *pending of fd to the ready list; under the registry lock.
void MakeReady(SockHandleMst *master, SockHandle **pending, SockHandleList *list)
{
    SockHandle *h = *pending;
    if (h == nullptr) {
        return;
    }
    *pending = nullptr;
    ListRemove(list, h);
    h->kind = SOCK_HANDLE_READY;
    ListAppend(&master->readyList, h);
}

// One report of the readiness set; under the registry lock.
void TakeReport(SockHandleMst *master, const epoll_event &ev)
{
    const i32 fd = static_cast<i32>(ev.data.u64 & 0xFFFFFFFFu);
    const u32 generation = static_cast<u32>(ev.data.u64 >> 32);
    if (fd < 0 || fd >= kMaxFd) {
        return;
    }
    SockFdSlot &slot = master->slots[fd];
    if (!slot.added || slot.generation != generation) {
        return; // removed, perhaps registered again, since the report was made
    }
    if ((ev.events & kReadReady) != 0) {
        MakeReady(master, &slot.read, &master->readList);
    }
    if ((ev.events & kWriteReady) != 0) {
        MakeReady(master, &slot.write, &master->writeList);
    }
    // The report disarmed the descriptor; what was not reported is still waited for.
    if (slot.read != nullptr || slot.write != nullptr) {
        (void)Arm(master, fd);
    }
}

// Moves the registrations of list whose descriptor is no longer open to the ready list; under
// the registry lock.
void ReadyInvalid(SockHandleMst *master, SockHandleList *list, bool write)
{
    SockHandle *h = list->head;
    while (h != nullptr) {
        SockHandle *next = h->next;
        if (h->fd >= 0 && h->fd < kMaxFd && fcntl(h->fd, F_GETFD) == -1 && errno == EBADF) {
            SockFdSlot &slot = master->slots[h->fd];
            MakeReady(master, write ? &slot.write : &slot.read, list);
            slot.added = false; // closing the descriptor took it out of the set
        }
        h = next;
    }
}

SockHandle *Add(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context, bool write)
{
    if (master == nullptr) {
        return nullptr;
    }
    const TcpLinkLogIntf log = LogOf(master);
    SockHandle *h = nullptr;
    bool failed = false;
    bool allocFailed = false;
    {
        TcpLinkSpinGuard guard(&master->lock);
        if (fd < 0 || fd >= kMaxFd || master->slots == nullptr) {
            failed = true;
        } else {
            SockHandle **pending = write ? &master->slots[fd].write : &master->slots[fd].read;
            if (*pending != nullptr) {
                return nullptr; // the registration already there stays
            }
            if (master->unusedList.head != nullptr) {
                h = master->unusedList.head;
                ListRemove(&master->unusedList, h);
            } else {
                h = static_cast<SockHandle *>(master->allocHandle(static_cast<u32>(sizeof(SockHandle))));
                if (h == nullptr) {
                    allocFailed = true;
                } else {
                    std::memset(h, 0, sizeof(*h));
                    ++master->allocated;
                }
            }
            if (h != nullptr) {
                h->kind = write ? SOCK_HANDLE_WRITE : SOCK_HANDLE_READ;
                h->handler = handler;
                h->context = context;
                h->owner = master;
                h->fd = fd;
                *pending = h;
                if (Arm(master, fd)) {
                    ListAppend(write ? &master->writeList : &master->readList, h);
                } else {
                    *pending = nullptr;
                    h->kind = SOCK_HANDLE_UNUSED;
                    h->fd = -1;
                    ListAppend(&master->unusedList, h);
                    h = nullptr;
                }
            }
            failed = h == nullptr;
        }
    }
    if (failed) {
        if (allocFailed) {
            TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_ERROR, kLogIdSock + 1, "Alloc handle(%p) failed.", static_cast<void *>(h));
        }
        if (write) {
            TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_ERROR, kLogIdSock + 3, "Get write handle faild: pair(%d, %p).", fd,
                             reinterpret_cast<void *>(handler));
        } else {
            TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_ERROR, kLogIdSock + 4, "Get read handle faild: pair(%d, %p).", fd,
                             reinterpret_cast<void *>(handler));
        }
        return nullptr;
    }
    if (write) {
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_DEBUG, TCP_LINK_LOGID_TRACE, "Fd(%d)add to wfds", fd);
    } else {
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_DEBUG, TCP_LINK_LOGID_TRACE, "Fd(%d)add to rfds", fd);
    }
    return h;
}

// Takes the head of the ready list into buffer; under the registry lock.
bool TakeReady(SockHandleMst *master, SockHandle *buffer)
{
    SockHandle *h = master->readyList.head;
    if (h == nullptr) {
        return false;
    }
    *buffer = *h;
    Recycle(master, &master->readyList, h);
    return true;
}

void DrainWake(i32 wakeFd)
{
    u64 value = 0;
    while (read(wakeFd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
    }
}

void CloseFd(i32 *fd)
{
    if (*fd >= 0) {
        (void)close(*fd);
        *fd = -1;
    }
}

} // namespace

SockHandleMst *sockHandleMstCreate(const SockHandleMstParam *param, SockHandleMst *(*storage)(void))
{
    if (param == nullptr || param->allocHandle == nullptr || param->freeHandle == nullptr || storage == nullptr) {
        return nullptr;
    }
    SockHandleMst *master = storage();
    if (master == nullptr) {
        const TcpLinkLogIntf logIntf{param->logModuleId, param->log};
        TCP_LINK_LOG_VIA(&logIntf, TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_BASE + 0x70, "Master create failed.");
        return nullptr;
    }
    std::memset(master, 0, sizeof(*master));
    master->epollFd = -1;
    master->wakeFd = -1;
    if (pthread_spin_init(&master->lock, PTHREAD_PROCESS_PRIVATE) != 0) {
        return nullptr;
    }
    master->allocHandle = param->allocHandle;
    master->freeHandle = param->freeHandle;
    master->logModuleId = param->logModuleId;
    master->log = param->log;
    // Created once with the master and never on a hot path; the pages of descriptors that are
    // never used are never touched.
    master->slots = static_cast<SockFdSlot *>(std::calloc(kMaxFd, sizeof(SockFdSlot)));
    master->epollFd = epoll_create1(EPOLL_CLOEXEC);
    if (master->slots == nullptr || master->epollFd < 0) {
        std::free(master->slots);
        master->slots = nullptr;
        CloseFd(&master->epollFd);
        (void)pthread_spin_destroy(&master->lock);
        return nullptr;
    }
    master->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (master->wakeFd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeTag;
        if (epoll_ctl(master->epollFd, EPOLL_CTL_ADD, master->wakeFd, &ev) != 0) {
            CloseFd(&master->wakeFd); // the time-out alone then ends a wait
        }
    }
    return master;
}

void deleteFdFromList(i32 fd, SockHandleMst *master)
{
    if (fd == -1 || master == nullptr || fd < 0 || fd >= kMaxFd || master->slots == nullptr) {
        return;
    }
    const TcpLinkLogIntf log = LogOf(master);
    bool inRead = false;
    bool inWrite = false;
    {
        TcpLinkSpinGuard guard(&master->lock);
        SockFdSlot &slot = master->slots[fd];
        if (slot.read != nullptr) {
            Recycle(master, &master->readList, slot.read);
            slot.read = nullptr;
            inRead = true;
        }
        if (slot.write != nullptr) {
            Recycle(master, &master->writeList, slot.write);
            slot.write = nullptr;
            inWrite = true;
        }
        if (slot.added) {
            // A report already taken by the worker carries the old generation and is dropped.
            (void)epoll_ctl(master->epollFd, EPOLL_CTL_DEL, fd, nullptr);
            slot.added = false;
        }
        RecycleReady(master, fd);
    }
    if (inRead) {
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_INFO, TCP_LINK_LOGID_TRACE, "Fd(%d)is in rfds", fd);
    }
    if (inWrite) {
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_INFO, TCP_LINK_LOGID_TRACE, "Fd(%d)is in wfds", fd);
    }
}

SockHandle *sockHandleAddRead(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context)
{
    return Add(master, fd, handler, context, false);
}

SockHandle *sockHandleAddWrite(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context)
{
    return Add(master, fd, handler, context, true);
}

SockHandle *sockHandleAddReady(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context)
{
    if (master == nullptr) {
        return nullptr;
    }
    SockHandle *h = nullptr;
    bool allocFailed = false;
    {
        TcpLinkSpinGuard guard(&master->lock);
        if (fd < 0 || fd >= kMaxFd || master->slots == nullptr || master->slots[fd].read != nullptr) {
            return nullptr;
        }
        if (master->unusedList.head != nullptr) {
            h = master->unusedList.head;
            ListRemove(&master->unusedList, h);
        } else {
            h = static_cast<SockHandle *>(master->allocHandle(static_cast<u32>(sizeof(SockHandle))));
            if (h == nullptr) {
                allocFailed = true;
            } else {
                std::memset(h, 0, sizeof(*h));
                ++master->allocated;
            }
        }
        if (h != nullptr) {
            h->kind = SOCK_HANDLE_READY;
            h->handler = handler;
            h->context = context;
            h->owner = master;
            h->fd = fd;
            ListAppend(&master->readyList, h);
        }
    }
    if (h == nullptr) {
        const TcpLinkLogIntf log = LogOf(master);
        if (allocFailed) {
            TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_ERROR, kLogIdSock + 1, "Alloc handle(%p) failed.", static_cast<void *>(h));
        }
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_ERROR, kLogIdSock + 4, "Get read handle faild: pair(%d, %p).", fd,
                         reinterpret_cast<void *>(handler));
        return nullptr;
    }
    // The worker may sit in a wait that nothing else would end.
    sockHandleWake(master);
    return h;
}

SockHandle *sockHandleFetch(SockHandleMst *master, SockHandle *buffer, const std::atomic<i32> *running)
{
    if (master == nullptr || buffer == nullptr || running == nullptr) {
        return nullptr;
    }
    epoll_event events[kEventsPerWait];
    while (running->load() == 1) {
        {
            TcpLinkSpinGuard guard(&master->lock);
            if (TakeReady(master, buffer)) {
                return buffer;
            }
        }
        const int n = epoll_wait(master->epollFd, events, kEventsPerWait, kWaitMs);
        const int waitErr = n < 0 ? errno : 0;
        if (waitErr == EINTR) {
            // A signal says nothing about the descriptors: running every handler now would let
            // a connect handler see a connect that has not finished.
            continue;
        }
        {
            TcpLinkSpinGuard guard(&master->lock);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kWakeTag) {
                    DrainWake(master->wakeFd);
                } else {
                    TakeReport(master, events[i]);
                }
            }
            if (n <= 0) {
                // A descriptor closed while registered left the set without a report; its
                // handler runs once, fails and takes its link down instead of registering
                // again. The others stay registered: a connect still in progress must not be
                // taken as finished.
                ReadyInvalid(master, &master->readList, false);
                ReadyInvalid(master, &master->writeList, true);
            }
            if (TakeReady(master, buffer)) {
                return buffer;
            }
        }
        if (n < 0) {
            LVOS_msleep(kFailedWaitPauseMs); // the wait itself fails: not again at full speed
        }
    }
    return nullptr;
}

i32 sockHandleExec(const SockHandle *handle)
{
    if (handle == nullptr || handle->handler == nullptr) {
        return DF_ERR;
    }
    (void)handle->handler(handle);
    return DF_OK;
}

void sockHandleMstDestroy(SockHandleMst *master, void (*release)(SockHandleMst *master))
{
    if (master == nullptr) {
        return;
    }
    if (release == nullptr) {
        const TcpLinkLogIntf log = LogOf(master);
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_ERROR, kLogIdSock + 5, "Sock handle free func nil.");
        return;
    }
    {
        TcpLinkSpinGuard guard(&master->lock);
        SockHandleList *lists[] = {&master->writeList, &master->readList, &master->unusedList, &master->readyList};
        for (SockHandleList *list : lists) {
            while (list->head != nullptr) {
                SockHandle *h = list->head;
                ListRemove(list, h);
                master->freeHandle(h);
            }
        }
        std::free(master->slots);
        master->slots = nullptr;
    }
    CloseFd(&master->wakeFd);
    CloseFd(&master->epollFd);
    (void)pthread_spin_destroy(&master->lock);
    release(master);
}

void sockHandleWake(SockHandleMst *master)
{
    if (master == nullptr || master->wakeFd < 0) {
        return;
    }
    const u64 one = 1;
    (void)!write(master->wakeFd, &one, sizeof(one));
}

bool sockHandleWatched(SockHandleMst *master, i32 fd, bool write)
{
    if (master == nullptr || fd < 0 || fd >= kMaxFd || master->slots == nullptr) {
        return false;
    }
    TcpLinkSpinGuard guard(&master->lock);
    const SockFdSlot &slot = master->slots[fd];
    return (write ? slot.write : slot.read) != nullptr;
}
