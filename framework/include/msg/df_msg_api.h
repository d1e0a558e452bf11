// Framework messages as the layers above use them: take one, fill its header and body, send it to
// a task; the receiving task's handler gets the header and the body, and the message is freed
// after the handler unless it was sent on or reserved.
#pragma once

#include "df_types.h"

struct DF_MSG_HEAD_S {
    u32 ServiceType;
    u32 SenderTid;
    u32 ReceiverNodeId;
    u32 ReceiverTid;
    u32 Length;
};
static_assert(sizeof(DF_MSG_HEAD_S) == 20);

void *DF_AllocMsg(u32 length);
i32 DF_FreeMsg(void *msg);
i32 DF_SendMsg(void *msg);
i32 DF_ReserveMsg(void *msg);
i32 DF_GetMsgHeader(const void *msg, DF_MSG_HEAD_S *out);
i32 DF_SetMsgHeader(const void *msg, const DF_MSG_HEAD_S *in);
i32 DF_SetMsgOpt(const void *msg, u32 option, const u32 *value);
