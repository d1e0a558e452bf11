// Per-thread record of the kit's held locks, checked on every acquisition.
//
// The checks run before the thread blocks on the lock, so a broken order is reported even on a
// run where the other thread of the would-be deadlock never shows up.
#include "tcp_link_internal.h"

namespace {

constexpr u32 kHeldMax = TCP_LINK_HELD_MAX;

// Per thread by nature: each thread's own locks.
constinit thread_local TcpLinkThreadLocks t_locks{};
constinit std::atomic<u32> s_lockFaults{0};

const char *KindName(TcpLinkLockKind kind)
{
    switch (kind) {
    case TcpLinkLockKind::Pool:
        return "pool";
    case TcpLinkLockKind::Link:
        return "link";
    case TcpLinkLockKind::Rcv:
        return "receive";
    case TcpLinkLockKind::Snd:
        return "send";
    }
    return "?";
}

void Fault(const TcpLink *link, TcpLinkLockKind kind)
{
    s_lockFaults.fetch_add(1, std::memory_order_relaxed);
    TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_LOCK + 1, "Lock order broken: %s lock of link(%p) taken.",
                 KindName(kind), static_cast<const void *>(link));
}

} // namespace

void tcpLinkLockNoteAcquire(const TcpLink *link, TcpLinkLockKind kind)
{
    ++t_locks.acquisitions;
    bool broken = false;
    for (u32 i = 0; i < t_locks.count; ++i) {
        // The pool lock comes before everything; a link's locks never nest with each other.
        if (kind == TcpLinkLockKind::Pool || (link != nullptr && t_locks.held[i].link == link)) {
            broken = true;
        }
    }
    if (broken || t_locks.count == kHeldMax) {
        Fault(link, kind);
    }
    if (t_locks.count < kHeldMax) {
        t_locks.held[t_locks.count++] = TcpLinkHeldLock{link, kind};
    }
}

void tcpLinkLockNoteRelease(const TcpLink *link, TcpLinkLockKind kind)
{
    for (u32 i = t_locks.count; i > 0; --i) {
        if (t_locks.held[i - 1].link == link && t_locks.held[i - 1].kind == kind) {
            for (u32 j = i - 1; j + 1 < t_locks.count; ++j) {
                t_locks.held[j] = t_locks.held[j + 1];
            }
            --t_locks.count;
            return;
        }
    }
}

bool tcpLinkLockHeldByMe(const TcpLink *link, TcpLinkLockKind kind)
{
    for (u32 i = 0; i < t_locks.count; ++i) {
        if (t_locks.held[i].link == link && t_locks.held[i].kind == kind) {
            return true;
        }
    }
    return false;
}

void tcpLinkLockExpectHeld(const TcpLink *link, TcpLinkLockKind kind)
{
    if (!tcpLinkLockHeldByMe(link, kind)) {
        s_lockFaults.fetch_add(1, std::memory_order_relaxed);
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_LOCK + 2, "Lock missing: %s lock of link(%p) not held.",
                     KindName(kind), static_cast<const void *>(link));
    }
}

u32 tcpLinkLockFaults(void)
{
    return s_lockFaults.load(std::memory_order_relaxed);
}

const TcpLinkThreadLocks &tcpLinkThreadLocks(void)
{
    return t_locks;
}
