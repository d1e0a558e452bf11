// Test hooks of the management-message library.
#pragma once

#include "msg_agent.h"

// Tests only: datagrams refused by the receive threads since MSG_ClientInit.
u32 MSG_GetDropCountForTest(void);
// Tests only: 0 and the registered configuration, or MSG_ERR_NOT_INIT.
u32 MSG_GetCfgForTest(MSG_CFG_S *cfg, u32 *size);
