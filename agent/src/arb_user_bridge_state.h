// The bridge's module state. Private to the agent: the bridge and its test hooks use it; other
// modules see only the design's globals (g_arbBridgeLinkInfo, g_arbBridgeTaskThread,
// g_arbBridgeThreadExitFlag), which name members of it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "arb_agent_wire.h"
#include "arb_user_bridge.h"
#include "arb_user_comm.h"
#include "arb_user_dispatch.h"
#include "df_types.h"

// How long a message waits for its link's up event by default.
inline constexpr u32 ARB_BRIDGE_UP_WAIT_MS = 2000;
// The last links that came up, remembered so that a message of a link that has come up is never
// held for its up event.
inline constexpr size_t ARB_BRIDGE_UP_SEEN_SLOTS = 4;

struct ArbBridgeState {
    ArbBridgeLinkInfo linkInfo{};
    ArbUserThread taskThread{};
    u8 exitFlag = 0;

    // Guarded by linkInfo.lock.
    u32 upSeen[ARB_BRIDGE_UP_SEEN_SLOTS] = {ARB_INVALID_LINK_ID, ARB_INVALID_LINK_ID, ARB_INVALID_LINK_ID,
                                            ARB_INVALID_LINK_ID};
    size_t upSeenNext = 0;
    // A receive worker waits here for its link's up event.
    std::mutex upMutex;
    std::condition_variable upWake;
    std::atomic<u32> upWaitMs{ARB_BRIDGE_UP_WAIT_MS};

    // Settings read when a link is created or the timer thread next waits.
    std::atomic<u16> remotePort{ARB_BRIDGE_REMOTE_PORT};
    std::atomic<u32> checkPeriodMs{ARB_BRIDGE_CHECK_PERIOD_MS};

    // The timer thread waits here so that it can be ended without waiting out its period.
    std::mutex timerMutex;
    std::condition_variable timerWake;
    bool timerStop = false;    // guarded by timerMutex
    bool timerRunning = false; // guarded by timerMutex: created and its body not yet returned
    u32 periodGen = 0;         // guarded by timerMutex: counts changes of the check period

    // The dispatcher: the handler of each operation code, filled by the modules at their start.
    std::atomic<ArbTaskHandler> opHandlers[ARB_OP_TABLE_SIZE]{};
};

ArbBridgeState &arbBridgeState(void);

// Holds the bridge link state's spin lock for the few instructions that touch its fields.
class ArbBridgeInfoGuard {
public:
    ArbBridgeInfoGuard() { arbSpinLock(&arbBridgeState().linkInfo.lock); }
    ~ArbBridgeInfoGuard() { (void)pthread_spin_unlock(&arbBridgeState().linkInfo.lock); }
    ArbBridgeInfoGuard(const ArbBridgeInfoGuard &) = delete;
    ArbBridgeInfoGuard &operator=(const ArbBridgeInfoGuard &) = delete;
};
