#include "V3/arb_user_quorum.h"

#include "arb_user_comm.h"
#include "V3/arb_user_bridge_msg.h"

void dataMsgDataReady(u32 linkId, u8 *msg, i32 len)
{
    (void)linkId;
    (void)len;
    // Nothing forwards quorum messages yet; the buffer is still ours to give back.
    if (msg != nullptr) {
        (void)freeRepMem(arbMsgBufFromDataBody(msg));
    }
}

void dataMsgLinkEvent(u32 linkId, const TcpLinkEvent *event)
{
    (void)linkId;
    (void)event;
}
