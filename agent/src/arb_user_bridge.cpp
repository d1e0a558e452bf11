/*
 * Keeps the agent's loopback TCP link to the kernel and sends everything kernel-bound through one
 * task thread. Start-up reads the check period, registers the bridge's opcode rows, starts the
 * task thread and the link kit, dials the link and starts a timer thread that dials again while no
 * link is up. Kit threads turn received requests and link events into records queued on the task
 * thread, whose dispatcher looks each opcode up in an atomic handler table filled by
 * arbRegisterOpHandlers. All state lives in s_bridge: the spin-locked link id, dialing flag and up
 * ring, plus the mutexes and condition variables that wake receive workers on link up and drive
 * the timer thread.
 */
#include "arb_user_bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "arb_user_bridge_msg.h"
#include "arb_user_bridge_state.h"
#include "arb_user_dispatch.h"
#include "arb_user_conf_root.h"
#include "arb_user_log.h"
#include "bounded_str.h"
#include "tls_link.h"

namespace {

// The one instance of the bridge state; every function here and every exported reference below
// reaches it.
ArbBridgeState s_bridge;

} // namespace

// The exported names are references into s_bridge, so writes through them and through
// arbBridgeState() touch the same fields.
ArbBridgeLinkInfo &g_arbBridgeLinkInfo = s_bridge.linkInfo;
ArbUserThread &g_arbBridgeTaskThread = s_bridge.taskThread;
u8 &g_arbBridgeThreadExitFlag = s_bridge.exitFlag;

ArbBridgeState &arbBridgeState(void)
{
    return s_bridge;
}

