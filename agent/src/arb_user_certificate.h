// TLS material of the quorum links.
#pragma once

#include "df_types.h"
#include "tcp_link.h"

// The "cert" sub-module start: 0 or -1. Certificates are not loaded yet.
i32 certModuleInit(void);

// The link kit's peer check during TLS verification: 0 lets the peer pass.
i32 arbCliCrlCheck(u32 opcode, peerCheckInfo *info);
