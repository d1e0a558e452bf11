/*
 * Three table-driven state machines run each link: the link machine for its lifetime, and the
 * receive and send machines for its two directions. Each row list is copied at compile time into a
 * flat table indexed by state + nStates * event, and static_asserts check the lists. A driver
 * first expects the matching lock to be held, then fsmRun finds the cell, runs its action in the
 * old state, stores the next state and runs its post action in the new one. Work that belongs to
 * another machine is handed to the executor through TCP_LINK_ASYNC_OR_LOG, and the deferred
 * raisers below take the needed lock there and drive the event.
 */
#include "tcp_link_fsm.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "tcp_link_internal.h"
#include "tcp_link_io.h"
#include "tcp_link_kind.h"

namespace {

// The product is formed in std::size_t, so the table's size cannot overflow i32 arithmetic.
constexpr std::size_t Cells(i32 nStates, i32 nEvents)
{
    return static_cast<std::size_t>(nStates) * static_cast<std::size_t>(nEvents);
}

// These names appear only in the trace and invalid-event logs, so the logs can tell the three
// machines apart.
constexpr const char *kLinkFsmName = "LINK_FSM";
constexpr const char *kRcvFsmName = "LINK_RCV_FSM";
constexpr const char *kSndFsmName = "LINK_SND_FSM";

// ---------------------------------------------------------------------------------------------
// LINK_FSM actions; all run under the link lock.

void tcpLinkDispatchEvent(TcpLink *link, u32 code)
{
    const TcpLinkEvent event{code, link->info};
    const u32 linkId = link->linkId.load();
    TCP_LINK_LOG(TCP_LINK_LOG_INFO, TCP_LINK_LOGID_LINKFSM + 1,
                 "LinkId(%u): ev(%d) role(%d) fd(%d) local tcp information(%s, %d) remote tcp information(%s, %d).",
                 linkId, static_cast<i32>(code), link->info.role, link->fd.load(), link->info.local.addr,
                 link->info.local.port, link->info.remote.addr, link->info.remote.port);
    if (link->intf.linkEvent != nullptr) {
        link->intf.linkEvent(linkId, &event);
    }
}

// This runs as the action of every row that leaves READY. DOWN is therefore reported before
// linkState changes, and only for a link that had been reported UP.
void tcpLinkReadyOut(TcpLink *link)
{
    tcpLinkDispatchEvent(link, TCP_LINK_EVENT_DOWN);
}

// The kind's checkEnd runs before UP is reported, so the host sees the link up only after the
// check has been closed. This is a client link's post action on CLIENT_CHECK + CHECK_OK.
void tcpLinkReadyEn(TcpLink *link)
{
    tcpLinkOpsOf(link)->checkEnd(link);
    tcpLinkDispatchEvent(link, TCP_LINK_EVENT_UP);
}

// This is the server-side twin of tcpLinkReadyEn, reached from SERVER_CHECK + CHECK_OK.
void tcpLinkServerLinkUp(TcpLink *link)
{
    tcpLinkOpsOf(link)->checkEnd(link);
    tcpLinkDispatchEvent(link, TCP_LINK_EVENT_UP);
}

// The slot stays out of tcpLinkIdleGet's reach from here until the release has run.
void tcpLinkFinalEn(TcpLink *link)
{
    // The flag stays set even when the removal cannot be queued.
    link->finalPending.store(1);
    TCP_LINK_ASYNC_OR_LOG(tcpLinkAsyncRemoveLink, link, TCP_LINK_LOGID_LINKFSM + 2,
                          "TcpLinkAsyncRemoveLink add to Aysnc execute failed.");
}

// A kill stops only the send side. The rest follows through the tables. For a deletion in READY,
// SND_EV_KILL leads to SND ERROR and WRITE_CLOSE, which moves KILLING to WRITE_CLOSED. Its post
// kills the receive side, whose READ_CLOSE moves WRITE_CLOSED to CLEANUP, and LINK_EV_CLEANUP then
// reaches FINAL.
void tcpLinkKillOcurred(TcpLink *link)
{
    TCP_LINK_ASYNC_OR_LOG(tcpLinkSndKill, link, TCP_LINK_LOGID_LINKFSM + 3, "TcpLinkSndKill add to Aysnc execute failed.");
}

// The read side has closed, so the send side is stopped. Its WRITE_CLOSE later moves READ_CLOSED
// to CLEANUP.
void tcpLinkReadClose(TcpLink *link)
{
    TCP_LINK_ASYNC_OR_LOG(tcpLinkSndKill, link, TCP_LINK_LOGID_LINKFSM + 4, "TcpLinkSndKill add to Aysnc execute failed.");
}

// The write side has closed, so the receive side is stopped. Its READ_CLOSE later moves
// WRITE_CLOSED to CLEANUP.
void tcpLinkWriteClose(TcpLink *link)
{
    TCP_LINK_ASYNC_OR_LOG(tcpLinkRcvKill, link, TCP_LINK_LOGID_LINKFSM + 5, "TcpLinkSndKill add to Aysnc execute failed.");
}

// Every entry still queued gets its one callback, with -1, before the link ends.
void linkSndFifoCleanup(TcpLink *link)
{
    // Each kitFifoDeque copies one entry out under the FIFO's spin lock, so the callbacks run
    // without it, though the link lock is still held.
    const u32 linkId = link->linkId.load();
    TcpLinkSndEntry entry{};
    while (kitFifoDeque(&entry, &link->sndFifo) == 0) {
        if (entry.sendCallback != nullptr) {
            entry.sendCallback(linkId, entry.sendContext, -1);
        }
    }
    // LINK_EV_CLEANUP is queued only after the drain, so FINAL and the release come after every
    // send callback has run.
    TCP_LINK_ASYNC_OR_LOG(tcpLinkEventCleanup, link, TCP_LINK_LOGID_LINKFSM + 6,
                          "TtcpLinkEventCleanup add to Aysnc execute failed.");
}

// The link's kind checks it before it is usable.
void tcpLinkFsmAuthStart(TcpLink *link)
{
    // The result comes back later as tcpLinkClntCheckOk or tcpLinkClntCheckFail, and the link
    // waits in CLIENT_CHECK until then.
    tcpLinkOpsOf(link)->clientCheck(link);
}

void tcpLinkServerCheck(TcpLink *link)
{
    // The receive and send machines are reset on the executor, each under its own lock rather than
    // the link lock held here. They are queued before the server check starts.
    TCP_LINK_ASYNC_OR_LOG(rcvStateInit, link, TCP_LINK_LOGID_LINKFSM + 9, "RcvStateInit add to Aysnc execute failed.");
    TCP_LINK_ASYNC_OR_LOG(sndStateInit, link, TCP_LINK_LOGID_LINKFSM + 10, "SndStateInit add to Aysnc execute failed.");
    tcpLinkOpsOf(link)->serverCheck(link);
}

// ---------------------------------------------------------------------------------------------
// LINK_RCV_FSM actions; all run under the receive lock.

void rcvHdrProtoPacket(TcpLink *link)
{
    // The next reads fill the kit's own header buffer from its start, up to hdrLen bytes.
    link->curRcvPos = 0;
    link->rcvBuf = link->hdrBuf;
    link->totalBytes = static_cast<i32>(link->hdrLen);
}

void rcvDataAlloc(TcpLink *link)
{
    // When there is no allocator, failure is answered at once, so ALLOC_FAIL moves the receive
    // side to ERROR.
    if (link->intf.dataAlloc == nullptr) {
        rcvAllocDoneCallback(link, nullptr, -1);
        return;
    }
    // The host sees the completed header and answers through rcvAllocDoneCallback, possibly before
    // this call returns. That answer is driven from the ALLOC state, because this runs as a post
    // action.
    link->intf.dataAlloc(link->linkId.load(), link->hdrBuf, rcvAllocDoneCallback, link);
}

// Only host buffers go back to the host, never the kit's own header buffer.
bool HoldsHostBuffer(const TcpLink *link)
{
    // rcvBuf is null after rcvErrorEnact, so an already-reset receive side hands nothing back.
    return link->rcvBuf != nullptr && link->rcvBuf != link->hdrBuf && link->intf.dataReady != nullptr;
}

void rcvDataReady(TcpLink *link)
{
    if (HoldsHostBuffer(link)) {
        // totalBytes is the length the host gave for the body; a zero-length body arrives here
        // with 0.
        link->intf.dataReady(link->linkId.load(), link->rcvBuf, link->totalBytes);
    }
}

void rcvDataError(TcpLink *link)
{
    if (HoldsHostBuffer(link)) {
        // A length of -1 tells the host its buffer will not be completed.
        link->intf.dataReady(link->linkId.load(), link->rcvBuf, -1);
    }
}

void rcvErrorEnact(TcpLink *link)
{
    // No buffer is referenced after the error, so a later rcvDataError or rcvDataReady hands
    // nothing back.
    link->curRcvPos = 0;
    link->rcvBuf = nullptr;
    link->totalBytes = 0;
    // Queued rather than driven here, because the link machine needs the link lock, and
    // LinkEventLocked takes it on the executor.
    TCP_LINK_ASYNC_OR_LOG(tcpLinkEventReadClose, link, TCP_LINK_LOGID_RCVFSM + 1,
                          "TcpLinkEventReadClose add to Aysnc execute failed.");
}

// ---------------------------------------------------------------------------------------------
// LINK_SND_FSM actions; all run under the send lock.

void sndArgsReset(TcpLink *link)
{
    link->curSndPos = 0;
    link->sndTotalBytes = 0;
    link->sndBuf = nullptr;
    // Clearing curSndEntry drops its callback, so an entry cannot be reported twice.
    link->curSndEntry = TcpLinkSndEntry{};
}

void sndNewPacket(TcpLink *link)
{
    sndArgsReset(link);
    // On an empty FIFO the machine is already SENDING, with sndBuf null and sndTotalBytes 0.
    if (kitFifoDeque(&link->curSndEntry, &link->sndFifo) != 0) {
        TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_SNDFSM + 1, "link(%u) get snd entry failed.", link->linkId.load());
        return;
    }
    link->sndBuf = link->curSndEntry.buf;
    link->sndTotalBytes = static_cast<i32>(link->curSndEntry.len);
    link->curSndPos = 0;
}

