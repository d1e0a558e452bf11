// Test hooks of the certificate handling: its state (arbCertState(), Reset()) and its pauses.
#pragma once

#include "arb_user_certificate_state.h"
#include "df_types.h"

// The pauses between fetch attempts before and after the first completed update (0 restores a
// default).
void _arbCertSetRetryDelaysForTest(u32 firstMs, u32 laterMs);
