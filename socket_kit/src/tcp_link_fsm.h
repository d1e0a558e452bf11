// The table-driven state-machine engine and the three machines every link carries:
// LINK_FSM (life of the connection), LINK_RCV_FSM (receive side), LINK_SND_FSM (send side).
//
// A machine is a list of transition rows copied into a state table indexed by
// state + nStates * event. One step looks the cell up, runs the row's action while the machine
// is still in the old state, stores the new state, then runs the row's post. Because the state
// is stored before the post, an event raised from inside a post (or from a host callback it
// makes) already sees the new state.
//
// Posts never take another machine's lock of the same link: follow-up work on another machine
// is queued on the asynchronous executor, whose deferred raisers each take one lock around one
// event.
#pragma once

#include "df_types.h"

struct TcpLink;
struct TcpLinkLogIntf;

// LINK_FSM
enum TcpLinkState : i32 {
    LINK_STATE_FINAL = 0,         // slot free, or the link finished and its release is queued
    LINK_STATE_ALLOCATED = 1,     // slot claimed, link not started
    LINK_STATE_READY = 2,         // usable: the only state that accepts send entries
    LINK_STATE_KILLING = 3,       // deletion requested, send side being stopped
    LINK_STATE_READ_CLOSED = 4,   // receive side stopped, send side not yet
    LINK_STATE_WRITE_CLOSED = 5,  // send side stopped, receive side not yet
    LINK_STATE_CLEANUP = 6,       // both sides stopped, send FIFO being drained
    LINK_STATE_CONNECTING = 7,    // client: non-blocking connect in progress
    LINK_STATE_SERVER_CHECK = 8,  // server: accepted, handshake or start-up in progress
    LINK_STATE_CLIENT_CHECK = 9,  // client: connected, handshake or start-up in progress
    LINK_STATE_NUM = 10,
};

enum TcpLinkEv : i32 {
    LINK_EV_CLIENT_START = 0,
    LINK_EV_CONNECTED = 1,
    LINK_EV_RESERVED2 = 2, // never raised
    LINK_EV_DELETE = 3,
    LINK_EV_READ_CLOSE = 4,
    LINK_EV_WRITE_CLOSE = 5,
    LINK_EV_CLEANUP = 6,
    LINK_EV_CHECK_OK = 7,
    LINK_EV_CHECK_FAIL = 8,
    LINK_EV_RESERVED9 = 9, // never raised
    LINK_EV_NUM = 10,
};

// LINK_RCV_FSM
enum TcpLinkRcvState : i32 {
    RCV_STATE_IDLE = 0,           // receive side not started
    RCV_STATE_HDR_PENDING = 1,    // header buffer armed, waiting for data
    RCV_STATE_ALLOC = 2,          // header complete, dataAlloc in progress
    RCV_STATE_HDR_RECEIVING = 3,  // reading header bytes
    RCV_STATE_UNUSED4 = 4,
    RCV_STATE_ERROR = 5,          // receive side stopped (also a free slot)
    RCV_STATE_DATA_RECEIVING = 6, // reading body bytes
    RCV_STATE_DATA_PENDING = 7,   // body buffer set, waiting for data
    RCV_STATE_NUM = 8,
};

enum TcpLinkRcvEv : i32 {
    RCV_EV_KILL = 0,
    RCV_EV_START = 1,
    RCV_EV_READABLE = 2,
    RCV_EV_ALLOC_OK = 3,
    RCV_EV_ERROR = 4,
    RCV_EV_WOULD_BLOCK = 5,
    RCV_EV_COMPLETE = 6,
    RCV_EV_ALLOC_FAIL = 7,
    RCV_EV_NUM = 8,
};

// LINK_SND_FSM
enum TcpLinkSndState : i32 {
    SND_STATE_IDLE = 0,    // no entry in progress
    SND_STATE_BLOCKED = 1, // an entry is partly written and the socket would block
    SND_STATE_SENDING = 2, // the send worker is writing the current entry
    SND_STATE_KILLING = 3, // stopped while an entry was in progress
    SND_STATE_ERROR = 4,   // send side stopped (also a free slot)
    SND_STATE_NUM = 5,
};

enum TcpLinkSndEv : i32 {
    SND_EV_KILL = 0,
    SND_EV_SEND = 1,
    SND_EV_WOULD_BLOCK = 2,
    SND_EV_ERROR = 3,
    SND_EV_DONE = 4,
    SND_EV_NUM = 5,
};

using FsmActionFn = void (*)(TcpLink *link);

struct FsmTransition {
    i32 state;          // state in which the row applies
    i32 event;          // event that triggers it
    FsmActionFn action; // runs first, still in state; may be null
    u32 next;           // new state
    FsmActionFn post;   // runs after the new state is stored; may be null
    u32 valid;          // 1 for a real row; a cell no row filled has 0
};

using FsmStateSetFn = void (*)(i32 newState, void *userData);

struct FsmRunReq {
    const FsmTransition *table; // nStates * nEvents cells
    i32 curState;
    i32 event;
    FsmStateSetFn setState; // null: the step ends after the action
    i32 nStates;
    i32 nEvents;
    void *userData; // for setState
    TcpLink *context; // for action and post
    const char *name;
};

// Copies each row into cell (state + nStates * event). The rows must stay inside the table.
void arbfsmInit(const FsmTransition *rows, u32 rowCount, FsmTransition *table, u32 nStates);
// One step of a machine. An event without a row is logged and changes nothing.
void fsmRun(const FsmRunReq *req, const TcpLinkLogIntf *logIntf);

enum class TcpLinkMachine : u8 { Link, Rcv, Snd };
// The state table of a machine, built at compile time, and its dimensions (diagnostics).
const FsmTransition *tcpLinkFsmTable(TcpLinkMachine machine, i32 *nStates, i32 *nEvents);

// Raise one event; the caller holds the link lock, the receive lock or the send lock of link.
void tcpLinkEventDrv(TcpLink *link, i32 event);
void tcpLinkRcvEventDrv(TcpLink *link, i32 event);
void tcpLinkSndEventDrv(TcpLink *link, i32 event);

// Deferred raisers: run by the executor with the link as argument, each takes the lock of its
// machine around exactly one event.
void tcpLinkEventReadClose(void *link);
void tcpLinkEventWriteClose(void *link);
void tcpLinkEventCleanup(void *link);
void tcpLinkClntCheckOk(void *link);
void tcpLinkServerCheckOk(void *link);
void tcpLinkClntCheckFail(void *link);
void tcpLinkRcvKill(void *link);
void tcpLinkSndKill(void *link);
// Put the receive or send machine to IDLE under its lock, without an event.
void rcvStateInit(void *link);
void sndStateInit(void *link);
// START on the receive machine, then the descriptor is watched for reading.
void rcvSelectIdle2Pending(void *link);
// The slot release, queued by the final post.
void tcpLinkAsyncRemoveLink(void *link);
// DELETE for the link whose id is the argument, if it still exists.
void tcpLinkAsyncDelById(void *linkId);

// The allocDone given to the host's dataAlloc; runs under the receive lock the caller holds.
void rcvAllocDoneCallback(void *link, u8 *buffer, i32 length);

const char *tcpLinkStateName(i32 state);
const char *tcpLinkEvName(i32 event);
const char *tcpLinkRcvStateName(i32 state);
const char *tcpLinkRcvEvName(i32 event);
const char *tcpLinkSndStateName(i32 state);
const char *tcpLinkSndEvName(i32 event);
