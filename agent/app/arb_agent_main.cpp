// The daemon's process entry: the agent hands its tables to the framework's boot.
#include "boot/df_boot.h"
#include "arb_agent_app.h"

namespace {

// The earliest code of the process that is ours: the loader runs the program's pre-initialisers
// before any initialiser of the program or of its shared libraries. From here on the stop and
// debug signals are held and the standard streams lead somewhere.
void EarlyEntry(int, char **, char **)
{
    BOOT_PrepareProcess();
}

} // namespace

__attribute__((section(".preinit_array"), used)) void (*const g_pfnEarlyEntry)(int, char **, char **) = EarlyEntry;

int main(int argc, char **argv)
{
    return BOOT_Main(argc, argv, &g_stArbBootApp);
}
