/*
 * Registers the agent's debug command "arbuser" and the control commands "links" and "pools", and
 * answers them. A debug command is checked, then answered with help, with a handler from the local
 * table matched by name, or by the link kit's own diagnose code. Each control command refuses any
 * option with CTL_RET_INVALID and otherwise prints its lines, then CTL_RET_OK.
 */
#include "arb_user_diagnose.h"

#include <cstring>

#include "arb_user_bridge.h"
#include "arb_user_comm.h"
#include "arb_user_log.h"
#include "ctlcmd/df_ctlcmd.h"
#include "dbgcmd/df_dbgcmd.h"
#include "tcp_link.h"

namespace {

// Only the first entry is pinned to the file's base; each later event takes the next number, so
// adding one in the middle shifts those after it.
enum : u32 {
    EV_REGISTER = ARB_LOG_EV_DIAGNOSE,
    EV_INVALID_CMD,
    EV_USAGE,
    EV_USAGE_LINE,
};

// One sub-command of "arbuser": argv[1] is compared with name, and the handler's result becomes
// the command's result.
struct DiagnoseCmd {
    const char *name;
    const char *help;
    i32 (*handler)(void);
};

constexpr DiagnoseCmd cmds[] = {
    {"brigelink", "show arb user bridge link info", showDbgBridgeLinkInfo},
};

// Lists the table's rows first, then the link kit's own sub-commands.
void showHelp()
{
    ARB_LOG(DF_LOG_INFO, EV_USAGE, "Arbuser usage:");
    for (const DiagnoseCmd &cmd : cmds) {
        ARB_LOG(DF_LOG_INFO, EV_USAGE_LINE, "\t%s :%s.", cmd.name, cmd.help);
    }
    tcpDoDiagnoseHelp();
}

} // namespace

i32 diagnoseModuleInit(void)
{
    // Only a failed registration of the debug command fails the module start; the control
    // registrations' results are ignored.
    if (DF_RegDbgCallBack(0, "arbuser", diagnoseCmdProc) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_REGISTER, "Register debug cmd failed.");
        return DF_ERR;
    }
    // A module started again (tests) finds its control command registered already; the agent
    // serves without the control channel anyway.
    (void)DF_RegCtlCallBack(0, "links", diagnoseLinksCtl);
    (void)DF_RegCtlCallBack(0, "pools", diagnosePoolsCtl);
    return DF_OK;
}

i32 diagnoseLinksCtl(u64 sessionId, u32 argc, char **argv)
{
    (void)argv;
    if (argc != 1) {
        DF_CtlPrintErr(sessionId, "Command ERROR.\nlinks takes no option.\n");
        DF_CtlPrintRet(sessionId, static_cast<i32>(CTL_RET_INVALID));
        return DF_ERR;
    }
    // Copied first, printed after: no lock of the kit is held while the replies go out.
    TcpLinkDiagView views[ARB_LINK_POOL_CAPACITY];
    u32 capacity = 0;
    // capacity receives the pool size; the loop below prints only the count of views the snapshot
    // returns.
    const u32 count = tcpLinkDiagSnapshot(views, ARB_LINK_POOL_CAPACITY, &capacity);
    const u32 bridge = arbGetBridgeLinkId();
    DF_CtlPrintMsg(sessionId, "bridge link=%u connecting=%u\n", bridge, arbGetBridgeConnectingCount());
    DF_CtlPrintMsg(sessionId, "links capacity=%u working=%u\n", capacity, count);
    for (u32 i = 0; i < count; ++i) {
        const TcpLinkDiagView &v = views[i];
        // A link is shown as "bridge" only when its id equals the bridge link id read above; every
        // other link is "quorum".
        DF_CtlPrintMsg(sessionId, "link id=%u kind=%s role=%s remote=%s:%u local=%s:%u\n", v.linkId,
                       v.linkId == bridge ? "bridge" : "quorum",
                       v.info.role == TCP_LINK_ROLE_SERVER ? "server" : "client", v.info.remote.addr,
                       static_cast<u32>(v.info.remote.port), v.info.local.addr, static_cast<u32>(v.info.local.port));
    }
    DF_CtlPrintRet(sessionId, static_cast<i32>(CTL_RET_OK));
    return DF_OK;
}

i32 diagnosePoolsCtl(u64 sessionId, u32 argc, char **argv)
{
    (void)argv;
    if (argc != 1) {
        DF_CtlPrintErr(sessionId, "Command ERROR.\npools takes no option.\n");
        DF_CtlPrintRet(sessionId, static_cast<i32>(CTL_RET_INVALID));
        return DF_ERR;
    }
    for (u32 id = 0; id < ARB_MEM_PARTITION_NUM; ++id) {
        const ArbMemPartition &pool = g_repMemPartition[id];
        // Pools never created keep ARB_MEM_PARTITION_NONE and print nothing.
        if (pool.memNo == ARB_MEM_PARTITION_NONE) {
            continue;
        }
        DF_CtlPrintMsg(sessionId, "pool id=%u name=%s pt=%u used=%u\n", id, pool.name,
                       static_cast<u32>(pool.memNo), MEM_GetPtUsedSize(pool.memNo));
    }
    DF_CtlPrintRet(sessionId, static_cast<i32>(CTL_RET_OK));
    return DF_OK;
}

i32 diagnoseCmdProc(u32 argc, char **argv)
{
    // A command needs at least its own name and a sub-command; fewer is logged and refused.
    if (argc < 2 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_INVALID_CMD, "Invalid diagnose cmd.");
        return DF_ERR;
    }
    // A call for any other command name gets -1 without a record.
    if (std::strcmp(argv[0], "arbuser") != 0) {
        return DF_ERR;
    }
    if (std::strcmp(argv[1], "-h") == 0) {
        showHelp();
        return DF_OK;
    }
    for (const DiagnoseCmd &cmd : cmds) {
        if (std::strcmp(argv[1], cmd.name) == 0) {
            return cmd.handler();
        }
    }
    // Any unknown sub-command goes to the kit; when it refuses too, the refusal is only logged and
    // the command still answers 0.
    if (tcpDoDiagnose(static_cast<i32>(argc), argv) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_INVALID_CMD, "Invalid diagnose cmd.");
    }
    return DF_OK;
}
