#include "sock_handle.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "lvos.h"
#include "tcp_link_lock.h"
#include "tcp_link_log.h"

namespace {

constexpr u32 kLogIdSock = TCP_LINK_LOGID_BASE + 0x70;
constexpr i32 kMaxFd = FD_SETSIZE;
constexpr long kSelectSeconds = 1;
constexpr u32 kFailedSelectPauseMs = 10;

// The receive worker's own registrations are seen by its next select without a wake.
thread_local bool t_isWaiter = false;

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

// Moves every handle of fd from list to the unused list; under the registry lock.
void RecycleFd(SockHandleMst *master, SockHandleList *list, i32 fd)
{
    SockHandle *h = list->head;
    while (h != nullptr) {
        SockHandle *next = h->next;
        if (h->fd == fd) {
            ListRemove(list, h);
            h->fd = -1;
            h->kind = SOCK_HANDLE_UNUSED;
            ListAppend(&master->unusedList, h);
        }
        h = next;
    }
}

// Moves the handles whose descriptor is marked in ready from list to the ready list; under the
// registry lock.
void MarkReady(SockHandleMst *master, SockHandleList *list, fd_set *registered, const fd_set *ready)
{
    SockHandle *h = list->head;
    while (h != nullptr) {
        SockHandle *next = h->next;
        if (h->fd >= 0 && h->fd < kMaxFd && FD_ISSET(h->fd, ready)) {
            FD_CLR(h->fd, registered);
            ListRemove(list, h);
            h->kind = SOCK_HANDLE_READY;
            ListAppend(&master->readyList, h);
        }
        h = next;
    }
}

// Moves the handles whose descriptor is no longer open from list to the ready list; under the
// registry lock.
void ReadyInvalid(SockHandleMst *master, SockHandleList *list, fd_set *registered)
{
    SockHandle *h = list->head;
    while (h != nullptr) {
        SockHandle *next = h->next;
        if (h->fd >= 0 && h->fd < kMaxFd && fcntl(h->fd, F_GETFD) == -1 && errno == EBADF) {
            FD_CLR(h->fd, registered);
            ListRemove(list, h);
            h->kind = SOCK_HANDLE_READY;
            ListAppend(&master->readyList, h);
        }
        h = next;
    }
}

enum class AddResult { Ok, BadFd, NoHandle };

SockHandle *Add(SockHandleMst *master, i32 fd, SockHandleFn handler, void *context, bool write)
{
    if (master == nullptr) {
        return nullptr;
    }
    const TcpLinkLogIntf log = LogOf(master);
    SockHandle *h = nullptr;
    AddResult result = AddResult::Ok;
    bool allocFailed = false;
    {
        TcpLinkSpinGuard guard(&master->lock);
        fd_set *set = write ? &master->writeSet : &master->readSet;
        if (fd < 0 || fd >= kMaxFd) {
            // The sets hold 1024 bits; a larger number must never reach them.
            result = AddResult::BadFd;
        } else if (FD_ISSET(fd, set)) {
            return nullptr;
        } else if (master->unusedList.head != nullptr) {
            h = master->unusedList.head;
            ListRemove(&master->unusedList, h);
        } else {
            h = static_cast<SockHandle *>(master->allocHandle(static_cast<u32>(sizeof(SockHandle))));
            if (h == nullptr) {
                allocFailed = true;
                result = AddResult::NoHandle;
            } else {
                std::memset(h, 0, sizeof(*h));
                ++master->allocated;
            }
        }
        if (result == AddResult::Ok) {
            h->kind = write ? SOCK_HANDLE_WRITE : SOCK_HANDLE_READ;
            h->handler = handler;
            h->context = context;
            h->owner = master;
            h->fd = fd;
            ListAppend(write ? &master->writeList : &master->readList, h);
            FD_SET(fd, set);
            master->maxFd = std::max(master->maxFd, fd);
        }
    }
    if (result != AddResult::Ok) {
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
    if (!t_isWaiter) {
        sockHandleWake(master);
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
    ListRemove(&master->readyList, h);
    *buffer = *h;
    h->kind = SOCK_HANDLE_UNUSED;
    h->fd = -1;
    ListAppend(&master->unusedList, h);
    return true;
}

void DrainWake(i32 wakeFd)
{
    u64 value = 0;
    while (read(wakeFd, &value, sizeof(value)) == static_cast<ssize_t>(sizeof(value))) {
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
    if (pthread_spin_init(&master->lock, PTHREAD_PROCESS_PRIVATE) != 0) {
        return nullptr;
    }
    FD_ZERO(&master->readSet);
    FD_ZERO(&master->writeSet);
    FD_ZERO(&master->exceptSet);
    master->allocHandle = param->allocHandle;
    master->freeHandle = param->freeHandle;
    master->logModuleId = param->logModuleId;
    master->log = param->log;
    master->maxFd = -1;
    master->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (master->wakeFd >= kMaxFd) {
        (void)close(master->wakeFd);
        master->wakeFd = -1;
    }
    return master;
}

void deleteFdFromList(i32 fd, SockHandleMst *master)
{
    if (fd == -1 || master == nullptr || fd < 0 || fd >= kMaxFd) {
        return;
    }
    const TcpLinkLogIntf log = LogOf(master);
    bool inRead = false;
    bool inWrite = false;
    {
        TcpLinkSpinGuard guard(&master->lock);
        if (FD_ISSET(fd, &master->readSet)) {
            FD_CLR(fd, &master->readSet);
            RecycleFd(master, &master->readList, fd);
            inRead = true;
        }
        if (FD_ISSET(fd, &master->writeSet)) {
            FD_CLR(fd, &master->writeSet);
            RecycleFd(master, &master->writeList, fd);
            inWrite = true;
        }
        RecycleFd(master, &master->readyList, fd);
    }
    if (inRead) {
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_INFO, TCP_LINK_LOGID_TRACE, "Fd(%d)is in rfds", fd);
    }
    if (inWrite) {
        TCP_LINK_LOG_VIA(&log, TCP_LINK_LOG_INFO, TCP_LINK_LOGID_TRACE, "Fd(%d)is in wfds", fd);
    }
    // A select that still watches the descriptor holds the socket open: a close by the caller
    // would not reach the peer until that select ends.
    if ((inRead || inWrite) && !t_isWaiter) {
        sockHandleWake(master);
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

SockHandle *sockHandleFetch(SockHandleMst *master, SockHandle *buffer, const std::atomic<i32> *running)
{
    if (master == nullptr || buffer == nullptr || running == nullptr) {
        return nullptr;
    }
    while (running->load() == 1) {
        fd_set readSet;
        fd_set writeSet;
        fd_set exceptSet;
        i32 nfds = -1;
        {
            TcpLinkSpinGuard guard(&master->lock);
            if (TakeReady(master, buffer)) {
                return buffer;
            }
            readSet = master->readSet;
            writeSet = master->writeSet;
            exceptSet = master->exceptSet;
            nfds = master->maxFd;
        }
        const i32 wakeFd = master->wakeFd;
        nfds = std::max(nfds, wakeFd) + 1;
        if (wakeFd >= 0) {
            FD_SET(wakeFd, &readSet);
        }
        timeval timeout{kSelectSeconds, 0};
        const int n = select(nfds, &readSet, &writeSet, &exceptSet, &timeout);
        const int selectErr = n < 0 ? errno : 0;
        if (n == 0 || selectErr == EINTR) {
            // A signal says nothing about the descriptors: running every handler now would let
            // a connect handler see a connect that has not finished.
            continue;
        }
        if (n < 0) {
            // A descriptor was closed under the worker (EBADF). The sets say nothing about the
            // others: a connect still in progress must not be taken as finished. Only the
            // registrations whose descriptor is gone run, once, so that their handlers fail
            // their links; the rest stay registered.
            {
                TcpLinkSpinGuard guard(&master->lock);
                ReadyInvalid(master, &master->readList, &master->readSet);
                ReadyInvalid(master, &master->writeList, &master->writeSet);
                if (TakeReady(master, buffer)) {
                    return buffer;
                }
            }
            // The closed descriptor was removed meanwhile, or the failure names none of ours:
            // the next select is not made at full speed.
            if (selectErr != EBADF) {
                LVOS_msleep(kFailedSelectPauseMs);
            }
            continue;
        }
        if (wakeFd >= 0 && FD_ISSET(wakeFd, &readSet)) {
            DrainWake(wakeFd);
            FD_CLR(wakeFd, &readSet);
        }
        TcpLinkSpinGuard guard(&master->lock);
        MarkReady(master, &master->readList, &master->readSet, &readSet);
        MarkReady(master, &master->writeList, &master->writeSet, &writeSet);
        if (TakeReady(master, buffer)) {
            return buffer;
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
        FD_ZERO(&master->readSet);
        FD_ZERO(&master->writeSet);
        FD_ZERO(&master->exceptSet);
        SockHandleList *lists[] = {&master->writeList, &master->readList, &master->unusedList, &master->readyList};
        for (SockHandleList *list : lists) {
            while (list->head != nullptr) {
                SockHandle *h = list->head;
                ListRemove(list, h);
                master->freeHandle(h);
            }
        }
    }
    if (master->wakeFd >= 0) {
        (void)close(master->wakeFd);
        master->wakeFd = -1;
    }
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
    if (master == nullptr || fd < 0 || fd >= kMaxFd) {
        return false;
    }
    TcpLinkSpinGuard guard(&master->lock);
    return FD_ISSET(fd, write ? &master->writeSet : &master->readSet) != 0;
}

void sockHandleSetWaiterThread(void)
{
    t_isWaiter = true;
}
