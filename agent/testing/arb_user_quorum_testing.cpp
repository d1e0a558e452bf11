/*
 * Resets the quorum state for tests and swaps its clock; a null clock restores arbQuorumWallClock.
 */
#include "arb_user_quorum_testing.h"

void ArbQuorumState::Reset()
{
    disconnNotFoundCnt = 0;
    connectLog.Refill();
    clock.store(arbQuorumWallClock);
}

void _arbQuorumSetClockForTest(u64 (*nowSeconds)(void))
{
    arbQuorumState().clock.store(nowSeconds == nullptr ? arbQuorumWallClock : nowSeconds);
}
