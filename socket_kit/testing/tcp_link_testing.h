// Test support of the link kit: what a test needs to start every case from a clean kit and to
// look at what the kit did. Only test binaries link the testing library.
#pragma once

#include "df_types.h"

struct TcpLinkAsync;

// Stops everything the master started, waits up to waitMs for the kit's threads to leave,
// releases the kit's own locks and semaphores and zeroes the master so that another master can
// be created. The host's memory is the host's. Returns false when a thread did not leave in time
// (the master is then left as it is).
bool tcpLinkKitResetForTest(u32 waitMs);
// Kit lock acquisitions made by the calling thread (tests prove a path takes no lock).
u64 tcpLinkLockAcquisitionsForTest(void);
// Calls of a write routine since the master was created (a link that would block must not be
// retried until it can take bytes).
u64 tcpLinkSndAttemptsForTest(void);
// Drops every queued call of the executor without running it.
void tcpLinkAsyncDiscardForTest(TcpLinkAsync *exec);
// Slots of the pool that hold a socket.
u32 tcpLinkOpenSlotsForTest(void);
