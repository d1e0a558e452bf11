// Test hooks of the quorum links: their state (arbQuorumState(), Reset()) and a clock.
#pragma once

#include "arb_user_quorum_state.h"
#include "df_types.h"

// The wall clock of the connect log's limiter (seconds); null for the real one.
void _arbQuorumSetClockForTest(u64 (*nowSeconds)(void));