namespace {

// Event numbers run on from ARB_LOG_EV_BRIDGE by position, so an entry removed or inserted in the
// middle would renumber every later record; that is why the unused last entry stays.
enum : u32 {
    EV_MASTER_CREATE = ARB_LOG_EV_BRIDGE,
    EV_MASTER_RUN,
    EV_TCP_LINK_INIT,
    EV_LINK_ADD,
    EV_BRIDGE_CREATE,
    EV_TIMER_THREAD,
    EV_LINK_DOWN_AGAIN,
    EV_EVENT_NULL,
    EV_EVENT_INVALID,
    EV_CONTEXT_ALLOC,
    EV_MSG_NULL,
    EV_RECEIVE_FAILED,
    EV_CONTEXT_MEM,
    EV_DISPATCH_NULL,
    EV_OPCODE_INVALID,
    EV_SEND_CONTEXT_NULL,
    EV_SEND_MSG_NULL,
    EV_LINK_ID_INVALID,
    EV_SEND_FAILED,
    EV_CALLBACK_NULL,
    EV_HEAD_ALLOC,
    EV_DIAGNOSE,
    EV_LINK_REPLACED,
    EV_STALE_DOWN,
    EV_DIAL_OVERDUE,
    EV_CHECK_PERIOD_ENV, // no longer written; kept so later event numbers stay
};

using BridgeInfoGuard = ArbBridgeInfoGuard;

// A link counts as up if it is the bridge link now or if its up event is still in the upSeen ring,
// so a worker waiting for a link that came up and was already replaced or lost does not wait out
// the timeout.
bool HasComeUp(u32 linkId)
{
    BridgeInfoGuard guard;
    if (g_arbBridgeLinkInfo.linkId == linkId) {
        return true;
    }
    return std::find(std::begin(s_bridge.upSeen), std::end(s_bridge.upSeen), linkId) != std::end(s_bridge.upSeen);
}

// The kit arms a link's receive side before it reports the link up, so the kernel's first
// requests can reach us before the up event; answered at once, their replies would find no
// bridge link (or the one this link is about to replace) and be lost. The receive worker waits
// for this link's event first, briefly: it comes from the kit's executor, which needs none of
// the receive side's locks.
void WaitBridgeUp(u32 linkId)
{
    const auto up = [linkId] { return HasComeUp(linkId); };
    // Checked once without the mutex, so the common case of an up event already seen costs only
    // the spin lock.
    if (up()) {
        return;
    }
    // The predicate is checked again under upMutex; the up event takes that mutex before
    // notifying, so an event between the check and the wait is not missed. After upWaitMs the
    // request goes on anyway.
    std::unique_lock<std::mutex> lock(s_bridge.upMutex);
    (void)s_bridge.upWake.wait_for(lock, std::chrono::milliseconds(s_bridge.upWaitMs.load()), up);
}

// Monotonic milliseconds for dial timing, so a change of the wall clock cannot make a dial look
// overdue or fresh.
i64 NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TcpLinkAddr BridgeRemoteAddr()
{
    // The kernel's endpoint is on IPv4 loopback; the port is read at each call, so a port set for
    // tests applies to the next dial.
    TcpLinkAddr addr{};
    addr.family = TCP_LINK_FAMILY_INET;
    (void)strncpy_s(addr.addr, sizeof(addr.addr), "127.0.0.1", sizeof(addr.addr) - 1);
    addr.port = s_bridge.remotePort.load();
    return addr;
}

TcpLinkAddr BridgeLocalAddr()
{
    TcpLinkAddr addr{};
    addr.family = TCP_LINK_FAMILY_INET;
    (void)strncpy_s(addr.addr, sizeof(addr.addr), "127.0.0.1", sizeof(addr.addr) - 1);
    // The local side asks for no particular port.
    addr.port = 0;
    return addr;
}

// Adapts the dispatcher to the task thread's handler slot.
void TaskHandlerIntf(ArbUserContext *context)
{
    arbBridgeTaskHandler(context);
}

// The bridge's own rows: what the kernel is told goes out unchanged on the bridge link.
constexpr ArbOpRow kBridgeOps[] = {
    {ARB_OP_DATA_FROM_QUORUM, sendArbMsgUserToKernel},  {ARB_OP_LINK_UP, sendArbMsgUserToKernel},
    {ARB_OP_LINK_DOWN, sendArbMsgUserToKernel},         {ARB_OP_CERT_LOADED, sendArbMsgUserToKernel},
    {ARB_OP_CERT_INVALID, sendArbMsgUserToKernel},      {ARB_OP_LINK_CONNECT_FAIL, sendArbMsgUserToKernel},
    {ARB_OP_LINK_TLS_FAIL, sendArbMsgUserToKernel},     {ARB_OP_NIDS_REQUEST, sendArbMsgUserToKernel},
};

// Opcodes at or past the table size yield null, as do empty slots; the acquire load pairs with the
// release store in arbRegisterOpHandlers, so a handler found is fully registered.
ArbTaskHandler FindOpHandler(u32 opCode)
{
    return opCode < ARB_OP_TABLE_SIZE ? s_bridge.opHandlers[opCode].load(std::memory_order_acquire) : nullptr;
}

// The peer check's records keep the identifiers they had when the check lived with the
// certificate handling.
constexpr u32 EV_PEER_CHECK_INFO = ARB_LOG_EV_CERT + 24;
constexpr u32 EV_PEER_CHECK_OPCODE = ARB_LOG_EV_CERT + 25;

// A kernel-bound report: a record whose buffer is a zeroed bridge header with the magic set and
// no payload (msgLen 172); null after an ERROR record.
ArbUserContext *allocEventContext(void)
{
    ArbUserContext *context = allocArbContext();
    if (context == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_CONTEXT_ALLOC, "Alloc arb context failed.");
        return nullptr;
    }
    // The header comes from the shared pool; if that fails the record is given back, so neither
    // allocation outlives the error.
    auto *head = static_cast<u8 *>(allocRepMem(ARB_MEM_ID_SHARED, ARB_BRIDGE_HDR_LEN));
    if (head == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_HEAD_ALLOC, "Alloc arb bridge msg head failed.");
        releaseArbContext(context);
        return nullptr;
    }
    // Built in a zeroed local and copied in, so every field but the magic reaches the kernel as
    // zero unless the caller sets it afterwards.
    ArbBridgeMsgHdr hdr{};
    hdr.magic = ARB_BRIDGE_MSG_MAGIC;
    hdr.dataLen = 0;
    std::memcpy(head, &hdr, sizeof(hdr));
    context->reqMsg = head;
    context->msgLen = ARB_BRIDGE_HDR_LEN;
    return context;
}


