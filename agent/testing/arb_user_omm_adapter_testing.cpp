/*
 * Puts the management-plane adapter's state back as at load for tests; a zero wait step restores
 * ARB_NIDS_WAIT_STEP_MS.
 */
#include "arb_user_omm_adapter_testing.h"

void ArbOmmState::Reset()
{
    atomic_set(&localNodeId, 0);
    atomic_set(&nodesBmp, 0);
    atomic_set(&isRegisterOmm, 0);
    atomic_set(&isUpdated, 0);
    cipherSuitesMap.store(ARB_CIPHER_MAP_ALL);
    objLimiter.Refill();
    sendLimiter.Refill();
    nidsWaitStepMs.store(ARB_NIDS_WAIT_STEP_MS);
}

void _arbOmmSetNodesWaitForTest(u32 stepMs)
{
    arbOmmState().nidsWaitStepMs.store(stepMs == 0 ? ARB_NIDS_WAIT_STEP_MS : stepMs);
}
