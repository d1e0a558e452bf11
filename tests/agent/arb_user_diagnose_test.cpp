// The agent's debug command: its registration, the bridge link's state and the link kit's
// sub-commands passed through.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_test_util.h"
#include "arb_user_diagnose.h"

namespace {

using agenttest::AgentTest;

class ArbUserDiagnoseTest : public AgentTest {
protected:
    void SetUp() override
    {
        AgentTest::SetUp();
        ASSERT_EQ(commModuleInit(), 0);
        // The kit's master gives the kit's own lines a way to the log.
        PointBridgeAt(0);
        ASSERT_EQ(initTcpLink(), 0);
        initBridgeLinkInfo();
        (void)log_.Take();
    }

    i32 Run(std::vector<std::string> words)
    {
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        return diagnoseCmdProc(static_cast<u32>(words.size()), argv.data());
    }
};

TEST_F(ArbUserDiagnoseTest, CommandIsRegisteredUnderItsName)
{
    ASSERT_EQ(diagnoseModuleInit(), 0);
    EXPECT_NE(_DBG_FindCmd("arbuser"), nullptr);
}

TEST_F(ArbUserDiagnoseTest, SubCommandsAndTheirRecords)
{
    struct Case {
        std::vector<std::string> words;
        i32 result;
        std::vector<std::string> records; // level then text, in pairs
        bool invalid;                     // "Invalid diagnose cmd." expected
    } const cases[] = {
        {{"arbuser"}, -1, {}, true},
        {{"other", "brigelink"}, -1, {}, false},
        {{"arbuser", "-h"},
         0,
         {"INFO", "Arbuser usage:", "INFO", "\tbrigelink :show arb user bridge link info.", "INFO",
          "\tarb showconns: show all tcp connections info."},
         false},
        // Only the exact switch asks for help; anything else goes to the kit's table.
        {{"arbuser", "-hx"}, 0, {}, true},
        {{"arbuser", "brigelink"}, 0, {"INFO", "Arb user bridge link id: 4294967295, connecting count: 0."}, false},
        {{"arbuser", "showconns"}, 0, {}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words.size() > 1 ? c.words[0] + " " + c.words[1] : c.words[0]);
        (void)log_.Take();
        EXPECT_EQ(Run(c.words), c.result);
        const std::string recs = log_.Take();
        for (size_t i = 0; i + 1 < c.records.size(); i += 2) {
            EXPECT_NE(recs.find(Rec(c.records[i].c_str(), c.records[i + 1])), std::string::npos)
                << c.records[i + 1] << "\n"
                << recs;
        }
        EXPECT_EQ(recs.find(Rec("ERROR", "Invalid diagnose cmd.")) != std::string::npos, c.invalid) << recs;
    }
}

} // namespace
