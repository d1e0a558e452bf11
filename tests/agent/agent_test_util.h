// Shared pieces of the agent's tests: the framework modules beneath the agent started the way
// the boot starts them (see the task registry's tests), and the agent's own state put back after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "arb_user_bridge.h"
#include "arb_user_bridge_testing.h"
#include "arb_user_certificate.h"
#include "arb_user_certificate_testing.h"
#include "arb_user_comm.h"
#include "arb_user_comm_testing.h"
#include "arb_user_main.h"
#include "arb_user_omm_adapter.h"
#include "arb_user_omm_adapter_testing.h"
#include "arb_user_quorum.h"
#include "arb_user_quorum_testing.h"
#include "cst_feature.h"
#include "framework/task/task_test_util.h"
#include "tcp_link_testing.h"
#include "task/df_task_testing.h"
#include "cst_feature_testing.h"

namespace agenttest {

using namespace std::chrono_literals;

// Lock, memory and task modules started, the calling thread acting as the main task, task bodies
// held at the kick-off gate until a test releases them; every feature on. At the end every task
// thread must have ended, and the pools are forgotten and their blocks freed.
class AgentTest : public tasktest::TaskModuleTest {
protected:
    void SetUp() override
    {
        CST_ResetFeaturesForTest();
        g_isTwinvaultDisable = 0;
        tasktest::TaskModuleTest::SetUp();
    }

    void TearDown() override
    {
        // The certificate thread hands work to the bridge thread, so it ends first.
        StopCertThread();
        if (bridgeStarted_) {
            StopBridge();
        }
        _arbBridgeSetRemotePortForTest(ARB_BRIDGE_REMOTE_PORT);
        _arbBridgeSetCheckPeriodForTest(ARB_BRIDGE_CHECK_PERIOD_MS);
        _arbBridgeSetUpWaitForTest(0);
        _arbQuorumSetClockForTest(nullptr);
        arbQuorumState().Reset();
        tasktest::TaskModuleTest::TearDown();
        arbCommState().Reset();
        CST_ResetFeaturesForTest();
        g_isTwinvaultDisable = 0;
    }

    // The bridge sub-module, when a test starts it, dials port and re-checks its link every
    // periodMs; the test's end stops its threads and the link kit.
    // The modules whose requests the bridge task thread serves are registered as at the start.
    void PointBridgeAt(u16 port, u32 periodMs = 200)
    {
        ASSERT_EQ(quorumModuleInit(), 0);
        ASSERT_EQ(ommModuleInit(), 0);
        _arbBridgeSetRemotePortForTest(port);
        _arbBridgeSetCheckPeriodForTest(periodMs);
        bridgeStarted_ = true;
    }

    // Ends the certificate thread, if a test started the sub-module, and hands back its records.
    void StopCertThread()
    {
        if (g_arbCertTaskThread.name == nullptr) {
            return;
        }
        tasktest::ReleaseBodies();
        stopTaskThread(&g_arbCertTaskThread);
        EXPECT_TRUE(waitTaskThreadFinished(&g_arbCertTaskThread, 10000));
        for (ArbUserContext *c = getThreadTask(&g_arbCertTaskThread); c != nullptr;
             c = getThreadTask(&g_arbCertTaskThread)) {
            releaseArbContext(c);
        }
        g_arbCertTaskThread.name = nullptr;
        arbCertState().Reset();
    }

    // The agent's own threads first, so that none calls into the kit while it is taken down;
    // then the kit, and whatever its workers queued for the ended threads back to the pool.
    void StopBridge()
    {
        // Threads still held at the start gate could not leave.
        tasktest::ReleaseBodies();
        EXPECT_TRUE(_arbBridgeStopTimerThreadForTest(10000));
        if (g_arbBridgeTaskThread.name != nullptr) {
            stopTaskThread(&g_arbBridgeTaskThread);
            EXPECT_TRUE(waitTaskThreadFinished(&g_arbBridgeTaskThread, 10000));
        }
        EXPECT_TRUE(tcpLinkKitResetForTest(10000));
        EXPECT_TRUE(arbtest::WaitFor([] { return _TSK_GetLiveTaskNum() == 0; }, tasktest::kDeadline));
        if (g_arbBridgeTaskThread.name != nullptr) {
            for (ArbUserContext *c = getThreadTask(&g_arbBridgeTaskThread); c != nullptr;
                 c = getThreadTask(&g_arbBridgeTaskThread)) {
                releaseArbContext(c);
            }
        }
        g_arbBridgeTaskThread.name = nullptr;
        bridgeStarted_ = false;
    }

    // Whether the captured records hold one of this level and text.
    bool Logged(const char *level, const std::string &msg) { return log_.Contains(Rec(level, msg)); }
    // Whether the captured records hold a record of any level at or above ERROR.
    bool AnyError() { return log_.Contains("[ERROR]"); }

    bool bridgeStarted_ = false;
};

} // namespace agenttest
