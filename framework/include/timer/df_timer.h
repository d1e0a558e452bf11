// Relative timers: the timer module starts the clock task "timerTask" (task id 1) that steps the
// framework clock (clock/df_clock.h) and runs the timing wheel on its ticks.
#pragma once

#include <cstddef>

#include "clock/df_clock.h"
#include "df_types.h"

inline constexpr u32 TM_CLOCK_STACK_SIZE = 204800;

i32 TIMER_ModuleInit(void);
u64 TM_GetTimesMemSize(void);

// Relative timers' processing of newly elapsed ticks; the clock step calls it after each advance
// of at least one tick.
void TM_TickTrigReltimer(u32 ticks);

// ---- Relative timers ----
//
// A hashed timing wheel of 1024 one-tick slots over a node pool fixed at start. Each slot has a
// short list (due when the wheel next reaches the slot, start order) and a long list (further
// away, sorted; the first node's key holds its remaining revolutions, each further node only the
// revolutions after its predecessor). Expiry sends the owner a message of two u32 parameters.
//
//   idle 0x5A --start--> running 0xA5 --slot processed--> expired 0xAA --delivered--> running
//   (repeating) or idle; stop: running -> idle, expired -> stop requested 0xAD -> idle.

inline constexpr u8 DF_RELTIMER_NOLOOP = 0;
inline constexpr u8 DF_RELTIMER_LOOP = 1;
inline constexpr u8 TM_IDLE = 0x5A;
inline constexpr u8 TM_RUNNING = 0xA5;
inline constexpr u8 TM_IS_OUT = 0xAA;
inline constexpr u8 TM_DEL_REQ = 0xAD;
inline constexpr u32 TM_GRP_MARKER = 4862;

enum : u32 {
    TM_ERR_REINIT = 0x20060001,
    TM_ERR_NOT_INIT = 0x20060002,
    TM_ERR_SPL_INIT = 0x20060003,
    TM_ERR_LOCK = 0x20060004,
    TM_ERR_UNLOCK = 0x20060005,
    TM_ERR_ALLOC_CB = 0x20060006,
    TM_ERR_CREATE_TASK = 0x20060007,
    TM_ERR_TID = 0x20060008,
    TM_ERR_MODE = 0x20060009,
    TM_ERR_LENGTH = 0x2006000B,
    TM_ERR_NULL_CB = 0x2006000F,
    TM_ERR_BAD_CB = 0x20060010,
    TM_ERR_NOT_START = 0x20060011,
    TM_ERR_STATUS = 0x20060012,
    TM_ERR_OWNER = 0x20060013,
    TM_ERR_START_MODE = 0x2006001A,
    TM_ERR_STOP = 0x2006001B,
    TM_ERR_HANDLE = 0x2006001C,
    TM_ERR_NO_FREE = 0x2006001D,
    TM_ERR_START_BAD_CB = 0x2006001E,
    TM_ERR_GRP_INIT_NULL = 0x20060032,
    TM_ERR_GRP_MAX = 0x20060034,
    TM_ERR_GRP_CBMODE = 0x20060035,
    TM_ERR_GRP_ALLOC = 0x20060036,
    TM_ERR_GRP_START_NULL = 0x20060039,
    TM_ERR_GRP_START_MARK = 0x2006003A,
    TM_ERR_GRP_START_SN = 0x2006003B,
    TM_ERR_GRP_START_MODE = 0x2006003C,
    TM_ERR_GRP_START = 0x2006003D,
    TM_ERR_GRP_START_OWNER = 0x2006003E,
    TM_ERR_GRP_START_LENGTH = 0x2006003F,
    TM_ERR_GRP_STOP_NULL = 0x20060040,
    TM_ERR_GRP_STOP_MARK = 0x20060041,
    TM_ERR_GRP_STOP_SN = 0x20060042,
    TM_ERR_GRP_STOP = 0x20060043,
    TM_ERR_GRP_STOP_OWNER = 0x20060044,
    TM_ERR_GRP_FREE_NULL = 0x20060046,
    TM_ERR_GRP_FREE_MARK = 0x20060047,
    TM_ERR_GRP_FREE_STOP = 0x20060048,
    TM_ERR_GRP_FREE_MEM = 0x20060049,
    TM_ERR_GRP_FREE_OWNER = 0x2006004A,
    TM_ERR_ALLOC_MSG = 0x20060050,
    TM_ERR_SET_HEAD = 0x20060051,
    TM_ERR_SEND_MSG = 0x20060052,
    TM_ERR_FREE_MSG = 0x20060053,
};

