/*
 * Hands the boot the agent's start table, its framework settings and its option hook, and holds
 * the start and stop of the application module. Settings run as ordered step tables whose first
 * failure prints its message and stops the rest. The start asks whether the feature is switched
 * off, then starts the sub-modules in table order and only after all of them registers the stop
 * hook. The stop hook forbids re-dials, deletes the links, waits a bounded time for the bridge
 * socket to close and then stops the kit's workers.
 */
#include "arb_user_main.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "arb_agent_wire.h"
#include "arb_user_log.h"
#include "boot/df_boot.h"
#include "config/df_config.h"
#include "cst_feature.h"
#include "arb_user_bridge_msg.h"

// The last row is a terminator: its task id becomes the task-id limit, so it is never booked.
BOOT_MOD_START_S g_astAppStartTable[] = {
    {32, "ARBMODULE", initArbUserModule},
    {0, "module", nullptr},
};
// Counts the terminator row too, so the table's size is 2.
const u32 g_appStartTableSize = sizeof(g_astAppStartTable) / sizeof(g_astAppStartTable[0]);

namespace {

// A setting call and the text printed when it fails.
struct ConfigStep {
    i32 (*apply)(void);
    const char *failure;
};

// Log settings, applied in this order.
constexpr ConfigStep kLogConfigSteps[] = {
    {[] { return DF_SetLogWriteSyslog(1); }, "set log write syslog failed!"},
    {[] { return DF_SetMaxLogFileNum(32); }, "set max log file num failed!"},
    {[] { return DF_SetLogBuffLen(131072); }, "set log buffer length failed!"},
    {[] { return DF_SetMaxLenPerLog(2048); }, "set max length per log failed!"},
    {[] { return DF_SetLogPrefixLen(256); }, "set log prefix length failed!"},
    {[] { return DF_SetLogFilePath("/QSD/log/cur_debug"); }, "set log file path failed!"},
    {[] { return DF_SetLogFileName("rep_messages_arb_agent"); }, "set log file name failed!"},
    {[] { return DF_SetLogWTFileInterval(500); }, "set write log file interval failed!"},
    {[] { return DF_SetLogArchivePolicy(0); }, "set log archive policy failed!"},
    {[] { return DF_SetLogArchiveInterval(7200); }, "set log archive interval failed!"},
    {[] { return DF_SetLogArchiveSize(10); }, "set log archive size failed!"},
};

// Stops at the first step that fails; later steps are not run and those already applied stay
// applied.
i32 RunSteps(const ConfigStep *steps, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if (steps[i].apply() != DF_OK) {
            std::printf("%s\n", steps[i].failure);
            return DF_ERR;
        }
    }
    return DF_OK;
}

} // namespace

i32 _DF_SetLogAppConfig(void)
{
    return RunSteps(kLogConfigSteps, sizeof(kLogConfigSteps) / sizeof(kLogConfigSteps[0]));
}

namespace {

// The log settings run as one step, so a failing log setting prints its own text and then
// "_DF_SetLogAppConfig failed!".
constexpr ConfigStep kAppConfigSteps[] = {
    {[] { return DF_SetModuleName("ARB_AGENT"); }, "set module name failed!"},
    {[] { return DF_SetMaxTaskNum(96); }, "set max task num failed!"},
    {[] { return DF_SetMsgUnitSize(1024); }, "set msg unit size failed!"},
    {[] { return DF_SetMsgUnitNum(3072); }, "set msg unit num failed!"},
    {[] { return DF_SetMaxLenPerMsg(131072); }, "set max length per msg failed!"},
    {[] { return DF_SetMaxMsgLife(900); }, "set max msg life failed!"},
    {[] { return DF_SetMaxLockNum(100); }, "set max lock num failed!"},
    {_DF_SetLogAppConfig, "_DF_SetLogAppConfig failed!"},
    {[] { return DF_SetBboxCorePath("/QSD/coffer_log/log/cur_debug"); }, "set bbox core path failed!"},
    {[] { return DF_SetBboxCoreFileCount(2); }, "set bbox core file count failed!"},
    {[] { return DF_SetMaxUserMemPtNum(6); }, "set max memory pt num failed!"},
    {[] { return DF_SetUserStaMemSize(20971520); }, "set user static memory size failed!"},
    {[] { return DF_SetUserDlmMemSize(20971520); }, "set user dynamic memory size failed!"},
    {[] { return DF_SetMaxRelTimes(2000); }, "set max real times failed!"},
    {[] { return DF_SetMaxQ922Links(0); }, "set max q922 links failed!"},
    {[] { return DF_SetTaskMonFlag(0); }, "set task mon flag failed!"},
    {[] { return DF_SetTaskMonTimeOut(10); }, "set task mon timeout failed!"},
};

} // namespace

