// Test hooks of the link procedures: an engine that owns its link table is driven without the
// layer's address and link calls.
#pragma once

#include "q922/df_q922_proc.h"

// The block of a link number, or null.
LC_LINK_CB_S *_LC_ProcLinkForTest(LC_CORE_S *core, u16 linkNo);
// Takes a link number as adding a link does: block zeroed, UNASSIGNED, in use, link events traced.
// peerEthType is what the link's frames name as the peer's EtherType (0 on UDP).
i32 _LC_ProcLinkOpenForTest(LC_CORE_S *core, u16 linkNo, u16 localEthType, u16 peerEthType);
// Marks a link removed as removing a link does; the slow timer then frees it.
i32 _LC_ProcLinkRemoveForTest(LC_CORE_S *core, u16 linkNo);
