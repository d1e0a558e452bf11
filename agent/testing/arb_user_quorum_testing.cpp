#include "arb_user_quorum_testing.h"

void ArbQuorumState::Reset()
{
    disconnNotFoundCnt = 0;
    connectLog = ArbLogLimiterInit(ARB_QUORUM_LOG_TOKENS_MAX, ARB_QUORUM_LOG_TOKENS_PER_RECORD);
    clock.store(arbQuorumWallClock);
}

void _arbQuorumSetClockForTest(u64 (*nowSeconds)(void))
{
    arbQuorumState().clock.store(nowSeconds == nullptr ? arbQuorumWallClock : nowSeconds);
}
