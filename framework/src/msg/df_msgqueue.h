// Message queues: one per message task, FIFO lists of message control blocks (nothing copied).
//
// Slots are as many as task ids; a slot is claimed with a try-lock and a re-check of its status,
// so there is no global lock. Each slot's plain mutex guards its list and count; the condition
// wakes the one receiving owner.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "df_types.h"
#include "msg/df_msg.h"

inline constexpr i32 MSGQ_ERR_FULL = 8001;

struct MSGQ_CB_S {
    std::atomic<u32> uiStatus; // DF_FLAG_INIT free, DF_FLAG_DONE in use
    u32 uiCount;
    std::atomic<u32> uiMaxCount; // 0 = no bound
    // 0 while open; once closed (MSGQ_CloseMsgQueue), 1 + the messages the receiver still gets.
    u32 uiClosedLeft;
    MSG_LINK_S stHead; // points to itself when empty
    pthread_cond_t tCond;
    // The C library's mutex is 40 bytes on x86-64 and 48 on 64-bit Arm: the block keeps room for
    // the larger one, so both build the same 128-byte block the boot sizes the queues by.
    union {
        pthread_mutex_t tMutex;
        u8 aucMutexRoom[48];
    };
};
static_assert(sizeof(pthread_mutex_t) <= 48 && sizeof(pthread_cond_t) == 48);
static_assert(sizeof(MSGQ_CB_S) == 128);
inline constexpr u32 MSGQ_CB_SIZE = sizeof(MSGQ_CB_S);
static_assert(offsetof(MSGQ_CB_S, stHead) == 16);

i32 MSGQ_MsgQueueInit(void);
i32 MSGQ_CreateMsgQueue(void);
i32 MSGQ_DeleteMsgQueue(u32 qid);
i32 MSGQ_SendMsg(u32 qid, MSG_CB_S *cb);
// The first message; null when there is none and noWait is set, for a bad queue, and for a
// waiting receive once a closed queue has handed out what it held at the close (a receive that
// does not wait still takes what came later, so the queue can be emptied).
MSG_CB_S *MSGQ_ReceiveMsg(u32 qid, u32 noWait);
// Closes a queue, the way a message task is ended: its receiver still gets the messages queued
// now, then null instead of waiting; what is sent later stays queued for the queue's deletion to
// discard. Deleting the queue opens it again.
i32 MSGQ_CloseMsgQueue(u32 qid);
bool MSGQ_IsClosed(u32 qid);
i32 MSGQ_SetMaxCount(u32 qid, u32 max);
void MSGQ_ShowQueueInfo(void);
u64 MSGQ_GetMsgQueueMemSize(void);
// Messages waiting in a queue (0 for a bad id).
u32 MSGQ_GetCount(u32 qid);
