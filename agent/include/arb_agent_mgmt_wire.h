// The messages the agent exchanges with the management service over the management-plane
// message library: process ids, object type, header and record opcodes, and item numbers of
// record 0. The service's stand-in (the management simulator) answers with the same numbers.
#pragma once

#include "df_types.h"

inline constexpr u32 ARB_OMM_AGENT_PID = 640;
inline constexpr u32 ARB_OMM_SERVICE_PID = 270;
inline constexpr u32 ARB_OMM_OBJ_TYPE = 14;
inline constexpr u32 ARB_OMM_MSG_WAIT_SEC = 10;

// Header opcodes: requests and the agent's reports use the first; received reports may carry the
// second, which adds the cipher-suite bitmap.
inline constexpr u32 ARB_OMM_HDR_OPCODE = 259;
inline constexpr u32 ARB_OMM_HDR_OPCODE_CIPHER = 260;

// Record opcodes.
inline constexpr u64 ARB_OMM_OP_GET_CERT = 20495;
inline constexpr u64 ARB_OMM_OP_DEL_CERT = 20496;
inline constexpr u64 ARB_OMM_OP_CERT_EVENT = 20497;

// Items of record 0.
inline constexpr u32 ARB_OMM_ITEM_CERT_KIND = 0;
inline constexpr u32 ARB_OMM_ITEM_CERT_SUB = 1;
inline constexpr u32 ARB_OMM_ITEM_KEY_PASSWD = 3;
inline constexpr u32 ARB_OMM_ITEM_KEY_FILE = 4;
inline constexpr u32 ARB_OMM_ITEM_CERT_FILE = 5;
inline constexpr u32 ARB_OMM_ITEM_CA_FILE = 6;
inline constexpr u32 ARB_OMM_ITEM_EVENT = 7;
inline constexpr u32 ARB_OMM_ITEM_CRL_FILE = 11;
inline constexpr u32 ARB_OMM_ITEM_CIPHER_MAP = 88;
inline constexpr u32 ARB_OMM_ITEM_RESULT = 4095;
inline constexpr u32 ARB_OMM_CERT_KIND = 3;
