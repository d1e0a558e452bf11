// Test hooks of the Q.922 layer: starting the tables without the layer's tasks, stopping the
// socket task, a ring that is plain memory, and forgetting the module. Never included by
// production code.
#pragma once

#include "q922/df_q922_types.h"

// With false, the module start builds the tables but creates neither task, so a test can run the
// socket task's body on a thread of its own and stand in for the main task.
void _LC_SetTaskCreationForTest(bool create);
// Makes a running _LC_SockTask return; the ports it holds are closed.
void _LC_StopSockTaskForTest(void);
// Registers a ring of LC_RING_FRAME_NUM frames at ring for descriptor fd in a free ring slot, as
// an added Ethernet port would; the slot number, or -1.
i32 _LC_RegRxRingForTest(i32 fd, void *ring);
// The socket task's end of the control pair and the end callers write to (-1 before its start).
i32 _LC_GetCtrlFdForTest(bool taskEnd);
// Forgets the tables and the socket task's state (memory goes with the memory module's reset).
void _LC_ResetForTest(void);
void _LC_ResetSockForTest(void);
