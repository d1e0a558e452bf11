// Segmentation, packing and reassembly of messages on Q.922 links.
//
// Send side: a message of up to 1424 bytes travels in one frame, or packed with other small
// messages of about the same deadline (up to 8) into the spare room behind the first one's data;
// a larger one is split into up to 128 fragments of 1424 bytes that point into the message
// itself, fragment k described by the opaque record of the message's unit k.
//
//   packed frame data:  msg 1 data | 48-byte sub-header | msg 2 data | sub-header | msg 3 data ...
//
// Receive side: every length, total, index and sub-length is checked against the bytes that
// arrived before it is used; fragments are held in the link's reassembly window until all are
// there or 120 s have passed.
#pragma once

#include "df_types.h"
#include "q922/df_q922_proc.h"

// The frame a message may still be packed into during one transmission round.
struct LC_PACK_S {
    LC_MSG_OPAQUE_S *pstCand;
    u32 uiSpare; // bytes the candidate may still take, sub-headers included
};

// Turns the message at the head of the link's I queue into window frames, at most `room` of them.
// Returns the number of window frames added (0 when it was packed into the candidate), or -1 when
// it needs more than `room` (it then stays queued).
i32 __LC_FillMsg(LC_CORE_S *core, LC_LINK_CB_S *link, u16 unit, u32 room, LC_PACK_S *pack);

// An in-sequence I frame. Returns 1 when the engine took msg.
i32 __LC_SARProc(LC_CORE_S *core, LC_LINK_CB_S *link, const LC_FRAME_HDR_S *hdr, u32 received, void *msg);
// A UI frame. Returns 1 when the engine took msg.
i32 __LC_ReceiveUI(LC_CORE_S *core, LC_LINK_CB_S *link, const LC_FRAME_HDR_S *hdr, u32 received, void *msg);
// Gives back every held fragment and marks the window unused.
void __LC_ClearSARWin(LC_CORE_S *core, LC_LINK_CB_S *link);
// The same once the window's deadline has passed.
void __LC_ClrSARWinTout(LC_CORE_S *core, LC_LINK_CB_S *link);

// Shared with the procedures.
u32 __LC_Now(const LC_CORE_S *core);
bool __LC_Expired(u32 deadline, u32 now);
// Sets the delivered header (the link number as service type) and hands msg on; a refused
// delivery frees it.
void __LC_Deliver(LC_CORE_S *core, LC_LINK_CB_S *link, void *msg, const LC_FRAME_HDR_S *hdr, u32 length);
