// Provisional stand-ins for the socket registry's removal, the I/O workers and the TLS layer.
// They keep the master, the pool and the link machines whole and testable until the socket and
// TLS code lands; each keeps the contract its caller relies on and does no socket work.
#include <cerrno>
#include <chrono>
#include <thread>

#include "tcp_link_internal.h"

void deleteFdFromList(i32 fd, SockHandleMst *master)
{
    (void)fd;
    (void)master;
}

i32 tcpLinkRcvWatch(TcpLink *link)
{
    (void)link;
    return DF_OK;
}

i32 tcpTlsLinkCommInit(void)
{
    return DF_OK;
}

void tlsLinkClientStart(TcpLink *link)
{
    (void)link;
}

void tlsLinkServerStart(TcpLink *link)
{
    (void)link;
}

void tlsLinkAuthTimerDel(TcpLink *link)
{
    (void)link;
}

void tlsLinkRelease(TcpLink *link)
{
    link->ssl = nullptr;
    link->sslCtx = nullptr;
}

// Waits for the running flag to drop; nothing is received yet.
i32 tcpLinkIOThread(void *arg)
{
    auto *master = static_cast<TcpLinkMaster *>(arg);
    while (master->running.load() == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return DF_OK;
}

// Sleeps on the send-worker semaphore and leaves once running has dropped; nothing is sent yet.
i32 tcpLinkSndThread(void *arg)
{
    auto *master = static_cast<TcpLinkMaster *>(arg);
    while (master->running.load() == 1) {
        while (sem_wait(&master->sndSem) != 0 && errno == EINTR) {
        }
        if (master->running.load() != 1) {
            break;
        }
    }
    return DF_OK;
}
