// The agent's side of the management plane: the node information the kernel provides over the
// bridge link, and (with the management library) registration, certificate event reports and
// their forwarding across the cluster.
#pragma once

#include "arb_user_comm.h"
#include "df_types.h"

// Node information. Each value is read and written atomically on its own; the flags read as
// booleans.
u32 arbGetLocalNid(void);
void arbSetLocalNid(u32 nid);
u32 arbGetNodesBmp(void);
void arbSetNodesBmp(u32 bmp);
bool arbGetRegisterStatus(void);
void arbSetRegisterStatus(bool registered);
bool arbGetUpdateStatus(void);
void arbSetUpdateStatus(bool updated);

// Registration with the management library: 0 or -1.
i32 initMsgIntf(void);

// Bridge operation 13 (bridge task thread): the kernel's node ids; the first one registers the
// agent with the management plane. Takes over the record.
void handleArbNidsMsg(ArbUserContext *context);
