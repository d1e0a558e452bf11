// How the agent writes its records: one identifier base for the whole agent plus a small event
// number per call site, so that a record can be traced to its site from the identifier alone.
#pragma once

#include "df_types.h"
#include "log/df_log.h"

inline constexpr u64 ARB_LOG_ID_BASE = 0x1500002800000ull;

#define ARB_LOG(level, eventNo, fmt, ...) \
    DF_LOG_OMM((level), ARB_LOG_ID_BASE + static_cast<u64>(eventNo), fmt __VA_OPT__(, ) __VA_ARGS__)

// Argument guards: a broken precondition is logged with the condition's text and the call is
// dropped. condText is the condition as the record spells it.
#define ARB_CHECK_RET_VOID(cond, condText, eventNo)                                                          \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            ARB_LOG(DF_LOG_ERROR, (eventNo), "(ASSERTION FAILURE) " condText " is False, return(ARB_RET_VOID)!"); \
            return;                                                                                          \
        }                                                                                                    \
    } while (0)

// Event numbers, one range per source file.
enum : u32 {
    ARB_LOG_EV_MAIN = 1,         // arb_user_main.cpp
    ARB_LOG_EV_COMM = 20,        // arb_user_comm.cpp
    ARB_LOG_EV_BRIDGE_MSG = 80,  // arb_user_bridge_msg.cpp
    ARB_LOG_EV_BRIDGE = 120,     // arb_user_bridge.cpp
    ARB_LOG_EV_QUORUM = 160,     // arb_user_quorum.cpp
    ARB_LOG_EV_CERT = 200,       // arb_user_certificate.cpp
    ARB_LOG_EV_DIAGNOSE = 240,   // arb_user_diagnose.cpp
    ARB_LOG_EV_OMM = 260,        // arb_user_omm_adapter.cpp
};
