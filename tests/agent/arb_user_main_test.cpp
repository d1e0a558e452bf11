// Agent start: the feature query, the sub-module table and what a failing sub-module does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_test_util.h"
#include "config/df_config.h"
#include "fake_kernel.h"
#include "task/df_task_testing.h"
#include "cst_feature_testing.h"

namespace {

using agenttest::AgentTest;

// Each test in this fixture gets its own fake kernel and points the bridge at that kernel's port,
// so a started agent's bridge sub-module connects to the test rather than to the node's endpoint.
class ArbUserStartTest : public AgentTest {
protected:
    // A started agent dials the test's kernel endpoint, not the node's.
    void SetUp() override
    {
        AgentTest::SetUp();
        // PointBridgeAt must run before any start under this fixture, because the bridge
        // sub-module reads the endpoint when it starts.
        PointBridgeAt(kernel_.Port());
    }

    // Constructed with the fixture, before SetUp runs, so Port() already names a listening
    // endpoint when SetUp reads it.
    agenttest::FakeKernel kernel_;
};

// Fills every free user partition slot of the memory module, so the next pool cannot be created.
void FillPartitionSlots()
{
    // Tries the sixteen ids 10 to 25 with zero-sized pools and stops at the first refusal, which
    // means the slot table is already full; either way no free slot is left for the shared pool.
    for (u32 id = 10; id < 10 + 16; ++id) {
        if (createRepMemPartition("FILLER", id, 0) != DF_OK) {
            return;
        }
    }
}

// The agent's start table must hold exactly these six rows in this order; comm comes first, so the
// pools it creates exist before any later row runs.
TEST_F(ArbUserStartTest, SubModulesStartInTheirFixedOrder)
{
    const std::vector<std::string> names = {"comm", "diagnose", "quorum", "omm", "bridge", "cert"};
    i32 (*const inits[])(void) = {commModuleInit,  diagnoseModuleInit, quorumModuleInit,
                                  ommModuleInit,   bridgeModuleInit,   certModuleInit};
    // Checked before the loop so that a table of a different size fails here instead of indexing
    // names past its end.
    ASSERT_EQ(ARB_USER_MODULE_NUM, names.size());
    for (u32 i = 0; i < ARB_USER_MODULE_NUM; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(names[i], g_arbUserModuleEntry[i].name);
        EXPECT_EQ(inits[i], g_arbUserModuleEntry[i].init);
    }
}

TEST_F(ArbUserStartTest, FeatureSwitchedOffStartsNothing)
{
    // The query succeeds (result 0) and reports 1. The log below shows that 1 is the "not
    // supported" answer: the start still returns 0, but it records the agent as disabled and skips
    // every sub-module.
    ASSERT_EQ(CST_SetFeatureForTest(CST_FEATURE_TWINVAULT, 1, 0), 0);
    EXPECT_EQ(tasktest::StartUnder(DF_TID_APP_MODULE, initArbUserModule), 0);
    EXPECT_EQ(g_isTwinvaultDisable, 1);
    EXPECT_TRUE(Logged("INFO", "Get twinvault(63) support result(0),support(1)."));
    EXPECT_TRUE(Logged("INFO", "Twin Vault is not supported."));
    // No partition slot was filled, so not even the comm row ran.
    for (u32 id = 0; id < ARB_MEM_PARTITION_NUM; ++id) {
        EXPECT_EQ(g_repMemPartition[id].memNo, ARB_MEM_PARTITION_NONE) << id;
    }
    // No task was left running by a start that was switched off.
    EXPECT_EQ(_TSK_GetLiveTaskNum(), 0u);
    EXPECT_FALSE(AnyError());
}

TEST_F(ArbUserStartTest, FeatureOnStartsEverySubModule)
{
    EXPECT_EQ(tasktest::StartUnder(DF_TID_APP_MODULE, initArbUserModule), 0);
    EXPECT_TRUE(Logged("INFO", "Get twinvault(63) support result(0),support(0)."));
    EXPECT_FALSE(log_.Contains("Twin Vault is not supported."));
    EXPECT_NE(g_repMemPartition[ARB_MEM_ID_SHARED].memNo, ARB_MEM_PARTITION_NONE);
    EXPECT_STREQ(g_repMemPartition[ARB_MEM_ID_SHARED].name, "ARB_USER_MEM_PARTITION_SHARED");
    // The shared pool is the requested size grown by a tenth and truncated: 4893312 × 1.1 =
    // 5382643.2, stored as 5382643, the same pair the failure record below prints.
    EXPECT_EQ(arbCommState().blocks[ARB_MEM_ID_SHARED].size, 5382643u); // the grown pool, x 1.1
    EXPECT_FALSE(AnyError());
}

TEST_F(ArbUserStartTest, UnansweredFeatureQueryStartsTheAgentWhateverTheFlagHolds)
{
    // A flag left over from anywhere must not count when the query itself failed.
    g_isTwinvaultDisable = 1;
    // The query fails (result -7) while the flag says 1. Because the query failed, both that
    // answer and the stale global flag are ignored, and the agent starts.
    ASSERT_EQ(CST_SetFeatureForTest(CST_FEATURE_TWINVAULT, 1, -7), 0);
    EXPECT_EQ(tasktest::StartUnder(DF_TID_APP_MODULE, initArbUserModule), 0);
    EXPECT_TRUE(Logged("INFO", "Get twinvault(63) support result(-7),support(1)."));
    EXPECT_FALSE(log_.Contains("Twin Vault is not supported."));
    EXPECT_NE(g_repMemPartition[ARB_MEM_ID_SHARED].memNo, ARB_MEM_PARTITION_NONE);
}

TEST_F(ArbUserStartTest, PoolThatCannotBeCreatedFailsTheStart)
{
    // With every slot taken, the comm row's shared pool (id 0) cannot be created, and the whole
    // start fails at its first row.
    FillPartitionSlots();
    (void)log_.Take();
    EXPECT_EQ(tasktest::StartUnder(DF_TID_APP_MODULE, initArbUserModule), -1);
    const std::string recs = log_.Take();
    // The library answers a refused create with memNo 255; the record carries the requested size
    // and the size grown by a tenth.
    EXPECT_NE(recs.find("[ERROR][Create df mem failed. id: 0, size: 4893312, alloc size: 5382643, memNo: 255.]"),
              std::string::npos)
        << recs;
    EXPECT_NE(recs.find(Rec("ERROR", "Init arb user mem partition shared failed.")), std::string::npos) << recs;
    // The double space is part of the record's fixed text and must match it exactly.
    EXPECT_NE(recs.find(Rec("ERROR", "Module(comm)  init failed.")), std::string::npos) << recs;
    EXPECT_EQ(g_repMemPartition[ARB_MEM_ID_SHARED].memNo, ARB_MEM_PARTITION_NONE);
    // A failed create leaves neither a partition number nor a recorded block size behind.
    EXPECT_EQ(arbCommState().blocks[ARB_MEM_ID_SHARED].size, 0u);
}

// Start functions take no argument, so they report their calls through this global, which each
// case clears before it runs.
std::vector<std::string> g_ran;

i32 StartA(void)
{
    g_ran.emplace_back("a");
    return 0;
}
i32 StartB(void)
{
    g_ran.emplace_back("b");
    return 0;
}
i32 StartFails(void)
{
    g_ran.emplace_back("fails");
    return -1;
}
i32 StartC(void)
{
    g_ran.emplace_back("c");
    return 0;
}

// runArbUserModules calls each row's start in table order and stops at the first row that returns
// nonzero or has no start function. It logs that row's name and returns -1. An empty table returns
// 0 and logs nothing.
TEST_F(ArbUserStartTest, RunnerStartsRowsInOrderAndStopsAtTheFirstFailure)
{
    struct Case {
        const char *name;
        std::vector<ArbUserModuleEntry> rows;
        i32 result;
        std::vector<std::string> ran;
        const char *failed; // the row named in the failure record, or null
    };
    // In "row without a start", a null function pointer counts as a failure of its own row: "a"
    // has run, "c" never runs, and "none" is named in the failure record.
    const Case cases[] = {
        {"all succeed", {{"a", StartA}, {"b", StartB}, {"c", StartC}}, 0, {"a", "b", "c"}, nullptr},
        {"second fails", {{"a", StartA}, {"bad", StartFails}, {"c", StartC}}, -1, {"a", "fails"}, "bad"},
        {"first fails", {{"bad", StartFails}, {"a", StartA}}, -1, {"fails"}, "bad"},
        {"last fails", {{"a", StartA}, {"b", StartB}, {"end", StartFails}}, -1, {"a", "b", "fails"}, "end"},
        {"row without a start", {{"a", StartA}, {"none", nullptr}, {"c", StartC}}, -1, {"a"}, "none"},
        {"no rows", {}, 0, {}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        g_ran.clear();
        (void)log_.Take();
        // For "no rows", data() of an empty vector may be null; the runner is given a count of 0,
        // so it never reads through that pointer.
        EXPECT_EQ(runArbUserModules(c.rows.data(), static_cast<u32>(c.rows.size())), c.result);
        EXPECT_EQ(g_ran, c.ran);
        const std::string recs = log_.Take();
        if (c.failed != nullptr) {
            EXPECT_NE(recs.find(Rec("ERROR", std::string("Module(") + c.failed + ")  init failed.")), std::string::npos)
                << recs;
        } else {
            // On success, no failure record of any module may appear.
            EXPECT_EQ(recs.find("init failed."), std::string::npos) << recs;
        }
    }
}

// The settings and tables the agent's main hands to the boot.
TEST(ArbUserBootAppTest, AppConfigSetsTheAgentValuesAndTheTerminatorRow)
{
    // Resets the boot's global settings so that values left by other tests cannot leak in; it runs
    // again at the end for the tests that follow.
    BOOT_ResetConfig();
    EXPECT_EQ(g_stArbBootApp.pstStartTable, g_astAppStartTable);
    EXPECT_EQ(g_stArbBootApp.uiStartCount, g_appStartTableSize);
    EXPECT_EQ(g_stArbBootApp.pfnConfig, DF_AppConfig);
    EXPECT_EQ(g_stArbBootApp.pfnPrivateBootOpt, DF_PrivateBootOpt);
    ASSERT_EQ(DF_AppConfig(), 0);
    // The last row of the start table is the terminator, whose task id of 128 equals the maximum
    // task count set below.
    EXPECT_EQ(g_astAppStartTable[g_appStartTableSize - 1].uiTid, 128u);
    EXPECT_STREQ(g_astAppStartTable[0].szModName, "ARBMODULE");
    EXPECT_EQ(DF_GetMaxTaskNum(), 128u);
    EXPECT_EQ(DF_GetMaxLockNum(), 110u);
    EXPECT_EQ(DF_GetLogWriteSyslog(), 1u);
    EXPECT_EQ(DF_GetMaxLogFileNum(), 32u);
    EXPECT_STREQ(DF_GetLogFilePath(), "/QSD/log/cur_debug");
    EXPECT_STREQ(DF_GetLogFileName(), "rep_messages_arb_agent");
    EXPECT_EQ(DF_GetLogArchiveInterval(), 7200u);
    // The archive size is 10 MiB, written as a shift.
    EXPECT_EQ(g_tLogArchiveSize, 10u << 20);
    EXPECT_EQ(DF_GetMaxUserMemPtNum(), 6u);
    EXPECT_EQ(g_iBboxCoreFileCount, 2);
    EXPECT_STREQ(DF_GetModuleName(), "ARB_AGENT");
    // A nonzero return means the boot goes on to parse the agent's options itself.
    EXPECT_NE(DF_PrivateBootOpt(), 0) << "the boot parses the agent's options";
    BOOT_ResetConfig();
}

} // namespace
