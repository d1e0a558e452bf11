// The "q922" debug command over the main task's engine.
#include <getopt.h>

#include <cstdlib>

#include "log/df_log.h"
#include "q922/df_q922_proc.h"

// The engine state that every q922 option reads or prints.
LC_CORE_S g_stLcMainCore;

namespace {

constexpr const char *kQ922Usage = "q922 usage: \n\tq922 -l link :print link statistics\n\tq922 -a :print statistics "
                                   "of every link\n\tq922 -s :print module statistics\n\tq922 -h :print q922 command "
                                   "help infomation";

} // namespace

// Accepts the command name plus one option and, for -l, its value (at most three words); only the
// first option is acted on.
i32 __LC_Q922Softdbg(u32 argc, char **argv)
{
    if (argv == nullptr || argc < 2) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nq922 parameter is invalid.");
        return DF_ERR;
    }
    if (argc > 3) {
        DF_LOG(DF_LOG_WARN, "Command ERROR.\ncommand parameter is too much.");
        return DF_ERR;
    }
    // Setting optind to 0 makes getopt restart its scan for each command, and opterr 0 keeps it
    // from printing. An unknown option or a missing -l value gives '?' and falls to the default
    // case.
    optind = 0;
    opterr = 0;
    const int opt = getopt(static_cast<int>(argc), argv, "l:ash");
    switch (opt) {
    case 'l': {
        char *end = nullptr;
        // The link number must be all decimal digits and fit in 16 bits, so "12x" or 70000 fail. A
        // link the engine refuses to print fails the same way.
        const unsigned long no = std::strtoul(optarg, &end, 10);
        if (end == optarg || *end != '\0' || no > 0xFFFF ||
            __LC_PrintLinkStat(&g_stLcMainCore, static_cast<u16>(no)) != DF_OK) {
            DF_LOG(DF_LOG_WARN, "Command ERROR.\nq922 link(%s) is not in use.", optarg);
            return DF_ERR;
        }
        return DF_OK;
    }
    case 'a':
        // Starts at link 1 and ignores each print's result, so links that cannot be printed do not
        // stop the loop.
        for (u32 i = 1; i < g_stLcMainCore.uiMaxLinks; ++i) {
            (void)__LC_PrintLinkStat(&g_stLcMainCore, static_cast<u16>(i));
        }
        return DF_OK;
    case 's':
        __LC_PrintEngineStat(&g_stLcMainCore);
        return DF_OK;
    case 'h':
        DF_LOG(DF_LOG_NOTICE, "%s", kQ922Usage);
        return DF_OK;
    default:
        DF_LOG(DF_LOG_WARN, "Command ERROR.\nq922 parameter is invalid, -l or -a or -s or -h");
        return DF_ERR;
    }
}
