// Test hooks of the bridge.
#pragma once

#include "arb_user_bridge_state.h"
#include "df_types.h"

// The port the bridge link dials; read when a link is created.
void _arbBridgeSetRemotePortForTest(u16 port);
// The timer thread's period; a waiting timer thread starts the new period at once.
void _arbBridgeSetCheckPeriodForTest(u32 periodMs);
// Wakes the timer thread and waits up to waitMs for its body to return: true when it has, or
// when none runs.
bool _arbBridgeStopTimerThreadForTest(u32 waitMs);
// Forgets the bridge link as before its first up event (no link, no dial under way, no link
// known to have come up).
void _arbBridgeForgetLinkForTest(void);
// How long a message waits for its link's up event (0 restores two seconds).
void _arbBridgeSetUpWaitForTest(u32 waitMs);
