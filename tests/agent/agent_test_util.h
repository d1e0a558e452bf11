// Shared pieces of the agent's tests: the framework modules beneath the agent started the way
// the boot starts them (see the task registry's tests), and the agent's own state put back after
// each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "arb_user_comm.h"
#include "cst_feature.h"
#include "framework/task/task_test_util.h"
#include "V3/arb_user_main.h"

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
        tasktest::TaskModuleTest::TearDown();
        _arbCommResetForTest();
        CST_ResetFeaturesForTest();
        g_isTwinvaultDisable = 0;
    }

    // Whether the captured records hold one of this level and text.
    bool Logged(const char *level, const std::string &msg) { return log_.Contains(Rec(level, msg)); }
    // Whether the captured records hold a record of any level at or above ERROR.
    bool AnyError() { return log_.Contains("[ERROR]"); }
};

} // namespace agenttest
