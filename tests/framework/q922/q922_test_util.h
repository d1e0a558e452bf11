// Shared pieces of the Q.922 tests: the modules beneath the layer started the way the boot starts
// them, the tables built without the layer's tasks, the socket task's body on a thread of the
// test, and the test standing in for the main task by reading task 9's queue.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "boot/df_boot.h"
#include "config/df_config.h"
#include "harness/log_capture.h"
#include "harness/test_util.h"
#include "lock/df_lock.h"
#include "lock/df_lock_testing.h"
#include "mem/df_memory.h"
#include "mem/df_memory_testing.h"
#include "msg/df_msg.h"
#include "msg/df_msg_testing.h"
#include "msg/df_msgqueue.h"
#include "q922/df_q922.h"
#include "q922/df_q922_testing.h"
#include "q922/df_q922_types.h"
#include "q922/df_q922itf.h"
#include "q922/df_q922sock.h"
#include "softdbg/df_softdbg.h"
#include "task/df_task_internal.h"
#include "dbgcmd/df_dbgcmd_testing.h"
#include "task/df_task_testing.h"
#include "taskid/df_taskid.h"
#include "timer/df_timer.h"

namespace q922test {

using namespace std::chrono_literals;

// Static and dynamic memory sizes given to the config before the memory module starts.
inline constexpr u32 kStaSize = 1u << 20;
inline constexpr u32 kDlmSize = 4u << 20;
inline constexpr auto kDeadline = 10s;
inline constexpr u32 kLoopback = 0x7F000001;

// Runs a module's start function with the task id set to tid, as if that task called it. The
// caller's id is restored afterwards, whatever the result.
inline i32 StartUnder(u32 tid, i32 (*start)(void))
{
    const u32 previous = _TSK_SetTaskID(tid);
    const i32 ret = start();
    (void)_TSK_SetTaskID(previous);
    return ret;
}

// Sets the task id for a scope and restores the previous one when the scope ends; copying is
// deleted, so the restore happens exactly once.
class AsTask {
public:
    explicit AsTask(u32 tid) : prev_(_TSK_SetTaskID(tid)) {}
    ~AsTask() { (void)_TSK_SetTaskID(prev_); }
    AsTask(const AsTask &) = delete;
    AsTask &operator=(const AsTask &) = delete;

private:
    u32 prev_;
};

// Builds a record as the layer formats it: Rec("NOTICE", "x") gives "[NOTICE][x]".
inline std::string Rec(const char *level, const std::string &msg)
{
    return std::string("[") + level + "][" + msg + "]";
}

inline u32 Count(const std::string &all, const std::string &needle)
{
    u32 n = 0;
    // Each search restarts one past the last match, so matches may overlap: "aa" in "aaa" counts
    // 2.
    for (size_t p = all.find(needle); p != std::string::npos; p = all.find(needle, p + 1)) {
        ++n;
    }
    return n;
}

// A free UDP port of the loopback address (host order); the kernel picks it.
inline u16 FreeUdpPort()
{
    // The kernel picks the port when binding to port 0; the socket is closed again before
    // returning, and the port is read back in host order.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    socklen_t len = sizeof(a);
    (void)bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    (void)getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    (void)close(fd);
    return ntohs(a.sin_port);
}

// A received frame as the main task sees it.
struct Got {
    DF_MSG_HEAD_S head{};
    LC_MSG_OPAQUE_S opaque{};
    std::vector<u8> data;
};

// The layer with maxLinks links, its tables built, no task of its own.
class Q922Test : public ::testing::Test {
protected:
    // maxLinks defaults to 64. With 0 the layer starts without its opaque area, socket task state
    // or main queue.
    explicit Q922Test(u32 maxLinks = 64) : maxLinks_(maxLinks) {}

