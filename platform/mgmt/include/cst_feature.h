// Feature switches of the array, as the platform's utility library answers them.
//
// Stand-in for the closed library: every feature is on and every query is answered, unless a
// test says otherwise. Safe to call from any thread.
#pragma once

#include <cstdint>

// Feature number of the two-site arbitration feature the agent serves.
inline constexpr std::uint32_t CST_FEATURE_TWINVAULT = 63;

// Fills *disabled with 1 when the feature is switched off on this array, 0 when it is on.
// 0 when answered; -1 (and *disabled untouched) for a null pointer, an unknown feature number or
// a query told to fail.
std::int32_t CST_GetFeatureDisable(std::uint32_t featureId, std::uint8_t *disabled);