// The callbacks every bridge link is added with; hdrLen is the 172-byte bridge header that
// precedes each received payload.
const TcpLinkIntf s_bridgeLinkIntf = {
    .hdrLen = ARB_BRIDGE_HDR_LEN,
    .dataAlloc = bridgeMsgDataAlloc,
    .dataReady = bridgeMsgDataReady,
    .linkEvent = bridgeMsgLinkEvent,
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Dispatcher

i32 arbRegisterOpHandlers(const ArbOpRow *rows, size_t count)
{
    // Every row is checked before any is stored, so a table with one bad row registers nothing.
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].opCode >= ARB_OP_TABLE_SIZE || rows[i].handler == nullptr) {
            return DF_ERR;
        }
        const ArbTaskHandler present = s_bridge.opHandlers[rows[i].opCode].load(std::memory_order_acquire);
        // The same handler registered again is accepted, so registering a table twice succeeds; a
        // different handler for a taken opcode is refused.
        if (present != nullptr && present != rows[i].handler) {
            return DF_ERR;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        s_bridge.opHandlers[rows[i].opCode].store(rows[i].handler, std::memory_order_release);
    }
    return DF_OK;
}

// Queues the record behind everything already queued on the bridge task thread, so kernel-bound
// messages leave in the order they were posted.
void arbPostToKernel(ArbUserContext *context)
{
    scheduleTask(context, &g_arbBridgeTaskThread);
}

void arbRelayToKernel(ArbUserContext *context)
{
    runOrScheduleTask(context, &g_arbBridgeTaskThread);
}

i32 arbPostReportToKernel(u32 opCode, u32 linkId, const TcpLinkInfo *linkInfo)
{
    // The record arrives with a zeroed header carrying the magic; only the opcode, the link id and
    // optionally the link info are filled in.
    ArbUserContext *context = allocEventContext();
    if (context == nullptr) {
        return DF_ERR;
    }
    ArbBridgeMsgHdr hdr{};
    // The header is edited in a local copy and written back whole, since it sits in a raw byte
    // buffer.
    std::memcpy(&hdr, context->reqMsg, sizeof(hdr));
    hdr.opCode = opCode;
    hdr.linkId = linkId;
    // With a null linkInfo the link info stays zeroed.
    if (linkInfo != nullptr) {
        hdr.linkInfo = *linkInfo;
    }
    std::memcpy(context->reqMsg, &hdr, sizeof(hdr));
    // The dispatcher looks up the record's opCode, not the header's.
    context->opCode = opCode;
    arbPostToKernel(context);
    // 0 means queued only; a failed send is recorded and released later in
    // sendArbBridgeMsgCallback.
    return DF_OK;
}

// ---------------------------------------------------------------------------------------------
// Start

i32 arbCliCrlCheck(u32 opcode, peerCheckInfo *info)
{
    // Returns 0 on every path; a null info is recorded at INFO, an opcode other than the two known
    // checks at ERROR.
    if (info == nullptr) {
        ARB_LOG(DF_LOG_INFO, EV_PEER_CHECK_INFO, "ckItemInfo is NULL.");
        return DF_OK;
    }
    if (opcode != TCP_LINK_PEER_CHECK_CN && opcode != TCP_LINK_PEER_CHECK_STORE) {
        ARB_LOG(DF_LOG_ERROR, EV_PEER_CHECK_OPCODE, "Check opcode is invalid, (%d).", static_cast<i32>(opcode));
    }
    return DF_OK;
}

