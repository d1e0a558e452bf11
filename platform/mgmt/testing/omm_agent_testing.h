// Test hooks of the management agent.
#pragma once

#include "omm_agent.h"

// Tests only: every slot empty again.
void OMM_AgentResetForTest(void);
