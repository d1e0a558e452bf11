// The framework booted alone, with one application command for the control channel's black-box
// tests: "hold" acknowledges with one text and leaves its session open, as a handler that answers
// later from another thread would, so a test can fill the session table and watch the sweep free
// it; "later" keeps its session for "answer", which another client runs to answer it, as a
// handler's worker thread would. Built from a .cc file
// so the unit-test glob leaves it out.
#include <atomic>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "ctlcmd/df_ctlcmd.h"
#include "taskid/df_taskid.h"

namespace {

i32 Hold(u64 sessionId, u32 argc, char **argv)
{
    (void)argv;
    DF_CtlPrintMsg(sessionId, "held %u\n", argc);
    return DF_OK;
}

std::atomic<u64> s_ulLaterSession{0};

i32 Later(u64 sessionId, u32 argc, char **argv)
{
    (void)argc;
    (void)argv;
    s_ulLaterSession.store(sessionId);
    DF_CtlPrintMsg(sessionId, "recorded\n");
    return DF_OK;
}

// Answers the last "later" session, whether it still exists or not, then its own.
i32 Answer(u64 sessionId, u32 argc, char **argv)
{
    (void)argc;
    (void)argv;
    const u64 later = s_ulLaterSession.load();
    DF_CtlPrintMsg(later, "late\n");
    DF_CtlPrintRet(later, 7);
    DF_CtlPrintRet(sessionId, 0);
    return DF_OK;
}

i32 StartTestModule(void)
{
    if (DF_RegCtlCallBack(DF_TID_APP_MODULE, "hold", Hold) != DF_OK ||
        DF_RegCtlCallBack(DF_TID_APP_MODULE, "later", Later) != DF_OK) {
        return DF_ERR;
    }
    return DF_RegCtlCallBack(DF_TID_APP_MODULE, "answer", Answer);
}

// The framework has no log folder of its own; the tests name theirs with --logpath and --logfile.
i32 Configure(void)
{
    if (DF_SetModuleName("CTL_TEST") != DF_OK || DF_SetLogFilePath("/tmp") != DF_OK ||
        DF_SetLogFileName("ctl_test_daemon") != DF_OK) {
        return DF_ERR;
    }
    return DF_OK;
}

BOOT_MOD_START_S g_astTestStartTable[] = {
    {DF_TID_APP_MODULE, "ctltest", StartTestModule},
    {0, "module", nullptr},
};

const BOOT_APP_S g_stTestApp{g_astTestStartTable, sizeof(g_astTestStartTable) / sizeof(g_astTestStartTable[0]),
                             Configure, nullptr};

void EarlyEntry(int, char **, char **)
{
    BOOT_PrepareProcess();
}

} // namespace

__attribute__((section(".preinit_array"), used)) void (*const g_pfnEarlyEntry)(int, char **, char **) = EarlyEntry;

int main(int argc, char **argv)
{
    return BOOT_Main(argc, argv, &g_stTestApp);
}
