// The arbitration agent's application module and its configuration hooks.
//
// Start: the platform is asked whether the feature the agent serves is switched off on this
// array; unless it is, the sub-modules start in the order of g_arbUserModuleEntry and the first
// that fails stops the start (and with it the process).
#pragma once

#include "arb_user_bridge.h"
#include "arb_user_certificate.h"
#include "arb_agent_app.h"
#include "arb_user_comm.h"
#include "arb_user_diagnose.h"
#include "arb_user_omm_adapter.h"
#include "arb_user_quorum.h"
#include "boot/df_boot.h"
#include "df_types.h"

struct ArbUserModuleEntry {
    const char *name;
    i32 (*init)(void); // 0 or -1
};

inline constexpr ArbUserModuleEntry g_arbUserModuleEntry[] = {
    {"comm", commModuleInit},
    {"diagnose", diagnoseModuleInit},
    // The modules that serve kernel requests register them before the bridge link exists.
    {"quorum", quorumModuleInit},
    {"omm", ommModuleInit},
    {"bridge", bridgeModuleInit},
    {"cert", certModuleInit},
};
inline constexpr u32 ARB_USER_MODULE_NUM = sizeof(g_arbUserModuleEntry) / sizeof(g_arbUserModuleEntry[0]);
static_assert(ARB_USER_MODULE_NUM == 6);

// What the agent hands the boot: its start table ("ARBMODULE" and the terminator row), its
// settings (DF_AppConfig) and its option parsing (DF_PrivateBootOpt: left to the boot).
extern BOOT_MOD_START_S g_astAppStartTable[];
extern const u32 g_appStartTableSize;
i32 DF_AppConfig(void);
i32 DF_PrivateBootOpt(void);

// Filled by the feature query at start; non-zero: the feature is switched off.
extern u8 g_isTwinvaultDisable;

// Start function of the application module "ARBMODULE": 0 or -1.
i32 initArbUserModule(void);
// The process is stopping (a stop hook of the boot): no more bridge re-dials, the quorum links
// and the bridge link closed, waiting up to 2 s for the bridge link's socket, then the link kit's
// workers stopped.
void stopArbUserModule(void);

// Starts rows in order; the first failure logs "Module(%s)  init failed." and gives -1.
i32 runArbUserModules(const ArbUserModuleEntry *rows, u32 count);
