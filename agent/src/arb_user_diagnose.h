// The agent's debug command "arbuser": the bridge link's state, and the link kit's own
// diagnose sub-commands passed through. Its output is log records, which the debug channel
// echoes to the client.
#pragma once

#include "df_types.h"

// The "diagnose" sub-module start: registers the debug command "arbuser" and the control command
// "links". 0 or -1.
i32 diagnoseModuleInit(void);

// The command handler; argv[0] is the command's own name. 0 or -1.
i32 diagnoseCmdProc(u32 argc, char **argv);

// The control command "links": the bridge link's id and connecting count ("arbuser brigelink"),
// then every working link of the kit ("showconns"), each on one line of stable form:
//   bridge link=<id> connecting=<count>
//   links capacity=<pool size> working=<count>
//   link id=<id> kind=<bridge|quorum> role=<client|server> remote=<addr>:<port> local=<addr>:<port>
i32 diagnoseLinksCtl(u64 sessionId, u32 argc, char **argv);

// The control command "pools": each agent pool that exists, by pool id, with the framework
// partition that holds it and the bytes its blocks take (debugging headers included, what tasks
// keep cached for their next requests not), one line each:
//   pool id=<id> name=<name> pt=<partition> used=<bytes>
i32 diagnosePoolsCtl(u64 sessionId, u32 argc, char **argv);
