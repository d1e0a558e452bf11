// Test hooks of the message queues.
#pragma once

#include "df_types.h"

// Tests only: destroys the slots' primitives and forgets the array.
void _MSGQ_ResetForTest(void);
