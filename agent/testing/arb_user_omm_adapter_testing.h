// Test hooks of the management-plane adapter: its state (arbOmmState(), Reset()) and the
// node-id wait.
#pragma once

#include "arb_user_omm_adapter_state.h"
#include "df_types.h"

// The pause between two looks at the update flag (ten looks in all); 0 restores the default of
// one second.
void _arbOmmSetNodesWaitForTest(u32 stepMs);