struct DF_RELTIMER_GRP;

struct TM_NODE_S {
    TM_NODE_S *next;
    TM_NODE_S *prev;
    u32 uiLength; // ms
    u32 uiKey;    // slot in the low 10 bits, revolutions above
    u8 ucMode;
    u8 ucStatus;
    u8 ucLong;
    u8 ucReserved;
    u32 uiOwner;
    u32 uiParam1;
    u32 uiParam2;
    TM_NODE_S **ppHandle;
    DF_RELTIMER_GRP *pGroup;
    u64 ulReserved;
};
static_assert(sizeof(TM_NODE_S) == 64);
static_assert(offsetof(TM_NODE_S, uiLength) == 16);
static_assert(offsetof(TM_NODE_S, uiKey) == 20);
static_assert(offsetof(TM_NODE_S, ucMode) == 24);
static_assert(offsetof(TM_NODE_S, ucStatus) == 25);
static_assert(offsetof(TM_NODE_S, ucLong) == 26);
static_assert(offsetof(TM_NODE_S, uiOwner) == 28);
static_assert(offsetof(TM_NODE_S, uiParam1) == 32);
static_assert(offsetof(TM_NODE_S, uiParam2) == 36);
static_assert(offsetof(TM_NODE_S, ppHandle) == 40);
static_assert(offsetof(TM_NODE_S, pGroup) == 48);

// The owner's handle: the running node, or null.
using HTIMER = TM_NODE_S *;

struct TM_HASH_ITEM_S {
    TM_NODE_S *pShort;
    TM_NODE_S *pLong;
};
static_assert(sizeof(TM_HASH_ITEM_S) == 16);

struct DF_RELTIMER_GRP {
    u32 uiNum;
    u32 uiMarker;
    u32 uiOwner;
    u32 uiReserved;
    u64 ulReserved;
    HTIMER ahTimer[1]; // uiNum handles
};
static_assert(offsetof(DF_RELTIMER_GRP, ahTimer) == 24);

// Expiry message body.
struct TM_EXPIRE_MSG_S {
    u32 uiParam1;
    u32 uiParam2;
};
static_assert(sizeof(TM_EXPIRE_MSG_S) == 8);

using TM_TRIG_HOOK_PF = void (*)(const TM_NODE_S *node);
extern TM_TRIG_HOOK_PF g_pfnRelTmTrigHook;

i32 DF_StartRelTimer(HTIMER *h, u32 lengthMs, u32 param1, u32 param2, u32 mode);
i32 DF_StopRelTimer(HTIMER *h);
i32 DF_InitReltimerGrp(DF_RELTIMER_GRP **grp, u32 n, u32 callbackMode);
i32 DF_StartRelTimerofGrp(DF_RELTIMER_GRP *grp, u32 sn, u32 lengthMs, u32 param, u32 mode);
i32 DF_StopRelTimerofGrp(DF_RELTIMER_GRP *grp, u32 sn);
i32 DF_FreeRelTimerGrp(DF_RELTIMER_GRP *grp);
void DF_ShowAllRelativeTimers(u32 level);
const char *TM_GetErrorDesc(u32 code);
void TM_ReportError(u32 level, const char *file, u32 line, const char *func, u32 code, u32 count, const u64 *params);
void TM_RelTmTrigHook(const TM_NODE_S *node);
i32 TM_TimeSoftdbg(u32 argc, char **argv);
