// Test hooks of the common runtime: its state (arbCommState(), Reset()) is all a test needs.
#pragma once

#include "arb_user_comm_state.h"
