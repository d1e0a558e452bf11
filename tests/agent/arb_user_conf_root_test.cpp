// The configuration root is the agent's: it reads it and hands it to the link kit before the
// kit starts, so the kit's temporary files live in the agent's tree.
#include <gtest/gtest.h>

#include <string>

#include "agent_test_util.h"
#include "arb_user_conf_root.h"
#include "tls_link.h"

namespace {

using agenttest::AgentTest;

class ArbConfRootTest : public AgentTest {};

TEST_F(ArbConfRootTest, StartingTheLinkKitHandsItTheAgentsRoot)
{
    const std::string root = arbQsdRoot();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(root[0], '/');
    // Whatever the kit held before, the agent's start replaces it.
    ASSERT_EQ(tcpTlsSetConfRoot("/elsewhere"), 0);
    ASSERT_EQ(commModuleInit(), 0);
    PointBridgeAt(0);
    ASSERT_EQ(initTcpLink(), 0);
    EXPECT_EQ(std::string(tcpTlsConfRoot()), root);
    EXPECT_EQ(std::string(tcpTlsTmpCrlFile()), (root == "/" ? "" : root) + "/conf/temp_TV_Crl.crl");
}

} // namespace