i32 initTcpLink(void)
{
    // Starts from the kit's default master callbacks and replaces only the peer check.
    TcpLinkMasterIntf intf = *getTcpLinkMasterIntf();
    intf.crlCheck = arbCliCrlCheck;
    (void)tcpTlsSetConfRoot(arbQsdRoot()); // always taken: arbQsdRoot keeps to the kit's limits
    // The master must exist before tcpLinkMasterRun starts its workers, and both must succeed
    // before any link is added.
    if (tcpLinkMasterCreate(ARB_LINK_POOL_CAPACITY, &intf) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_MASTER_CREATE, "Tcp link master create failed.");
        return DF_ERR;
    }
    if (tcpLinkMasterRun() != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_MASTER_RUN, "Tcp link master run failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void initBridgeLinkInfo(void)
{
    (void)pthread_spin_init(&g_arbBridgeLinkInfo.lock, PTHREAD_PROCESS_PRIVATE);
    BridgeInfoGuard guard;
    g_arbBridgeLinkInfo.connectingCount = 0;
    g_arbBridgeLinkInfo.linkId = ARB_INVALID_LINK_ID;
    g_arbBridgeLinkInfo.dialing = 0;
    g_arbBridgeLinkInfo.dialStartMs = 0;
    // Empty ring slots hold the invalid id, so no real link id matches them.
    std::fill(std::begin(s_bridge.upSeen), std::end(s_bridge.upSeen), ARB_INVALID_LINK_ID);
}

i32 createBridgeLink(void)
{
    // A link that is up keeps its id: the new one takes over only when it comes up itself.
    {
        // The attempt is counted and marked dialing before the dial starts, so a timer check
        // running meanwhile sees it and does not dial a second link.
        BridgeInfoGuard guard;
        ++g_arbBridgeLinkInfo.connectingCount;
        g_arbBridgeLinkInfo.dialing = 1;
        g_arbBridgeLinkInfo.dialStartMs = NowMs();
    }
    const TcpLinkAddr remote = BridgeRemoteAddr();
    const TcpLinkAddr local = BridgeLocalAddr();
    // 0 here means only that the connect is under way; the outcome arrives later as an up,
    // connect-fail or TLS-fail event.
    if (tcpLinkAddViaIp(&remote, &local, getBridgeLinkIntf()) != DF_OK) {
        {
            // An immediate failure clears dialing, so the next check may dial again at once.
            BridgeInfoGuard guard;
            g_arbBridgeLinkInfo.dialing = 0;
        }
        ARB_LOG(DF_LOG_ERROR, EV_LINK_ADD, "Add cli server tcp link failed.");
        return DF_ERR;
    }
    return DF_OK;
}

void checkBridgeLinkCycle(void)
{
    bool overdue = false;
    {
        BridgeInfoGuard guard;
        // Nothing to do while a bridge link is up.
        if (g_arbBridgeLinkInfo.linkId != ARB_INVALID_LINK_ID) {
            return;
        }
        // A second dial beside one still connecting could bring up two links at once.
        if (g_arbBridgeLinkInfo.dialing != 0) {
            // The dial gets ARB_BRIDGE_DIAL_PATIENCE check periods: with a patience of P and the
            // default 20000 ms period, a dial older than P × 20000 ms is overdue and a new one
            // starts.
            const i64 patienceMs = static_cast<i64>(s_bridge.checkPeriodMs.load()) * ARB_BRIDGE_DIAL_PATIENCE;
            if (NowMs() - g_arbBridgeLinkInfo.dialStartMs < patienceMs) {
                return;
            }
            overdue = true;
        }
    }
    // Records are written only after the spin lock is released.
    if (overdue) {
        ARB_LOG(DF_LOG_WARN, EV_DIAL_OVERDUE, "Arb bridge link dial has no outcome after %u check periods.",
                ARB_BRIDGE_DIAL_PATIENCE);
    }
    // The new dial overwrites the overdue one's start time; if both links come up later, the up
    // event keeps the newer one and closes the other.
    ARB_LOG(DF_LOG_WARN, EV_LINK_DOWN_AGAIN, "Arb bridge link is down, create arb bridge link again.");
    (void)createBridgeLink();
}

i32 bridgeTimerThreadProc(void *arg)
{
    (void)arg;
    // On any return the destructor clears timerRunning and wakes waiters, which is how a test's
    // stop learns that the body has returned.
    struct RunningMark {
        ~RunningMark()
        {
            std::lock_guard<std::mutex> lock(s_bridge.timerMutex);
            s_bridge.timerRunning = false;
            s_bridge.timerWake.notify_all();
        }
    } const mark;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s_bridge.timerMutex);
            // periodGen is taken before waiting so a period change made during the wait ends it
            // early.
            const u32 gen = s_bridge.periodGen;
            // checkPeriodMs is read again at each wait; the predicate's result is true on stop or
            // a new period and false when the full period passed.
            const bool woken = s_bridge.timerWake.wait_for(lock, std::chrono::milliseconds(s_bridge.checkPeriodMs.load()),
                                                    [gen] { return s_bridge.timerStop || s_bridge.periodGen != gen; });
            if (s_bridge.timerStop) {
                return DF_OK;
            }
            if (woken) {
                continue; // a new period counts from now: the old one must not run a check
            }
        }
        // The exit flag is looked at only after a full period has passed.
        if (__atomic_load_n(&g_arbBridgeThreadExitFlag, __ATOMIC_ACQUIRE) != 0) {
            return DF_OK;
        }
        // Runs outside timerMutex, so a stop request is not held up by a dial.
        checkBridgeLinkCycle();
    }
}