void sndDataDoneOk(TcpLink *link)
{
    if (link->curSndEntry.sendCallback != nullptr) {
        // The entry gets its single callback with 0, and then the post action sndArgsReset clears
        // it.
        link->curSndEntry.sendCallback(link->linkId.load(), link->curSndEntry.sendContext, 0);
    }
}

void sndDataDoneError(TcpLink *link)
{
    if (link->curSndEntry.sendCallback != nullptr) {
        // The entry gets its single callback with -1. Once sndArgsReset has run, curSndEntry has
        // no callback, and the branch below only logs.
        link->curSndEntry.sendCallback(link->linkId.load(), link->curSndEntry.sendContext, -1);
        return;
    }
    TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_SNDFSM + 2, "sendcallback(%p) sendcontext(%p).",
                 reinterpret_cast<void *>(link->curSndEntry.sendCallback), link->curSndEntry.sendContext);
}

void sndErrorEnAct(TcpLink *link)
{
    // After the reset, no entry is left that a later SEND in ERROR could report.
    sndArgsReset(link);
    TCP_LINK_ASYNC_OR_LOG(tcpLinkEventWriteClose, link, TCP_LINK_LOGID_SNDFSM + 3,
                          "tcpLinkServerCheckOk add to Aysnc execute failed.");
}