// Sets the terminator row's task id before any setting is applied, so it is written even when a
// step fails.
i32 DF_AppConfig(void)
{
    // 96 application ids plus the framework's 32: the terminator row is never booked.
    g_astAppStartTable[g_appStartTableSize - 1].uiTid = 128;
    return RunSteps(kAppConfigSteps, sizeof(kAppConfigSteps) / sizeof(kAppConfigSteps[0]));
}

i32 DF_PrivateBootOpt(void)
{
    // The agent lets the framework parse its long options.
    return DF_ERR;
}

// constinit makes this value fixed at compile time, ready before any dynamic initialisation runs.
constinit const BOOT_APP_S g_stArbBootApp{g_astAppStartTable, g_appStartTableSize, DF_AppConfig, DF_PrivateBootOpt};

// Zero until the feature query writes it, so the feature counts as on unless the platform says
// otherwise.
u8 g_isTwinvaultDisable = 0;

namespace {

enum : u32 {
    EV_FEATURE_QUERY = ARB_LOG_EV_MAIN,
    EV_NOT_SUPPORTED,
    EV_MODULE_INIT,
    EV_STOP,
};

// Up to 2000 ms polled every 10 ms: about 200 checks of the bridge connection.
constexpr auto kBridgeCloseWait = std::chrono::milliseconds(2000);
constexpr auto kBridgeClosePoll = std::chrono::milliseconds(10);

} // namespace

void stopArbUserModule(void)
{
    // No re-dial from here on: the timer thread checks the flag before it dials.
    __atomic_store_n(&g_arbBridgeThreadExitFlag, 1, __ATOMIC_RELEASE);
    // Read before the links are deleted, since it names the link to wait for.
    const u32 bridge = arbGetBridgeLinkId();
    // The TLS links go first; the bridge link follows below.
    tcpTlsLinkDelAll();
    bool closed = true;
    TcpLinkInfo info{};
    // Only a valid id that the kit still knows is deleted and waited for; otherwise closed stays
    // true.
    if (bridge != ARB_INVALID_LINK_ID && tcpLinkQueryById(bridge, &info) == DF_OK) {
        tcpLinkDelViaId(bridge);
        // The kit closes the socket when it releases the slot, which forgets the slot's local
        // address (the connection's own port): counted by address, a released link is gone
        // without the kit having to report a stale id.
        const auto deadline = std::chrono::steady_clock::now() + kBridgeCloseWait;
        for (;;) {
            // A count of zero or below ends the wait as closed.
            closed = tcpLinkGetConnectionsCount(&info.local) <= 0;
            if (closed || std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(kBridgeClosePoll);
        }
    }
    // Runs whether or not the wait timed out.
    tcpLinkMasterDestroy();
    if (bridge == ARB_INVALID_LINK_ID) {
        ARB_LOG(DF_LOG_NOTICE, EV_STOP, "Arb user module stopped, no bridge link was up.");
    } else if (closed) {
        ARB_LOG(DF_LOG_NOTICE, EV_STOP, "Arb user module stopped, bridge link %u closed.", bridge);
    } else {
        ARB_LOG(DF_LOG_WARN, EV_STOP, "Arb user module stopped, bridge link %u not closed in time.", bridge);
    }
}

i32 runArbUserModules(const ArbUserModuleEntry *rows, u32 count)
{
    // A null table counts as no rows and gives 0.
    for (u32 i = 0; rows != nullptr && i < count; ++i) {
        // A null init counts as a failure; modules started before it are not stopped.
        if (rows[i].init == nullptr || rows[i].init() != DF_OK) {
            ARB_LOG(DF_LOG_ERROR, EV_MODULE_INIT, "Module(%s)  init failed.", rows[i].name);
            return DF_ERR;
        }
    }
    return DF_OK;
}

i32 initArbUserModule(void)
{
    // result tells whether the query was answered; only then is the flag's value taken as the
    // answer.
    const i32 result = CST_GetFeatureDisable(CST_FEATURE_TWINVAULT, &g_isTwinvaultDisable);
    ARB_LOG(DF_LOG_INFO, EV_FEATURE_QUERY, "Get twinvault(%d) support result(%d),support(%d).",
            static_cast<i32>(CST_FEATURE_TWINVAULT), result, static_cast<i32>(g_isTwinvaultDisable));
    // An unanswered query starts the agent: a feature wrongly thought on costs an idle agent, one
    // wrongly thought off costs the array its arbitration.
    if (result == 0 && g_isTwinvaultDisable != 0) {
        // The start succeeds without any sub-module or stop hook.
        ARB_LOG(DF_LOG_INFO, EV_NOT_SUPPORTED, "Twin Vault is not supported.");
        return DF_OK;
    }
    if (runArbUserModules(g_arbUserModuleEntry, ARB_USER_MODULE_NUM) != DF_OK) {
        return DF_ERR;
    }
    // The stop hook is registered only after every sub-module started; its registration result is
    // the start's result.
    return BOOT_RegStopHook("ARBMODULE", stopArbUserModule);
}