i32 bridgeModuleInit(void)
{
    // The check period may come from the ARB_BRIDGE_CHECK_PERIOD_ENV setting through
    // arbReadPeriodSetting, which is given the current value, the minimum and the default.
    s_bridge.checkPeriodMs.store(arbReadPeriodSetting(ARB_BRIDGE_CHECK_PERIOD_ENV, s_bridge.checkPeriodMs.load(),
                                               ARB_BRIDGE_CHECK_PERIOD_MIN_MS, ARB_BRIDGE_CHECK_PERIOD_MS));
    // Handlers are in the table before any link can deliver a request.
    if (arbRegisterOpHandlers(kBridgeOps) != DF_OK) {
        return DF_ERR;
    }
    // The task thread exists before the link kit starts, since every link callback queues onto it.
    initTaskThread(&g_arbBridgeTaskThread, "ARB_USER_BRIDGE_THREAD", TaskHandlerIntf);
    if (createTaskThread(&g_arbBridgeTaskThread) != DF_OK) {
        return DF_ERR;
    }
    if (initTcpLink() != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_TCP_LINK_INIT, "Init tcp link intf failed.");
        return DF_ERR;
    }
    // Link state is reset before the first dial, whose events write it.
    initBridgeLinkInfo();
    if (createBridgeLink() != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_BRIDGE_CREATE, "Create bridge tcp link failed.");
        return DF_ERR;
    }
    // Cleared before the timer thread starts, so the thread does not leave at its first wake-up.
    __atomic_store_n(&g_arbBridgeThreadExitFlag, 0, __ATOMIC_RELEASE);
    {
        std::lock_guard<std::mutex> lock(s_bridge.timerMutex);
        s_bridge.timerStop = false;
        // timerRunning is set before the thread is created, so a stop issued before the thread
        // runs still waits for it; it is cleared again if creation fails.
        s_bridge.timerRunning = true;
    }
    if (CreateAgentTask("ARB_BRIDGE_TIMER_THREAD", bridgeTimerThreadProc, nullptr) < 0) {
        {
            std::lock_guard<std::mutex> lock(s_bridge.timerMutex);
            s_bridge.timerRunning = false;
        }
        ARB_LOG(DF_LOG_ERROR, EV_TIMER_THREAD, "Create arb bridge timer thread failed.");
        return DF_ERR;
    }
    return DF_OK;
}

// ---------------------------------------------------------------------------------------------
// Link callbacks (kit threads)