// ---------------------------------------------------------------------------------------------
// Transition lists.

constexpr FsmTransition Row(i32 state, i32 event, FsmActionFn action, i32 next, FsmActionFn post)
{
    // valid 1 marks a filled cell; the value-initialised cells keep valid 0, and fsmRun rejects
    // them.
    return FsmTransition{state, event, action, static_cast<u32>(next), post, 1};
}

// A deletion during CONNECTING or CLIENT_CHECK only moves to KILLING. The send side is killed once
// the pending connect or check result arrives, through the KILLING rows for CONNECTED, CHECK_OK
// and CHECK_FAIL.
constexpr FsmTransition kLinkClientRows[] = {
    Row(LINK_STATE_ALLOCATED, LINK_EV_CLIENT_START, nullptr, LINK_STATE_CONNECTING, nullptr),
    Row(LINK_STATE_ALLOCATED, LINK_EV_DELETE, nullptr, LINK_STATE_FINAL, tcpLinkFinalEn),
    Row(LINK_STATE_CONNECTING, LINK_EV_CONNECTED, nullptr, LINK_STATE_CLIENT_CHECK, tcpLinkFsmAuthStart),
    Row(LINK_STATE_CONNECTING, LINK_EV_WRITE_CLOSE, nullptr, LINK_STATE_WRITE_CLOSED, tcpLinkWriteClose),
    Row(LINK_STATE_CONNECTING, LINK_EV_DELETE, nullptr, LINK_STATE_KILLING, nullptr),
    Row(LINK_STATE_KILLING, LINK_EV_CONNECTED, nullptr, LINK_STATE_KILLING, tcpLinkKillOcurred),
    Row(LINK_STATE_CLIENT_CHECK, LINK_EV_CHECK_OK, nullptr, LINK_STATE_READY, tcpLinkReadyEn),
    Row(LINK_STATE_CLIENT_CHECK, LINK_EV_CHECK_FAIL, nullptr, LINK_STATE_FINAL, tcpLinkFinalEn),
    Row(LINK_STATE_CLIENT_CHECK, LINK_EV_DELETE, nullptr, LINK_STATE_KILLING, nullptr),
    Row(LINK_STATE_KILLING, LINK_EV_CHECK_OK, nullptr, LINK_STATE_KILLING, tcpLinkKillOcurred),
    Row(LINK_STATE_KILLING, LINK_EV_CHECK_FAIL, nullptr, LINK_STATE_KILLING, tcpLinkKillOcurred),
    Row(LINK_STATE_READY, LINK_EV_DELETE, tcpLinkReadyOut, LINK_STATE_KILLING, tcpLinkKillOcurred),
    Row(LINK_STATE_READY, LINK_EV_READ_CLOSE, tcpLinkReadyOut, LINK_STATE_READ_CLOSED, tcpLinkReadClose),
    Row(LINK_STATE_READY, LINK_EV_WRITE_CLOSE, tcpLinkReadyOut, LINK_STATE_WRITE_CLOSED, tcpLinkWriteClose),
    Row(LINK_STATE_KILLING, LINK_EV_WRITE_CLOSE, nullptr, LINK_STATE_WRITE_CLOSED, tcpLinkWriteClose),
    Row(LINK_STATE_READ_CLOSED, LINK_EV_WRITE_CLOSE, nullptr, LINK_STATE_CLEANUP, linkSndFifoCleanup),
    Row(LINK_STATE_WRITE_CLOSED, LINK_EV_READ_CLOSE, nullptr, LINK_STATE_CLEANUP, linkSndFifoCleanup),
    Row(LINK_STATE_CLEANUP, LINK_EV_CLEANUP, nullptr, LINK_STATE_FINAL, tcpLinkFinalEn),
};

