/*
 * Test hooks that change the bridge's shared state; the timer hooks hold timerMutex while changing
 * it and wake timerWake, so a timer thread waiting on it sees the change.
 */
#include "arb_user_bridge_testing.h"

#include <algorithm>
#include <chrono>
#include <mutex>

void _arbBridgeSetRemotePortForTest(u16 port)
{
    arbBridgeState().remotePort.store(port);
}

void _arbBridgeSetCheckPeriodForTest(u32 periodMs)
{
    ArbBridgeState &state = arbBridgeState();
    std::lock_guard<std::mutex> lock(state.timerMutex);
    state.checkPeriodMs.store(periodMs);
    ++state.periodGen;
    state.timerWake.notify_all();
}

bool _arbBridgeStopTimerThreadForTest(u32 waitMs)
{
    ArbBridgeState &state = arbBridgeState();
    std::unique_lock<std::mutex> lock(state.timerMutex);
    state.timerStop = true;
    state.timerWake.notify_all();
    // The predicate is checked before any wait, so with no timer body running this returns true at
    // once; false means the body still ran after waitMs.
    return state.timerWake.wait_for(lock, std::chrono::milliseconds(waitMs), [&state] { return !state.timerRunning; });
}

void _arbBridgeForgetLinkForTest(void)
{
    ArbBridgeState &state = arbBridgeState();
    ArbBridgeInfoGuard guard;
    state.linkInfo.linkId = ARB_INVALID_LINK_ID;
    state.linkInfo.dialing = 0;
    std::fill(std::begin(state.upSeen), std::end(state.upSeen), ARB_INVALID_LINK_ID);
}

void _arbBridgeSetUpWaitForTest(u32 waitMs)
{
    arbBridgeState().upWaitMs.store(waitMs == 0 ? ARB_BRIDGE_UP_WAIT_MS : waitMs);
}
