// The kit's way to the host's log: the host's callback with its module id, and the identifiers
// of every record the kit writes. Each call site has its own identifier above the kit's base.
#pragma once

#include "tcp_link.h"

struct TcpLinkLogIntf {
    u32 logModuleId;
    TcpLinkLogFn log;
};

// Identifiers of the kit's log calls: one per call site above the base, 3 for traces.
inline constexpr u32 TCP_LINK_LOGID_TRACE = 3;
inline constexpr u32 TCP_LINK_LOGID_BASE = 0x19000;
inline constexpr u32 TCP_LINK_LOGID_FSM = TCP_LINK_LOGID_BASE;       // 102400
inline constexpr u32 TCP_LINK_LOGID_DIAG = TCP_LINK_LOGID_BASE + 9;  // 102409
inline constexpr u32 TCP_LINK_LOGID_MASTER = TCP_LINK_LOGID_BASE + 0x10;
inline constexpr u32 TCP_LINK_LOGID_POOL = TCP_LINK_LOGID_BASE + 0x20;
inline constexpr u32 TCP_LINK_LOGID_LINKFSM = TCP_LINK_LOGID_BASE + 0x30;
inline constexpr u32 TCP_LINK_LOGID_RCVFSM = TCP_LINK_LOGID_BASE + 0x40;
inline constexpr u32 TCP_LINK_LOGID_SNDFSM = TCP_LINK_LOGID_BASE + 0x50;
inline constexpr u32 TCP_LINK_LOGID_LOCK = TCP_LINK_LOGID_BASE + 0x60;

// The TLS layer's records: the kit's base plus 0x70 and a call-site number.
inline constexpr u32 TCP_TLS_LOGID_BASE = TCP_LINK_LOGID_BASE + 0x70;
inline constexpr u32 TCP_TLS_LOGID_CTX = TCP_TLS_LOGID_BASE + 0;
inline constexpr u32 TCP_TLS_LOGID_VERIFY = TCP_TLS_LOGID_BASE + 1;
inline constexpr u32 TCP_TLS_LOGID_INFO = TCP_TLS_LOGID_BASE + 2;
inline constexpr u32 TCP_TLS_LOGID_POOL = TCP_TLS_LOGID_BASE + 3;
inline constexpr u32 TCP_TLS_LOGID_SNI = TCP_TLS_LOGID_BASE + 4;
inline constexpr u32 TCP_TLS_LOGID_LINK = TCP_TLS_LOGID_BASE + 5;
inline constexpr u32 TCP_TLS_LOGID_TIMER = TCP_TLS_LOGID_BASE + 6;
inline constexpr u32 TCP_TLS_LOGID_EVENT = TCP_TLS_LOGID_BASE + 7;
inline constexpr u32 TCP_TLS_LOGID_IO = TCP_TLS_LOGID_BASE + 8;

// One message through the host's log callback, named after the reporting function. The host's
// callback is optional in practice; without one the kit stays silent rather than crash.
#define TCP_LINK_LOG_VIA(intf, level, logId, fmt, ...)                                                    \
    do {                                                                                                  \
        const TcpLinkLogIntf *tcpLinkLogIntf_ = (intf);                                                   \
        if (tcpLinkLogIntf_->log != nullptr) {                                                            \
            tcpLinkLogIntf_->log(tcpLinkLogIntf_->logModuleId, (level), __func__, __LINE__, (logId),      \
                                 fmt __VA_OPT__(, ) __VA_ARGS__);                                         \
        }                                                                                                 \
    } while (0)