// Accepted links start at ALLOCATED + CONNECTED, a cell the client list leaves empty. Every other
// cell is shared with the client list and holds the same row.
constexpr FsmTransition kLinkServerRows[] = {
    Row(LINK_STATE_ALLOCATED, LINK_EV_CONNECTED, nullptr, LINK_STATE_SERVER_CHECK, tcpLinkServerCheck),
    Row(LINK_STATE_SERVER_CHECK, LINK_EV_CHECK_OK, nullptr, LINK_STATE_READY, tcpLinkServerLinkUp),
    Row(LINK_STATE_SERVER_CHECK, LINK_EV_CHECK_FAIL, nullptr, LINK_STATE_FINAL, tcpLinkFinalEn),
    Row(LINK_STATE_SERVER_CHECK, LINK_EV_DELETE, nullptr, LINK_STATE_KILLING, nullptr),
    Row(LINK_STATE_KILLING, LINK_EV_CHECK_OK, nullptr, LINK_STATE_KILLING, tcpLinkKillOcurred),
    Row(LINK_STATE_KILLING, LINK_EV_CHECK_FAIL, nullptr, LINK_STATE_KILLING, tcpLinkKillOcurred),
    Row(LINK_STATE_READY, LINK_EV_DELETE, tcpLinkReadyOut, LINK_STATE_KILLING, tcpLinkKillOcurred),
    Row(LINK_STATE_KILLING, LINK_EV_WRITE_CLOSE, nullptr, LINK_STATE_WRITE_CLOSED, tcpLinkWriteClose),
    Row(LINK_STATE_READY, LINK_EV_READ_CLOSE, tcpLinkReadyOut, LINK_STATE_READ_CLOSED, tcpLinkReadClose),
    Row(LINK_STATE_READY, LINK_EV_WRITE_CLOSE, tcpLinkReadyOut, LINK_STATE_WRITE_CLOSED, tcpLinkWriteClose),
    Row(LINK_STATE_READ_CLOSED, LINK_EV_WRITE_CLOSE, nullptr, LINK_STATE_CLEANUP, linkSndFifoCleanup),
    Row(LINK_STATE_WRITE_CLOSED, LINK_EV_READ_CLOSE, nullptr, LINK_STATE_CLEANUP, linkSndFifoCleanup),
    Row(LINK_STATE_CLEANUP, LINK_EV_CLEANUP, nullptr, LINK_STATE_FINAL, tcpLinkFinalEn),
};

// One message is a header pass and a body pass: HDR_PENDING, HDR_RECEIVING, ALLOC, then
// DATA_PENDING and DATA_RECEIVING, and back to HDR_PENDING. ALLOC + COMPLETE covers a zero-length
// body. KILL is taken only in IDLE, HDR_PENDING and DATA_PENDING.
constexpr FsmTransition kRcvRows[] = {
    Row(RCV_STATE_IDLE, RCV_EV_KILL, nullptr, RCV_STATE_ERROR, rcvErrorEnact),
    Row(RCV_STATE_IDLE, RCV_EV_START, nullptr, RCV_STATE_HDR_PENDING, rcvHdrProtoPacket),
    Row(RCV_STATE_HDR_PENDING, RCV_EV_READABLE, nullptr, RCV_STATE_HDR_RECEIVING, nullptr),
    Row(RCV_STATE_HDR_PENDING, RCV_EV_KILL, nullptr, RCV_STATE_ERROR, rcvErrorEnact),
    Row(RCV_STATE_HDR_RECEIVING, RCV_EV_COMPLETE, nullptr, RCV_STATE_ALLOC, rcvDataAlloc),
    Row(RCV_STATE_HDR_RECEIVING, RCV_EV_WOULD_BLOCK, nullptr, RCV_STATE_HDR_PENDING, nullptr),
    Row(RCV_STATE_HDR_RECEIVING, RCV_EV_ERROR, nullptr, RCV_STATE_ERROR, rcvErrorEnact),
    Row(RCV_STATE_HDR_RECEIVING, RCV_EV_READABLE, nullptr, RCV_STATE_HDR_RECEIVING, nullptr),
    Row(RCV_STATE_ALLOC, RCV_EV_ALLOC_OK, nullptr, RCV_STATE_DATA_PENDING, nullptr),
    // A refused header ends the receive side at once: left open, the link would read the peer's
    // next message into nothing and lose it.
    Row(RCV_STATE_ALLOC, RCV_EV_ALLOC_FAIL, nullptr, RCV_STATE_ERROR, rcvErrorEnact),
    Row(RCV_STATE_ALLOC, RCV_EV_COMPLETE, rcvDataReady, RCV_STATE_HDR_PENDING, rcvHdrProtoPacket),
    Row(RCV_STATE_DATA_RECEIVING, RCV_EV_COMPLETE, rcvDataReady, RCV_STATE_HDR_PENDING, rcvHdrProtoPacket),
    Row(RCV_STATE_DATA_RECEIVING, RCV_EV_WOULD_BLOCK, nullptr, RCV_STATE_DATA_PENDING, nullptr),
    Row(RCV_STATE_DATA_RECEIVING, RCV_EV_READABLE, nullptr, RCV_STATE_DATA_RECEIVING, nullptr),
    Row(RCV_STATE_DATA_RECEIVING, RCV_EV_ERROR, rcvDataError, RCV_STATE_ERROR, rcvErrorEnact),
    Row(RCV_STATE_DATA_PENDING, RCV_EV_KILL, rcvDataError, RCV_STATE_ERROR, rcvErrorEnact),
    Row(RCV_STATE_DATA_PENDING, RCV_EV_READABLE, nullptr, RCV_STATE_DATA_RECEIVING, nullptr),
};

