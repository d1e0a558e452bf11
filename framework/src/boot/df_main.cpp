/*
 * Program entry that passes the command-line arguments to BOOT_Main and returns its result as the
 * exit status.
 */
#include "boot/df_boot.h"

int main(int argc, char **argv)
{
    return BOOT_Main(argc, argv);
}
