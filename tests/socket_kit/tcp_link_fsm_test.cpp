/*
 * Drives the kit's three state machines (link, receive, send) on one claimed link and compares
 * each outcome with a table. Rows lists every valid state and event pair, with its next state, the
 * deferred calls it queues and the host calls it makes. Before each case, Baseline puts the link
 * into a known state. ExecutorStall holds the executor so queued calls can be read and then
 * discarded rather than run. Other tests check that every pair missing from Rows is refused, that
 * queuing failures are only logged, and the order of steps inside fsmRun. The chain tests at the
 * end let the executor run whole sequences on a socketpair.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "harness/test_util.h"
#include "kit_test_host.h"

namespace kittest {
namespace {

using std::chrono::seconds;
using Fns = std::vector<TcpLinkAsyncFn>;
using Texts = std::vector<std::string>;

// The header length given to Claim. ExpectHeaderArmed checks that a re-armed receive side expects
// exactly this many bytes.
constexpr u32 kHdrLen = 8;
// Its address is what the send-side checks compare, so its contents never matter.
const u8 kSendBytes[16] = {};

// These names must match the ones the kit prints, because the invalid-event tests build the
// expected log text from them.
const char *MachineName(TcpLinkMachine m)
{
    switch (m) {
    case TcpLinkMachine::Link:
        return "LINK_FSM";
    case TcpLinkMachine::Rcv:
        return "LINK_RCV_FSM";
    case TcpLinkMachine::Snd:
        return "LINK_SND_FSM";
    }
    return "?";
}

// Each machine is driven under its own lock kind; the link machine uses the link lock.
TcpLinkLockKind LockOf(TcpLinkMachine m)
{
    switch (m) {
    case TcpLinkMachine::Rcv:
        return TcpLinkLockKind::Rcv;
    case TcpLinkMachine::Snd:
        return TcpLinkLockKind::Snd;
    case TcpLinkMachine::Link:
        break;
    }
    return TcpLinkLockKind::Link;
}

// Returns the atomic state field itself, so SetState and GetState act on the link directly.
std::atomic<i32> &StateOf(TcpLink *link, TcpLinkMachine m)
{
    switch (m) {
    case TcpLinkMachine::Rcv:
        return link->rcvState;
    case TcpLinkMachine::Snd:
        return link->sndState;
    case TcpLinkMachine::Link:
        break;
    }
    return link->linkState;
}

// The store is made under the machine's lock, the same one Raise takes, so it cannot interleave
// with a step in progress.
void SetState(TcpLink *link, TcpLinkMachine m, i32 state)
{
    TcpLinkGuard guard(link, LockOf(m));
    StateOf(link, m).store(state);
}

i32 GetState(TcpLink *link, TcpLinkMachine m)
{
    return StateOf(link, m).load();
}

// Raises an event the way every kit path does: under the machine's own lock.
void Raise(TcpLink *link, TcpLinkMachine m, i32 event)
{
    TcpLinkGuard guard(link, LockOf(m));
    switch (m) {
    case TcpLinkMachine::Link:
        tcpLinkEventDrv(link, event);
        break;
    case TcpLinkMachine::Rcv:
        tcpLinkRcvEventDrv(link, event);
        break;
    case TcpLinkMachine::Snd:
        tcpLinkSndEventDrv(link, event);
        break;
    }
}

void NoopCall(void *) {}

// Pushes straight into the link's send ring without any send call, so no send event is raised. The
// tag becomes the entry's context, which the host prints in its send record.
void Enqueue(TcpLink *link, u32 tag)
{
    const TcpLinkSndEntry entry = Entry(tag, kSendBytes, 4);
    ASSERT_EQ(kitFifoEnque(&entry, &link->sndFifo), 0);
}

// Replaces every "{id}" with the decimal link id, searching again from the start each time. For
// example, "send({id},7,-1)" with id 1 becomes "send(1,7,-1)".
std::string WithId(std::string text, u32 linkId)
{
    const std::string token = "{id}";
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token)) {
        text.replace(at, token.size(), std::to_string(linkId));
    }
    return text;
}

// One valid transition. The event is raised with the machine in state, and the machine must then
// be in next. The executor must hold exactly the calls in queued, and the host must have seen
// exactly the calls in calls.
struct RowCase {
    const char *name;
    TcpLinkMachine machine;
    i32 state;
    i32 event;
    i32 next;
    Fns queued;
    Texts calls;                            // host callbacks, "{id}" for the link id
    std::function<void(TcpLink *)> prepare; // beyond the baseline
    std::function<void(TcpLink *)> check;   // effects of the action and post
};

void ExpectHeaderArmed(TcpLink *link)
{
    EXPECT_EQ(link->rcvBuf, link->hdrBuf);
    EXPECT_EQ(link->totalBytes, static_cast<i32>(kHdrLen));
    EXPECT_EQ(link->curRcvPos, 0);
}

void ExpectRcvCleared(TcpLink *link)
{
    EXPECT_EQ(link->rcvBuf, nullptr);
    EXPECT_EQ(link->totalBytes, 0);
    EXPECT_EQ(link->curRcvPos, 0);
}

// Baseline sets curRcvPos to 3, not 0. Seeing 3 afterwards proves the row did not reset the
// receive position.
void ExpectRcvUntouched(TcpLink *link)
{
    EXPECT_EQ(link->curRcvPos, 3);
}

void ExpectSndReset(TcpLink *link)
{
    EXPECT_EQ(link->sndBuf, nullptr);
    EXPECT_EQ(link->sndTotalBytes, 0);
    EXPECT_EQ(link->curSndPos, 0);
    EXPECT_EQ(link->curSndEntry.sendCallback, nullptr);
    EXPECT_EQ(link->curSndEntry.sendContext, nullptr);
}

// These are the values Baseline sets: entry tag 1, five bytes, position 2. Seeing them means the
// row kept the entry in flight.
void ExpectSndKept(TcpLink *link)
{
    EXPECT_EQ(link->sndBuf, kSendBytes);
    EXPECT_EQ(link->sndTotalBytes, 5);
    EXPECT_EQ(link->curSndPos, 2);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(link->curSndEntry.sendContext), 1u);
}

void ExpectFinalPending(TcpLink *link)
{
    EXPECT_EQ(link->finalPending.load(), 1);
}

// A six-byte body held in the host's buffer; the rows that deliver it expect "body,6" in the
// host's record.
void HoldBody(TcpLink *link, u8 *body)
{
    link->rcvBuf = body;
    link->totalBytes = 6;
}

// Every row of the three transition lists: the event raised in the row's state must reach the
// row's next state, queue exactly the row's deferred calls and make exactly the row's host calls.
std::vector<RowCase> Rows(TestHost &host)
{
    constexpr auto L = TcpLinkMachine::Link;
    constexpr auto R = TcpLinkMachine::Rcv;
    constexpr auto S = TcpLinkMachine::Snd;
    u8 *body = host.Body();
    auto holdBody = [body](TcpLink *link) { HoldBody(link, body); };
    // Two entries still queued when the link reaches cleanup. The row expects each to be failed
    // with -1, in order, and the ring to end empty.
    auto twoQueued = [](TcpLink *link) {
        Enqueue(link, 7);
        Enqueue(link, 8);
    };
    auto fifoEmpty = [](TcpLink *link) { EXPECT_EQ(kitIsFifoEmpty(&link->sndFifo), 1); };
    // There are 22 link rows (18 client and 4 server), 17 receive rows and 12 send rows. The
    // invalid-event test subtracts these counts from the table sizes.
    return {
        // LINK_FSM, client list
        {"client start", L, LINK_STATE_ALLOCATED, LINK_EV_CLIENT_START, LINK_STATE_CONNECTING, {}, {}, nullptr, nullptr},
        {"delete allocated", L, LINK_STATE_ALLOCATED, LINK_EV_DELETE, LINK_STATE_FINAL, {tcpLinkAsyncRemoveLink}, {},
         nullptr, ExpectFinalPending},
        {"connected", L, LINK_STATE_CONNECTING, LINK_EV_CONNECTED, LINK_STATE_CLIENT_CHECK,
         {rcvSelectIdle2Pending, tcpLinkClntCheckOk}, {}, nullptr, nullptr},
        {"connect failed", L, LINK_STATE_CONNECTING, LINK_EV_WRITE_CLOSE, LINK_STATE_WRITE_CLOSED, {tcpLinkRcvKill}, {},
         nullptr, nullptr},
        {"delete connecting", L, LINK_STATE_CONNECTING, LINK_EV_DELETE, LINK_STATE_KILLING, {}, {}, nullptr, nullptr},
        {"connected while killing", L, LINK_STATE_KILLING, LINK_EV_CONNECTED, LINK_STATE_KILLING, {tcpLinkSndKill}, {},
         nullptr, nullptr},
        {"client check ok", L, LINK_STATE_CLIENT_CHECK, LINK_EV_CHECK_OK, LINK_STATE_READY, {}, {"linkEvent({id},0)"},
         nullptr, nullptr},
        {"client check fail", L, LINK_STATE_CLIENT_CHECK, LINK_EV_CHECK_FAIL, LINK_STATE_FINAL, {tcpLinkAsyncRemoveLink},
         {}, nullptr, ExpectFinalPending},
        {"delete client check", L, LINK_STATE_CLIENT_CHECK, LINK_EV_DELETE, LINK_STATE_KILLING, {}, {}, nullptr, nullptr},
        {"check ok while killing", L, LINK_STATE_KILLING, LINK_EV_CHECK_OK, LINK_STATE_KILLING, {tcpLinkSndKill}, {},
         nullptr, nullptr},
        {"check fail while killing", L, LINK_STATE_KILLING, LINK_EV_CHECK_FAIL, LINK_STATE_KILLING, {tcpLinkSndKill}, {},
         nullptr, nullptr},
        {"delete ready", L, LINK_STATE_READY, LINK_EV_DELETE, LINK_STATE_KILLING, {tcpLinkSndKill},
         {"linkEvent({id},1)"}, nullptr, nullptr},
        {"read close ready", L, LINK_STATE_READY, LINK_EV_READ_CLOSE, LINK_STATE_READ_CLOSED, {tcpLinkSndKill},
         {"linkEvent({id},1)"}, nullptr, nullptr},
        {"write close ready", L, LINK_STATE_READY, LINK_EV_WRITE_CLOSE, LINK_STATE_WRITE_CLOSED, {tcpLinkRcvKill},
         {"linkEvent({id},1)"}, nullptr, nullptr},
        {"write close killing", L, LINK_STATE_KILLING, LINK_EV_WRITE_CLOSE, LINK_STATE_WRITE_CLOSED, {tcpLinkRcvKill}, {},
         nullptr, nullptr},
        {"write close after read close", L, LINK_STATE_READ_CLOSED, LINK_EV_WRITE_CLOSE, LINK_STATE_CLEANUP,
         {tcpLinkEventCleanup}, {"send({id},7,-1)", "send({id},8,-1)"}, twoQueued, fifoEmpty},
        {"read close after write close", L, LINK_STATE_WRITE_CLOSED, LINK_EV_READ_CLOSE, LINK_STATE_CLEANUP,
         {tcpLinkEventCleanup}, {}, nullptr, fifoEmpty},
        {"cleanup", L, LINK_STATE_CLEANUP, LINK_EV_CLEANUP, LINK_STATE_FINAL, {tcpLinkAsyncRemoveLink}, {}, nullptr,
         ExpectFinalPending},
        // LINK_FSM, server list
        {"accepted", L, LINK_STATE_ALLOCATED, LINK_EV_CONNECTED, LINK_STATE_SERVER_CHECK,
         {rcvStateInit, sndStateInit, rcvSelectIdle2Pending, tcpLinkServerCheckOk}, {}, nullptr, nullptr},
        {"server check ok", L, LINK_STATE_SERVER_CHECK, LINK_EV_CHECK_OK, LINK_STATE_READY, {}, {"linkEvent({id},0)"},
         nullptr, nullptr},
        {"server check fail", L, LINK_STATE_SERVER_CHECK, LINK_EV_CHECK_FAIL, LINK_STATE_FINAL, {tcpLinkAsyncRemoveLink},
         {}, nullptr, ExpectFinalPending},
        {"delete server check", L, LINK_STATE_SERVER_CHECK, LINK_EV_DELETE, LINK_STATE_KILLING, {}, {}, nullptr, nullptr},
        // LINK_RCV_FSM
        {"rcv kill idle", R, RCV_STATE_IDLE, RCV_EV_KILL, RCV_STATE_ERROR, {tcpLinkEventReadClose}, {}, nullptr,
         ExpectRcvCleared},
        {"rcv start", R, RCV_STATE_IDLE, RCV_EV_START, RCV_STATE_HDR_PENDING, {}, {}, nullptr, ExpectHeaderArmed},
        {"rcv header readable", R, RCV_STATE_HDR_PENDING, RCV_EV_READABLE, RCV_STATE_HDR_RECEIVING, {}, {}, nullptr,
         ExpectRcvUntouched},
        {"rcv kill header pending", R, RCV_STATE_HDR_PENDING, RCV_EV_KILL, RCV_STATE_ERROR, {tcpLinkEventReadClose}, {},
         nullptr, ExpectRcvCleared},
        {"rcv header complete", R, RCV_STATE_HDR_RECEIVING, RCV_EV_COMPLETE, RCV_STATE_ALLOC, {}, {"dataAlloc({id})"},
         nullptr, [&host](TcpLink *link) { EXPECT_EQ(host.LastHeader(), link->hdrBuf); }},
        {"rcv header would block", R, RCV_STATE_HDR_RECEIVING, RCV_EV_WOULD_BLOCK, RCV_STATE_HDR_PENDING, {}, {}, nullptr,
         ExpectRcvUntouched},
        {"rcv header error", R, RCV_STATE_HDR_RECEIVING, RCV_EV_ERROR, RCV_STATE_ERROR, {tcpLinkEventReadClose}, {},
         nullptr, ExpectRcvCleared},
        {"rcv header readable again", R, RCV_STATE_HDR_RECEIVING, RCV_EV_READABLE, RCV_STATE_HDR_RECEIVING, {}, {},
         nullptr, ExpectRcvUntouched},
        {"rcv alloc ok", R, RCV_STATE_ALLOC, RCV_EV_ALLOC_OK, RCV_STATE_DATA_PENDING, {}, {}, nullptr, ExpectRcvUntouched},
        {"rcv alloc fail", R, RCV_STATE_ALLOC, RCV_EV_ALLOC_FAIL, RCV_STATE_ERROR, {tcpLinkEventReadClose}, {}, nullptr,
         ExpectRcvCleared},
        {"rcv empty body", R, RCV_STATE_ALLOC, RCV_EV_COMPLETE, RCV_STATE_HDR_PENDING, {}, {"dataReady({id},body,6)"},
         holdBody, ExpectHeaderArmed},
        {"rcv body complete", R, RCV_STATE_DATA_RECEIVING, RCV_EV_COMPLETE, RCV_STATE_HDR_PENDING, {},
         {"dataReady({id},body,6)"}, holdBody, ExpectHeaderArmed},
        {"rcv body would block", R, RCV_STATE_DATA_RECEIVING, RCV_EV_WOULD_BLOCK, RCV_STATE_DATA_PENDING, {}, {}, nullptr,
         ExpectRcvUntouched},
        {"rcv body readable again", R, RCV_STATE_DATA_RECEIVING, RCV_EV_READABLE, RCV_STATE_DATA_RECEIVING, {}, {},
         nullptr, ExpectRcvUntouched},
        {"rcv body error", R, RCV_STATE_DATA_RECEIVING, RCV_EV_ERROR, RCV_STATE_ERROR, {tcpLinkEventReadClose},
         {"dataReady({id},body,-1)"}, holdBody, ExpectRcvCleared},
        {"rcv kill body pending", R, RCV_STATE_DATA_PENDING, RCV_EV_KILL, RCV_STATE_ERROR, {tcpLinkEventReadClose},
         {"dataReady({id},body,-1)"}, holdBody, ExpectRcvCleared},
        {"rcv body readable", R, RCV_STATE_DATA_PENDING, RCV_EV_READABLE, RCV_STATE_DATA_RECEIVING, {}, {}, nullptr,
         ExpectRcvUntouched},
        // LINK_SND_FSM
        {"snd kill idle", S, SND_STATE_IDLE, SND_EV_KILL, SND_STATE_ERROR, {tcpLinkEventWriteClose}, {}, nullptr,
         ExpectSndReset},
        {"snd next entry", S, SND_STATE_IDLE, SND_EV_SEND, SND_STATE_SENDING, {}, {},
         [](TcpLink *link) { Enqueue(link, 9); },
         [](TcpLink *link) {
             EXPECT_EQ(reinterpret_cast<uintptr_t>(link->curSndEntry.sendContext), 9u);
             EXPECT_EQ(link->sndBuf, kSendBytes);
             EXPECT_EQ(link->sndTotalBytes, 4);
             EXPECT_EQ(link->curSndPos, 0);
             EXPECT_EQ(kitIsFifoEmpty(&link->sndFifo), 1);
         }},
        {"snd done", S, SND_STATE_SENDING, SND_EV_DONE, SND_STATE_IDLE, {}, {"send({id},1,0)"}, nullptr, ExpectSndReset},
        {"snd would block", S, SND_STATE_SENDING, SND_EV_WOULD_BLOCK, SND_STATE_BLOCKED, {}, {}, nullptr, ExpectSndKept},
        {"snd error", S, SND_STATE_SENDING, SND_EV_ERROR, SND_STATE_ERROR, {tcpLinkEventWriteClose}, {"send({id},1,-1)"},
         nullptr, ExpectSndReset},
        {"snd kill sending", S, SND_STATE_SENDING, SND_EV_KILL, SND_STATE_KILLING, {}, {}, nullptr, ExpectSndKept},
        {"snd resume", S, SND_STATE_BLOCKED, SND_EV_SEND, SND_STATE_SENDING, {}, {}, nullptr, ExpectSndKept},
        {"snd kill blocked", S, SND_STATE_BLOCKED, SND_EV_KILL, SND_STATE_KILLING, {}, {}, nullptr, ExpectSndKept},
        {"snd error killing", S, SND_STATE_KILLING, SND_EV_ERROR, SND_STATE_ERROR, {tcpLinkEventWriteClose},
         {"send({id},1,-1)"}, nullptr, ExpectSndReset},
        {"snd done killing", S, SND_STATE_KILLING, SND_EV_DONE, SND_STATE_ERROR, {tcpLinkEventWriteClose},
         {"send({id},1,0)"}, nullptr, ExpectSndReset},
        {"snd send killing", S, SND_STATE_KILLING, SND_EV_SEND, SND_STATE_ERROR, {tcpLinkEventWriteClose},
         {"send({id},1,-1)"}, nullptr, ExpectSndReset},
        {"snd send error", S, SND_STATE_ERROR, SND_EV_SEND, SND_STATE_ERROR, {}, {"send({id},1,-1)"}, nullptr, nullptr},
    };
}

// Each test starts from a new kit of four slots with one slot claimed. id_ keeps that slot's id
// for building expected texts.
class TcpLinkFsmTest : public KitTest {
protected:
    void SetUp() override
    {
        KitTest::SetUp();
        ASSERT_TRUE(Create(4));
        link_ = Claim(kHdrLen);
        ASSERT_NE(link_, nullptr);
        id_ = link_->linkId.load();
    }

    // A known starting point for every case; no other thread touches the link meanwhile.
    void Baseline()
    {
        // Empties the send ring left by the previous case.
        TcpLinkSndEntry drop{};
        while (kitFifoDeque(&drop, &link_->sndFifo) == 0) {
        }
        link_->finalPending.store(0);
        link_->kind = TcpLinkKind::Plain;
        link_->rcvBuf = link_->hdrBuf;
        link_->totalBytes = static_cast<i32>(kHdrLen);
        // A nonzero position lets a check tell a reset receive side apart from an untouched one.
        link_->curRcvPos = 3;
        // Tag 1 and length 5 match the "send({id},1,...)" records and the ExpectSndKept values in
        // Rows.
        link_->curSndEntry = Entry(1, kSendBytes, 5);
        link_->sndBuf = kSendBytes;
        link_->sndTotalBytes = 5;
        link_->curSndPos = 2;
        SetState(link_, TcpLinkMachine::Link, LINK_STATE_ALLOCATED);
        SetState(link_, TcpLinkMachine::Rcv, RCV_STATE_IDLE);
        SetState(link_, TcpLinkMachine::Snd, SND_STATE_IDLE);
        host_.SetAlloc(AllocMode::Silent, 0);
        // Runs last, so each case sees only the host records of its own raise.
        host_.Clear();
    }

    // Messages at the error and information levels, traces left out.
    Texts Reports()
    {
        Texts texts;
        for (const LogRecord &rec : host_.Logs()) {
            if (rec.level != TCP_LINK_LOG_DEBUG) {
                texts.push_back(rec.text);
            }
        }
        return texts;
    }

    // The host's link and send callbacks; the registry's handle allocations are memory, not
    // what these tests follow.
    Texts Calls()
    {
        Texts out;
        for (std::string &c : host_.Calls()) {
            // rfind with position 0 acts as a starts-with test.
            if (c.rfind("allocSockHandle(", 0) != 0) {
                out.push_back(std::move(c));
            }
        }
        return out;
    }

    Texts Expect(const Texts &calls) const
    {
        Texts out;
        for (const std::string &c : calls) {
            out.push_back(WithId(c, id_));
        }
        return out;
    }

    bool WaitReleased(u32 newId = 0x00010001)
    {
        // Polls for up to ten seconds until the slot is free and its id has become newId.
        return arbtest::WaitFor([&] { return link_->linkId.load() == newId && tcpLinkSlotIsFree(link_); }, seconds(10));
    }

    TcpLink *link_ = nullptr;
    u32 id_ = 0;
};

TEST_F(TcpLinkFsmTest, EveryRowReachesItsStateAndDoesItsWork)
{
    // The stall stays in place for the whole loop, so no deferred call of any row ever runs.
    // Discard at the end of each row empties the queue for the next one.
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    for (const RowCase &row : Rows(host_)) {
        SCOPED_TRACE(row.name);
        Baseline();
        if (row.prepare) {
            row.prepare(link_);
        }
        SetState(link_, row.machine, row.state);
        Raise(link_, row.machine, row.event);
        // An action that wrongly logs "invalid" is caught by the check on every host text just
        // below.
        EXPECT_EQ(GetState(link_, row.machine), row.next);
        EXPECT_EQ(stall.Pending(), row.queued);
        EXPECT_EQ(Calls(), Expect(row.calls));
        for (const std::string &text : host_.Texts()) {
            EXPECT_EQ(text.find("invalid"), std::string::npos) << text;
        }
        if (row.check) {
            row.check(link_);
        }
        stall.Discard();
    }
}

TEST_F(TcpLinkFsmTest, EveryOtherEventIsLoggedAsInvalidAndChangesNothing)
{
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    // The keys are machine, state and event, so the same pair in two machines stays distinct.
    std::set<std::pair<int, std::pair<i32, i32>>> rows;
    for (const RowCase &row : Rows(host_)) {
        rows.insert({static_cast<int>(row.machine), {row.state, row.event}});
    }
    int invalid = 0;
    for (const TcpLinkMachine m : {TcpLinkMachine::Link, TcpLinkMachine::Rcv, TcpLinkMachine::Snd}) {
        i32 nStates = 0;
        i32 nEvents = 0;
        (void)tcpLinkFsmTable(m, &nStates, &nEvents);
        for (i32 s = 0; s < nStates; ++s) {
            for (i32 e = 0; e < nEvents; ++e) {
                if (rows.count({static_cast<int>(m), {s, e}}) != 0) {
                    continue;
                }
                SCOPED_TRACE(std::string(MachineName(m)) + " state " + std::to_string(s) + " event " + std::to_string(e));
                ++invalid;
                Baseline();
                // One queued entry, so the check at the end can show that an invalid event did not
                // drain the ring.
                Enqueue(link_, 5);
                SetState(link_, m, s);
                Raise(link_, m, e);
                EXPECT_EQ(GetState(link_, m), s);
                EXPECT_TRUE(stall.Pending().empty());
                EXPECT_TRUE(Calls().empty());
                const std::vector<LogRecord> logs = host_.Logs();
                // Exactly two records: the trace of the step at debug level, then the refusal at
                // info level. fd is -1 because this fixture never gives the link a socket.
                ASSERT_EQ(logs.size(), 2u);
                EXPECT_EQ(logs[0].text, "LinkId(" + std::to_string(id_) + ")fd(-1)FsmTableName(" + MachineName(m) +
                                            ")curState(" + std::to_string(s) + ")-event(" + std::to_string(e) + ")");
                EXPECT_EQ(logs[0].level, TCP_LINK_LOG_DEBUG);
                EXPECT_EQ(logs[0].logId, TCP_LINK_LOGID_TRACE);
                EXPECT_EQ(logs[1].text, "Event(" + std::to_string(e) + ") occured on curState(" + std::to_string(s) +
                                            ") is invalid in FSM(" + MachineName(m) + ")");
                EXPECT_EQ(logs[1].level, TCP_LINK_LOG_INFO);
                EXPECT_EQ(logs[1].logId, 102400u);
                // Nothing else moved either.
                EXPECT_EQ(link_->curRcvPos, 3);
                EXPECT_EQ(link_->sndTotalBytes, 5);
                EXPECT_EQ(link_->finalPending.load(), 0);
                EXPECT_EQ(kitIsFifoEmpty(&link_->sndFifo), 0);
            }
        }
    }
    // Each machine's table has nStates times nEvents cells, here 100, 64 and 25. Taking away the
    // 22, 17 and 12 valid rows leaves 78 + 47 + 13 = 138 invalid cells.
    EXPECT_EQ(invalid, 100 - 22 + 64 - 17 + 25 - 12);
}

TEST_F(TcpLinkFsmTest, FailedHandOverIsLoggedAndTheChainStops)
{
    struct Case {
        const char *name;
        TcpLinkMachine machine;
        i32 state;
        i32 event;
        i32 next;
        Texts reports;
    };
    const Case cases[] = {
        {"final", TcpLinkMachine::Link, LINK_STATE_ALLOCATED, LINK_EV_DELETE, LINK_STATE_FINAL,
         {"TcpLinkAsyncRemoveLink add to Aysnc execute failed."}},
        {"stop send after connected", TcpLinkMachine::Link, LINK_STATE_KILLING, LINK_EV_CONNECTED, LINK_STATE_KILLING,
         {"TcpLinkSndKill add to Aysnc execute failed."}},
        {"stop send after read close", TcpLinkMachine::Link, LINK_STATE_READY, LINK_EV_READ_CLOSE,
         LINK_STATE_READ_CLOSED,
         {"LinkId(1): ev(1) role(0) fd(-1) local tcp information(, 0) remote tcp information(127.0.0.1, 36060).",
          "TcpLinkSndKill add to Aysnc execute failed."}},
        {"stop receive", TcpLinkMachine::Link, LINK_STATE_KILLING, LINK_EV_WRITE_CLOSE, LINK_STATE_WRITE_CLOSED,
         {"TcpLinkSndKill add to Aysnc execute failed."}},
        {"drain", TcpLinkMachine::Link, LINK_STATE_READ_CLOSED, LINK_EV_WRITE_CLOSE, LINK_STATE_CLEANUP,
         {"TtcpLinkEventCleanup add to Aysnc execute failed."}},
        {"client start-up", TcpLinkMachine::Link, LINK_STATE_CONNECTING, LINK_EV_CONNECTED, LINK_STATE_CLIENT_CHECK,
         {"TcpLinkServerCheckOk add to Aysnc execute failed.", "TcpLinkServerCheckOk add to Aysnc execute failed."}},
        {"server start-up", TcpLinkMachine::Link, LINK_STATE_ALLOCATED, LINK_EV_CONNECTED, LINK_STATE_SERVER_CHECK,
         {"RcvStateInit add to Aysnc execute failed.", "SndStateInit add to Aysnc execute failed.",
          "RcvSelectIdle2Pending add to Aysnc execute failed.", "TcpLinkServerCheckOk add to Aysnc execute failed."}},
        {"receive error", TcpLinkMachine::Rcv, RCV_STATE_IDLE, RCV_EV_KILL, RCV_STATE_ERROR,
         {"TcpLinkEventReadClose add to Aysnc execute failed."}},
        {"send error", TcpLinkMachine::Snd, SND_STATE_IDLE, SND_EV_KILL, SND_STATE_ERROR,
         {"tcpLinkServerCheckOk add to Aysnc execute failed."}},
    };
    // Every usable slot is filled with NoopCall while the executor is held, so every deferred call
    // a case tries to queue is refused.
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    for (u32 i = 0; i < TCP_LINK_ASYNC_SLOTS - 1; ++i) {
        ASSERT_EQ(tcpLinkAsyncExec(&linkMasterGet()->asyncExec, NoopCall, nullptr), 0);
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Baseline();
        SetState(link_, c.machine, c.state);
        Raise(link_, c.machine, c.event);
        // The state still moves even though its deferred call was refused; only the report records
        // the lost call.
        EXPECT_EQ(GetState(link_, c.machine), c.next);
        EXPECT_EQ(Reports(), c.reports);
        // The ring holds the same noop calls as before: no case managed to add anything.
        EXPECT_EQ(stall.Pending(), Fns(TCP_LINK_ASYNC_SLOTS - 1, NoopCall));
    }
    Baseline();
    // Deleting by id also goes through the executor, so it too is refused and only reported.
    tcpLinkDelViaId(id_);
    EXPECT_EQ(Reports(), Texts{"TcpLinkAsyncDelById add to Aysnc execute failed."});
    stall.Discard();
}

TEST_F(TcpLinkFsmTest, EngineRunsActionThenStoresStateThenPost)
{
    static std::vector<std::string> trace;
    static i32 state;
    trace.clear();
    state = 0;
    // The action and post record the state they see, so the trace shows whether the setter ran
    // between them.
    auto action = [](TcpLink *) { trace.push_back("action in " + std::to_string(state)); };
    auto post = [](TcpLink *) { trace.push_back("post in " + std::to_string(state)); };
    auto setter = [](i32 next, void *userData) {
        *static_cast<i32 *>(userData) = next;
        trace.push_back("set " + std::to_string(next));
    };
    // The single row lands in table[2], as the check below confirms.
    const FsmTransition rows[] = {{0, 1, action, 1, post, 1}};
    FsmTransition table[4] = {};
    arbfsmInit(rows, 1, table, 2);
    EXPECT_EQ(table[2].valid, 1u);
    const TcpLinkLogIntf logIntf{kModuleId, TestHost::Log};

    FsmRunReq req{table, 0, 1, setter, 2, 2, &state, nullptr, "T"};
    fsmRun(&req, &logIntf);
    EXPECT_EQ(trace, (Texts{"action in 0", "set 1", "post in 1"}));

    // Without a setter the step ends after the action.
    trace.clear();
    state = 0;
    req.setState = nullptr;
    fsmRun(&req, &logIntf);
    EXPECT_EQ(trace, Texts{"action in 0"});
    EXPECT_EQ(state, 0);

    // A cell whose row names another pair is refused.
    trace.clear();
    req.setState = setter;
    // The cell now records a different state from the one requested, and fsmRun refuses it, as the
    // first expected log text shows.
    table[2].state = 1;
    fsmRun(&req, &logIntf);
    EXPECT_TRUE(trace.empty());
    // A state outside the table is refused without reading past it.
    req.curState = 7;
    fsmRun(&req, &logIntf);
    req.curState = 0;
    req.event = -1;
    fsmRun(&req, &logIntf);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(host_.Texts(), (Texts{"CurState(1)-event(1) in FSM(T) curState(0)-event(1) request",
                                    "Event(1) occured on curState(7) is invalid in FSM(T)",
                                    "Event(-1) occured on curState(0) is invalid in FSM(T)"}));
}

TEST_F(TcpLinkFsmTest, SecondReadCloseIsInvalidAndChangesNothing)
{
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    Baseline();
    // The first READ_CLOSE is valid and queues tcpLinkSndKill; the second must log and add nothing
    // more.
    SetState(link_, TcpLinkMachine::Link, LINK_STATE_READY);
    Raise(link_, TcpLinkMachine::Link, LINK_EV_READ_CLOSE);
    ASSERT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_READ_CLOSED);
    host_.Clear();
    Raise(link_, TcpLinkMachine::Link, LINK_EV_READ_CLOSE);
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_READ_CLOSED);
    EXPECT_EQ(Reports(), Texts{"Event(4) occured on curState(4) is invalid in FSM(LINK_FSM)"});
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(stall.Pending(), Fns{tcpLinkSndKill});
    stall.Discard();
}

TEST_F(TcpLinkFsmTest, AllocDoneAnswersTheHeaderInTheSameStep)
{
    struct Case {
        const char *name;
        AllocMode mode;
        i32 len;
        i32 next;
        Texts calls;
        Texts reports;
        std::function<void(TcpLink *, u8 *)> check;
    };
    const Case cases[] = {
        {"empty body", AllocMode::Empty, 0, RCV_STATE_HDR_PENDING, {"dataAlloc({id})", "dataReady({id},body,0)"}, {},
         [](TcpLink *link, u8 *) { ExpectHeaderArmed(link); }},
        {"body", AllocMode::Body, 40, RCV_STATE_DATA_PENDING, {"dataAlloc({id})"}, {},
         [](TcpLink *link, u8 *body) {
             EXPECT_EQ(link->rcvBuf, body);
             EXPECT_EQ(link->totalBytes, 40);
             EXPECT_EQ(link->curRcvPos, 0);
         }},
        // Refused: the receive side ends in the same step and queues the link's READ_CLOSE.
        {"refused", AllocMode::Refuse, -1, RCV_STATE_ERROR, {"dataAlloc({id})"},
         {"LinkId(1) len(-1) rcvBuf((nil))."},
         [](TcpLink *link, u8 *) {
             EXPECT_EQ(link->totalBytes, 0);
             EXPECT_EQ(link->curRcvPos, 0);
             EXPECT_EQ(link->rcvBuf, nullptr);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new stall for each case: Discard drops the queued call and Release lets the executor
        // go on before the case's check runs.
        ExecutorStall stall;
        ASSERT_TRUE(stall.Holding());
        Baseline();
        // In these modes the host's dataAlloc answers through allocDone before it returns, so the
        // receive machine has moved on by the time Raise returns.
        host_.SetAlloc(c.mode, c.len);
        SetState(link_, TcpLinkMachine::Rcv, RCV_STATE_HDR_RECEIVING);
        Raise(link_, TcpLinkMachine::Rcv, RCV_EV_COMPLETE);
        EXPECT_EQ(GetState(link_, TcpLinkMachine::Rcv), c.next);
        EXPECT_EQ(Calls(), Expect(c.calls));
        EXPECT_EQ(Reports(), c.reports);
        // Only a refused allocation queues anything, the link's read close; the other cases queue
        // nothing, and Fns(0, NoopCall) is the empty list.
        EXPECT_EQ(stall.Pending(), c.next == RCV_STATE_ERROR ? Fns(1, tcpLinkEventReadClose) : Fns(0, NoopCall));
        stall.Discard();
        stall.Release();
        c.check(link_, host_.Body());
    }
}

TEST_F(TcpLinkFsmTest, EntryKilledWhileBlockedFailsAtTheNextSendPass)
{
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    Baseline();
    // SEND takes entry 10 from the ring, and WOULD_BLOCK parks it with the machine in BLOCKED.
    Enqueue(link_, 10);
    Raise(link_, TcpLinkMachine::Snd, SND_EV_SEND);
    Raise(link_, TcpLinkMachine::Snd, SND_EV_WOULD_BLOCK);
    ASSERT_EQ(GetState(link_, TcpLinkMachine::Snd), SND_STATE_BLOCKED);
    // Killing a blocked sender only moves it to KILLING; the entry in flight is not failed yet.
    tcpLinkSndKill(link_); // as the executor runs it
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Snd), SND_STATE_KILLING);
    EXPECT_TRUE(Calls().empty());

    Enqueue(link_, 11);
    // The next SEND finds the machine in KILLING, so it fails entry 10 with -1, moves to ERROR and
    // queues the write close. Entry 11 stays in the ring.
    Raise(link_, TcpLinkMachine::Snd, SND_EV_SEND);
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Snd), SND_STATE_ERROR);
    EXPECT_EQ(Calls(), Expect({"send({id},10,-1)"}));
    EXPECT_EQ(stall.Pending(), Fns{tcpLinkEventWriteClose});
    EXPECT_EQ(kitIsFifoEmpty(&link_->sndFifo), 0) << "the next entry waits for the drain";
    ExpectSndReset(link_);
    stall.Discard();
}

TEST_F(TcpLinkFsmTest, SendWithoutEntryIsReported)
{
    ExecutorStall stall;
    ASSERT_TRUE(stall.Holding());
    Baseline();
    // The ring is empty, so the step still enters SENDING but reports the missing entry and leaves
    // the entry reset.
    Raise(link_, TcpLinkMachine::Snd, SND_EV_SEND);
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Snd), SND_STATE_SENDING);
    EXPECT_EQ(Reports(), Texts{"link(1) get snd entry failed."});
    ExpectSndReset(link_);
    host_.Clear();
    SetState(link_, TcpLinkMachine::Snd, SND_STATE_ERROR);
    // In ERROR a send fails its current entry. With no entry, both the callback and the context
    // are null, as the report shows.
    Raise(link_, TcpLinkMachine::Snd, SND_EV_SEND);
    EXPECT_EQ(Reports(), Texts{"sendcallback((nil)) sendcontext((nil))."});
    stall.Discard();
}

// Whole runs, with the executor running the deferred steps.
class TcpLinkChainTest : public TcpLinkFsmTest {
protected:
    void SetUp() override
    {
        TcpLinkFsmTest::SetUp();
        Baseline();
        // sv_[0] becomes the link's socket and sv_[1] stays with the test as the peer.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        link_->fd.store(sv_[0]);
    }
    void TearDown() override
    {
        // Only the peer end is closed here; sv_[0] was handed to the link.
        close(sv_[1]);
        TcpLinkFsmTest::TearDown();
    }

    bool PeerSeesClose()
    {
        char c = 0;
        // recv returning 0 means end of stream, which means the kit has closed sv_[0].
        return recv(sv_[1], &c, 1, 0) == 0;
    }

    Texts Invalid()
    {
        Texts out;
        for (const std::string &t : host_.Texts()) {
            if (t.find("invalid") != std::string::npos) {
                out.push_back(t);
            }
        }
        return out;
    }

    int sv_[2] = {-1, -1};
};

TEST_F(TcpLinkChainTest, DeleteInAllocatedFreesTheSlotAtOnce)
{
    // With the executor running, the queued tcpLinkAsyncRemoveLink releases the slot and closes
    // its socket without any host callback.
    Raise(link_, TcpLinkMachine::Link, LINK_EV_DELETE);
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_FINAL);
    ASSERT_TRUE(WaitReleased());
    EXPECT_TRUE(PeerSeesClose());
    EXPECT_TRUE(Calls().empty());
    // The released slot is the one the kit hands out next.
    EXPECT_EQ(tcpLinkIdleGet(), link_);
}

TEST_F(TcpLinkChainTest, ClientStartUpArmsTheReceiveSideBeforeTheLinkIsUp)
{
    Raise(link_, TcpLinkMachine::Link, LINK_EV_CLIENT_START);
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_CONNECTING);
    Raise(link_, TcpLinkMachine::Link, LINK_EV_CONNECTED);
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.UpCount() == 1; }, seconds(10)));
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_READY);
    // The connected row queues rcvSelectIdle2Pending before tcpLinkClntCheckOk, so the receive
    // side is already waiting for a header when the link reports UP.
    EXPECT_EQ(host_.RcvStateAtLastEvent(), RCV_STATE_HDR_PENDING);
    EXPECT_EQ(Calls(), Expect({"linkEvent({id},0)"}));
    const TcpLinkEvent event = host_.LastEvent();
    EXPECT_EQ(event.event, TCP_LINK_EVENT_UP);
    EXPECT_EQ(event.info.role, TCP_LINK_ROLE_CLIENT);
    EXPECT_STREQ(event.info.remote.addr, "127.0.0.1");
    EXPECT_EQ(event.info.remote.port, 36060);
    ExpectHeaderArmed(link_);
}

TEST_F(TcpLinkChainTest, ServerStartUpResetsBothSidesAndComesUp)
{
    // Both sides start in ERROR, so coming up proves that the accepted row's rcvStateInit and
    // sndStateInit reset them.
    SetState(link_, TcpLinkMachine::Rcv, RCV_STATE_ERROR);
    SetState(link_, TcpLinkMachine::Snd, SND_STATE_ERROR);
    link_->info.role = TCP_LINK_ROLE_SERVER;
    Raise(link_, TcpLinkMachine::Link, LINK_EV_CONNECTED);
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.UpCount() == 1; }, seconds(10)));
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_READY);
    EXPECT_EQ(host_.RcvStateAtLastEvent(), RCV_STATE_HDR_PENDING);
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Snd), SND_STATE_IDLE);
    EXPECT_EQ(host_.LastEvent().info.role, TCP_LINK_ROLE_SERVER);
}

TEST_F(TcpLinkChainTest, PeerClosingAReadyLinkEndsItWithEveryCallbackOnce)
{
    SetState(link_, TcpLinkMachine::Link, LINK_STATE_READY);
    SetState(link_, TcpLinkMachine::Rcv, RCV_STATE_DATA_PENDING);
    HoldBody(link_, host_.Body());
    Enqueue(link_, 20);
    Enqueue(link_, 21);
    {
        // What the read handler does when the peer closes mid-body.
        TcpLinkGuard guard(link_, TcpLinkLockKind::Rcv);
        // READABLE moves the receive side from DATA_PENDING to DATA_RECEIVING, and ERROR then ends
        // it. From there, the deferred read close, send kill and cleanup carry the link to
        // release.
        tcpLinkRcvEventDrv(link_, RCV_EV_READABLE);
        tcpLinkRcvEventDrv(link_, RCV_EV_ERROR);
    }
    ASSERT_TRUE(WaitReleased());
    // The order is: the held body is failed first, then the link goes down, then each queued entry
    // is failed in queue order.
    EXPECT_EQ(Calls(), Expect({"dataReady({id},body,-1)", "linkEvent({id},1)", "send({id},20,-1)", "send({id},21,-1)"}));
    EXPECT_TRUE(Invalid().empty());
    EXPECT_TRUE(PeerSeesClose());
}

TEST_F(TcpLinkChainTest, HostDeletingAReadyLinkEndsIt)
{
    SetState(link_, TcpLinkMachine::Link, LINK_STATE_READY);
    SetState(link_, TcpLinkMachine::Rcv, RCV_STATE_HDR_PENDING);
    tcpLinkDelViaId(id_);
    ASSERT_TRUE(WaitReleased());
    EXPECT_EQ(Calls(), Expect({"linkEvent({id},1)"}));
    EXPECT_EQ(host_.CountText("LinkId(1) role(0) is deleted."), 1u);
    EXPECT_TRUE(Invalid().empty());

    // The second delete targets an id that is no longer live, so it is logged as invalid and only
    // adds another deleted notice.
    const u32 before = host_.CountText("Info: linkId(1) has been deleted.");
    tcpLinkDelViaId(id_);
    ASSERT_TRUE(arbtest::WaitFor([&] { return host_.CountText("Info: linkId(1) has been deleted.") == before + 1; },
                                 seconds(10)));
    EXPECT_EQ(host_.CountText("Invalid linkId(1) innerId(10001)."), 1u);
}

TEST_F(TcpLinkChainTest, DeleteWhileConnectingThenConnectedEndsWithoutAnyEvent)
{
    Raise(link_, TcpLinkMachine::Link, LINK_EV_CLIENT_START);
    Raise(link_, TcpLinkMachine::Link, LINK_EV_DELETE);
    EXPECT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_KILLING);
    // CONNECTED while KILLING queues tcpLinkSndKill, so the send side is stopped and the release
    // logs no complaint about it.
    Raise(link_, TcpLinkMachine::Link, LINK_EV_CONNECTED);
    ASSERT_TRUE(WaitReleased());
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Invalid().empty());
    EXPECT_EQ(host_.CountText("LinkId(1) sndWorker doesn't reach ERROR(4), curSndState(0)."), 0u);
}

TEST_F(TcpLinkChainTest, DeleteWhileConnectingThenConnectFailureEnds)
{
    {
        // Held so the state can be read before the executor carries the link on.
        ExecutorStall stall;
        ASSERT_TRUE(stall.Holding());
        Raise(link_, TcpLinkMachine::Link, LINK_EV_CLIENT_START);
        Raise(link_, TcpLinkMachine::Link, LINK_EV_DELETE);
        Raise(link_, TcpLinkMachine::Link, LINK_EV_WRITE_CLOSE);
        EXPECT_EQ(GetState(link_, TcpLinkMachine::Link), LINK_STATE_WRITE_CLOSED);
    }
    ASSERT_TRUE(WaitReleased());
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(Invalid().empty());
    // Only the receive side was stopped; the release notes the send side it found idle.
    EXPECT_EQ(host_.CountText("LinkId(1) sndWorker doesn't reach ERROR(4), curSndState(0)."), 1u);
}

TEST_F(TcpLinkChainTest, RefusedTlsHandshakeEndsWithoutLinkDown)
{
    link_->kind = TcpLinkKind::Tls;
    SetState(link_, TcpLinkMachine::Link, LINK_STATE_CLIENT_CHECK);
    // The check failure is queued directly, as the kit would queue it after a refused handshake.
    // The link never came up, so no down event follows, and the slot comes back as Plain.
    ASSERT_EQ(tcpLinkAsyncExec(&linkMasterGet()->asyncExec, tcpLinkClntCheckFail, link_), 0);
    ASSERT_TRUE(WaitReleased());
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(link_->kind, TcpLinkKind::Plain);
}

} // namespace
} // namespace kittest
