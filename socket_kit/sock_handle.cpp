/*
 * Sets up the socket-handle registry. It checks the parameters, initialises the process-wide lock,
 * gets the master's storage from the caller's function and zeroes it, empties its descriptor sets,
 * and copies in the allocator, release and log callbacks.
 */
#include "sock_handle.h"

#include <cstring>
#include <pthread.h>

#include "tcp_link_internal.h"

namespace {

// One registry per process, so one lock for it.
pthread_spinlock_t s_sockHandleLock;

} // namespace

SockHandleMst *sockHandleMstCreate(const SockHandleMstParam *param, SockHandleMst *(*storage)(void))
{
    if (param == nullptr || param->allocHandle == nullptr || param->freeHandle == nullptr || storage == nullptr) {
        return nullptr;
    }
    // The lock is initialised before storage is requested, so the failure path below must destroy
    // it again.
    if (pthread_spin_init(&s_sockHandleLock, PTHREAD_PROCESS_PRIVATE) != 0) {
        return nullptr;
    }
    SockHandleMst *master = storage();
    if (master == nullptr) {
        const TcpLinkLogIntf logIntf{param->logModuleId, param->log};
        TCP_LINK_LOG_VIA(&logIntf, TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_BASE + 0x70, "Master create failed.");
        (void)pthread_spin_destroy(&s_sockHandleLock);
        return nullptr;
    }
    std::memset(master, 0, sizeof(*master));
    FD_ZERO(&master->readSet);
    FD_ZERO(&master->writeSet);
    FD_ZERO(&master->exceptSet);
    master->allocHandle = param->allocHandle;
    master->freeHandle = param->freeHandle;
    master->logModuleId = param->logModuleId;
    master->log = param->log;
    return master;
}
