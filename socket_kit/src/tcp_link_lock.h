// Bookkeeping of the kit's locks. Every acquisition is recorded per thread and checked against
// the rules before the thread blocks, so a broken order is reported even on a run where the
// other thread of the would-be deadlock never shows up:
//   - the pool lock comes before any link lock; walks over the pool hold it throughout and take
//     each link lock in turn;
//   - a thread never holds two of one link's three locks (link, receive, send) at once;
//   - spin locks (registry, FIFO, executor, TLS pools) are innermost.
#pragma once

#include <pthread.h>

#include "df_types.h"

struct TcpLink;

enum class TcpLinkLockKind : u32 { Pool, Link, Rcv, Snd };

// link is null for the pool lock.
void tcpLinkLockNoteAcquire(const TcpLink *link, TcpLinkLockKind kind);
void tcpLinkLockNoteRelease(const TcpLink *link, TcpLinkLockKind kind);
// Whether the calling thread holds that lock.
bool tcpLinkLockHeldByMe(const TcpLink *link, TcpLinkLockKind kind);
// Counts a broken rule unless the calling thread holds that lock.
void tcpLinkLockExpectHeld(const TcpLink *link, TcpLinkLockKind kind);

// A spin lock held for one short update; innermost, so it takes no part in the bookkeeping.
class TcpLinkSpinGuard {
public:
    explicit TcpLinkSpinGuard(pthread_spinlock_t *lock) : lock_(lock) { (void)pthread_spin_lock(lock_); }
    ~TcpLinkSpinGuard() { (void)pthread_spin_unlock(lock_); }
    TcpLinkSpinGuard(const TcpLinkSpinGuard &) = delete;
    TcpLinkSpinGuard &operator=(const TcpLinkSpinGuard &) = delete;

private:
    pthread_spinlock_t *lock_;
};
