#include "arb_user_diagnose.h"

#include <cstring>

#include "arb_user_bridge.h"
#include "arb_user_log.h"
#include "dbgcmd/df_dbgcmd.h"
#include "tcp_link.h"

namespace {

enum : u32 {
    EV_REGISTER = ARB_LOG_EV_DIAGNOSE,
    EV_INVALID_CMD,
    EV_USAGE,
    EV_USAGE_LINE,
};

struct DiagnoseCmd {
    const char *name;
    const char *help;
    i32 (*handler)(void);
};

constexpr DiagnoseCmd cmds[] = {
    {"brigelink", "show arb user bridge link info", showDbgBridgeLinkInfo},
};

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
    if (DF_RegDbgCallBack(0, "arbuser", diagnoseCmdProc) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_REGISTER, "Register debug cmd failed.");
        return DF_ERR;
    }
    return DF_OK;
}

i32 diagnoseCmdProc(u32 argc, char **argv)
{
    if (argc < 2 || argv == nullptr || argv[0] == nullptr || argv[1] == nullptr) {
        ARB_LOG(DF_LOG_ERROR, EV_INVALID_CMD, "Invalid diagnose cmd.");
        return DF_ERR;
    }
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
    if (tcpDoDiagnose(static_cast<i32>(argc), argv) != DF_OK) {
        ARB_LOG(DF_LOG_ERROR, EV_INVALID_CMD, "Invalid diagnose cmd.");
    }
    return DF_OK;
}
