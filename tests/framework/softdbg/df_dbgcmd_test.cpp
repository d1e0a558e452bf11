/*
 * Exercises the debug-command registry through DF_RegDbgCallBack and _DBG_FindCmd, reading
 * g_uiSoftdbgCmdCount and g_astSoftdbgCmdTable directly to see where each registration lands. The
 * fixture clears the table before and after every test. It also restores g_uiMaxTaskNum, which one
 * test overrides, so no test sees another's commands or limit. Cases cover the name-length limit,
 * the task-id bound, null arguments, duplicate names, table capacity and exact-match lookup.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/df_config.h"
#include "softdbg/df_softdbg.h"
#include "dbgcmd/df_dbgcmd_testing.h"

namespace {

// Two distinct handlers, so a test can tell by comparing pointers which registration a lookup
// returned.
i32 HandlerA(u32, char **)
{
    return 1;
}

i32 HandlerB(u32, char **)
{
    return 2;
}

class DbgCmdRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved because a test writes g_uiMaxTaskNum; TearDown puts it back so later tests see the
        // configured maximum.
        savedMaxTask_ = g_uiMaxTaskNum;
        _DBG_ResetCmdTable();
    }
    void TearDown() override
    {
        _DBG_ResetCmdTable();
        g_uiMaxTaskNum = savedMaxTask_;
    }
    u32 savedMaxTask_ = 0;
};

// One registration attempt: cmd is the name unless nullName passes null instead, and expect is the
// result DF_RegDbgCallBack must return.
struct RegCase {
    const char *name;
    u32 tid;
    std::string cmd;
    bool nullName;
    DF_DBG_HANDLER_PF handler;
    i32 expect;
};

TEST_F(DbgCmdRegistryTest, SingleRegistrationIsCheckedAsTheRulesSay)
{
    // Read from the task setting so the bounds follow it: a tid equal to max is accepted, and max
    // + 1 is refused.
    const u32 max = DF_GetMaxTaskNum();
    const RegCase cases[] = {
        {"plain command", 6, "lock", false, HandlerA, DF_OK},
        {"31-character name", 0, std::string(31, 'n'), false, HandlerA, DF_OK},
        {"32-character name", 0, std::string(32, 'n'), false, HandlerA, DF_ERR},
        {"40-character name", 0, std::string(40, 'n'), false, HandlerA, DF_ERR},
        {"task id equal to the maximum", max, "time", false, HandlerA, DF_OK},
        {"task id above the maximum", max + 1, "time", false, HandlerA, DF_ERR},
        {"task id 0xFFFFFFFF", 0xFFFFFFFFu, "time", false, HandlerA, DF_ERR},
        {"null name", 1, "", true, HandlerA, DF_ERR},
        {"null handler", 1, "time", false, nullptr, DF_ERR},
    };
    for (const RegCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty table, so an accepted case must sit in slot 0 and a
        // refused one leaves the count at 0.
        _DBG_ResetCmdTable();
        const char *name = c.nullName ? nullptr : c.cmd.c_str();
        EXPECT_EQ(DF_RegDbgCallBack(c.tid, name, c.handler), c.expect);
        if (c.expect == DF_OK) {
            ASSERT_EQ(g_uiSoftdbgCmdCount, 1u);
            const DBG_CMD_ENTRY_S *entry = _DBG_FindCmd(c.cmd.c_str());
            ASSERT_EQ(entry, &g_astSoftdbgCmdTable[0]);
            EXPECT_EQ(entry->uiTid, c.tid);
            EXPECT_EQ(std::string(entry->szName), c.cmd);
            EXPECT_EQ(entry->pfnHandler, c.handler);
        } else {
            EXPECT_EQ(g_uiSoftdbgCmdCount, 0u);
            // In the null-name case cmd is empty, so this also checks that looking up an empty
            // name finds nothing.
            EXPECT_EQ(_DBG_FindCmd(c.cmd.c_str()), nullptr);
        }
    }
}

TEST_F(DbgCmdRegistryTest, TheMaximumFollowsTheTaskSetting)
{
    g_uiMaxTaskNum = 40;
    EXPECT_EQ(DF_RegDbgCallBack(41, "a", HandlerA), DF_ERR);
    EXPECT_EQ(DF_RegDbgCallBack(40, "a", HandlerA), DF_OK);
}

TEST_F(DbgCmdRegistryTest, SecondRegistrationOfANameIsRefusedAndTheFirstKept)
{
    ASSERT_EQ(DF_RegDbgCallBack(6, "lock", HandlerA), DF_OK);
    EXPECT_EQ(DF_RegDbgCallBack(3, "lock", HandlerB), DF_ERR);
    EXPECT_EQ(g_uiSoftdbgCmdCount, 1u);
    const DBG_CMD_ENTRY_S *entry = _DBG_FindCmd("lock");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->uiTid, 6u);
    EXPECT_EQ(entry->pfnHandler, HandlerA);
    // Names compare exactly: another case is another command.
    EXPECT_EQ(DF_RegDbgCallBack(3, "Lock", HandlerB), DF_OK);
    EXPECT_EQ(_DBG_FindCmd("Lock")->pfnHandler, HandlerB);
}

TEST_F(DbgCmdRegistryTest, TableHoldsThirtyTwoCommandsInRegistrationOrder)
{
    for (u32 i = 0; i < DBG_CMD_MAX; ++i) {
        const std::string name = "cmd" + std::to_string(i);
        ASSERT_EQ(DF_RegDbgCallBack(i, name.c_str(), HandlerA), DF_OK) << name;
    }
    // Once DBG_CMD_MAX names are in, a new name is refused and the count stays where it is.
    EXPECT_EQ(DF_RegDbgCallBack(0, "cmd32", HandlerB), DF_ERR);
    EXPECT_EQ(g_uiSoftdbgCmdCount, DBG_CMD_MAX);
    EXPECT_EQ(_DBG_FindCmd("cmd32"), nullptr);
    for (u32 i = 0; i < DBG_CMD_MAX; ++i) {
        const std::string name = "cmd" + std::to_string(i);
        EXPECT_EQ(_DBG_FindCmd(name.c_str()), &g_astSoftdbgCmdTable[i]) << name;
        EXPECT_EQ(g_astSoftdbgCmdTable[i].uiTid, i);
    }
}

TEST_F(DbgCmdRegistryTest, LookupMatchesWholeWordsOnly)
{
    ASSERT_EQ(DF_RegDbgCallBack(8, "help", HandlerA), DF_OK);
    ASSERT_EQ(DF_RegDbgCallBack(8, "helper", HandlerB), DF_OK);
    EXPECT_EQ(_DBG_FindCmd("help")->pfnHandler, HandlerA);
    EXPECT_EQ(_DBG_FindCmd("helper")->pfnHandler, HandlerB);
    // Prefixes and a trailing blank miss, because lookup compares whole names.
    EXPECT_EQ(_DBG_FindCmd("hel"), nullptr);
    EXPECT_EQ(_DBG_FindCmd("help "), nullptr);
    EXPECT_EQ(_DBG_FindCmd(""), nullptr);
    EXPECT_EQ(_DBG_FindCmd(nullptr), nullptr);
}

} // namespace
