// The kit's I/O: the receive and send workers, the client connect sequence, the plain read and
// write paths and the wake-ups between them.
#pragma once

#include "sock_handle.h"
#include "tcp_link_addr.h"

struct TcpLink;
struct TcpLinkMaster;

// Bodies of TL_RCV_WORKER and TL_SND_WORKER.
i32 tcpLinkIOThread(void *master);
i32 tcpLinkSndThread(void *master);

// Watches the link's descriptor for reading with its kind's receive handler: 0 or -1.
i32 tcpLinkRcvWatch(TcpLink *link);

// Write handler of every link whose descriptor waits for writability: wakes the send worker for
// a blocked entry and continues a TLS read that waited for the socket to take bytes.
i32 tcpLinkWritable(const SockHandle *handle);
// The entry in progress would block: the send worker comes back to the link when its descriptor
// becomes writable. Caller holds the send lock.
void tcpLinkSndWaitWritable(TcpLink *link, i32 fd);
// Wakes the send worker; a failure is logged.
void tcpLinkSndSemPost(TcpLinkMaster *master);

// Plain receive and send paths.
i32 tcpLinkRcv(const SockHandle *handle);
void tcpLinkSnd(TcpLink *link);

// Client connect sequence.
// A non-blocking socket of the remote's family, bound to local when given, connect started: the
// descriptor, or -1.
i32 linkClientConnect(const TcpLinkSockAddr *remote, const TcpLinkSockAddr *local);
// Arbitration messages are small and answered at once: without this a second message written
// before the peer acknowledged the first waits for its delayed acknowledgement (about 40 ms).
// A failure only costs latency, so it is logged and the link goes on.
void linkSetNoDelay(i32 fd);
// Executor step after CLIENT_START: both sides IDLE, the descriptor watched for writability.
void clientConnectProbe(void *link);
// Write handler: the connect finished, one way or the other.
i32 clientConnect(const SockHandle *handle);
// Read handler of listening sockets; context is the master.
i32 tcpLinkAccept(const SockHandle *handle);
