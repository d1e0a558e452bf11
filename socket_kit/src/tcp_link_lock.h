// Bookkeeping of the kit's locks. Every acquisition is recorded per thread and checked against
// the rules before the thread blocks, so a broken order is reported even on a run where the
// other thread of the would-be deadlock never shows up:
//   - the pool lock comes before any link lock; walks over the pool hold it throughout and take
//     each link lock in turn;
//   - a thread never holds two of one link's three locks (link, receive, send) at once;
//   - spin locks (registry, FIFO, executor, TLS pools) are innermost.
#pragma once

#include <pthread.h>
#include <sched.h>

#include "df_types.h"

struct TcpLink;

enum class TcpLinkLockKind : u32 { Pool, Link, Rcv, Snd };

struct TcpLinkHeldLock {
    const TcpLink *link; // null for the pool lock
    TcpLinkLockKind kind;
};

// Pool lock plus one link lock is the deepest legal nesting; a host callback that calls back
// into the kit for another link may add a few more.
inline constexpr u32 TCP_LINK_HELD_MAX = 8;

// What one thread holds, and how many kit locks it has taken.
struct TcpLinkThreadLocks {
    TcpLinkHeldLock held[TCP_LINK_HELD_MAX];
    u32 count;
    u64 acquisitions;
};

// link is null for the pool lock.
void tcpLinkLockNoteAcquire(const TcpLink *link, TcpLinkLockKind kind);
void tcpLinkLockNoteRelease(const TcpLink *link, TcpLinkLockKind kind);
// Whether the calling thread holds that lock.
bool tcpLinkLockHeldByMe(const TcpLink *link, TcpLinkLockKind kind);
// Counts a broken rule unless the calling thread holds that lock.
void tcpLinkLockExpectHeld(const TcpLink *link, TcpLinkLockKind kind);
// The calling thread's record.
const TcpLinkThreadLocks &tcpLinkThreadLocks(void);
// Broken rules seen in the whole process (each is also logged).
u32 tcpLinkLockFaults(void);

// A spin lock held for one short update; innermost, so it takes no part in the bookkeeping.
// Tries before a waiter starts giving its processor away between tries.
inline constexpr u32 TCP_LINK_SPIN_TRIES = 128;

// Takes a spin lock: a short spin, then a yield between tries. A holder preempted on a busy
// machine (the registry's lock is held across a readiness-set call) would otherwise be waited for
// by spinning through a whole time slice.
inline void tcpLinkSpinAcquire(pthread_spinlock_t *lock)
{
    for (u32 tries = 0; pthread_spin_trylock(lock) != 0; ++tries) {
        if (tries >= TCP_LINK_SPIN_TRIES) {
            (void)sched_yield();
        }
    }
}

class TcpLinkSpinGuard {
public:
    explicit TcpLinkSpinGuard(pthread_spinlock_t *lock) : lock_(lock) { tcpLinkSpinAcquire(lock_); }
    ~TcpLinkSpinGuard() { (void)pthread_spin_unlock(lock_); }
    TcpLinkSpinGuard(const TcpLinkSpinGuard &) = delete;
    TcpLinkSpinGuard &operator=(const TcpLinkSpinGuard &) = delete;

private:
    pthread_spinlock_t *lock_;
};