    void SetUp() override
    {
        // The config is reset and sized first, then the modules start in boot order, each under
        // its own task id: lock, memory, task, message, then the layer.
        BOOT_ResetConfig();
        _DBG_ResetCmdTable();
        ASSERT_EQ(DF_SetUserStaMemSize(kStaSize), 0);
        ASSERT_EQ(DF_SetUserDlmMemSize(kDlmSize), 0);
        ASSERT_EQ(DF_SetMaxQ922Links(maxLinks_), 0);
        ASSERT_EQ(_BOOT_SetMemSysStaPtSize(), 0);
        // The caller's task id, restored at the end of TearDown.
        prevTid_ = _TSK_SetTaskID(DF_TID_MAIN);
        ASSERT_EQ(StartUnder(DF_TID_LOCK, LCK_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_MEM, MEM_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_TASK, _TSK_ModuleInit), 0);
        ASSERT_EQ(StartUnder(DF_TID_MSG, _MSG_ModuleInit), 0);
        // Turned off before _LC_ModuleInit, so the layer creates no tasks and the test stands in
        // for them.
        _LC_SetTaskCreationForTest(false);
        ASSERT_EQ(StartUnder(DF_TID_LCMAIN, _LC_ModuleInit), 0);
        if (maxLinks_ != 0) {
            // Only with links: the opaque area, the socket task's state, and a queue registered as
            // DF_TID_LCMAIN's, so that messages the layer sends to its main task land where
            // TakeFrame reads.
            ASSERT_EQ(StartUnder(DF_TID_LCMAIN, _LC_AllocMsgOpaque), 0);
            ASSERT_EQ(StartUnder(DF_TID_LCSOCK, [] { return _LC_SockTaskInit(0); }), 0);
            mainQid_ = MSGQ_CreateMsgQueue();
            ASSERT_GE(mainQid_, 0);
            g_ptTid2Qid[DF_TID_LCMAIN] = mainQid_;
        }
    }

    void TearDown() override
    {
        // The socket thread stops first, while the modules it uses still exist. Next the main
        // queue is emptied as its own task, then the modules are reset in the reverse of the order
        // SetUp started them.
        StopSockTask();
        if (mainQid_ >= 0) {
            AsTask main(DF_TID_LCMAIN);
            _MSG_DiscardMsg(static_cast<u32>(mainQid_));
            g_ptTid2Qid[DF_TID_LCMAIN] = -1;
        }
        _LC_ResetSockForTest();
        _LC_ResetForTest();
        _MSG_ResetForTest();
        EXPECT_EQ(_TSK_ResetForTest(), 0);
        _MEM_ResetForTest();
        _LCK_ResetForTest();
        _DBG_ResetCmdTable();
        BOOT_ResetConfig();
        (void)_TSK_SetTaskID(prevTid_);
    }

    void StartSockTask()
    {
        // Runs the socket task's body on a test thread under DF_TID_LCSOCK until StopSockTask asks
        // it to stop.
        sock_ = std::thread([] {
            (void)_TSK_SetTaskID(DF_TID_LCSOCK);
            (void)_LC_SockTask(nullptr);
        });
    }

    void StopSockTask()
    {
        // joinable is false when no thread was started or it was already joined, so a second call
        // does nothing.
        if (sock_.joinable()) {
            _LC_StopSockTaskForTest();
            sock_.join();
        }
    }

    // The next frame handed to the main task, within the deadline.
    bool TakeFrame(Got *got)
    {
        // Polls the queue count until a message waits or kDeadline (10 s) passes.
        if (!arbtest::WaitFor([&] { return MSGQ_GetCount(static_cast<u32>(mainQid_)) > 0; }, kDeadline)) {
            return false;
        }
        // Receives as DF_TID_LCMAIN, the task the queue is registered to.
        AsTask main(DF_TID_LCMAIN);
        void *body = _MSG_ReceiveMsg(static_cast<u32>(mainQid_), &got->head);
        if (body == nullptr) {
            return false;
        }
        // The opaque part and the data are copied out before _MSG_PostProc releases the message. A
        // message without an opaque part is still consumed, but the call returns false.
        const LC_MSG_OPAQUE_S *op = _LC_GetMsgOpaque(body);
        if (op != nullptr) {
            got->opaque = *op;
        }
        const auto *p = static_cast<const u8 *>(body);
        got->data.assign(p, p + got->head.Length);
        _MSG_PostProc(body);
        return op != nullptr;
    }

    // How many messages are still queued for the main task.
    u32 Waiting() const { return MSGQ_GetCount(static_cast<u32>(mainQid_)); }

    arbtest::LogCapture log_;
    u32 maxLinks_;
    u32 prevTid_ = DF_TID_NONE;
    i32 mainQid_ = -1;
    std::thread sock_;
};

} // namespace q922test