// A kill during SENDING or BLOCKED waits in KILLING for the send worker's next result. DONE still
// reports success, and ERROR or SEND fail the entry; all three then end in ERROR, whose post
// queues WRITE_CLOSE.
constexpr FsmTransition kSndRows[] = {
    Row(SND_STATE_IDLE, SND_EV_KILL, nullptr, SND_STATE_ERROR, sndErrorEnAct),
    Row(SND_STATE_IDLE, SND_EV_SEND, nullptr, SND_STATE_SENDING, sndNewPacket),
    Row(SND_STATE_SENDING, SND_EV_DONE, sndDataDoneOk, SND_STATE_IDLE, sndArgsReset),
    Row(SND_STATE_SENDING, SND_EV_WOULD_BLOCK, nullptr, SND_STATE_BLOCKED, nullptr),
    Row(SND_STATE_SENDING, SND_EV_ERROR, sndDataDoneError, SND_STATE_ERROR, sndErrorEnAct),
    Row(SND_STATE_SENDING, SND_EV_KILL, nullptr, SND_STATE_KILLING, nullptr),
    Row(SND_STATE_BLOCKED, SND_EV_SEND, nullptr, SND_STATE_SENDING, nullptr),
    Row(SND_STATE_BLOCKED, SND_EV_KILL, nullptr, SND_STATE_KILLING, nullptr),
    Row(SND_STATE_KILLING, SND_EV_ERROR, sndDataDoneError, SND_STATE_ERROR, sndErrorEnAct),
    Row(SND_STATE_KILLING, SND_EV_DONE, sndDataDoneOk, SND_STATE_ERROR, sndErrorEnAct),
    Row(SND_STATE_KILLING, SND_EV_SEND, sndDataDoneError, SND_STATE_ERROR, sndErrorEnAct),
    Row(SND_STATE_ERROR, SND_EV_SEND, nullptr, SND_STATE_ERROR, sndDataDoneError),
};

// Every row lands inside its table, and no two rows of one list claim the same cell.
template <std::size_t N>
constexpr bool RowsFit(const FsmTransition (&rows)[N], i32 nStates, i32 nEvents)
{
    // This runs only at compile time, so the quadratic duplicate scan costs nothing at run time.
    for (std::size_t i = 0; i < N; ++i) {
        const FsmTransition &row = rows[i];
        if (row.state < 0 || row.state >= nStates || row.event < 0 || row.event >= nEvents ||
            row.next >= static_cast<u32>(nStates) || row.valid != 1) {
            return false;
        }
        for (std::size_t j = 0; j < i; ++j) {
            // A duplicate would not be caught later: FillCells would let the later row overwrite
            // the earlier one.
            if (rows[j].state == row.state && rows[j].event == row.event) {
                return false;
            }
        }
    }
    return true;
}

// The server list is copied over the client list, so a shared cell must hold the same row.
template <std::size_t N, std::size_t M>
constexpr bool ListsAgree(const FsmTransition (&a)[N], const FsmTransition (&b)[M])
{
    // Cells that only one list fills are allowed. Only a cell filled by both lists must match in
    // action, next state and post.
    for (const FsmTransition &x : a) {
        for (const FsmTransition &y : b) {
            if (x.state == y.state && x.event == y.event &&
                (x.action != y.action || x.next != y.next || x.post != y.post)) {
                return false;
            }
        }
    }
    return true;
}

static_assert(RowsFit(kLinkClientRows, LINK_STATE_NUM, LINK_EV_NUM));
static_assert(RowsFit(kLinkServerRows, LINK_STATE_NUM, LINK_EV_NUM));
static_assert(ListsAgree(kLinkClientRows, kLinkServerRows));
static_assert(RowsFit(kRcvRows, RCV_STATE_NUM, RCV_EV_NUM));
static_assert(RowsFit(kSndRows, SND_STATE_NUM, SND_EV_NUM));
// Pinning the counts means adding or removing a row also requires updating these asserts.
static_assert(std::size(kLinkClientRows) == 18 && std::size(kLinkServerRows) == 13);
static_assert(std::size(kRcvRows) == 17 && std::size(kSndRows) == 12);

// Copies each row into cell (state + nStates * event).
template <std::size_t N>
constexpr void FillCells(const FsmTransition (&rows)[N], FsmTransition *table, u32 nStates)
{
    for (const FsmTransition &row : rows) {
        // For example, state 3, event 2 and nStates 10 give cell 23. fsmRun and arbfsmInit use the
        // same formula.
        table[static_cast<u32>(row.state) + nStates * static_cast<u32>(row.event)] = row;
    }
}

// The three state tables, built at compile time. The link machine's server list goes over its
// client list; ListsAgree proves the cells they share hold the same row.
constexpr auto kLinkFsmTable = [] {
    // Value-initialised, so every cell that no row fills has valid 0.
    std::array<FsmTransition, Cells(LINK_STATE_NUM, LINK_EV_NUM)> table{};
    FillCells(kLinkClientRows, table.data(), LINK_STATE_NUM);
    FillCells(kLinkServerRows, table.data(), LINK_STATE_NUM);
    return table;
}();
constexpr auto kRcvFsmTable = [] {
    std::array<FsmTransition, Cells(RCV_STATE_NUM, RCV_EV_NUM)> table{};
    FillCells(kRcvRows, table.data(), RCV_STATE_NUM);
    return table;
}();
constexpr auto kSndFsmTable = [] {
    std::array<FsmTransition, Cells(SND_STATE_NUM, SND_EV_NUM)> table{};
    FillCells(kSndRows, table.data(), SND_STATE_NUM);
    return table;
}();

// ---------------------------------------------------------------------------------------------
// State setters and the three drivers.

void linkTransState(i32 state, void *link)
{
    // fsmRun calls this with the link it received as userData. It runs after the action and before
    // the post action.
    static_cast<TcpLink *>(link)->linkState.store(state);
}