void bridgeMsgLinkEvent(u32 linkId, const TcpLinkEvent *event)
{
    ARB_CHECK_RET_VOID(event != nullptr, "event != ((void *)0)", EV_EVENT_NULL);
    switch (event->event) {
    case TCP_LINK_EVENT_UP: {
        u32 replaced = ARB_INVALID_LINK_ID;
        {
            BridgeInfoGuard guard;
            // Swaps in the new link id, ends the dial and records the id in the upSeen ring, which
            // keeps the last ARB_BRIDGE_UP_SEEN_SLOTS up events and overwrites the oldest.
            replaced = g_arbBridgeLinkInfo.linkId;
            g_arbBridgeLinkInfo.linkId = linkId;
            g_arbBridgeLinkInfo.dialing = 0;
            s_bridge.upSeen[s_bridge.upSeenNext] = linkId;
            s_bridge.upSeenNext = (s_bridge.upSeenNext + 1) % ARB_BRIDGE_UP_SEEN_SLOTS;
        }
        {
            // Taking and dropping upMutex orders this update before any waiter's predicate check,
            // so a receive worker in WaitBridgeUp cannot miss the notify.
            std::lock_guard<std::mutex> lock(s_bridge.upMutex);
        }
        s_bridge.upWake.notify_all();
        // Two dials came through: the newer link serves, the other one goes. Its down event
        // then names a link that is no longer the bridge link and closes nothing else.
        if (replaced != ARB_INVALID_LINK_ID && replaced != linkId) {
            // Example: two dials are pending, link 5 comes up, then link 7; link 7 becomes the
            // bridge link, link 5 is deleted, and its later down event finds bridge link 7 and
            // writes only an INFO record.
            ARB_LOG(DF_LOG_WARN, EV_LINK_REPLACED, "Arb bridge link %u replaced by link %u, close it.", replaced,
                    linkId);
            // Closed outside the spin lock, as the kit is never called while it is held.
            tcpLinkDelViaId(replaced);
        }
        return;
    }
    case TCP_LINK_EVENT_DOWN: {
        u32 current = ARB_INVALID_LINK_ID;
        {
            BridgeInfoGuard guard;
            // Only the current bridge link's down event clears the id; a down for a replaced link
            // leaves it.
            current = g_arbBridgeLinkInfo.linkId;
            if (current == linkId) {
                g_arbBridgeLinkInfo.linkId = ARB_INVALID_LINK_ID;
            }
        }
        if (current != linkId) {
            ARB_LOG(DF_LOG_INFO, EV_STALE_DOWN, "Arb bridge link %u is down, the bridge link is %u.", linkId, current);
            return;
        }
        // Without the kernel no quorum link is kept.
        ArbUserContext *context = allocArbContext();
        if (context == nullptr) {
            ARB_LOG(DF_LOG_ERROR, EV_CONTEXT_ALLOC, "Alloc arb context failed.");
            return;
        }
        // The request to drop every quorum link goes on the task thread after anything already
        // queued there.
        context->opCode = ARB_OP_LINK_DISCONNECT_ALL;
        scheduleTask(context, &g_arbBridgeTaskThread);
        return;
    }
    default:
        // A failed dial: the next check may dial again.
        if (event->event == TCP_LINK_EVENT_CONNECT_FAIL || event->event == TCP_LINK_EVENT_TLS_FAIL) {
            // A failed dial ends dialing, so the next timer check dials again without waiting out
            // the patience.
            BridgeInfoGuard guard;
            g_arbBridgeLinkInfo.dialing = 0;
        }
        // Every event other than up and down, failed dials included, is recorded at ERROR.
        ARB_LOG(DF_LOG_ERROR, EV_EVENT_INVALID, "Invalid link event. linkId: %u, event: %u.", linkId, event->event);
        return;
    }
}

void bridgeMsgDataReady(u32 linkId, u8 *payload, i32 len)
{
    ARB_CHECK_RET_VOID(payload != nullptr, "msg != ((void *)0)", EV_MSG_NULL);
    if (arbBridgeSinkRelease(payload)) {
        return; // dropped when its header came: there was no room for it
    }
    // The buffer starts 172 bytes before the payload with the bridge header; from here on it is
    // either freed or handed to a record.
    u8 *buf = arbMsgBufFromBridgePayload(payload);
    if (len < 0) {
        // Abandoned, mostly while the link is torn down: nothing to answer, nothing to wait for.
        ARB_LOG(DF_LOG_ERROR, EV_RECEIVE_FAILED, "Receive arb msg data failed.");
        (void)freeRepMem(buf);
        return;
    }
    // Waits up to upWaitMs for this link's up event, so replies go out on this link and not on
    // none or on the one it replaces.
    WaitBridgeUp(linkId);
    ArbUserContext *context = allocArbContext();
    if (context == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_CONTEXT_MEM, "Alloc context mem failed.");
        (void)freeRepMem(buf);
        return;
    }
    ArbBridgeMsgHdr hdr{};
    // Only the opcode is taken from the header; the whole buffer, header included, becomes the
    // record's message.
    std::memcpy(&hdr, buf, sizeof(hdr));
    context->reqMsg = buf;
    // msgLen counts the header too: a 24-byte payload gives 196.
    context->msgLen = static_cast<u32>(len) + ARB_BRIDGE_HDR_LEN;
    context->opCode = hdr.opCode;
    // The record now owns the buffer; the task thread handles requests in arrival order.
    scheduleTask(context, &g_arbBridgeTaskThread);
}

