#include "arb_user_certificate.h"

i32 certModuleInit(void)
{
    return DF_OK;
}

i32 arbCliCrlCheck(u32 opcode, peerCheckInfo *info)
{
    (void)opcode;
    (void)info;
    // No CA list or CRL is loaded yet, so no peer can be vouched for: refuse rather than pass.
    return DF_ERR;
}