void linkRcvStateTrans(i32 state, void *link)
{
    static_cast<TcpLink *>(link)->rcvState.store(state);
}

void linkSndStateTrans(i32 state, void *link)
{
    static_cast<TcpLink *>(link)->sndState.store(state);
}

void Drive(TcpLink *link, const std::atomic<i32> &state, i32 event, const FsmTransition *table, i32 nStates,
           i32 nEvents, FsmStateSetFn setter, const char *name)
{
    // The state is loaded once, under the lock that the driver has just checked.
    const i32 curState = state.load();
    TCP_LINK_LOG(TCP_LINK_LOG_DEBUG, TCP_LINK_LOGID_TRACE, "LinkId(%d)fd(%d)FsmTableName(%s)curState(%d)-event(%d)",
                 static_cast<i32>(link->linkId.load()), link->fd.load(), name, curState, event);
    const FsmRunReq req{table, curState, event, setter, nStates, nEvents, link, link, name};
    fsmRun(&req, &linkMasterGet()->logIntf);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Engine.

void arbfsmInit(const FsmTransition *rows, u32 rowCount, FsmTransition *table, u32 nStates)
{
    // This is the run-time counterpart of FillCells and checks no bounds. Each row must lie inside
    // the table of nStates columns.
    for (u32 i = 0; i < rowCount; ++i) {
        table[static_cast<u32>(rows[i].state) + nStates * static_cast<u32>(rows[i].event)] = rows[i];
    }
}

void fsmRun(const FsmRunReq *req, const TcpLinkLogIntf *logIntf)
{
    // A state or event outside the table is as invalid as an empty cell, and must not index it.
    const bool inside = req->curState >= 0 && req->curState < req->nStates && req->event >= 0 && req->event < req->nEvents;
    // The cell is only looked up after the bounds check, so a bad state or event indexes nothing.
    const FsmTransition *cell = inside ? &req->table[req->curState + req->nStates * req->event] : nullptr;
    if (cell == nullptr || cell->valid != 1) {
        TCP_LINK_LOG_VIA(logIntf, TCP_LINK_LOG_INFO, TCP_LINK_LOGID_FSM, "Event(%d) occured on curState(%d) is invalid in FSM(%s)",
                         req->event, req->curState, req->name);
        return;
    }
    // The compiled tables put each row at its own index, so this catches only tables filled some
    // other way.
    if (cell->state != req->curState || cell->event != req->event) {
        TCP_LINK_LOG_VIA(logIntf, TCP_LINK_LOG_INFO, TCP_LINK_LOGID_FSM,
                         "CurState(%d)-event(%d) in FSM(%s) curState(%d)-event(%d) request", cell->state, cell->event,
                         req->name, req->curState, req->event);
        return;
    }
    if (cell->action != nullptr) {
        // The action sees the old state, and the post action sees the new one. This lets a post
        // action such as rcvDataAlloc drive the next event from the new state.
        cell->action(req->context);
    }
    // Without a setter, the action still runs, but neither the state change nor the post action
    // happens.
    if (req->setState == nullptr) {
        return;
    }
    req->setState(static_cast<i32>(cell->next), req->userData);
    if (cell->post != nullptr) {
        cell->post(req->context);
    }
}

// The table and its dimensions are given for the diagnostics. An unknown machine gives null and
// zero sizes, so the caller can detect it.
const FsmTransition *tcpLinkFsmTable(TcpLinkMachine machine, i32 *nStates, i32 *nEvents)
{
    switch (machine) {
    case TcpLinkMachine::Link:
        *nStates = LINK_STATE_NUM;
        *nEvents = LINK_EV_NUM;
        return kLinkFsmTable.data();
    case TcpLinkMachine::Rcv:
        *nStates = RCV_STATE_NUM;
        *nEvents = RCV_EV_NUM;
        return kRcvFsmTable.data();
    case TcpLinkMachine::Snd:
        *nStates = SND_STATE_NUM;
        *nEvents = SND_EV_NUM;
        return kSndFsmTable.data();
    }
    *nStates = 0;
    *nEvents = 0;
    return nullptr;
}

void tcpLinkEventDrv(TcpLink *link, i32 event)
{
    // The caller must already hold the link lock; this driver never takes it.
    tcpLinkLockExpectHeld(link, TcpLinkLockKind::Link);
    Drive(link, link->linkState, event, kLinkFsmTable.data(), LINK_STATE_NUM, LINK_EV_NUM, linkTransState, kLinkFsmName);
}

void tcpLinkRcvEventDrv(TcpLink *link, i32 event)
{
    tcpLinkLockExpectHeld(link, TcpLinkLockKind::Rcv);
    Drive(link, link->rcvState, event, kRcvFsmTable.data(), RCV_STATE_NUM, RCV_EV_NUM, linkRcvStateTrans, kRcvFsmName);
}

void tcpLinkSndEventDrv(TcpLink *link, i32 event)
{
    tcpLinkLockExpectHeld(link, TcpLinkLockKind::Snd);
    Drive(link, link->sndState, event, kSndFsmTable.data(), SND_STATE_NUM, SND_EV_NUM, linkSndStateTrans, kSndFsmName);
}

// ---------------------------------------------------------------------------------------------
// Deferred raisers.

namespace {

void LinkEventLocked(void *arg, i32 event)
{
    auto *link = static_cast<TcpLink *>(arg);
    // The guard holds the link lock for this scope. These raisers run on the executor with no
    // other lock held.
    TcpLinkGuard guard(link, TcpLinkLockKind::Link);
    tcpLinkEventDrv(link, event);
}

} // namespace

void tcpLinkEventReadClose(void *link)
{
    LinkEventLocked(link, LINK_EV_READ_CLOSE);
}

void tcpLinkEventWriteClose(void *link)
{
    LinkEventLocked(link, LINK_EV_WRITE_CLOSE);
}

void tcpLinkEventCleanup(void *link)
{
    LinkEventLocked(link, LINK_EV_CLEANUP);
}

// The client and server raisers send the same CHECK_OK; the link's current state decides which row
// takes it.
void tcpLinkClntCheckOk(void *link)
{
    LinkEventLocked(link, LINK_EV_CHECK_OK);
}

void tcpLinkServerCheckOk(void *link)
{
    LinkEventLocked(link, LINK_EV_CHECK_OK);
}

void tcpLinkClntCheckFail(void *link)
{
    LinkEventLocked(link, LINK_EV_CHECK_FAIL);
}

void tcpLinkRcvKill(void *arg)
{
    auto *link = static_cast<TcpLink *>(arg);
    TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
    // Otherwise KILL moves an IDLE or PENDING receive side to ERROR, and its post action queues
    // READ_CLOSE.
    if (link->rcvState.load() == RCV_STATE_ERROR) {
        // The receive side stopped on its own (the peer closed, say) and its READ_CLOSE may have
        // reached the link machine while a deletion was still stopping the send side, where no row
        // takes it. The link machine only asks once it waits for that answer, so it gets it again.
        // A duplicate finds CLEANUP or FINAL and is ignored: the one executor thread runs it before
        // the release, which CLEANUP queues only after this.
        TCP_LINK_ASYNC_OR_LOG(tcpLinkEventReadClose, link, TCP_LINK_LOGID_RCVFSM + 3,
                              "TcpLinkEventReadClose add to Aysnc execute failed.");
        return;
    }
    // In HDR_RECEIVING, ALLOC or DATA_RECEIVING no row takes KILL, and fsmRun only logs it.
    tcpLinkRcvEventDrv(link, RCV_EV_KILL);
}

void tcpLinkSndKill(void *arg)
{
    auto *link = static_cast<TcpLink *>(arg);
    TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
    // From IDLE this goes straight to ERROR, and the post action queues WRITE_CLOSE. From SENDING
    // or BLOCKED it stops in KILLING.
    tcpLinkSndEventDrv(link, SND_EV_KILL);
    if (link->sndState.load() == SND_STATE_KILLING) {
        // The entry stopped in progress is failed by the send worker's next pass; a blocked
        // entry no longer brings one by itself.
        link->sndWaitWritable.store(false);
        // This wakes the send worker, so it produces the DONE, ERROR or SEND that finishes
        // KILLING.
        tcpLinkSndSemPost(link->master);
    }
}

void rcvStateInit(void *arg)
{
    auto *link = static_cast<TcpLink *>(arg);
    TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
    // The state is stored directly, outside the table, so a link entering the server check starts
    // its receive side at IDLE.
    link->rcvState.store(RCV_STATE_IDLE);
    link->rcvStageStart = 0;
    link->rcvStageEnd = 0;
}

void sndStateInit(void *arg)
{
    auto *link = static_cast<TcpLink *>(arg);
    TcpLinkGuard guard(link, TcpLinkLockKind::Snd);
    link->sndState.store(SND_STATE_IDLE);
    link->sndWaitWritable.store(false);
}

void rcvSelectIdle2Pending(void *arg)
{
    auto *link = static_cast<TcpLink *>(arg);
    TcpLinkGuard guard(link, TcpLinkLockKind::Rcv);
    // START moves only an IDLE receive side to HDR_PENDING. Any other state logs it, and the
    // registration below is skipped.
    tcpLinkRcvEventDrv(link, RCV_EV_START);
    // Registered under the receive lock, as the read handlers do, so that a failed registration
    // can stop the receive side before anything else moves it: a link nobody reads from would
    // otherwise stay up and deaf.
    if (link->rcvState.load() == RCV_STATE_HDR_PENDING && tcpLinkRcvWatch(link) != DF_OK &&
        !sockHandleWatched(&link->master->sockMst, link->fd.load(), false)) {
        tcpLinkRcvEventDrv(link, RCV_EV_KILL);
    }
}

void rcvAllocDoneCallback(void *arg, u8 *buffer, i32 length)
{
    auto *link = static_cast<TcpLink *>(arg);
    // A null buffer or a negative length counts as a refusal; a length of 0 with a buffer counts
    // as an empty body.
    if (buffer != nullptr && length >= 0) {
        // The buffer is stored before the event is driven, so the ALLOC + COMPLETE row's
        // rcvDataReady hands over this buffer with length 0.
        link->rcvBuf = buffer;
        link->totalBytes = length;
        link->curRcvPos = 0;
        // tcpLinkRcvEventDrv expects the receive lock, so this must be called with it held, as
        // rcvDataAlloc's callers hold it.
        tcpLinkRcvEventDrv(link, length > 0 ? RCV_EV_ALLOC_OK : RCV_EV_COMPLETE);
        return;
    }
    TCP_LINK_LOG(TCP_LINK_LOG_ERROR, TCP_LINK_LOGID_RCVFSM + 2, "LinkId(%u) len(%d) rcvBuf(%p).", link->linkId.load(),
                 length, static_cast<void *>(buffer));
    // ALLOC_FAIL leads to ERROR, whose post action rcvErrorEnact already clears rcvBuf and queues
    // READ_CLOSE.
    tcpLinkRcvEventDrv(link, RCV_EV_ALLOC_FAIL);
    link->curRcvPos = 0;
    link->totalBytes = 0;
}

// ---------------------------------------------------------------------------------------------
// Names for the logs and the diagnostics.

const char *tcpLinkStateName(i32 state)
{
    // Values outside the enum, including LINK_STATE_NUM, fall through to "?".
    switch (static_cast<TcpLinkState>(state)) {
    case LINK_STATE_FINAL:
        return "FINAL";
    case LINK_STATE_ALLOCATED:
        return "ALLOCATED";
    case LINK_STATE_READY:
        return "READY";
    case LINK_STATE_KILLING:
        return "KILLING";
    case LINK_STATE_READ_CLOSED:
        return "READ_CLOSED";
    case LINK_STATE_WRITE_CLOSED:
        return "WRITE_CLOSED";
    case LINK_STATE_CLEANUP:
        return "CLEANUP";
    case LINK_STATE_CONNECTING:
        return "CONNECTING";
    case LINK_STATE_SERVER_CHECK:
        return "SERVER_CHECK";
    case LINK_STATE_CLIENT_CHECK:
        return "CLIENT_CHECK";
    case LINK_STATE_NUM:
        break;
    }
    return "?";
}

const char *tcpLinkEvName(i32 event)
{
    // The reserved events are named too, so the logs print them instead of "?".
    switch (static_cast<TcpLinkEv>(event)) {
    case LINK_EV_CLIENT_START:
        return "CLIENT_START";
    case LINK_EV_CONNECTED:
        return "CONNECTED";
    case LINK_EV_RESERVED2:
        return "RESERVED2";
    case LINK_EV_DELETE:
        return "DELETE";
    case LINK_EV_READ_CLOSE:
        return "READ_CLOSE";
    case LINK_EV_WRITE_CLOSE:
        return "WRITE_CLOSE";
    case LINK_EV_CLEANUP:
        return "CLEANUP";
    case LINK_EV_CHECK_OK:
        return "CHECK_OK";
    case LINK_EV_CHECK_FAIL:
        return "CHECK_FAIL";
    case LINK_EV_RESERVED9:
        return "RESERVED9";
    case LINK_EV_NUM:
        break;
    }
    return "?";
}

const char *tcpLinkRcvStateName(i32 state)
{
    // UNUSED4 is named even though no receive row uses it.
    switch (static_cast<TcpLinkRcvState>(state)) {
    case RCV_STATE_IDLE:
        return "IDLE";
    case RCV_STATE_HDR_PENDING:
        return "HDR_PENDING";
    case RCV_STATE_ALLOC:
        return "ALLOC";
    case RCV_STATE_HDR_RECEIVING:
        return "HDR_RECEIVING";
    case RCV_STATE_UNUSED4:
        return "UNUSED4";
    case RCV_STATE_ERROR:
        return "ERROR";
    case RCV_STATE_DATA_RECEIVING:
        return "DATA_RECEIVING";
    case RCV_STATE_DATA_PENDING:
        return "DATA_PENDING";
    case RCV_STATE_NUM:
        break;
    }
    return "?";
}

const char *tcpLinkRcvEvName(i32 event)
{
    switch (static_cast<TcpLinkRcvEv>(event)) {
    case RCV_EV_KILL:
        return "KILL";
    case RCV_EV_START:
        return "START";
    case RCV_EV_READABLE:
        return "READABLE";
    case RCV_EV_ALLOC_OK:
        return "ALLOC_OK";
    case RCV_EV_ERROR:
        return "ERROR";
    case RCV_EV_WOULD_BLOCK:
        return "WOULD_BLOCK";
    case RCV_EV_COMPLETE:
        return "COMPLETE";
    case RCV_EV_ALLOC_FAIL:
        return "ALLOC_FAIL";
    case RCV_EV_NUM:
        break;
    }
    return "?";
}

const char *tcpLinkSndStateName(i32 state)
{
    // Values outside the enum, including SND_STATE_NUM, give "?".
    switch (static_cast<TcpLinkSndState>(state)) {
    case SND_STATE_IDLE:
        return "IDLE";
    case SND_STATE_BLOCKED:
        return "BLOCKED";
    case SND_STATE_SENDING:
        return "SENDING";
    case SND_STATE_KILLING:
        return "KILLING";
    case SND_STATE_ERROR:
        return "ERROR";
    case SND_STATE_NUM:
        break;
    }
    return "?";
}

const char *tcpLinkSndEvName(i32 event)
{
    // These names match the events used in kSndRows, and any other value gives "?".
    switch (static_cast<TcpLinkSndEv>(event)) {
    case SND_EV_KILL:
        return "KILL";
    case SND_EV_SEND:
        return "SEND";
    case SND_EV_WOULD_BLOCK:
        return "WOULD_BLOCK";
    case SND_EV_ERROR:
        return "ERROR";
    case SND_EV_DONE:
        return "DONE";
    case SND_EV_NUM:
        break;
    }
    return "?";
}