// ---------------------------------------------------------------------------------------------
// Bridge task thread

void arbBridgeTaskHandler(ArbUserContext *listNode)
{
    ARB_CHECK_RET_VOID(listNode != nullptr, "((void *)0) != listNode", EV_DISPATCH_NULL);
    // Dispatch goes by the record's opCode through the handler table; the handler takes over the
    // record.
    const ArbTaskHandler handler = FindOpHandler(listNode->opCode);
    if (handler == nullptr) {
        // An opcode with no handler is recorded and its record released.
        ARB_LOG(DF_LOG_ERROR, EV_OPCODE_INVALID, "Invalid arb task opcode: %u.", listNode->opCode);
        releaseArbContext(listNode);
        return;
    }
    handler(listNode);
}

void sendArbMsgUserToKernel(ArbUserContext *context)
{
    ARB_CHECK_RET_VOID(context != nullptr, "((void *)0) != context", EV_SEND_CONTEXT_NULL);
    ARB_CHECK_RET_VOID(context->reqMsg != nullptr, "((void *)0) != context->reqMsg", EV_SEND_MSG_NULL);
    // The link id is read at send time, so a record queued before a reconnect goes out on the link
    // current now.
    const u32 linkId = arbGetBridgeLinkId();
    if (linkId == ARB_INVALID_LINK_ID) {
        ARB_LOG(DF_LOG_ERROR, EV_LINK_ID_INVALID, "Arb bridge link id is invalid.");
        // With no link up the record takes the same completion path as a failed send, which
        // releases it.
        sendArbBridgeMsgCallback(ARB_INVALID_LINK_ID, context, DF_ERR);
        return;
    }
    const TcpLinkSndEntry entry = {
        .buf = context->reqMsg,
        .len = context->msgLen,
        .sendCallback = sendArbBridgeMsgCallbackIntf,
        .sendContext = context,
    };
    // The whole buffer, header and payload, goes out unchanged; the record is released in the send
    // callback, so it is not used here after the call.
    tcpLinkSndBuf(linkId, &entry);
}

void sendArbBridgeMsgCallback(u32 linkId, ArbUserContext *contxt, i32 result)
{
    ARB_CHECK_RET_VOID(contxt != nullptr, "contxt != ((void *)0)", EV_CALLBACK_NULL);
    // Any nonzero result is recorded as a failure; the record is released either way.
    if (result != 0) {
        ARB_LOG(DF_LOG_ERROR, EV_SEND_FAILED, "Arb response message send failed. linkId: %u, opCode: %u.", linkId,
                contxt->opCode);
    }
    releaseArbContext(contxt);
}

void sendArbBridgeMsgCallbackIntf(u32 linkId, void *sendContext, i32 result)
{
    sendArbBridgeMsgCallback(linkId, static_cast<ArbUserContext *>(sendContext), result);
}


// ---------------------------------------------------------------------------------------------
// State

u32 arbGetBridgeLinkId(void)
{
    // Read under the spin lock, since link events write it from kit threads.
    BridgeInfoGuard guard;
    return g_arbBridgeLinkInfo.linkId;
}

u32 arbGetBridgeConnectingCount(void)
{
    BridgeInfoGuard guard;
    return g_arbBridgeLinkInfo.connectingCount;
}

const TcpLinkIntf *getBridgeLinkIntf(void)
{
    return &s_bridgeLinkIntf;
}

i32 showDbgBridgeLinkInfo(void)
{
    u32 linkId = 0;
    u32 count = 0;
    {
        // Both values are taken under one lock so they match; the record is written after the lock
        // is released.
        BridgeInfoGuard guard;
        linkId = g_arbBridgeLinkInfo.linkId;
        count = g_arbBridgeLinkInfo.connectingCount;
    }
    ARB_LOG(DF_LOG_INFO, EV_DIAGNOSE, "Arb user bridge link id: %u, connecting count: %u.", linkId, count);
    return DF_OK;
}
